#include "providers/entities/entities_csv_provider.hpp"

#include "providers/entities/entities_csv_reader.hpp"

#include <boost/log/trivial.hpp>

#include <vector>

namespace orvane::gui::backend {

namespace {
constexpr double frame_period_s = 0.1;
}

entities_csv_provider::entities_csv_provider(std::string path, input_axes axes,
                                             const std::chrono::system_clock::time_point& start, bool paused,
                                             double time_offset_seconds)
    : path_(std::move(path)),
      input_axes_(axes),
      clock_(time_offset_seconds, paused),
      reader_(clock_, [this](const auto& run_start) { replay(run_start); }) {
  reader_.restart(start);
  BOOST_LOG_TRIVIAL(debug) << "Providing entities from CSV: " << path_;
}

entities_csv_provider::~entities_csv_provider() {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing entities from CSV";
}

void entities_csv_provider::restart(const std::chrono::system_clock::time_point& start) { reader_.restart(start); }

void entities_csv_provider::set_paused(bool paused) { clock_.set_paused(paused); }

void entities_csv_provider::replay(std::chrono::system_clock::time_point start) {
  try {
    entities_csv_reader reader(path_, input_axes_);
    const auto run = reader_.begin_run(start);
    std::vector<orvane::fbs::Entity> entities;
    entities.reserve(64);
    std::int32_t frame = 0;
    while (clock_.is_running(run) && reader.next_frame(frame, entities)) {
      if (!clock_.wait_for_frame(run, frame * frame_period_s)) continue;
      flatbuffers::FlatBufferBuilder builder(256 + entities.size() * sizeof(orvane::fbs::Entity));
      const auto list = orvane::fbs::CreateEntitiesList(builder, builder.CreateVectorOfStructs(entities));
      builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_EntitiesList, list.Union()));
      send(builder, orvane::fbs::MessageType_EntitiesList);
    }
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << e.what();
  }
}

}  // namespace orvane::gui::backend
