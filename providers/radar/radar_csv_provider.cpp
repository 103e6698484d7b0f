#include "providers/radar/radar_csv_provider.hpp"

#include <boost/log/trivial.hpp>
#include <libfccp/csv.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace orvane::gui::backend {

namespace {

using csv_reader = io::CSVReader<8, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>>;

constexpr float absent = std::numeric_limits<float>::infinity();
constexpr double frame_period_s = 0.1;

// A filtered coordinate replaces the raw one unless it is absent (+inf) or NaN.
float pick(float filtered, float raw) {
  return filtered <= std::numeric_limits<float>::max() ? filtered : raw;
}

// The filtered columns are optional twice over: the column may be missing
// (text stays null) or the cell empty. Either leaves the coordinate absent.
float optional_coordinate(char* text, const char* column, const csv_reader& reader) {
  if (!text || !*text) return absent;
  float value = 0;
  try {
    io::detail::parse<io::throw_on_overflow>(text, value);
  } catch (io::error::no_digit& e) {
    e.set_column_content(text);
    e.set_column_name(column);
    e.set_file_name(reader.get_truncated_file_name());
    e.set_file_line(static_cast<int>(reader.get_file_line()));
    throw;
  }
  return value;
}

const char* const filtered_x_column = "Filtered X Position (m)";
const char* const filtered_y_column = "Filtered Y Position (m)";

}  // namespace

radar_pointcloud_csv_provider::radar_pointcloud_csv_provider(std::string path, int radar_index, bool obsolete,
                                                             const std::chrono::system_clock::time_point& start,
                                                             bool paused, float snr_threshold,
                                                             double time_offset_seconds)
    : path_(std::move(path)),
      radar_index_(radar_index),
      input_axes_(obsolete ? input_axes::right_forward_up : input_axes::forward_left_up),
      snr_threshold_(snr_threshold),
      clock_(time_offset_seconds, paused),
      reader_(clock_, [this](const auto& run_start) { replay(run_start); }) {
  reader_.restart(start);
  BOOST_LOG_TRIVIAL(debug) << "Providing radar point clouds from CSV: " << path_;
}

radar_pointcloud_csv_provider::~radar_pointcloud_csv_provider() {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing radar point clouds from CSV";
}

void radar_pointcloud_csv_provider::restart(const std::chrono::system_clock::time_point& start) {
  reader_.restart(start);
}

void radar_pointcloud_csv_provider::set_paused(bool paused) { clock_.set_paused(paused); }

void radar_pointcloud_csv_provider::replay(std::chrono::system_clock::time_point start) {
  try {
    csv_reader reader(path_);
    reader.read_header(io::ignore_extra_column | io::ignore_missing_column, "Frame", "X Position (m)",
                       "Y Position (m)", "Z Position (m)", filtered_x_column, filtered_y_column, "Velocity (m/s)",
                       "SNR (dB)");
    std::vector<orvane::fbs::RadarPoint> points;
    points.reserve(2048);
    const auto run = reader_.begin_run(start);

    int frame = 0;
    float x = 0, y = 0, z = 0, filtered_x = absent, filtered_y = absent, velocity = 0, snr = 0;
    const auto read_row = [&] {
      char* filtered_x_text = nullptr;
      char* filtered_y_text = nullptr;
      if (!reader.read_row(frame, x, y, z, filtered_x_text, filtered_y_text, velocity, snr)) return false;
      filtered_x = optional_coordinate(filtered_x_text, filtered_x_column, reader);
      filtered_y = optional_coordinate(filtered_y_text, filtered_y_column, reader);
      return true;
    };
    bool have_row = read_row();
    while (have_row) {
      if (!clock_.is_running(run)) return;
      const int current = frame;
      points.clear();
      do {
        if (snr_threshold_ <= snr) {
          const auto position = to_message_axes(input_axes_, pick(filtered_x, x), pick(filtered_y, y), z);
          points.emplace_back(position, velocity, std::numeric_limits<float>::quiet_NaN(), snr);
        }
        have_row = read_row();
      } while (have_row && frame == current);

      if (clock_.wait_for_frame(run, current * frame_period_s)) {
        flatbuffers::FlatBufferBuilder builder(1024 + points.size() * sizeof(orvane::fbs::RadarPoint));
        const auto cloud = orvane::fbs::CreateRadarPointCloud(builder, static_cast<int8_t>(radar_index_),
                                                              orvane::fbs::RadarRange_unknown_range,
                                                              builder.CreateVectorOfStructs(points));
        builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_RadarPointCloud, cloud.Union()));
        send(builder, orvane::fbs::MessageType_RadarPointCloud);
      }
    }
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << e.what();
  }
}

}  // namespace orvane::gui::backend
