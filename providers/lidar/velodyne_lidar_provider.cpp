/*
 * Turns Velodyne packets, from a pcap recording or from two live UDP ports, into point cloud and
 * localization messages. The source text is parsed into a velodyne_source; reader_ then calls
 * read() for a run, which picks the file loop or the network loop, and both feed the same two
 * packet handlers. The file loop passes the record's timestamp, which makes a handler wait on
 * clock_ before it sends; the network loop passes null, and the message goes out at once. Both
 * loops end when clock_ no longer reports their run id as running. The decoder belongs to one loop
 * call, so a half-built turn is not carried into the next run.
 */
#include "providers/lidar/velodyne_lidar_provider.hpp"

#include "logging/log_text.hpp"
#include "providers/udp/udp_input.hpp"

#include "ws/ports.hpp"
#include "providers/capture/offline_capture.hpp"
#include "providers/localization/gnss_parsers.hpp"
#include "providers/localization/localization_message.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::size_t position_packet_size = 512;
// The NMEA sentence is searched for from here to the end of the packet, at most 512 - 206 = 306
// bytes.
constexpr std::size_t sentence_offset = 206;
// Also bounds how long a live run takes to notice that it was stopped while no datagram arrives.
constexpr auto poll_period = std::chrono::milliseconds(250);

// Takes `datagram` when it is `size` bytes long; otherwise counts and tells
// it, and returns null.
const std::uint8_t* packet_of(const udp_input::datagram& datagram, std::size_t size, stream_counters& counters,
                              rate_limited_log& log) {
  // The pointer leads into the datagram's own bytes, so the caller must keep the datagram while it
  // uses the packet.
  if (datagram.bytes.size() == size) return datagram.bytes.data();
  counters.refused("datagram of another size");
  log.write(boost::log::trivial::error, [&] {
    return "Velodyne: unexpected packet size received: " + std::to_string(datagram.length) + " bytes when " +
           std::to_string(size) + " bytes was expected. Skipping the packet";
  });
  return nullptr;
}

}  // namespace

namespace {

// False, with a warning, when the frame's sequences differ in length.
bool consistent(const velodyne::frame& f) {
  // write_points takes its count from x and indexes the other sequences with it, so a shorter one
  // would be read past its end.
  if (f.x.size() == f.y.size() && f.z.size() == f.y.size() && f.intensity.size() == f.y.size()) return true;
  // Allocated once and never deleted, so a thread that still runs at program exit cannot meet a
  // destroyed log. All providers share its rate limit.
  static auto& mismatch_log = *new rate_limited_log("Lidar frames skipped");
  mismatch_log.write(boost::log::trivial::warning, [] {
    return std::string("Lidar PCAP frame's X, Y, Z and intensity numbers mismatch! Skipping the frame...");
  });
  return false;
}

// Writes the frame's points, in (forward, left, up) axes, to `out`.
void write_points(const velodyne::frame& f, orvane::fbs::LidarPoint* out) {
  // The sensor's x points right and its y forward, so left is -x: x 1, y 10, z 0.5 is written as
  // (10, -1, 0.5). The caller provides room for f.x.size() points and has checked the frame with
  // consistent().
  for (std::size_t i = 0; i < f.x.size(); ++i)
    out[i] = orvane::fbs::LidarPoint(
        orvane::fbs::Position(static_cast<float>(f.y[i]), static_cast<float>(-f.x[i]), static_cast<float>(f.z[i])),
        f.intensity[i]);
}

}  // namespace

bool lidar_points_of(const velodyne::frame& f, std::vector<orvane::fbs::LidarPoint>& points) {
  // Cleared before the check, so a refused frame cannot leave an earlier frame's points in a
  // reused vector.
  points.clear();
  if (!consistent(f)) return false;
  points.resize(f.x.size());
  write_points(f, points.data());
  return true;
}

// Takes the text apart from its end: "udp:2400:8400/ADDRESS?calibration=FILE" loses the
// calibration first, then the address, and what is left holds the ports. Parts that are not given
// keep the defaults of velodyne_source.
velodyne_source parse_velodyne_source(const std::string& whole) {
  velodyne_source source;
  static constexpr std::string_view calibration_key = "?calibration=";
  std::string text = whole;
  // The last occurrence counts, so whatever stands before it, even the same key, stays part of the
  // source.
  if (const auto at = whole.rfind(calibration_key); at != std::string::npos) {
    source.calibration = whole.substr(at + calibration_key.size());
    text = whole.substr(0, at);
    if (source.calibration.empty())
      throw std::invalid_argument("No calibration file named after \"?calibration=\" in \"" + whole + "\"");
  }
  // Only "udp" alone or followed by ':' or '/' means a live sensor; a file called "udpdump.pcap"
  // is still read as a path.
  if (text.rfind("udp/", 0) != 0 && text != "udp" && text.rfind("udp:", 0) != 0) {
    source.path = text;
    return source;
  }
  source.live = true;
  if (const auto slash = text.find('/'); slash != std::string::npos) {
    boost::system::error_code error;
    // The overload with an error code does not throw, so a bad address is reported as
    // std::invalid_argument like the other errors here.
    source.sensor = asio::ip::make_address(text.substr(slash + 1), error);
    if (error) throw std::invalid_argument("Not a sensor address: \"" + text.substr(slash + 1) + "\"");
    // The ports are read over IPv4: a sensor of another address would never be heard.
    if (!source.sensor->is_v4())
      throw std::invalid_argument("Not an IPv4 sensor address: \"" + text.substr(slash + 1) + "\"");
    // Without the address, the port split below sees nothing but "udp" or "udp:D:P".
    text.resize(slash);
  }
  // Skips the four characters of "udp:". For "udp:2400" no second colon is found, substr takes the
  // whole rest as the data port, and the position port stays 8308.
  if (text.size() > 4) {
    const auto ports = text.substr(4);
    const auto colon = ports.find(':');
    source.data_port = orvane::ws::parse_port(ports.substr(0, colon));
    if (colon != std::string::npos) source.position_port = orvane::ws::parse_port(ports.substr(colon + 1));
  }
  return source;
}

velodyne_lidar_provider::lidar_packet_decoder::lidar_packet_decoder(std::string corrections)
    : corrections_path(std::move(corrections)) {
  // Reads the member, because the argument has been moved from by now.
  if (!corrections_path.empty()) SetCorrectionsFile(corrections_path);
}

// The base class is initialized before any member, so the source is parsed once for it and again
// for source_, which in turn needs source_text_ to be declared first. For a recording the base
// gets an offset of 0, and the time offset goes to clock_ alone. A bad source throws here, before
// reader_ exists.
velodyne_lidar_provider::velodyne_lidar_provider(std::string source, std::uint8_t lidar_index,
                                                 const std::chrono::system_clock::time_point& start, bool paused,
                                                 double time_offset_seconds)
    : lidar_provider(paused, parse_velodyne_source(source).live ? time_offset_seconds : 0),
      source_text_(std::move(source)),
      source_(parse_velodyne_source(source_text_)),
      lidar_index_(lidar_index),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, "Velodyne " + source_text_),
      reader_(clock_, [this](const std::chrono::system_clock::time_point& run_start) {
        // A run id of 0 from begin_run means there is nothing to read.
        if (const auto run = reader_.begin_run(run_start)) read(run);
      }) {}

// Has to happen in this destructor: once the base destructor runs, virtual calls no longer reach
// this class's on_stop, and the members the reader uses are gone.
velodyne_lidar_provider::~velodyne_lidar_provider() { stop(); }

void velodyne_lidar_provider::on_start() {
  BOOST_LOG_TRIVIAL(debug) << "Providing Velodyne lidar point clouds from: " << log_text(source_text_);
  reader_.restart(first_start_);
}

void velodyne_lidar_provider::on_stop() {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing Velodyne lidar point clouds";
  reader_.stop();
  lidar_provider::on_stop();
}

void velodyne_lidar_provider::restart(const std::chrono::system_clock::time_point& start) {
  if (source_.live) {
    BOOST_LOG_TRIVIAL(warning) << "Realtime data source (" << log_text(source_text_) << ") doesn't support restarting";
    return;
  }
  reader_.restart(start);
}

void velodyne_lidar_provider::set_paused(bool paused) {
  lidar_provider::set_paused(paused);
  clock_.set_paused(paused);
}

void velodyne_lidar_provider::read(std::int16_t run_id) {
  // A live sensor is read again after a failure; a recording's pass ends.
  for (;;) {
    try {
      if (source_.live)
        read_from_udp(run_id);
      else
        read_from_file(run_id);
      // Reached when the loop ended without an exception: the recording is finished or the run was
      // stopped.
      return;
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error) << "Velodyne " << log_text(source_text_) << ": reading failed: " << log_text(e.what())
                               << (source_.live ? "; trying again in a second" : "");
    }
    // Ten waits of 100 ms make up the second, with a check before each, so a stop is noticed
    // within about 100 ms. A recording leaves at the first check. The next attempt builds a new
    // decoder and opens the ports again.
    for (int i = 0; i < 10; ++i) {
      if (!source_.live || !clock_.is_running(run_id)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Without this guard an exception would reach read(), which ends a recording's pass, or makes a
// live source pause for a second and lose the turn being assembled.
void velodyne_lidar_provider::process_packet_guarded(const std::function<void()>& process) {
  // A failure (a failed allocation, say) costs this packet, not the stream.
  try {
    process();
  } catch (const std::exception& e) {
    packet_failure_log_.write(boost::log::trivial::error, [&] {
      return "Velodyne " + log_text(source_text_) + ": a packet was not processed: " + log_text(e.what());
    });
  }
}

void velodyne_lidar_provider::read_from_file(std::int16_t run_id) {
  lidar_packet_decoder decoder(source_.calibration);
  offline_capture capture(source_.path, "velodyne_lidar_provider failed to open pcap file: " + source_.path);
  offline_capture::record record;
  while (clock_.is_running(run_id) && capture.next(record)) {
    // Frames are told apart by their length on the wire, and only read
    // when all of it was stored.
    if (const auto* data = offline_capture::payload(record, velodyne::PacketDecoder::packet_size)) {
      process_packet_guarded([&] { process_data_packet(decoder, data, run_id, &record.timestamp); });
    } else if (const auto* position = offline_capture::payload(record, position_packet_size)) {
      // Tested for each packet, so localization can be switched on or off in the middle of a run.
      if (localization_enabled_)
        process_packet_guarded([&] { process_position_packet(position, run_id, &record.timestamp); });
    }
  }
  BOOST_LOG_TRIVIAL(debug) << "Velodyne PCAP file is complete.";
}

void velodyne_lidar_provider::read_from_udp(std::int16_t run_id) {
  lidar_packet_decoder decoder(source_.calibration);
  const auto sensor = source_.sensor ? source_.sensor->to_string() : std::string();
  const auto input_on = [&](std::uint16_t port, std::size_t size) {
    return udp_input::settings{.what = "Velodyne",
                               .port = port,
                               .longest = size,
                               .sensor = sensor,
                               .share_port = false,
                               .hand_over_longer = false};
  };
  udp_input data(input_on(source_.data_port, velodyne::PacketDecoder::packet_size), counters());
  udp_input position(input_on(source_.position_port, position_packet_size), counters());
  udp_input* const inputs[] = {&data, &position};
  while (clock_.is_running(run_id)) {
    // Wakes for either port, or after poll_period so that the loop condition is tested again. Both
    // sockets are then emptied with zero timeouts, so that neither holds up the other.
    udp_input::wait_any(inputs, poll_period);
    while (const auto datagram = data.receive(std::chrono::milliseconds(0))) {
      if (const auto* packet = packet_of(*datagram, velodyne::PacketDecoder::packet_size, counters(), size_log_))
        process_packet_guarded([&] { process_data_packet(decoder, packet, run_id, nullptr); });
    }
    while (const auto datagram = position.receive(std::chrono::milliseconds(0))) {
      // Received and checked for size even with localization off, so that old position packets do
      // not pile up in the socket and come out when it is switched on.
      const auto* packet = packet_of(*datagram, position_packet_size, counters(), size_log_);
      if (packet && localization_enabled_)
        process_packet_guarded([&] { process_position_packet(packet, run_id, nullptr); });
    }
  }
  BOOST_LOG_TRIVIAL(debug) << "Finished reading Velodyne data from UDP.";
}

void velodyne_lidar_provider::process_data_packet(lidar_packet_decoder& decoder, const std::uint8_t* packet,
                                                  std::int16_t run_id, const double* timestamp) {
  // Taken before decoding: the decoder only keeps its current state, so a change caused by this
  // packet shows by comparison.
  const auto model = decoder.detected_model();
  const auto cut = decoder.turns_cut();
  decoder.ProcessHDLPacket(packet, velodyne::PacketDecoder::packet_size);
  if (decoder.turns_cut() != cut) {
    cut_log_.write(boost::log::trivial::warning, [&] {
      return "Velodyne " + log_text(source_text_) + ": a turn was cut at " +
             std::to_string(velodyne::PacketDecoder::max_turn_points) +
             " points or a second of packets without its azimuth wrapping (" + std::to_string(decoder.turns_cut()) +
             " turns cut in this run)";
    });
  }
  // True for the packet that settles the model, so the choice is logged then and not for each
  // packet.
  if (model != decoder.detected_model()) {
    BOOST_LOG_TRIVIAL(info) << "Velodyne: decoding " << log_text(source_text_) << " as a "
                            << velodyne::model_name(decoder.detected_model())
                            << (decoder.corrections_path.empty() ? " with its default geometry"
                                                                 : " with the calibration " + decoder.corrections_path);
    if (decoder.corrections_path.empty() && !decoder.product_known()) {
      char product[8];
      std::snprintf(product, sizeof product, "0x%02X", decoder.product_byte());
      BOOST_LOG_TRIVIAL(warning) << "Velodyne: " << log_text(source_text_) << " is a model with product byte "
                                 << product
                                 << " whose geometry is not built in; its points may be misplaced. Name the "
                                    "unit's db.xml with \"?calibration=FILE\"";
    }
  }
  auto& frames = decoder.GetFrames();
  // A packet in the middle of a turn finishes no frame, and the loop body does not run.
  while (!frames.empty()) {
    flatbuffers::FlatBufferBuilder builder;
    {
      // The points go straight into the message; the frame is gone before
      // it is sent.
      const auto f = std::move(frames.front());
      // Popped before the checks below, so that a `continue` moves on to the next frame instead of
      // meeting the same one again.
      frames.pop_front();
      if (!consistent(f)) continue;
      // The time is that of the packet that finished the frame, not of the turn's first packet.
      // When the wait returns false, the frame is dropped unsent.
      if (timestamp && !clock_.wait_for_frame(run_id, *timestamp)) continue;
      // Sized for all points plus 1024 bytes for the tables around them, so the buffer need not
      // grow and copy a large cloud.
      builder = flatbuffers::FlatBufferBuilder(1024 + f.x.size() * sizeof(orvane::fbs::LidarPoint));
      orvane::fbs::LidarPoint* out = nullptr;
      const auto points = builder.CreateUninitializedVectorOfStructs(f.x.size(), &out);
      // `out` points into the builder's buffer, so it must be filled before anything else is
      // added: growth could move the buffer.
      write_points(f, out);
      const auto cloud = orvane::fbs::CreateLidarPointCloud(builder, static_cast<std::int8_t>(lidar_index_), points);
      builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_LidarPointCloud, cloud.Union()));
    }
    send(builder, orvane::fbs::MessageType_LidarPointCloud);
  }
}

void velodyne_lidar_provider::process_position_packet(const std::uint8_t* packet, std::int16_t run_id,
                                                      const double* timestamp) {
  const auto* begin = packet + sentence_offset;
  const auto* end = packet + position_packet_size;
  // The sentence ends before its carriage return. Without one in the field, its end is unknown and
  // the packet is refused.
  const auto* cr = std::find(begin, end, std::uint8_t{'\r'});
  if (cr == end) {
    counters().refused("bad position packet");
    position_log_.write(boost::log::trivial::error,
                        [] { return std::string("Failed to parse a Velodyne position packet! Skipping"); });
    return;
  }
  const std::string sentence(begin, cr);
  // Checked before parsing, so that a damaged sentence cannot yield a plausible but wrong
  // position.
  if (!nmea_checksum_holds(sentence)) {
    counters().refused("bad position packet");
    position_log_.write(boost::log::trivial::warning, [&] {
      return "Velodyne position packet with a wrong NMEA checksum skipped: " + log_text(sentence);
    });
    return;
  }
  gnss_fix fix;
  try {
    fix = parse_nmea_rmc(sentence);
  } catch (const std::runtime_error& e) {
    // A bad sentence costs this packet only.
    position_log_.write(boost::log::trivial::error, [&] { return log_text(e.what()); });
    return;
  }
  // Tested before the wait, so a sentence without a valid fix does not hold up the replay.
  if (!fix.valid) return;
  if (timestamp && !clock_.wait_for_frame(run_id, *timestamp)) return;
  // NaN stands in the heading's place, as no heading is taken from the sentence.
  auto builder = localization_message(fix.latitude, fix.longitude, std::numeric_limits<double>::quiet_NaN(), false);
  send(builder, orvane::fbs::MessageType_Localization);
}

}  // namespace orvane::gui::backend
