#pragma once
// Vehicle positions from a GNSS receiver speaking NMEA (RMC), UBX (HNR-PVT)
// or both interleaved: a recording replayed on the replay clock, optionally
// densified to 20 Hz, or a serial device ("/dev/...") read live.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "providers/localization/interruptible_reader.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane::gui::backend {

enum class localization_style : int {
  plain = 0,         // low precision; clients filter and snap to a map
  precise = 1,       // good enough to use as it is
  interpolated = 2,  // recorded at a low rate; linearly densified here
};

class nmea_ubx_localization_provider final : public live_data_provider {
 public:
  // A serial device gets its line speed set (115200 baud with UBX, 19200
  // without) and is read live, delayed by a negative time offset; it is
  // opened again every second while it is missing or after it stops. A file
  // is replayed; an error opening it ends that run silently.
  nmea_ubx_localization_provider(std::string path, localization_style style, bool nmea, bool ubx,
                                 const std::chrono::system_clock::time_point& start, bool paused,
                                 double time_offset_seconds);
  // Returns promptly even while a silent device is being read.
  ~nmea_ubx_localization_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void read(std::int16_t run_id);
  // One pass over the file or one opening of the device; false when it
  // could not be opened.
  bool read_once(std::int16_t run_id);
  bool send_localization(std::int16_t run_id, double timestamp, double latitude, double longitude);

  const std::string path_;
  const localization_style style_;
  const bool nmea_, ubx_;
  const bool is_file_;
  bool speed_reported_ = false;  // only the reader thread touches it
  const std::chrono::system_clock::time_point first_start_;
  data_provider_replay_sync clock_;
  interrupt_event interrupt_;
  replay_thread reader_;  // last: stopped before the members it reads
};

// Sets the input and output speed of the serial device open as `fd`.
// False when it is not a terminal or refuses the speed.
bool set_serial_speed(int fd, unsigned baud);

}  // namespace orvane::gui::backend
