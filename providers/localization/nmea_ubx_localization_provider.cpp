#include "providers/localization/nmea_ubx_localization_provider.hpp"

#include "logging/log_text.hpp"
#include "providers/localization/gnss_message_reader.hpp"
#include "providers/localization/localization_message.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>
#include <termios.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace orvane::gui::backend {

namespace {
constexpr double interpolation_step_s = 0.05;

// Only a prefix counts: "/dev/ttyUSB0" is a device, "/data/dev/log" is a file.
bool is_device(const std::string& path) { return path.rfind("/dev/", 0) == 0; }
}  // namespace

// B0 stands for an unsupported rate here, so anything but 115200 and 19200 is refused before the
// device is touched. The settings are read first and written back with only the speeds changed.
bool set_serial_speed(int fd, unsigned baud) {
  const speed_t speed = baud == 115200 ? B115200 : baud == 19200 ? B19200 : B0;
  termios settings{};
  if (speed == B0 || ::tcgetattr(fd, &settings) != 0) return false;
  if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

nmea_ubx_localization_provider::nmea_ubx_localization_provider(std::string path, localization_style style,
                                                               bool nmea, bool ubx,
                                                               const std::chrono::system_clock::time_point& start,
                                                               bool paused, double time_offset_seconds)
    : live_data_provider(paused, is_device(path) ? time_offset_seconds : 0),
      path_(std::move(path)),
      style_(style),
      nmea_(nmea),
      ubx_(ubx),
      is_file_(!is_device(path_)),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, "GNSS " + path_),
      reader_(
          clock_,
          [this](const std::chrono::system_clock::time_point& run_start) {
            if (const auto run = reader_.begin_run(run_start)) read(run);
          },
          {.interrupt = [this] { interrupt_.raise(); }, .reset = [this] { interrupt_.clear(); }}) {
  BOOST_LOG_TRIVIAL(debug) << "Providing localization from NMEA/UBX: " << log_text(path_);
  if (!is_file_ && style_ == localization_style::interpolated)
    BOOST_LOG_TRIVIAL(warning) << "Interpolated style is not supported for live inputs";
}

nmea_ubx_localization_provider::~nmea_ubx_localization_provider() {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing localization from NMEA/UBX: " << log_text(path_);
  stop();
}

void nmea_ubx_localization_provider::on_start() { reader_.restart(first_start_); }

void nmea_ubx_localization_provider::on_stop() {
  reader_.stop();
  live_data_provider::on_stop();
}

void nmea_ubx_localization_provider::restart(const std::chrono::system_clock::time_point& start) {
  if (!is_file_) return;
  BOOST_LOG_TRIVIAL(debug) << "Providing localization from NMEA/UBX: " << log_text(path_);
  reader_.restart(start);
}

void nmea_ubx_localization_provider::set_paused(bool paused) {
  live_data_provider::set_paused(paused);
  clock_.set_paused(paused);
}

void nmea_ubx_localization_provider::read(std::int16_t run_id) {
  if (is_file_) {
    read_once(run_id);
    return;
  }
  // A device that stops (unplugged, or a USB receiver that resets) is opened
  // again every second for as long as the stream runs, so the receiver comes
  // back when it does. The records say so at most once a minute.
  static auto& lost_log = *new rate_limited_log("GNSS devices lost and opened again", std::chrono::minutes(1), 4);
  for (;;) {
    const bool opened = read_once(run_id);
    for (int i = 0; i < 10; ++i) {
      if (!clock_.is_running(run_id)) return;
      if (i == 0)
        lost_log.write(boost::log::trivial::warning, [&] {
          return "GNSS " + log_text(path_) + (opened ? ": the device stopped" : ": the device cannot be opened") +
                 "; opening it again every second";
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

bool nmea_ubx_localization_provider::read_once(std::int16_t run_id) {
  interruptible_reader in(path_, interrupt_);
  // The line speed is set on the opened device itself: no shell, so nothing
  // in the path can run as a command. A device opened again is not reported
  // twice.
  if (!is_file_ && (!in.is_open() || !set_serial_speed(in.fd(), ubx_ ? 115200 : 19200)) && !speed_reported_) {
    BOOST_LOG_TRIVIAL(warning) << "Failed to update BAUD rate of " << log_text(path_);
    speed_reported_ = true;
  }
  if (!in.is_open()) return false;

  gnss_message_reader messages(in, nmea_, ubx_);
  gnss_message_reader::skip_counts reported;
  const auto report_skips = [&] {
    const auto& now = messages.skipped();
    if (now.checksum > reported.checksum) counters().refused("bad checksum", now.checksum - reported.checksum);
    if (now.length > reported.length) counters().refused("impossible length", now.length - reported.length);
    if (now.sync > reported.sync) counters().refused("false sync", now.sync - reported.sync);
    reported = now;
  };
  bool have_previous = false;
  gnss_fix previous, fix;
  while (clock_.is_running(run_id) && messages.next(fix)) {
    report_skips();
    if (is_file_ && style_ == localization_style::interpolated && have_previous) {
      const double span = fix.timestamp - previous.timestamp;
      for (double t = previous.timestamp + interpolation_step_s; t + interpolation_step_s < fix.timestamp;
           t += interpolation_step_s) {
        const double f = (t - previous.timestamp) / span;
        if (!send_localization(run_id, t, previous.latitude + (fix.latitude - previous.latitude) * f,
                               previous.longitude + (fix.longitude - previous.longitude) * f))
          break;
      }
    }
    send_localization(run_id, fix.timestamp, fix.latitude, fix.longitude);
    previous = fix;
    have_previous = true;
  }
  report_skips();
  return true;
}

bool nmea_ubx_localization_provider::send_localization(std::int16_t run_id, double timestamp, double latitude,
                                                       double longitude) {
  // Live fixes go out without waiting on the clock. For a file, false means the clock refused the
  // frame, and the caller gives up the remaining interpolated points.
  if (is_file_ && !clock_.wait_for_frame(run_id, timestamp)) return false;
  auto builder = localization_message(latitude, longitude, std::numeric_limits<double>::quiet_NaN(),
                                      style_ == localization_style::precise);
  send(builder, orvane::fbs::MessageType_Localization);
  return true;
}

}  // namespace orvane::gui::backend
