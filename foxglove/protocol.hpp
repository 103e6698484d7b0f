#pragma once
// The Foxglove WebSocket protocol's messages: what a client sends, read
// from its JSON text, and what this server sends, as JSON text and as binary
// frames. No socket here.

#include "foxglove/schemas.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::foxglove {

// The protocol's names: its current one (the Foxglove SDK's, which its
// clients and servers offer, and insist on), then its first one; a server
// answers with the first of them that the client offers.
inline constexpr const char* sdk_subprotocol = "foxglove.sdk.v1";
inline constexpr const char* subprotocol = "foxglove.websocket.v1";
inline constexpr std::array<const char*, 2> subprotocols = {sdk_subprotocol, subprotocol};

// Most subscriptions, or subscription ids, one client message may carry;
// the JSON is also read no deeper than max_json_depth.
inline constexpr std::size_t max_subscriptions_per_message = 1024;
inline constexpr std::size_t max_json_depth = 16;

struct subscription {
  std::uint32_t id;
  std::uint32_t channel;
  bool operator==(const subscription&) const = default;
};
struct subscribe_request {
  std::vector<subscription> subscriptions;
};
struct unsubscribe_request {
  std::vector<std::uint32_t> subscription_ids;
};
// A message this server cannot take: `reason` says why, for a status message.
struct refused_request {
  std::string reason;
};

// A parameter's value, as this server's parameters hold them: a boolean, a
// whole number, a number (sent with type "float64", so that 2.0 stays a
// float) or a string. Arrays, objects and byte arrays are refused.
using parameter_value = std::variant<bool, std::int64_t, double, std::string>;
struct parameter {
  std::string name;
  std::optional<parameter_value> value;  // none: the parameter has no value now
  bool operator==(const parameter&) const = default;
};
// Asks for the values of `names`, or of every parameter when empty; the
// answer carries `id` back.
struct get_parameters_request {
  std::vector<std::string> names;
  std::optional<std::string> id;
};
// Every parameter given carries a value.
struct set_parameters_request {
  std::vector<parameter> parameters;
  std::optional<std::string> id;
};
struct parameter_updates_request {
  bool subscribe;  // false: unsubscribe
  std::vector<std::string> names;
};

using client_request = std::variant<subscribe_request, unsubscribe_request, get_parameters_request,
                                    set_parameters_request, parameter_updates_request, refused_request>;

// Reads one text message from a client. Never throws on what a client sends:
// what is not JSON, not an object, of an unknown or unsupported op, or
// without the fields its op needs (ids that are not unsigned 32-bit
// integers, say) comes back as a refused_request.
client_request read_client_message(std::string_view text);

// The binary messages a client sends, little endian after their opcode, as
// the Foxglove SDK defines them (rust/foxglove/src/protocol/common/client/ of
// github.com/foxglove/foxglove-sdk at ca8a1ced73b2737d03e2e3f282b57359a1a4cb72).
//
// Opcode 3, a playback control request: the command (u8: 0 play, 1 pause),
// the speed (f32), whether it seeks (u8), the seek time (u64, ns; there even
// when it does not seek), the request id's length (u32) and the id (UTF-8).
enum class playback_command : std::uint8_t { play = 0, pause = 1 };
struct playback_request {
  playback_command command;
  float speed;
  std::optional<std::uint64_t> seek_ns;
  std::string id;
};
// Opcode 2, a service call: the service id (u32), the call id (u32), the
// encoding's length (u32), the encoding, then the request's bytes.
struct service_call {
  std::uint32_t service;
  std::uint32_t call;
  std::string encoding;
  std::vector<std::uint8_t> payload;
};
using binary_request = std::variant<playback_request, service_call, refused_request>;

// A service request in JSON that may name a label: an object, with an
// optional string "label" (empty without one). Never throws: anything else
// is a refused_request.
std::variant<std::string, refused_request> read_label_request(const std::vector<std::uint8_t>& payload);

// Reads one binary message from a client, never throwing on what it holds:
// a message that is cut short, of another opcode (client publishing is not
// offered), of an unknown command, or with an id that is not UTF-8 comes
// back as a refused_request.
binary_request read_binary_client_message(const std::uint8_t* data, std::size_t size);

struct channel {
  std::uint32_t id;
  std::string topic;  // "radar/0"
  schema_kind schema;
};

enum class status_level : std::uint8_t { info = 0, warning = 1, error = 2 };

// What serverInfo tells a client.
struct server_offer {
  std::vector<std::string> capabilities;
  std::vector<std::string> supported_encodings;  // of service calls
  // The span (ns) of the data played back, for a playback bar; none live.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> data_span;
};

// A service this server offers; its request and response are JSON, each
// described by a JSON schema.
struct service {
  std::uint32_t id;
  std::string name, type;
  std::string request_schema, response_schema;  // JSON texts
};

// The JSON texts this server sends.
std::string server_info(const std::string& name, const server_offer& offer, const std::string& session_id);
std::string advertise(const std::vector<channel>& channels);
std::string advertise_services(const std::vector<service>& services);
std::string status(status_level level, const std::string& message);
std::string parameter_values(const std::vector<parameter>& parameters, const std::optional<std::string>& id);
std::string service_call_failure(std::uint32_t service, std::uint32_t call, const std::string& message);

// Opcode 5, the playback state: the status (u8: 0 playing, 1 paused, 2
// buffering, 3 ended), the current time (u64, ns), the speed (f32), whether
// a seek made it (u8), the request id's length (u32) and the id (empty when
// no request asked for it). Read from the SDK at the commit above.
enum class playback_status : std::uint8_t { playing = 0, paused = 1, buffering = 2, ended = 3 };
struct playback_state {
  playback_status status;
  std::uint64_t current_ns;
  float speed;
  bool did_seek;
  std::string request_id;
};
std::vector<std::uint8_t> playback_state_message(const playback_state& state);
// Opcode 3, a service call's response: the service id, the call id, the
// encoding's length and the encoding (u32s little endian), then `payload`.
std::vector<std::uint8_t> service_call_response(std::uint32_t service, std::uint32_t call,
                                                const std::string& encoding, const std::string& payload);

// The binary frames' fixed parts, little endian: a message's (opcode 1, the
// client's subscription id and the time), which its payload follows, and a
// time message (opcode 2).
std::array<std::uint8_t, 13> message_data_header(std::uint32_t subscription_id, std::uint64_t time_ns);
std::array<std::uint8_t, 9> time_message(std::uint64_t time_ns);

}  // namespace orvane::foxglove
