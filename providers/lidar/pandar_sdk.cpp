/*
 * Turns Pandar64 packets from a recording or a UDP socket into point clouds of about one turn
 * each. Start() runs a thread that reads packets; add_packet() collects their points,
 * finish_cloud() queues a cloud once it is complete or cut, and deliver() empties the queue into
 * the callback after each accepted packet. The decoder is local to the read function, so each run
 * begins without points from the one before. The callback runs on the reading thread, so while it
 * waits no further packet is read.
 */
#include "providers/lidar/pandar_sdk.hpp"

#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"
#include "providers/byte_order.hpp"
#include "providers/capture/offline_capture.hpp"
#include "providers/udp/udp_input.hpp"
#include "providers/localization/gnss_parsers.hpp"

#include <arpa/inet.h>
#include <boost/log/trivial.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace orvane::pandar {

namespace {

namespace wire = orvane::gui::backend::wire;

constexpr int lasers = 64;
constexpr int blocks = 6;
constexpr std::size_t header_size = 8;
// Two bytes of azimuth, then three for each laser: two of distance and one of intensity, 194 in
// all.
constexpr std::size_t block_size = 2 + 3 * lasers;
constexpr std::size_t tail = header_size + blocks * block_size;  // 1172
constexpr int full_turn = 36000;

// Design elevations (degrees) of channels 1 to 64, top beam first.
constexpr double elevation_deg[lasers] = {
    14.882, 11.032, 8.059,  5.057,  3.040,  2.028,  1.860,  1.688,  1.522,  1.351,  1.184,  1.013,  0.846,
    0.675,  0.508,  0.337,  0.169,  0.000,  -0.169, -0.337, -0.508, -0.675, -0.845, -1.013, -1.184, -1.351,
    -1.522, -1.688, -1.860, -2.028, -2.198, -2.365, -2.536, -2.700, -2.873, -3.040, -3.210, -3.375, -3.548,
    -3.712, -3.884, -4.050, -4.221, -4.385, -4.558, -4.720, -4.892, -5.057, -5.229, -5.391, -5.565, -5.726,
    -5.898, -6.061, -7.063, -8.059, -9.060, -9.885, -11.032, -12.006, -12.974, -13.930, -18.889, -24.897};

// Design azimuth offsets (degrees): -1.042 for channels 1-6 and 55-64, and
// the cycle +1.042, +3.125, +5.208, -5.208, -3.125, -1.042 for 7-54.
double azimuth_offset_deg(int channel_index) {
  // The index counts from 0, so channel 7 is index 6 and takes the first entry, 1.042; channel 54
  // is index 53, and 47 % 6 = 5 takes the last, -1.042.
  constexpr double cycle[6] = {1.042, 3.125, 5.208, -5.208, -3.125, -1.042};
  if (channel_index < 6 || channel_index >= 54) return -1.042;
  return cycle[(channel_index - 6) % 6];
}

// Sines and cosines of every block azimuth (hundredths of a degree) and of
// every channel's angles; a channel's azimuth is the block's plus its
// offset, combined with the angle-sum rule, so no angle is rounded.
struct angle_tables {
  angle_tables() {
    constexpr double to_radians = std::numbers::pi / 180;
    for (int c = 0; c < lasers; ++c) {
      sin_elevation[c] = std::sin(elevation_deg[c] * to_radians);
      cos_elevation[c] = std::cos(elevation_deg[c] * to_radians);
      sin_offset[c] = std::sin(azimuth_offset_deg(c) * to_radians);
      cos_offset[c] = std::cos(azimuth_offset_deg(c) * to_radians);
    }
    // One entry for each hundredth of a degree, so a packet's azimuth is the index itself: 1525
    // stands for 15.25 degrees.
    for (int a = 0; a < full_turn; ++a) {
      sin_azimuth[static_cast<std::size_t>(a)] = std::sin(a / 100.0 * to_radians);
      cos_azimuth[static_cast<std::size_t>(a)] = std::cos(a / 100.0 * to_radians);
    }
  }
  std::array<double, lasers> sin_elevation{}, cos_elevation{}, sin_offset{}, cos_offset{};
  std::vector<double> sin_azimuth = std::vector<double>(full_turn), cos_azimuth = std::vector<double>(full_turn);
};

const angle_tables& tables() {
  // Built on the first call and shared by all decoders; the language makes this initialisation
  // safe between threads, and the tables are constant afterwards.
  static const angle_tables t;
  return t;
}

}  // namespace

// Adds the packet's microsecond field to the whole seconds of its date and time bytes. A year byte
// of 24 gives 2024, and 120 gives 2020.
double pandar64_decoder::packet_time(const std::uint8_t* p) {
  const std::uint8_t* date = p + tail + 16;
  // The manual gives the year as year - 2000; sensors in the field also send
  // years since 1900 (120 for 2020), which no sensor means as 2100 or later.
  const int year = date[0] >= 100 ? 1900 + date[0] : 2000 + date[0];
  const double seconds = orvane::gui::backend::utc_timestamp(static_cast<std::uint16_t>(year), date[1], date[2],
                                                             date[3], date[4], date[5], 0);
  return seconds + wire::le32(p + tail + 10) / 1e6;
}

bool pandar64_decoder::add_packet(const std::uint8_t* p, std::size_t size) {
  // The size is tested first, because every offset read below relies on it. A refused packet
  // leaves the decoder unchanged.
  if ((size != packet_size && size != packet_size_with_sequence) || p[0] != 0xEE || p[1] != 0xFF ||
      p[2] != lasers || p[3] != blocks)
    return false;
  // The header gives the distance unit in millimetres: with a unit of 4, a raw distance of 2500 is
  // 10 m.
  const double unit_m = p[5] / 1000.0;
  const double time = packet_time(p);
  // The absolute difference also catches time that jumps backwards. The test comes before the
  // packet's points are added, so points from both sides of a gap do not share a cloud.
  if (!current_->points.empty() && std::abs(time - current_time_) > max_cloud_span_s) {
    ++clouds_cut_;
    finish_cloud();
  }
  const auto& t = tables();
  for (int b = 0; b < blocks; ++b) {
    const std::uint8_t* block = p + header_size + static_cast<std::size_t>(b) * block_size;
    const int azimuth = wire::le16(block);
    // The azimuth indexes tables of 36000 entries, so a larger value would read past their end.
    // Only this block is skipped.
    if (azimuth >= full_turn) continue;
    // A turn ends where the azimuth wraps; blocks of a dual-return pair
    // repeat the azimuth, and jitter steps back only a little.
    if (previous_azimuth_ - azimuth > full_turn / 2 && !current_->points.empty()) finish_cloud();
    // Kept even when the block has no returns, so that the wrap is still seen. Going from 35990 to
    // 10 is a drop of 35980, over the limit of 18000, and ends a turn; going from 120 back to 100
    // does not.
    previous_azimuth_ = azimuth;
    // A cloud carries the time of the packet that gave its first point, also when that packet
    // finished the cloud before it.
    if (current_->points.empty()) current_time_ = time;
    const double sin_block = t.sin_azimuth[static_cast<std::size_t>(azimuth)];
    const double cos_block = t.cos_azimuth[static_cast<std::size_t>(azimuth)];
    for (int c = 0; c < lasers; ++c) {
      // For c = 2 the distance is at bytes 8 and 9 of the block and the intensity at byte 10. A
      // distance of 0 means no return and gives no point.
      const std::uint16_t raw = wire::le16(block + 2 + 3 * c);
      if (raw == 0) continue;
      const double d = raw * unit_m;
      const double sin_theta = sin_block * t.cos_offset[c] + cos_block * t.sin_offset[c];
      const double cos_theta = cos_block * t.cos_offset[c] - sin_block * t.sin_offset[c];
      const double horizontal = d * t.cos_elevation[c];
      // The sensor's x right, y forward, turned half a turn.
      current_->points.push_back({static_cast<float>(-horizontal * sin_theta),
                                  static_cast<float>(-horizontal * cos_theta), static_cast<float>(d * t.sin_elevation[c]),
                                  block[4 + 3 * c] / 255.0f});
    }
    // Tested after a whole block, so a cloud can exceed the limit by up to 63 points. The rest of
    // the turn goes on in a new cloud.
    if (current_->points.size() >= max_cloud_points) {
      ++clouds_cut_;
      finish_cloud();
    }
  }
  return true;
}

// The move leaves current_ null, and add_packet() uses it without a check, so a new cloud must
// take its place at once.
void pandar64_decoder::finish_cloud() {
  finished_.emplace_back(std::move(current_), current_time_);
  current_ = std::make_shared<point_cloud>();
}

// Gives clouds in the order they were finished; when there is none, `timestamp` stays as it was.
std::shared_ptr<point_cloud> pandar64_decoder::take_finished(double& timestamp) {
  if (finished_.empty()) return nullptr;
  auto [cloud, time] = std::move(finished_.front());
  finished_.pop_front();
  timestamp = time;
  return cloud;
}

// The unnamed parameters are accepted but have no effect.
PandarGeneralSDK::PandarGeneralSDK(std::string pcap_path, cloud_callback callback, std::uint16_t, int, int,
                                   std::string, std::string, std::string, bool, bool)
    : live_(false), source_(std::move(pcap_path)), callback_(std::move(callback)) {}

PandarGeneralSDK::PandarGeneralSDK(std::string device_ip, std::uint16_t lidar_port, std::uint16_t, std::uint16_t,
                                   cloud_callback callback, std::function<void(void*)>, std::function<void(double)>,
                                   std::uint16_t, int, int, std::string, std::string, std::string, std::string,
                                   std::string, bool)
    : live_(true), source_(std::move(device_ip)), port_(lidar_port), callback_(std::move(callback)) {}

PandarGeneralSDK::~PandarGeneralSDK() { Stop(); }

int PandarGeneralSDK::Start() {
  // Assigning to a std::thread that is still joinable ends the program. The old reader must also
  // be gone before stopping_ is cleared, or it could miss the stop and read on.
  Stop();
  stopping_ = false;
  reader_ = std::thread([this] {
    // A live sensor is read again after a failure, a recording is not.
    for (;;) {
      try {
        if (live_)
          read_network();
        else
          read_file();
        // Reached when the file is finished or a stop was asked for; only an exception leads to
        // the wait below.
        return;
      } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Pandar64 " << orvane::gui::backend::log_text(source_)
                                 << ": reading failed: " << orvane::gui::backend::log_text(e.what())
                                 << (live_ ? "; trying again in a second" : "");
      }
      // The second is slept in ten steps, so that a stop waits for one step rather than for all of
      // it.
      for (int i = 0; i < 10; ++i) {
        if (!live_ || stopping_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  return 0;
}

void PandarGeneralSDK::deliver(pandar64_decoder& decoder, std::uint64_t& cuts_reported) {
  // The caller keeps the count for its run, so the warning is written only when there were new
  // cuts since the last call.
  if (decoder.clouds_cut() != cuts_reported) {
    cuts_reported = decoder.clouds_cut();
    // Never destroyed, so it stays usable by a thread still running while the program's static
    // objects are torn down.
    static auto& cut_log = *new orvane::gui::backend::rate_limited_log("Pandar64: clouds cut", std::chrono::seconds(5), 1);
    cut_log.write(boost::log::trivial::warning, [&] {
      return "Pandar64 " + orvane::gui::backend::log_text(source_) + ": a cloud was cut at " +
             std::to_string(pandar64_decoder::max_cloud_points) +
             " points or a second of packets without its azimuth wrapping (" + std::to_string(cuts_reported) +
             " cut in this run)";
    });
  }
  double timestamp = 0;
  while (auto cloud = decoder.take_finished(timestamp)) {
    // Caught for each cloud, so the others in the queue still go out. Further up, the exception
    // would end a recording's replay or make a live sensor reconnect.
    try {
      callback_(std::move(cloud), timestamp);
    } catch (const std::exception& e) {
      static auto& failures =
          *new orvane::gui::backend::rate_limited_log("Pandar64: clouds not delivered", std::chrono::seconds(1), 5);
      failures.write(boost::log::trivial::error, [&] {
        return "Pandar64 " + orvane::gui::backend::log_text(source_) +
               ": a point cloud was not delivered: " + orvane::gui::backend::log_text(e.what());
      });
    }
  }
}

// May be called repeatedly or before any start, since only a joinable thread is joined. It must
// not be called from the callback, where the thread would be joining itself.
void PandarGeneralSDK::Stop() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

void PandarGeneralSDK::read_file() {
  using orvane::gui::backend::offline_capture;
  // Throws when the file cannot be opened; the handler in Start() logs it and the run ends.
  offline_capture capture(source_, "Failed to open the Pandar64 pcap file " + source_);
  pandar64_decoder decoder;
  std::uint64_t cuts = 0;
  offline_capture::record record;
  while (!stopping_ && capture.next(record)) {
    // payload() wants an exact length, so both packet sizes are tried in turn.
    const std::uint8_t* payload = offline_capture::payload(record, pandar64_decoder::packet_size);
    std::size_t size = pandar64_decoder::packet_size;
    if (!payload) {
      payload = offline_capture::payload(record, pandar64_decoder::packet_size_with_sequence);
      size = pandar64_decoder::packet_size_with_sequence;
    }
    // Other UDP traffic in the recording is passed over without a message.
    if (!payload || !decoder.add_packet(payload, size)) continue;
    deliver(decoder, cuts);
  }
}

void PandarGeneralSDK::read_network() {
  orvane::gui::backend::stream_counters own;  // when nobody asked for the counts
  auto& counters = counters_ ? *counters_ : own;
  // Only the sensor named in the source speaks for it.
  orvane::gui::backend::udp_input input(
      {.what = "Pandar64",
       .port = port_,
       .longest = pandar64_decoder::packet_size_with_sequence,
       .sensor = source_,
       .share_port = false,
       .hand_over_longer = false},
      counters);
  pandar64_decoder decoder;
  std::uint64_t cuts = 0;
  orvane::gui::backend::rate_limited_log refused("Pandar64: packets refused", std::chrono::seconds(5), 1);
  while (!stopping_) {
    // The timeout brings the loop back to test stopping_ even when the sensor is silent.
    const auto datagram = input.receive(std::chrono::milliseconds(100));
    if (!datagram) continue;
    if (!decoder.add_packet(datagram->bytes.data(), datagram->bytes.size())) {
      counters.refused("bad packet");
      refused.write(boost::log::trivial::warning, [&] {
        return "Pandar64 " + orvane::gui::backend::log_text(source_) + ": a datagram of " +
               std::to_string(datagram->length) + " bytes is no Pandar64 point cloud packet; skipped";
      });
      continue;
    }
    deliver(decoder, cuts);
  }
}

}  // namespace orvane::pandar
