#pragma once
// What the OAK camera and freespace providers share: the device they open
// (by id, with a manual focus and the roll rule, one device open at a time
// under the shared device mutex), the pipeline's colour camera settings and
// the reading thread that streams from it.

#include "distribution/data_provider.hpp"
#include "providers/camera/oak_device.hpp"
#include "providers/camera/oak_worker.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

struct oak_source {
  std::uint8_t focus = 0;
  std::string device_id;  // empty: the first available device
};

// "" → first device, focus 0; "id" → focus 120; "id/n" → focus n in 8 bits.
// Throws std::invalid_argument or std::out_of_range for a bad number.
oak_source parse_oak_source(const std::string& text);

// Opens the device running `pipeline`, holding `device_mutex` throughout. A
// roll in (90, 270] turns the camera half a turn (three-camera devices) or
// keeps it upright (one-camera devices) and reopens the device with that.
std::shared_ptr<oak::device> open_oak_device(oak::backend& backend, const std::string& device_id,
                                             oak::pipeline& pipeline, std::mutex& device_mutex, float roll);

class oak_provider : public live_data_provider {
 protected:
  oak_provider(std::string device_id, std::uint8_t focus, std::int8_t index, std::mutex& device_mutex, bool paused,
               float roll, double time_offset_seconds);
  // Derived classes call stop() first in their destructor, before the
  // members that stream() reads go away.
  ~oak_provider() override;

  // Begin stream() on the worker, and stop it.
  void on_start() override;
  void on_stop() override;
  // Runs on the worker; an exception ends it with the worker's error record.
  virtual void stream() = 0;

  // A pipeline whose colour camera previews `width` x `height` pictures at
  // `fps`, with this provider's manual focus and no auto focus.
  oak::pipeline camera_pipeline(unsigned fps, unsigned width, unsigned height, bool interleaved) const;
  // Opens the device running `pipeline` (which the roll rule may change) and
  // hands it to the worker, whose stop closes it.
  std::shared_ptr<oak::device> open_device(oak::pipeline& pipeline);

  const std::int8_t index_;
  oak_worker worker_;

 private:
  const std::string device_id_;
  const std::uint8_t focus_;
  std::mutex& device_mutex_;
  const float roll_;
  const std::shared_ptr<oak::backend> backend_;
};

}  // namespace orvane::gui::backend
