/*
 * Checks a datagram field by field and only then copies its records out. The size test comes first
 * because the later reads of header and records rely on the full length being there. Each
 * rejection leaves the list empty and goes through one shared rate-limited log.
 */
#include "providers/entities/entities_datagram.hpp"

#include "logging/rate_limited_log.hpp"
#include "providers/byte_order.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

namespace {
constexpr std::uint16_t expected_type = 1001;
constexpr std::uint16_t expected_version = 1;
// 90 records end at 20 + 90 * 16 = 1460, within the 1464 bytes of a datagram.
constexpr std::size_t records_offset = 20;
constexpr std::size_t record_size = 16;

// Anything on the network can send to the port: rejections are rate-limited.
void reject(const std::string& text) {
  // Created once and never deleted, so a thread still decoding while the program's statics are
  // destroyed can go on using it.
  static auto& log = *new rate_limited_log("Entities: datagrams rejected", std::chrono::seconds(1), 20);
  log.write(boost::log::trivial::warning, [&] { return text; });
}
}  // namespace

bool decode_entities_datagram(const std::uint8_t* data, std::size_t size,
                              std::vector<orvane::fbs::Entity>& entities) {
  entities.clear();
  if (size != entities_datagram_size) {
    reject("Entities: UDP message of unexpected size received: " + std::to_string(size) + " bytes while " +
           std::to_string(entities_datagram_size) + " bytes expected");
    return false;
  }
  if (const auto type = wire::be16(data); type != expected_type) {
    reject("Entities: UDP message of unexpected packet type received: " + std::to_string(type) + " while " +
           std::to_string(expected_type) + " expected");
    return false;
  }
  if (const auto version = wire::be16(data + 2); version != expected_version) {
    reject("Entities: UDP message of unexpected protocol version received: " + std::to_string(version) + " while " +
           std::to_string(expected_version) + " expected");
    return false;
  }
  // A count of 0 is valid and gives true with an empty list.
  const std::size_t count = wire::be16(data + 16);
  // A count beyond what 1464 bytes can hold means a broken sender; showing
  // only the records that fit would pass off a partial list as the whole.
  if (count > entities_max_records) {
    reject("Entities: UDP message with unexpected number of entities received: " + std::to_string(count) +
           " while at most " + std::to_string(entities_max_records) + " expected");
    return false;
  }
  entities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Record 2, for example, starts at 20 + 2 * 16 = 52. The datagram has no height, so z is set
    // to 0.
    const std::uint8_t* record = data + records_offset + i * record_size;
    entities.emplace_back(record[12], orvane::fbs::Position(wire::be_float(record), wire::be_float(record + 4), 0.0f),
                          wire::be_float(record + 8));
  }
  return true;
}

}  // namespace orvane::gui::backend
