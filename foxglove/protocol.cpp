#include "foxglove/protocol.hpp"

#include <boost/json.hpp>

namespace orvane::foxglove {

namespace json = boost::json;

namespace {

// Ops a client may send that this server does not offer (it advertises no
// capability that needs them).
constexpr std::string_view unsupported_ops[] = {
    "advertise",        "unadvertise",          "getParameters",         "setParameters",
    "subscribeParameterUpdates", "unsubscribeParameterUpdates", "subscribeConnectionGraph",
    "unsubscribeConnectionGraph", "fetchAsset"};

// `value` as an unsigned 32-bit id, or false.
bool id_of(const json::value& value, std::uint32_t& id) {
  if (value.is_uint64() && value.get_uint64() <= UINT32_MAX) {
    id = static_cast<std::uint32_t>(value.get_uint64());
    return true;
  }
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= UINT32_MAX) {
    id = static_cast<std::uint32_t>(value.get_int64());
    return true;
  }
  return false;
}

const json::array* array_field(const json::object& object, std::string_view name) {
  const auto* field = object.if_contains(name);
  return field ? field->if_array() : nullptr;
}

client_request read_subscribe(const json::object& message) {
  const auto* list = array_field(message, "subscriptions");
  if (!list) return refused_request{"subscribe needs an array of subscriptions"};
  if (list->size() > max_subscriptions_per_message)
    return refused_request{"subscribe carries more than " + std::to_string(max_subscriptions_per_message) +
                           " subscriptions"};
  subscribe_request request;
  for (const auto& entry : *list) {
    const auto* object = entry.if_object();
    subscription s{};
    const auto* id = object ? object->if_contains("id") : nullptr;
    const auto* channel = object ? object->if_contains("channelId") : nullptr;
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

void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

client_request read_client_message(std::string_view text) {
  json::parse_options options;
  options.max_depth = max_json_depth;
  json::error_code ec;
  // Numbers, strings and containers are bounded by the message itself, which
  // the connection bounds.
  const auto value = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), options);
  if (ec) return refused_request{"the message is not JSON: " + ec.message()};
  const auto* message = value.if_object();
  if (!message) return refused_request{"the message is not a JSON object"};
  const auto* op_value = message->if_contains("op");
  const auto* op = op_value ? op_value->if_string() : nullptr;
  if (!op) return refused_request{"the message has no op"};
  if (*op == "subscribe") return read_subscribe(*message);
  if (*op == "unsubscribe") return read_unsubscribe(*message);
  const std::string name(op->data(), op->size());
  for (const auto unsupported : unsupported_ops) {
    if (name == unsupported) return refused_request{"this server does not support op " + name};
  }
  return refused_request{"unknown op " + json::serialize(json::value(name))};
}

std::string server_info(const std::string& name, const std::vector<std::string>& capabilities,
                        const std::string& session_id) {
  json::array caps;
  for (const auto& c : capabilities) caps.emplace_back(c);
  return json::serialize(json::object{{"op", "serverInfo"},
                                      {"name", name},
                                      {"capabilities", std::move(caps)},
                                      {"metadata", json::object{}},
                                      {"sessionId", session_id}});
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
