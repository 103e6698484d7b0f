/*
 * Runs one reader thread per provider, which feeds UDP datagrams to the radar API core and sends
 * on the clouds the core assembles. Data goes from receive() into the core's context, comes back
 * through on_cloud() with the sink as user data, and leaves through send_cloud() and the live
 * base. The context, the socket and the error count are local to receive(), and stop_ is what ends
 * its loop. The core's log hooks are set once for the whole process, before any reader starts.
 */
#include "providers/radar/radar_udp_provider.hpp"

#include "logging/log_text.hpp"
#include "ws/ports.hpp"
#include "logging/rate_limited_log.hpp"
#include "providers/udp/udp_input.hpp"
#include "radar_api/orvane_radar_api.h"

#include <boost/log/trivial.hpp>

#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvane::gui::backend {

namespace {

// How long a stop may wait for the reader to notice it.
constexpr std::chrono::milliseconds receive_timeout{500};
// More consecutive receive errors than this reset the API context.
constexpr int max_consecutive_errors = 16;

// Checked before the cast, which would otherwise wrap: 70000 would become 4464. A number too large
// for an int already makes std::stoi throw std::out_of_range.
std::uint16_t to_16_bits(const std::string& text, const char* what) {
  const int value = std::stoi(text);
  if (value < 0 || value > 0xFFFF) throw std::out_of_range(std::string(what) + " out of range: " + text);
  return static_cast<std::uint16_t>(value);
}

// Digits are taken as the number itself and names by their place in the list, so "3" and
// "rear_left" both give 3. Reordering the names would change the ids.
std::uint16_t parse_position(const std::string& text) {
  if (text.empty() || text == "unknown") return orvane_radar_position_unknown;
  if (text.find_first_not_of("0123456789") == std::string::npos) return to_16_bits(text, "Radar position");
  static const char* const names[] = {"front_center", "front_left", "front_right", "rear_left", "rear_right"};
  for (std::uint16_t id = 0; id < std::size(names); ++id) {
    if (text == names[id]) return id;
  }
  throw std::runtime_error("Unexpected radar position: " + text);
}

// What on_cloud() needs to know, passed through the C core as a plain pointer. The sink must
// therefore live as long as the context that points to it.
struct cloud_sink {
  int radar_index;
  float snr_threshold;
  live_data_provider* provider;
};

// The radar core's own records, which any datagram can trigger.
rate_limited_log& core_log() {
  // Allocated once and never destroyed, so a thread that still logs while the process exits finds
  // it alive. The limit is shared by all radars, not counted per provider.
  static auto& log = *new rate_limited_log("Radar API: records", std::chrono::seconds(1), 20);
  return log;
}

void install_core_log_hooks() {
  static std::once_flag once;
  // Providers may be constructed on several threads; the first one installs the hooks and the
  // others wait until that is done. The hooks take no context pointer, so they cannot tell which
  // radar a record belongs to.
  std::call_once(once, [] {
    orvane_set_on_warning([](const char* message) {
      core_log().write(boost::log::trivial::warning,
                       [message] { return std::string("Radar API core: ") + log_text(message); });
    });
    orvane_set_on_error([](const char* message) {
      core_log().write(boost::log::trivial::error,
                       [message] { return std::string("Radar API core: ") + log_text(message); });
    });
  });
}

rate_limited_log& send_log() {
  static auto& log = *new rate_limited_log("Radar: point clouds not sent", std::chrono::seconds(1), 5);
  return log;
}

void send_cloud(const orvane_radar_point_cloud* cloud, const cloud_sink& sink);

// Called by the radar core, which is C: nothing may be thrown through it.
void on_cloud(const orvane_radar_point_cloud* cloud, orvane_radar_point_cloud_api_context* context) {
  // Valid because every initialisation of the context in receive() passes a cloud_sink as its user
  // data.
  const auto& sink = *static_cast<const cloud_sink*>(context->user_data);
  try {
    send_cloud(cloud, sink);
  } catch (const std::exception& e) {
    send_log().write(boost::log::trivial::error, [&] {
      return "Radar " + std::to_string(sink.radar_index) + ": a point cloud was not sent: " + log_text(e.what());
    });
  }
}

void send_cloud(const orvane_radar_point_cloud* cloud, const cloud_sink& sink) {
  // Sized for all received points, before the threshold drops some, so the buffer should not have
  // to grow while the points are written.
  flatbuffers::FlatBufferBuilder builder(1024 + cloud->num_points_received * sizeof(orvane::fbs::RadarPoint));
  finish_radar_cloud_message(builder, *cloud, sink.radar_index, sink.snr_threshold);
  sink.provider->send(builder, orvane::fbs::MessageType_RadarPointCloud);
}

}  // namespace

// Fields that are not given keep their defaults: "7000/front_left" gives port 7000 and position 1,
// "/2" changes only the position, and "7000" or "7000/" leaves the position unknown, which accepts
// any radar. The text is split at the first slash.
radar_udp_source parse_radar_udp_arguments(const std::string& arguments) {
  radar_udp_source source;
  if (arguments.empty() || arguments == "udp") return source;
  const auto slash = arguments.find('/');
  const auto port = arguments.substr(0, slash);
  if (!port.empty()) source.port = orvane::ws::parse_port(port);
  if (slash != std::string::npos) source.position = parse_position(arguments.substr(slash + 1));
  return source;
}

orvane::fbs::RadarRange radar_range_of_mode(std::uint16_t mode) {
  switch (mode) {
    case orvane_radar_mode_short_range:
      return orvane::fbs::RadarRange_short_range;
    case orvane_radar_mode_medium_range:
      return orvane::fbs::RadarRange_medium_range;
    case orvane_radar_mode_long_range:
      return orvane::fbs::RadarRange_long_range;
    case orvane_radar_mode_ultralong_range:
      return orvane::fbs::RadarRange_ultralong_range;
    case orvane_radar_mode_unknown:
      return orvane::fbs::RadarRange_unknown_range;
    // The cloud is still sent, only without a known range.
    default:
      BOOST_LOG_TRIVIAL(warning) << "Unknown radar mode: " << mode;
      return orvane::fbs::RadarRange_unknown_range;
  }
}

void finish_radar_cloud_message(flatbuffers::FlatBufferBuilder& builder, const orvane_radar_point_cloud& cloud,
                                int radar_index, float snr_threshold) {
  // A NaN SNR is not below the threshold, so it stays.
  const auto kept = [&](const auto& p) { return !(p.signal_to_noise_ratio < snr_threshold); };
  // Counted first because the vector's length must be known before its memory is handed out. That
  // memory is uninitialised, so the second loop must write exactly `count` points; both loops use
  // the same test for this reason.
  std::size_t count = 0;
  for (std::uint16_t i = 0; i < cloud.num_points_received; ++i) count += kept(cloud.points[i]) ? 1 : 0;
  orvane::fbs::RadarPoint* out = nullptr;
  const auto points = builder.CreateUninitializedVectorOfStructs(count, &out);
  for (std::uint16_t i = 0; i < cloud.num_points_received; ++i) {
    const auto& p = cloud.points[i];
    if (!kept(p)) continue;
    *out++ = orvane::fbs::RadarPoint(orvane::fbs::Position(p.x, p.y, p.z), p.radar_relative_radial_velocity,
                                     p.ground_relative_radial_velocity, p.signal_to_noise_ratio);
  }
  // Created only after the points are complete, as FlatBuffers does not allow a table to be built
  // while another object is still open in the same builder.
  const auto message = orvane::fbs::CreateRadarPointCloud(builder, static_cast<std::int8_t>(radar_index),
                                                          radar_range_of_mode(cloud.radar_mode), points);
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_RadarPointCloud, message.Union()));
}

// Bad arguments throw here, before any thread exists, so the caller sees them rather than the log.
radar_pointcloud_udp_provider::radar_pointcloud_udp_provider(const std::string& arguments, int radar_index,
                                                             bool paused, float snr_threshold,
                                                             double time_offset_seconds)
    : live_data_provider(paused, time_offset_seconds),
      radar_index_(radar_index),
      snr_threshold_(snr_threshold),
      source_(parse_radar_udp_arguments(arguments)) {
  install_core_log_hooks();
}

// Stopped here because the reader uses this object's members and calls send() on it.
radar_pointcloud_udp_provider::~radar_pointcloud_udp_provider() { stop(); }

void radar_pointcloud_udp_provider::on_start() {
  reader_ = std::thread([this] { receive(source_); });
}

// The flag has to be set before the join, or the loop would not end. The base is stopped last,
// when no reader can send to it any more. Without a started reader there is nothing to join.
void radar_pointcloud_udp_provider::on_stop() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  live_data_provider::on_stop();
}

void radar_pointcloud_udp_provider::receive(radar_udp_source source) {
  BOOST_LOG_TRIVIAL(debug) << "Providing radar point clouds from UDP";
  // Declared before the context, so it is destroyed after it and the context's pointer to it stays
  // valid throughout.
  cloud_sink sink{radar_index_, snr_threshold_, this};
  // Two frames of up to 65535 points: about 3 MiB, kept for the thread's life.
  auto context = std::make_unique<orvane_radar_point_cloud_api_context>();
  orvane_init_radar_point_cloud_api_context(on_cloud, &sink, context.get());
  // Without a position the context takes any radar. If the assignment fails the thread ends here,
  // and no socket is opened.
  if (source.position != orvane_radar_position_unknown) {
    if (const int result = orvane_radar_point_cloud_api_context_assign(context.get(), source.position)) {
      BOOST_LOG_TRIVIAL(error)
          << "Providing radar point clouds from UDP: Failed to assign orvane_radar_point_cloud_api_context: "
          << result;
      return;
    }
  }
  // Optional so that only the opening is inside the try block while the socket lives on for the
  // loop below.
  std::optional<udp_input> input;
  try {
    // Radars send to one port, and several servers may listen on it.
    input.emplace(udp_input::settings{.what = "Radar",
                                      .port = source.port != 0 ? source.port
                                                               : std::uint16_t{ORVANE__RADAR_POINT_CLOUD_PORT},
                                      .longest = ORVANE__RADAR_RECEIVE_BUFFER_SIZE,
                                      .sensor = {},
                                      .share_port = true,
                                      .hand_over_longer = true},
                  counters());
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Providing radar point clouds from UDP: Failed to connect: " << log_text(e.what());
    return;
  }
  int consecutive_errors = 0;
  rate_limited_log bad_datagrams("Radar: bad datagrams", std::chrono::seconds(1), 20);
  rate_limited_log resets("Radar: context resets", std::chrono::seconds(1), 5);
  // A radar sends status and other messages to the same port, and radars
  // may share one: such datagrams are ordinary traffic, not errors, and
  // leave the frames in progress alone.
  rate_limited_log other_traffic("Radar: datagrams that are not this radar's point clouds",
                                 std::chrono::seconds(10), 1);
  while (!stop_) {
    const auto datagram = input->receive(receive_timeout);
    // Nothing came within the timeout; going round again is what lets a stop be noticed on a
    // silent port.
    if (!datagram) continue;
    const int result = orvane_radar_api_handle_datagram(context.get(), 1, datagram->bytes.data(),
                                                        datagram->bytes.size(), datagram->length);
    // Only a result of 0 ends a run of errors. ERANGE and EAGAIN leave the count as it is, so
    // errors with other radars' datagrams between them still add up to a reset.
    if (result == 0) {
      consecutive_errors = 0;
    } else if (result == ERANGE) {
      other_traffic.write(boost::log::trivial::debug, [&] {
        return "Radar " + std::to_string(radar_index_) +
               ": skipping datagrams of other kinds or of other radars on UDP port " + std::to_string(source.port);
      });
    } else if (result != EAGAIN) {
      counters().refused("bad datagram");
      bad_datagrams.write(boost::log::trivial::warning,
                          [&] { return "Receiving a Orvane Radar UDP Packet returned an error: " + std::to_string(result); });
      // Counted before the comparison, so 16 errors in a row are tolerated and the 17th resets the
      // context. Frames in progress are lost with it.
      if (++consecutive_errors > max_consecutive_errors) {
        resets.write(boost::log::trivial::warning, [] { return std::string("Resetting Orvane Radar API Context"); });
        orvane_init_radar_point_cloud_api_context(on_cloud, &sink, context.get());
        // A provider configured for one radar stays with it.
        if (source.position != orvane_radar_position_unknown)
          orvane_radar_point_cloud_api_context_assign(context.get(), source.position);
        // A fresh context starts a fresh count: one more error is not another reset.
        consecutive_errors = 0;
      }
    }
  }
  BOOST_LOG_TRIVIAL(debug) << "Stop providing radar point clouds from UDP";
}

bool radar_pointcloud_udp_provider::set_radars_range(orvane::fbs::RadarRange range) {
  return set_radars_range(range, 0, nullptr);
}

bool radar_pointcloud_udp_provider::set_radars_range(orvane::fbs::RadarRange range, std::uint16_t port,
                                                     const char* address) {
  // The mode is the range's value less one, so the two enumerations must keep the same order. The
  // check keeps other values, unknown_range among them, out of that subtraction.
  const bool known = range >= orvane::fbs::RadarRange_short_range && range <= orvane::fbs::RadarRange_ultralong_range;
  const auto mode = known ? static_cast<std::uint16_t>(range - 1) : std::uint16_t{orvane_radar_mode_unknown};
  return orvane_set_radar_mode(orvane_radar_position_unknown, mode, port, address) == 0;
}

}  // namespace orvane::gui::backend
