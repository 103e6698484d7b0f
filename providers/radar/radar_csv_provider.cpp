/*
 * Groups the rows of a radar CSV into point clouds and hands them to the replay base as finished
 * FlatBuffers messages. The base gets a reader from open() and takes one frame from it with each
 * next(). The reader stays one row ahead of the cloud it returns, because the end of a cloud shows
 * only in the first row of the following one. Coordinates are picked per axis, filtered or raw,
 * and turned into message axes before they are stored.
 */
#include "providers/radar/radar_csv_provider.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>
#include <libfccp/csv.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace orvane::gui::backend {

namespace {

using csv_reader = io::CSVReader<8, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>>;

// Infinity rather than NaN or 0: a real filtered coordinate may be 0, and pick() rejects infinity
// with a plain comparison.
constexpr float absent = std::numeric_limits<float>::infinity();
constexpr double frame_period_s = 0.1;

// A filtered coordinate replaces the raw one unless it is absent (+inf) or NaN.
float pick(float filtered, float raw) {
  // One comparison covers both cases, since +inf and NaN both fail it: pick(absent, 3.5) gives
  // 3.5, while pick(0, 3.5) gives 0.
  return filtered <= std::numeric_limits<float>::max() ? filtered : raw;
}

// The filtered columns are optional twice over: the column may be missing
// (text stays null) or the cell empty. Either leaves the coordinate absent.
float optional_coordinate(char* text, const char* column, const csv_reader& reader) {
  if (!text || !*text) return absent;
  float value = 0;
  try {
    // The cell was read as text, so the column, file and line have to be added to a parse error
    // here before it goes on to the caller.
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

// Shared by the header match and the parse errors, so both use the same spelling.
const char* const filtered_x_column = "Filtered X Position (m)";
const char* const filtered_y_column = "Filtered Y Position (m)";

}  // namespace

// The base is initialised first, so its label still sees the full `path` before path_ takes the
// string over.
radar_pointcloud_csv_provider::radar_pointcloud_csv_provider(std::string path, int radar_index, bool obsolete,
                                                             const std::chrono::system_clock::time_point& start,
                                                             bool paused, float snr_threshold,
                                                             double time_offset_seconds)
    : frame_replay_provider(orvane::fbs::MessageType_RadarPointCloud, frame_period_s, time_offset_seconds, paused,
                            "radar CSV " + path, start),
      path_(std::move(path)),
      radar_index_(radar_index),
      input_axes_(obsolete ? input_axes::right_forward_up : input_axes::forward_left_up),
      snr_threshold_(snr_threshold) {
  BOOST_LOG_TRIVIAL(debug) << "Providing radar point clouds from CSV: " << log_text(path_);
}

radar_pointcloud_csv_provider::~radar_pointcloud_csv_provider() {
  // Stopped while the members that open() reads still exist; they are gone by the time the base
  // destructor runs.
  stop();
  BOOST_LOG_TRIVIAL(debug) << "Stop providing radar point clouds from CSV";
}

std::unique_ptr<frame_replay_provider::frame_reader> radar_pointcloud_csv_provider::open() {
  // Consecutive rows with the same frame number form one cloud.
  class frames final : public frame_reader {
   public:
    frames(const std::string& path, std::int8_t index, input_axes axes, float snr_threshold)
        : reader_(path), index_(index), axes_(axes), snr_threshold_(snr_threshold) {
      // A missing column leaves its variable untouched in read_row(), so such a field keeps its
      // initial value, for example an SNR of 0. The order of the names must match the arguments of
      // read_row().
      reader_.read_header(io::ignore_extra_column | io::ignore_missing_column, "Frame", "X Position (m)",
                          "Y Position (m)", "Z Position (m)", filtered_x_column, filtered_y_column,
                          "Velocity (m/s)", "SNR (dB)");
      points_.reserve(2048);
      have_row_ = read_row();
    }

    bool next(std::int32_t& frame, flatbuffers::FlatBufferBuilder& message) override {
      if (!have_row_) return false;
      frame = frame_;
      points_.clear();
      // The row in the members belongs to this cloud already, so it is used before another is
      // read. For the frame numbers 7, 7, 8 the first call takes two rows and leaves row 8 for the
      // next call. A frame whose points are all dropped still goes out, as an empty cloud.
      do {
        if (snr_threshold_ <= snr_) {
          const auto position = to_message_axes(axes_, pick(filtered_x_, x_), pick(filtered_y_, y_), z_);
          points_.emplace_back(position, velocity_, std::numeric_limits<float>::quiet_NaN(), snr_);
        }
        have_row_ = read_row();
      } while (have_row_ && frame_ == frame);
      message = flatbuffers::FlatBufferBuilder(1024 + points_.size() * sizeof(orvane::fbs::RadarPoint));
      const auto cloud = orvane::fbs::CreateRadarPointCloud(message, index_, orvane::fbs::RadarRange_unknown_range,
                                                            message.CreateVectorOfStructs(points_));
      message.Finish(orvane::fbs::CreateMessage(message, orvane::fbs::MessageType_RadarPointCloud, cloud.Union()));
      return true;
    }

   private:
    bool read_row() {
      // Reset for each row: null is how a missing filtered column is told apart from a cell that
      // was read.
      char* filtered_x_text = nullptr;
      char* filtered_y_text = nullptr;
      if (!reader_.read_row(frame_, x_, y_, z_, filtered_x_text, filtered_y_text, velocity_, snr_)) return false;
      filtered_x_ = optional_coordinate(filtered_x_text, filtered_x_column, reader_);
      filtered_y_ = optional_coordinate(filtered_y_text, filtered_y_column, reader_);
      return true;
    }

    csv_reader reader_;
    const std::int8_t index_;
    const input_axes axes_;
    const float snr_threshold_;
    std::vector<orvane::fbs::RadarPoint> points_;
    // False once the file has ended, which makes the next call of next() report the end.
    bool have_row_ = false;
    int frame_ = 0;
    float x_ = 0, y_ = 0, z_ = 0, filtered_x_ = absent, filtered_y_ = absent, velocity_ = 0, snr_ = 0;
  };
  return std::make_unique<frames>(path_, static_cast<std::int8_t>(radar_index_), input_axes_, snr_threshold_);
}

}  // namespace orvane::gui::backend
