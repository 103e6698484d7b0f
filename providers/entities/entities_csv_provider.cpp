/*
 * Supplies the replay base with a reader that turns CSV frames into finished messages. Each open()
 * gives a new reader that begins at the top of the file, and each next() parses one frame into a
 * reused vector and builds a message from it.
 */
#include "providers/entities/entities_csv_provider.hpp"

#include "logging/log_text.hpp"
#include "providers/entities/entities_csv_reader.hpp"

#include <boost/log/trivial.hpp>

#include <vector>

namespace orvane::gui::backend {

namespace {
constexpr double frame_period_s = 0.1;
}

// The base is initialised before path_, so its label is built before path is moved from.
entities_csv_provider::entities_csv_provider(std::string path, input_axes axes,
                                             const std::chrono::system_clock::time_point& start, bool paused,
                                             double time_offset_seconds)
    : frame_replay_provider(orvane::fbs::MessageType_EntitiesList, frame_period_s, time_offset_seconds, paused,
                            "entities CSV " + path, start),
      path_(std::move(path)),
      input_axes_(axes) {
  BOOST_LOG_TRIVIAL(debug) << "Providing entities from CSV: " << log_text(path_);
}

entities_csv_provider::~entities_csv_provider() {
  // Stopped here because open() belongs to this class and reads path_ and input_axes_, which are
  // gone once the destructor ends.
  stop();
  BOOST_LOG_TRIVIAL(debug) << "Stop providing entities from CSV";
}

std::unique_ptr<frame_replay_provider::frame_reader> entities_csv_provider::open() {
  class frames final : public frame_reader {
   public:
    frames(const std::string& path, input_axes axes) : reader_(path, axes) { entities_.reserve(64); }
    bool next(std::int32_t& frame, flatbuffers::FlatBufferBuilder& message) override {
      if (!reader_.next_frame(frame, entities_)) return false;
      // The size is only a starting capacity, with 256 bytes for what surrounds the entities; the
      // builder grows when needed.
      message = flatbuffers::FlatBufferBuilder(256 + entities_.size() * sizeof(orvane::fbs::Entity));
      const auto list = orvane::fbs::CreateEntitiesList(message, message.CreateVectorOfStructs(entities_));
      message.Finish(orvane::fbs::CreateMessage(message, orvane::fbs::MessageType_EntitiesList, list.Union()));
      return true;
    }

   private:
    entities_csv_reader reader_;
    std::vector<orvane::fbs::Entity> entities_;
  };
  return std::make_unique<frames>(path_, input_axes_);
}

}  // namespace orvane::gui::backend
