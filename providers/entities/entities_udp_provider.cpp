/*
 * Runs one thread that receives datagrams, decodes each into a reused vector and sends the result
 * as a message. The socket object lives inside read_from_udp(), so it exists only while that
 * thread runs. After construction entities_ is used by the reader alone and needs no lock;
 * stopping_ is the atomic signal to it. Nothing clears stopping_ again, so an object serves for
 * one start and one stop.
 */
#include "providers/entities/entities_udp_provider.hpp"

#include "logging/log_text.hpp"
#include "ws/ports.hpp"
#include "providers/entities/entities_datagram.hpp"

#include "providers/udp/udp_input.hpp"

#include <boost/log/trivial.hpp>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvane::gui::backend {

namespace {
// How long a stop may wait for the reader to notice it.
constexpr std::chrono::milliseconds poll_period{100};
}  // namespace

std::uint16_t parse_entities_udp_port(const std::string& text) {
  if (text.empty() || text == "udp") return 7775;
  return orvane::ws::parse_port(text);
}

entities_udp_provider::entities_udp_provider(const std::string& port_text, bool paused, double time_offset_seconds)
    : live_data_provider(paused, time_offset_seconds),
      port_(parse_entities_udp_port(port_text)) {
  entities_.reserve(entities_max_records);
}

// The reader uses this object's members, and destroying a std::thread that is still joinable ends
// the program.
entities_udp_provider::~entities_udp_provider() { stop(); }

void entities_udp_provider::on_start() {
  reader_ = std::thread([this] { read_from_udp(); });
}

void entities_udp_provider::on_stop() {
  // Set before the join: the loop tests it between receives, so the join lasts about one poll
  // period at most.
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  live_data_provider::on_stop();
}

void entities_udp_provider::read_from_udp() {
  BOOST_LOG_TRIVIAL(debug) << "Entities: reading from UDP...";
  try {
    udp_input input({.what = "Entities",
                     .port = port_,
                     .longest = entities_datagram_size,
                     .sensor = {},
                     .share_port = false,
                     .hand_over_longer = false}, counters());
    while (!stopping_) {
      const auto datagram = input.receive(poll_period);
      // Nothing arrived within the poll period; going round again tests stopping_.
      if (!datagram) continue;
      // A failure (a failed allocation, say) costs this datagram only.
      try {
        on_receive(datagram->bytes);
      } catch (const std::exception& e) {
        datagram_log_.write(boost::log::trivial::error, [&] { return std::string("Entities: ") + log_text(e.what()); });
      }
    }
  } catch (const std::system_error& e) {
    BOOST_LOG_TRIVIAL(error) << "Entities: failed to listen on UDP port " << port_ << ": " << e.code().message();
  }
  BOOST_LOG_TRIVIAL(debug) << "Entities: finished reading from UDP";
}

void entities_udp_provider::on_receive(std::span<const std::uint8_t> datagram) {
  // A refused datagram is counted and sends nothing, while an accepted one with no entities still
  // sends an empty list.
  if (!decode_entities_datagram(datagram.data(), datagram.size(), entities_)) {
    counters().refused("bad datagram");
    return;
  }
  flatbuffers::FlatBufferBuilder builder(256 + entities_.size() * sizeof(orvane::fbs::Entity));
  const auto list = orvane::fbs::CreateEntitiesList(builder, builder.CreateVectorOfStructs(entities_));
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_EntitiesList, list.Union()));
  send(builder, orvane::fbs::MessageType_EntitiesList);
}

}  // namespace orvane::gui::backend
