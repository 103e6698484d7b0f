/*
 * Stands in for the OAK backend: open() yields a device, the device yields queues, and each
 * queue's get() asks a producer function for the next message. All of them share one state block
 * with one mutex and one condition variable, through which a test sees openings, reads and
 * closings. Streams must be set before the code under test asks for their queue. Installing the
 * backend is a separate, scoped step.
 */
#pragma once
// A simulated OAK device for tests: each output stream is fed by a producer
// function, and every opening and closing is recorded.

#include "providers/camera/oak_device.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

namespace oak = orvane::gui::backend::oak;

// The state is held by shared pointer, so devices and queues keep working after this object is
// gone.
class simulated_oak final : public oak::backend {
 public:
  // The n-th message (from 0) of a stream; nothing: the stream delivers
  // nothing more and `get` waits until the device closes.
  using producer = std::function<std::optional<oak::message>(const oak::pipeline&, unsigned n)>;

  struct opening {
    std::string id;
    oak::pipeline pipeline;
    bool usb2_mode;
  };

  explicit simulated_oak(unsigned cameras = 3) : state_(std::make_shared<state>()) { state_->cameras = cameras; }

  // Affects queues requested from now on; an existing queue keeps the producer it was given.
  void set_stream(const std::string& name, producer make) {
    const std::lock_guard lock(state_->mutex);
    state_->streams[name] = std::move(make);
  }
  // Only these ids open (all when empty).
  void set_device_ids(std::vector<std::string> ids) {
    const std::lock_guard lock(state_->mutex);
    state_->ids = std::move(ids);
  }

  std::vector<opening> openings() const {
    const std::lock_guard lock(state_->mutex);
    return state_->openings;
  }
  // Takes the lock, as openings() does, so neither may be called from a wait_until condition or
  // from a producer: the mutex is not recursive.
  std::size_t closes() const {
    const std::lock_guard lock(state_->mutex);
    return state_->closes;
  }
  // Waits until `condition` (called with the lock held) holds; false on timeout.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, condition);
  }
  // For `wait_until` conditions only (they run with the lock held).
  std::size_t waiting() const { return state_->waiting; }
  // Counts the reads that found the device open, including those that went on to block.
  std::size_t gets() const { return state_->gets; }

  std::shared_ptr<oak::device> open(const std::string& id, const oak::pipeline& pipeline, bool usb2_mode) override {
    const std::lock_guard lock(state_->mutex);
    // A refused id throws before anything is recorded, so openings() lists successful openings
    // only.
    if (!state_->ids.empty() && std::find(state_->ids.begin(), state_->ids.end(), id) == state_->ids.end())
      throw std::runtime_error("No OAK device with id " + id);
    state_->openings.push_back({id, pipeline, usb2_mode});
    state_->changed.notify_all();
    return std::make_shared<device>(state_, pipeline);
  }

 private:
  // The mutex guards every field. Code that changes something a wait_until condition may watch for
  // must also notify `changed`, or the waiter sleeps on until its timeout.
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned cameras = 3;
    std::vector<std::string> ids;
    std::map<std::string, producer> streams;
    std::vector<opening> openings;
    std::size_t closes = 0, gets = 0, waiting = 0;
  };

  class device;

  // Shares the closed flag with the device that made it, so closing one device does not end the
  // queues of another.
  class queue final : public oak::output_queue {
   public:
    queue(std::shared_ptr<state> s, std::shared_ptr<bool> closed, oak::pipeline pipeline, producer make)
        : state_(std::move(s)), closed_(std::move(closed)), pipeline_(std::move(pipeline)), make_(std::move(make)) {}
    oak::message get() override {
      std::unique_lock lock(state_->mutex);
      if (*closed_) throw std::runtime_error("OAK device closed");
      ++state_->gets;
      state_->changed.notify_all();
      if (make_) {
        // The producer runs with the lock held, so it must neither block nor call the simulator's
        // locking methods. The count goes up even when it returns nothing.
        if (auto next = make_(pipeline_, count_++)) return std::move(*next);
      }
      // Announced before sleeping, so a test can wait until a reader is really blocked and then
      // close the device under it.
      ++state_->waiting;
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return *closed_; });
      --state_->waiting;
      throw std::runtime_error("OAK device closed");
    }

   private:
    std::shared_ptr<state> state_;
    std::shared_ptr<bool> closed_;
    const oak::pipeline pipeline_;
    producer make_;
    unsigned count_ = 0;
  };

  class device final : public oak::device {
   public:
    device(std::shared_ptr<state> s, oak::pipeline pipeline) : state_(std::move(s)), pipeline_(std::move(pipeline)) {}
    ~device() override { close(); }
    unsigned connected_cameras() override {
      const std::lock_guard lock(state_->mutex);
      return state_->cameras;
    }
    std::shared_ptr<oak::output_queue> get_output_queue(const std::string& name, unsigned, bool) override {
      const std::lock_guard lock(state_->mutex);
      // An unknown stream is no error: its queue has an empty producer, so get() blocks until the
      // device closes. Each queue numbers its messages from 0, even for the same stream.
      const auto stream = state_->streams.find(name);
      return std::make_shared<queue>(state_, closed_, pipeline_,
                                     stream == state_->streams.end() ? producer{} : stream->second);
    }
    void close() override {
      const std::lock_guard lock(state_->mutex);
      // Closing twice counts once, which matters because the destructor closes again after an
      // explicit close().
      if (*closed_) return;
      *closed_ = true;
      ++state_->closes;
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<state> state_;
    const oak::pipeline pipeline_;
    std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
  };

  std::shared_ptr<state> state_;
};

// Installs `backend` for the providers made while it lives.
class installed_backend {
 public:
  // install_backend hands back the backend it replaces, and the destructor reinstalls it. Nested
  // instances must therefore end in reverse order.
  explicit installed_backend(std::shared_ptr<oak::backend> backend)
      : previous_(oak::install_backend(std::move(backend))) {}
  ~installed_backend() { oak::install_backend(previous_); }
  installed_backend(const installed_backend&) = delete;
  installed_backend& operator=(const installed_backend&) = delete;

 private:
  std::shared_ptr<oak::backend> previous_;
};

// Pictures of the pipeline's preview size and `type`, every byte `value`
// (planar and interleaved alike), or per channel for 3-channel types.
inline simulated_oak::producer pictures(int type, std::vector<std::uint8_t> channel_values = {90}) {
  // Needs at least one channel value. The size comes from the pipeline the device was opened with,
  // so the pictures follow the requested preview.
  return [=](const oak::pipeline& p, unsigned) -> std::optional<oak::message> {
    oak::image_frame frame;
    frame.type = type;
    frame.width = p.camera.preview_width;
    frame.height = p.camera.preview_height;
    const std::size_t pixels = std::size_t{frame.width} * frame.height;
    const bool planar = type == oak::frame_type::rgb888_planar || type == oak::frame_type::bgr888_planar;
    const std::size_t channels = type == oak::frame_type::rgba8888 ? 4 : 3;
    // A bitstream has no pixel layout, so it gets a fixed 4096 bytes whatever the preview size.
    if (type == oak::frame_type::bitstream) {
      frame.data.assign(4096, channel_values[0]);
    } else if (channel_values.size() == 1) {
      frame.data.assign(pixels * channels, channel_values[0]);
    } else {
      frame.data.resize(pixels * channels);
      // For a 4x2 preview (8 pixels), channel 1 of pixel 3 is at byte 8 + 3 = 11 when planar and 3
      // * 3 + 1 = 10 when interleaved. Values repeat if there are fewer than channels: with {10,
      // 20} the third channel gets 10.
      for (std::size_t i = 0; i < pixels; ++i)
        for (std::size_t c = 0; c < channels; ++c)
          frame.data[planar ? c * pixels + i : i * channels + c] = channel_values[c % channel_values.size()];
    }
    return frame;
  };
}

// Returns a copy of the message on every call, so such a stream never runs dry and get() does not
// wait.
inline simulated_oak::producer always(oak::message message) {
  return [message = std::move(message)](const oak::pipeline&, unsigned) -> std::optional<oak::message> {
    return message;
  };
}

}  // namespace orvane::test
