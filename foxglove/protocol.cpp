/*
 * Turns what a client sends into typed requests and builds the server's own messages, as JSON text
 * or as little-endian binary. Text goes through read_client_message, which parses it once and
 * hands the object to the reader for its op; binary goes through read_binary_client_message, which
 * chooses by the first byte. Input that breaks a rule comes back as a refused_request holding the
 * reason, and the first fault ends the reading, so a half-filled request is not handed on. The
 * builders work from their arguments alone and no state is kept between calls, so no order of
 * calls is needed.
 */
#include "foxglove/protocol.hpp"

#include "ws/frame_reader.hpp"

#include <boost/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>

namespace orvane::foxglove {

namespace json = boost::json;

namespace {

// Ops a client may send that this server does not offer (it advertises no
// capability that needs them).
constexpr std::string_view unsupported_ops[] = {"advertise", "unadvertise", "subscribeConnectionGraph",
                                                "unsubscribeConnectionGraph", "fetchAsset"};

// `value` as an unsigned 32-bit id, or false.
bool id_of(const json::value& value, std::uint32_t& id) {
  if (value.is_uint64() && value.get_uint64() <= UINT32_MAX) {
    id = static_cast<std::uint32_t>(value.get_uint64());
    return true;
  }
  // Boost.JSON parses an integer that fits a signed 64-bit value as int64, so ordinary ids such as
  // 7 take this branch. -1 and 4294967296 fail the range test, and 7.0 is a double and fails both
  // branches.
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= UINT32_MAX) {
    id = static_cast<std::uint32_t>(value.get_int64());
    return true;
  }
  return false;
}

// Null both for a missing field and for one of another type, so callers give one refusal for the
// two cases.
const json::array* array_field(const json::object& object, std::string_view name) {
  const auto* field = object.if_contains(name);
  return field ? field->if_array() : nullptr;
}

// All or nothing: one bad entry refuses the whole message, including the good entries before it.
// Repeated ids are passed on as they came, and an empty array gives an empty request.
client_request read_subscribe(const json::object& message) {
  const auto* list = array_field(message, "subscriptions");
  if (!list) return refused_request{"subscribe needs an array of subscriptions"};
  // Checked before the loop, so an oversized list costs no further work or memory.
  if (list->size() > max_subscriptions_per_message)
    return refused_request{"subscribe carries more than " + std::to_string(max_subscriptions_per_message) +
                           " subscriptions"};
  subscribe_request request;
  for (const auto& entry : *list) {
    const auto* object = entry.if_object();
    subscription s{};
    const auto* id = object ? object->if_contains("id") : nullptr;
    const auto* channel = object ? object->if_contains("channelId") : nullptr;
    // The order matters: the pointers are tested before they are dereferenced, and `id` and
    // `channel` are null when the entry is not an object. id_of fills `s` as it checks.
    if (!id || !channel || !id_of(*id, s.id) || !id_of(*channel, s.channel))
      return refused_request{"each subscription needs an id and a channelId, unsigned 32-bit integers"};
    request.subscriptions.push_back(s);
  }
  return request;
}

client_request read_unsubscribe(const json::object& message) {
  const auto* list = array_field(message, "subscriptionIds");
  if (!list) return refused_request{"unsubscribe needs an array of subscriptionIds"};
  if (list->size() > max_subscriptions_per_message)
    return refused_request{"unsubscribe carries more than " + std::to_string(max_subscriptions_per_message) +
                           " subscription ids"};
  unsubscribe_request request;
  for (const auto& entry : *list) {
    std::uint32_t id = 0;
    if (!id_of(entry, id)) return refused_request{"subscription ids are unsigned 32-bit integers"};
    request.subscription_ids.push_back(id);
  }
  return request;
}

// The optional string `id` of a parameters request.
bool request_id(const json::object& message, std::optional<std::string>& id) {
  // A missing id is fine and leaves `id` unset; false means only that one was given and is not a
  // string, which includes a JSON null.
  const auto* field = message.if_contains("id");
  if (!field) return true;
  const auto* text = field->if_string();
  if (!text) return false;
  id = std::string(text->data(), text->size());
  return true;
}

// The parameter names of `field`: an array of strings.
bool names_of(const json::value* field, std::vector<std::string>& names) {
  // On false, `names` may already hold the strings before the bad one, so a caller must drop it,
  // as the readers here do by returning a refusal instead of their request.
  const auto* list = field ? field->if_array() : nullptr;
  if (!list || list->size() > max_subscriptions_per_message) return false;
  for (const auto& entry : *list) {
    const auto* name = entry.if_string();
    if (!name) return false;
    names.emplace_back(name->data(), name->size());
  }
  return true;
}

client_request read_get_parameters(const json::object& message) {
  get_parameters_request request;
  if (!names_of(message.if_contains("parameterNames"), request.names))
    return refused_request{"getParameters needs an array of at most " + std::to_string(max_subscriptions_per_message) +
                           " parameterNames, strings"};
  if (!request_id(message, request.id)) return refused_request{"a parameters request's id is a string"};
  return request;
}

// Picks each parameter's stored type from the JSON value and the optional "type". Without a type,
// true stays a bool, 5 an integer, 5.5 a double and "a" a string; with "float64" only numbers are
// taken, and 5 becomes 5.0.
client_request read_set_parameters(const json::object& message) {
  const auto* list = array_field(message, "parameters");
  if (!list || list->size() > max_subscriptions_per_message)
    return refused_request{"setParameters needs an array of at most " + std::to_string(max_subscriptions_per_message) +
                           " parameters"};
  set_parameters_request request;
  for (const auto& entry : *list) {
    const auto* object = entry.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (!name || !name->is_string()) return refused_request{"each parameter needs a name, a string"};
    // Built from pointer and size, so a name with an embedded zero character keeps its full
    // length.
    parameter p{std::string(name->get_string().data(), name->get_string().size()), std::nullopt};
    const auto* value = object->if_contains("value");
    const auto* type = object->if_contains("type");
    // Holds `p` by reference and reads its name, so it may only be called before `p` is moved into
    // the request. Serializing the name quotes and escapes the client's text.
    const auto unsupported = [&] {
      return refused_request{"parameter " + json::serialize(json::value(p.name)) +
                             ": this server's parameters are booleans, numbers or strings"};
    };
    if (type && !(type->is_string() && (type->get_string() == "float64"))) return unsupported();
    // Only an absent value ends here. An explicit null is present, matches none of the branches
    // below and is refused as unsupported.
    if (!value) return refused_request{"parameter " + json::serialize(json::value(p.name)) + " has no value"};
    if (value->is_bool() && !type) {
      p.value = value->get_bool();
    } else if (value->is_int64() && !type) {
      p.value = value->get_int64();
    } else if (value->is_uint64() && !type) {
      // The parser yields uint64 only for integers above the int64 maximum, which the integer
      // alternative cannot hold. With "float64" such a number goes on to the next branch and is
      // rounded to a double.
      return refused_request{"parameter " + json::serialize(json::value(p.name)) + ": the number is too large"};
    } else if (value->is_number()) {
      // Reached by a double with or without a type, and by either kind of integer when the type is
      // "float64".
      p.value = value->to_number<double>();
    } else if (value->is_string() && !type) {
      p.value = std::string(value->get_string().data(), value->get_string().size());
    } else {
      return unsupported();
    }
    request.parameters.push_back(std::move(p));
  }
  if (!request_id(message, request.id)) return refused_request{"a parameters request's id is a string"};
  return request;
}

// Serves both ops: `subscribe` is carried in the request and otherwise only picks the op's name
// for the refusal.
client_request read_parameter_updates(const json::object& message, bool subscribe) {
  parameter_updates_request request{subscribe, {}};
  if (!names_of(message.if_contains("parameterNames"), request.names))
    return refused_request{std::string(subscribe ? "subscribeParameterUpdates" : "unsubscribeParameterUpdates") +
                           " needs an array of at most " + std::to_string(max_subscriptions_per_message) +
                           " parameterNames, strings"};
  return request;
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
// `bytes` must be at most 8, as a shift by 64 is undefined, and higher bytes that do not fit are
// dropped.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  // Widened before the shift: a byte would otherwise be promoted to int, too narrow for the shifts
  // of 32 and more that 8-byte fields need.
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

bool utf8(const std::uint8_t* data, std::size_t size) {
  orvane::ws::utf8_checker check;
  // Both tests are needed: the bytes must be accepted, and the checker must also report itself
  // complete once they end.
  return check.add(data, size) && check.complete();
}

json::value value_of(const parameter_value& value) {
  return std::visit([](const auto& v) { return json::value(v); }, value);
}

}  // namespace

// The parsed document lives only until this returns, so the readers copy names and ids into the
// request instead of pointing into it. Ops are matched exactly, case included.
client_request read_client_message(std::string_view text) {
  json::parse_options options;
  options.max_depth = max_json_depth;
  json::error_code ec;
  // Numbers, strings and containers are bounded by the message itself, which
  // the connection bounds.
  const auto value = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), options);
  // With an error code the parser reports bad syntax, or nesting deeper than the limit, here
  // instead of by throwing.
  if (ec) return refused_request{"the message is not JSON: " + ec.message()};
  const auto* message = value.if_object();
  if (!message) return refused_request{"the message is not a JSON object"};
  const auto* op_value = message->if_contains("op");
  const auto* op = op_value ? op_value->if_string() : nullptr;
  if (!op) return refused_request{"the message has no op"};
  if (*op == "subscribe") return read_subscribe(*message);
  if (*op == "unsubscribe") return read_unsubscribe(*message);
  if (*op == "getParameters") return read_get_parameters(*message);
  if (*op == "setParameters") return read_set_parameters(*message);
  if (*op == "subscribeParameterUpdates") return read_parameter_updates(*message, true);
  if (*op == "unsubscribeParameterUpdates") return read_parameter_updates(*message, false);
  const std::string name(op->data(), op->size());
  for (const auto unsupported : unsupported_ops) {
    // Known ops get their own refusal, so a client can tell a feature not offered from a misspelt
    // op.
    if (name == unsupported) return refused_request{"this server does not support op " + name};
  }
  return refused_request{"unknown op " + json::serialize(json::value(name))};
}

binary_request read_binary_client_message(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return refused_request{"an empty binary message"};
  const auto opcode = data[0];
  // From here offsets count from the byte after the opcode, and `size` excludes it.
  ++data;
  --size;
  if (opcode == 3) {
    // Command at 0, speed at 1, seek flag at 5, seek time at 6, id length at 14: 18 bytes, then
    // the id.
    constexpr std::size_t fixed = 1 + 4 + 1 + 8 + 4;
    if (size < fixed) return refused_request{"a playback control request is cut short"};
    // Must come before the cast below, so that only 0 and 1 become a playback_command.
    if (data[0] > 1) return refused_request{"unknown playback command " + std::to_string(data[0])};
    playback_request request{static_cast<playback_command>(data[0]),
                             std::bit_cast<float>(static_cast<std::uint32_t>(get_le(data + 1, 4))),
                             std::nullopt,
                             {}};
    // The 8 time bytes are there even when the flag is 0, which keeps the id length at offset 14;
    // they are then ignored.
    if (data[5] != 0) request.seek_ns = get_le(data + 6, 8);
    const auto id_size = get_le(data + 14, 4);
    // Compared by subtraction, which cannot wrap because `size` is at least `fixed` by now; a sum
    // with the client's length could, where size_t has 32 bits. With size 20, an id of 2 bytes
    // fits and one of 3 is refused. Bytes after the id are ignored.
    if (id_size > size - fixed) return refused_request{"a playback control request's id is cut short"};
    if (!utf8(data + fixed, id_size)) return refused_request{"a playback control request's id is not UTF-8"};
    request.id.assign(reinterpret_cast<const char*>(data + fixed), id_size);
    return request;
  }
  if (opcode == 2) {
    // Service id at 0, call id at 4, encoding length at 8, then the encoding from 12 on.
    constexpr std::size_t fixed = 4 + 4 + 4;
    if (size < fixed) return refused_request{"a service call is cut short"};
    service_call call{static_cast<std::uint32_t>(get_le(data, 4)), static_cast<std::uint32_t>(get_le(data + 4, 4)),
                      {}, {}};
    const auto encoding_size = get_le(data + 8, 4);
    if (encoding_size > size - fixed) return refused_request{"a service call's encoding is cut short"};
    if (!utf8(data + fixed, encoding_size)) return refused_request{"a service call's encoding is not UTF-8"};
    call.encoding.assign(reinterpret_cast<const char*>(data + fixed), encoding_size);
    // The payload has no length field: it is whatever follows the encoding, possibly nothing, and
    // its content is not checked here.
    call.payload.assign(data + fixed + encoding_size, data + size);
    return call;
  }
  if (opcode == 1) return refused_request{"this server offers no client publishing"};
  return refused_request{"unknown binary opcode " + std::to_string(opcode)};
}

// Gives an empty string for an empty payload, for an object without a label and for an empty label
// alike, so a caller cannot tell these apart.
std::variant<std::string, refused_request> read_label_request(const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return std::string();
  json::parse_options options;
  options.max_depth = max_json_depth;
  json::error_code ec;
  const auto value = json::parse(json::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                                 ec, json::storage_ptr(), options);
  // Bad JSON leaves `object` null, so it shares the refusal below with JSON that is not an object.
  const auto* object = ec ? nullptr : value.if_object();
  const auto* given = object ? object->if_contains("label") : nullptr;
  if (!object || (given && !given->is_string()))
    return refused_request{"the request is a JSON object with an optional string \"label\""};
  return given ? std::string(given->get_string().data(), given->get_string().size()) : std::string();
}

std::string server_info(const std::string& name, const server_offer& offer, const std::string& session_id) {
  json::array caps;
  for (const auto& c : offer.capabilities) caps.emplace_back(c);
  json::object info{{"op", "serverInfo"},
                    {"name", name},
                    {"capabilities", std::move(caps)},
                    {"metadata", json::object{}},
                    {"sessionId", session_id}};
  // The field is left out, not sent as an empty array, when there are no encodings; the data's
  // times are likewise present only with a span.
  if (!offer.supported_encodings.empty()) {
    json::array encodings;
    for (const auto& e : offer.supported_encodings) encodings.emplace_back(e);
    info["supportedEncodings"] = std::move(encodings);
  }
  if (offer.data_span) {
    // {sec, nsec}, as the SDK writes them: a u64 of ns does not survive JSON.
    const auto time = [](std::uint64_t ns) {
      // Whole seconds and the remainder: 1'500'000'002 ns gives sec 1 and nsec 500'000'002.
      return json::object{{"sec", ns / 1'000'000'000}, {"nsec", ns % 1'000'000'000}};
    };
    info["dataStartTime"] = time(offer.data_span->first);
    info["dataEndTime"] = time(offer.data_span->second);
  }
  return json::serialize(info);
}

// The schema names are derived from the service's type, so a type "a" gives "a_Request" and
// "a_Response". The JSON schema travels as a string within the JSON, not as a nested object.
std::string advertise_services(const std::vector<service>& services) {
  json::array list;
  for (const auto& s : services) {
    const auto schema = [](const std::string& text, const std::string& name) {
      return json::object{{"encoding", "json"}, {"schemaName", name}, {"schemaEncoding", "jsonschema"}, {"schema", text}};
    };
    list.emplace_back(json::object{{"id", s.id},
                                   {"name", s.name},
                                   {"type", s.type},
                                   {"request", schema(s.request_schema, s.type + "_Request")},
                                   {"response", schema(s.response_schema, s.type + "_Response")}});
  }
  return json::serialize(json::object{{"op", "advertiseServices"}, {"services", std::move(list)}});
}

std::string parameter_values(const std::vector<parameter>& parameters, const std::optional<std::string>& id) {
  json::array list;
  for (const auto& p : parameters) {
    json::object entry{{"name", p.name}};
    // A parameter without a value is still listed, by its name alone.
    if (p.value) {
      entry["value"] = value_of(*p.value);
      // JSON has a single kind of number, so the type tells a reader that a 5 is a double and not
      // an integer. read_set_parameters accepts the same mark, so a value sent back with it stays
      // a double.
      if (std::holds_alternative<double>(*p.value)) entry["type"] = "float64";
    }
    list.emplace_back(std::move(entry));
  }
  json::object message{{"op", "parameterValues"}, {"parameters", std::move(list)}};
  if (id) message["id"] = *id;
  return json::serialize(message);
}

std::string service_call_failure(std::uint32_t service, std::uint32_t call, const std::string& message) {
  return json::serialize(
      json::object{{"op", "serviceCallFailure"}, {"serviceId", service}, {"callId", call}, {"message", message}});
}

// Opcode at 0, status at 1, time at 2, speed at 10, seek flag at 14, id length at 15 and the id
// from 19 on. The sizes summed in the first line must agree with these offsets.
std::vector<std::uint8_t> playback_state_message(const playback_state& state) {
  std::vector<std::uint8_t> out(1 + 1 + 8 + 4 + 1 + 4 + state.request_id.size());
  out[0] = 0x05;
  out[1] = static_cast<std::uint8_t>(state.status);
  put_le(out.data() + 2, state.current_ns, 8);
  // The float's bits are sent, not its value: passed to put_le directly, 1.5 would be converted to
  // the integer 1.
  put_le(out.data() + 10, std::bit_cast<std::uint32_t>(state.speed), 4);
  out[14] = state.did_seek ? 1 : 0;
  put_le(out.data() + 15, state.request_id.size(), 4);
  std::memcpy(out.data() + 19, state.request_id.data(), state.request_id.size());
  return out;
}

// The encoding starts at 13 and the payload straight after it, without a length, up to the end of
// the message. With encoding "json" and a 2-byte payload, the payload starts at 17 and the message
// has 19 bytes.
std::vector<std::uint8_t> service_call_response(std::uint32_t service, std::uint32_t call,
                                                const std::string& encoding, const std::string& payload) {
  std::vector<std::uint8_t> out(1 + 12 + encoding.size() + payload.size());
  // Opcodes are numbered separately for each direction: 3 from a client is a playback request, 3
  // from the server is this response.
  out[0] = 0x03;
  put_le(out.data() + 1, service, 4);
  put_le(out.data() + 5, call, 4);
  put_le(out.data() + 9, encoding.size(), 4);
  std::memcpy(out.data() + 13, encoding.data(), encoding.size());
  std::memcpy(out.data() + 13 + encoding.size(), payload.data(), payload.size());
  return out;
}

std::string advertise(const std::vector<channel>& channels) {
  json::array list;
  for (const auto& c : channels) {
    const auto& s = schema_of(c.schema);
    list.emplace_back(json::object{{"id", c.id},
                                   {"topic", c.topic},
                                   {"encoding", "protobuf"},
                                   {"schemaName", s.name},
                                   {"schema", base64(s.descriptor_set)},
                                   {"schemaEncoding", "protobuf"}});
  }
  return json::serialize(json::object{{"op", "advertise"}, {"channels", std::move(list)}});
}

std::string status(status_level level, const std::string& message) {
  return json::serialize(
      json::object{{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}});
}

// Only the 13 bytes that go before a message's payload: opcode, subscription id at 1, time at 5.
// Since the id is kept apart from the payload, one converted message can serve several
// subscriptions without being copied.
std::array<std::uint8_t, 13> message_data_header(std::uint32_t subscription_id, std::uint64_t time_ns) {
  std::array<std::uint8_t, 13> header{};
  header[0] = 0x01;
  put_le(header.data() + 1, subscription_id, 4);
  put_le(header.data() + 5, time_ns, 8);
  return header;
}

std::array<std::uint8_t, 9> time_message(std::uint64_t time_ns) {
  std::array<std::uint8_t, 9> message{};
  message[0] = 0x02;
  put_le(message.data() + 1, time_ns, 8);
  return message;
}

}  // namespace orvane::foxglove
