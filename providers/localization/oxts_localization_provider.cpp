#include "providers/localization/oxts_localization_provider.hpp"

#include "logging/log_text.hpp"
#include "ws/ports.hpp"
#include "providers/capture/offline_capture.hpp"
#include "providers/localization/localization_message.hpp"
#include "providers/localization/ncom_decoder.hpp"
#include "providers/udp/udp_input.hpp"

#include <boost/log/trivial.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvane::gui::backend {

namespace {

// How long a stop may wait for the live reader to notice it.
constexpr std::chrono::milliseconds poll_period{100};

bool opens_as_file(const std::string& path) { return std::ifstream(path).is_open(); }

// The length is compared first because the subtraction would wrap for a shorter name. Case
// matters: "run.PCAP" does not match and is read as a plain NCOM file.
bool ends_with_pcap(const std::string& path) {
  const std::string suffix = ".pcap";
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::uint16_t parse_oxts_udp_port(const std::string& text) {
  if (text.empty() || text == "udp") return 3000;
  return orvane::ws::parse_port(text);
}

oxts_localization_provider::oxts_localization_provider(std::string source,
                                                       const std::chrono::system_clock::time_point& start,
                                                       bool positions_only, bool paused, double time_offset_seconds)
    : live_data_provider(paused, opens_as_file(source) ? 0 : time_offset_seconds),
      source_(std::move(source)),
      positions_only_(positions_only),
      kind_(!opens_as_file(source_)   ? source_kind::udp
            : ends_with_pcap(source_) ? source_kind::pcap
                                      : source_kind::ncom),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, "OxTS " + source_),
      reader_(clock_, [this](const std::chrono::system_clock::time_point& run_start) { read(run_start); },
              {.interrupt = [this] { interrupt_receiver(); }, .reset = [this] { reset_receiver(); }}) {
}

oxts_localization_provider::~oxts_localization_provider() {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing localization from OXTS: " << log_text(source_);
  stop();
}

void oxts_localization_provider::on_start() { reader_.restart(first_start_); }

void oxts_localization_provider::on_stop() {
  reader_.stop();
  live_data_provider::on_stop();
}

void oxts_localization_provider::restart(const std::chrono::system_clock::time_point& start) {
  if (kind_ == source_kind::udp) return;
  BOOST_LOG_TRIVIAL(debug) << "Stop providing localization from OXTS: " << log_text(source_);
  reader_.restart(start);
}

void oxts_localization_provider::set_paused(bool paused) {
  live_data_provider::set_paused(paused);
  clock_.set_paused(paused);
}

void oxts_localization_provider::read(const std::chrono::system_clock::time_point& start) {
  if (kind_ == source_kind::udp) {
    BOOST_LOG_TRIVIAL(debug) << "Providing localization from OXTS (UDP) port " << log_text(source_);
    receive_udp();
    return;
  }
  BOOST_LOG_TRIVIAL(debug) << (kind_ == source_kind::pcap ? "Providing localization from OXTS PCAP file: "
                                                          : "Providing localization from OXTS NCOM file: ")
                           << log_text(source_);
  const auto run = reader_.begin_run(start);
  if (!run) return;
  try {
    if (kind_ == source_kind::pcap)
      read_pcap_file(run);
    else
      read_ncom_file(run);
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << log_text(e.what());
  }
}

void oxts_localization_provider::interrupt_receiver() { stopping_ = true; }

void oxts_localization_provider::reset_receiver() { stopping_ = false; }

void oxts_localization_provider::read_ncom_file(std::int16_t run_id) {
  ncom_decoder decoder;
  std::ifstream in(source_, std::ios::binary);
  std::array<char, 4096> chunk{};
  // Checked once a chunk: after a stop, the frames still in it are refused
  // by the replay clock at once.
  while (clock_.is_running(run_id) && in) {
    // The last read is usually short and puts the stream in a failed state, but gcount() still
    // tells how many bytes came. A 10000-byte file gives 4096, 4096 and 1808, and then the loop
    // ends.
    in.read(chunk.data(), chunk.size());
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      feed_ncom_byte(decoder, static_cast<std::uint8_t>(chunk[static_cast<std::size_t>(i)]), run_id);
  }
  BOOST_LOG_TRIVIAL(debug) << "OXTS ncom file is complete.";
}

void oxts_localization_provider::read_pcap_file(std::int16_t run_id) {
  offline_capture capture(source_, "oxts_localization_provider failed to open pcap file: " + source_);
  // One decoder serves the whole capture, since the minute and UTC offset arrive in some packets
  // and are needed for the others.
  ncom_decoder decoder;
  offline_capture::record record;
  while (clock_.is_running(run_id) && capture.next(record)) {
    // Only whole NCOM frames, and never past the bytes actually stored.
    const auto* packet = offline_capture::payload(record, ncom_decoder::packet_size);
    if (!packet) continue;
    for (std::size_t i = 0; i < ncom_decoder::packet_size; ++i) feed_ncom_byte(decoder, packet[i], run_id);
  }
  BOOST_LOG_TRIVIAL(debug) << "OXTS pcap file is complete.";
}

void oxts_localization_provider::receive_udp() {
  std::uint16_t port = 0;
  try {
    port = parse_oxts_udp_port(source_);
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "OXTS: invalid UDP port \"" << log_text(source_) << "\": " << log_text(e.what());
    return;
  }
  std::optional<udp_input> input;
  try {
    input.emplace(udp_input::settings{.what = "OXTS",
                                      .port = port,
                                      .longest = ncom_decoder::packet_size,
                                      .sensor = {},
                                      .share_port = false,
                                      .hand_over_longer = false},
                  counters());
  } catch (const std::system_error& e) {
    BOOST_LOG_TRIVIAL(error) << "OXTS: failed to listen on UDP port " << port << ": " << e.code().message();
    return;
  }
  ncom_decoder decoder;
  while (!stopping_) {
    const auto datagram = input->receive(poll_period);
    if (!datagram) continue;
    if (datagram->bytes.size() != ncom_decoder::packet_size) {
      counters().refused("datagram of another size");
      size_log_.write(boost::log::trivial::error, [&] {
        return "OXTS: Unexpected packet size received: " + std::to_string(datagram->length) + " bytes when " +
               std::to_string(ncom_decoder::packet_size) + " bytes was expected. Skipping the packet";
      });
      continue;
    }
    // A failure (a failed allocation, say) costs this packet only.
    try {
      for (const auto byte : datagram->bytes) feed_ncom_byte(decoder, byte, 0);
    } catch (const std::exception& e) {
      size_log_.write(boost::log::trivial::error,
                      [&] { return std::string("OXTS: a packet was not processed: ") + log_text(e.what()); });
    }
  }
}

void oxts_localization_provider::feed_ncom_byte(ncom_decoder& decoder, std::uint8_t byte, std::int16_t run_id) {
  // Other packets send nothing, but the decoder has already taken any minute or UTC offset they
  // carried.
  if (decoder.feed(byte) != 1 || decoder.packet_class() != ncom_packet_class::navigation) return;
  const auto time = decoder.gps_time();
  const auto latitude = decoder.latitude();
  const auto longitude = decoder.longitude();
  // Nothing is sent before the GPS minute is known, and that holds for the live stream too,
  // although its time is not used further.
  if (!time || !latitude || !longitude) return;
  if (kind_ != source_kind::udp) {
    // Waits until the packet's time is due on the replay clock; a refused frame is dropped.
    if (!clock_.wait_for_frame(run_id, ncom_unix_time(*time, decoder.utc_offset()))) return;
  }
  const auto heading = decoder.heading();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The condition groups as (positions_only_ || !heading), so NaN is sent if either holds. A
  // packet that merely lacks a heading is still marked precise.
  auto builder = localization_message(*latitude, *longitude, positions_only_ || !heading ? nan : *heading,
                                      !positions_only_);
  send(builder, orvane::fbs::MessageType_Localization);
}

}  // namespace orvane::gui::backend
