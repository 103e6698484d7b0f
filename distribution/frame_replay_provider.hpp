#pragma once
// The skeleton of a recording replayed frame by frame, such as the radar and
// entities CSV files: frame number n is due n * frame period after the start
// on the replay clock. The base owns the clock and the reader thread, and
// handles restart, pause, stop and the error record; a derived class opens
// its file and reads its frames.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::gui::backend {

class frame_replay_provider : public data_provider {
 public:
  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 protected:
  // The frames of one run through the recording.
  class frame_reader {
   public:
    virtual ~frame_reader() = default;
    // The next frame's number and its finished `Message` in `message`; false
    // at the end. Throws a std::exception naming the file for a bad frame,
    // which ends the run with an error record.
    virtual bool next(std::int32_t& frame, flatbuffers::FlatBufferBuilder& message) = 0;
  };

  // `stream` names the recording in the replay clock's records; the first
  // run, begun by start(), has its first frame due at `start`.
  frame_replay_provider(orvane::fbs::MessageType type, double frame_period_s, double time_offset_seconds,
                        bool paused, std::string stream, const std::chrono::system_clock::time_point& start);
  // Derived classes call stop() first in their destructor, before the
  // members that open() reads go away.
  ~frame_replay_provider() override;

  void on_start() override;
  void on_stop() override;

  // Opens the recording on the reader thread at the start of each run.
  // Throws a std::exception naming the file when it cannot be read; the run
  // then ends with an error record.
  virtual std::unique_ptr<frame_reader> open() = 0;

 private:
  void replay(const std::chrono::system_clock::time_point& start);

  const orvane::fbs::MessageType type_;
  const double frame_period_s_;
  const std::chrono::system_clock::time_point first_start_;
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
