#pragma once
// The Foxglove WebSocket protocol's messages: what a client sends, read
// from its JSON text, and what this server sends, as JSON text and as binary
// frames. No socket here.

#include "foxglove/schemas.hpp"

#include <array>
#include <cstdint>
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
using client_request = std::variant<subscribe_request, unsubscribe_request, refused_request>;

// Reads one text message from a client. Never throws on what a client sends:
// what is not JSON, not an object, of an unknown or unsupported op, or
// without the fields its op needs (ids that are not unsigned 32-bit
// integers, say) comes back as a refused_request.
client_request read_client_message(std::string_view text);

struct channel {
  std::uint32_t id;
  std::string topic;  // "radar/0"
  schema_kind schema;
};

enum class status_level : std::uint8_t { info = 0, warning = 1, error = 2 };

// The JSON texts this server sends.
std::string server_info(const std::string& name, const std::vector<std::string>& capabilities,
                        const std::string& session_id);
std::string advertise(const std::vector<channel>& channels);
std::string status(status_level level, const std::string& message);

// The binary frames' fixed parts, little endian: a message's (opcode 1, the
// client's subscription id and the time), which its payload follows, and a
// time message (opcode 2).
std::array<std::uint8_t, 13> message_data_header(std::uint32_t subscription_id, std::uint64_t time_ns);
std::array<std::uint8_t, 9> time_message(std::uint64_t time_ns);

}  // namespace orvane::foxglove
