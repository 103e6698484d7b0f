#include "providers/localization/gnss_message_reader.hpp"

#include <boost/log/trivial.hpp>

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace orvane::gui::backend {

namespace {

constexpr int ubx_sync = 0xB5;
constexpr std::size_t ubx_header_size = 6;
constexpr std::uint16_t ubx_pvt_length = 72;

std::string_view trimmed(const std::string& line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return std::string_view(line).substr(begin, end - begin);
}

}  // namespace

bool gnss_message_reader::next(gnss_fix& fix) {
  for (;;) {
    const int next = in_.peek();
    if (next < 0) return false;
    ++messages_;
    if (next == ubx_sync && ubx_) {
      // The six bytes after the sync character are the header, whatever
      // they hold: no resynchronisation.
      frame_.fill(0);
      if (!in_.read(frame_.data(), ubx_header_size)) return false;
      const auto length = static_cast<std::uint16_t>(frame_[4] | frame_[5] << 8);
      if (length != ubx_pvt_length) {
        if (!in_.skip(std::size_t{length} + 2)) return false;
        continue;
      }
      if (!in_.read(frame_.data() + ubx_header_size, frame_.size() - ubx_header_size)) return false;
      fix = parse_ubx_pvt(frame_);
    } else {
      if (!in_.read_line(line_)) return false;
      if (!nmea_) continue;
      const auto sentence = trimmed(line_);
      if (sentence.empty()) continue;
      if (sentence.front() != '$') {
        BOOST_LOG_TRIVIAL(warning)
            << "nmea_ubx_localization_provider: Message of an unsupported format read! Skipping...";
        continue;
      }
      try {
        fix = parse_nmea(sentence);
      } catch (const std::runtime_error& e) {
        // One bad sentence costs that sentence only.
        BOOST_LOG_TRIVIAL(warning) << e.what() << ": " << sentence;
        continue;
      }
    }
    if (fix.valid) return true;
  }
}

}  // namespace orvane::gui::backend
