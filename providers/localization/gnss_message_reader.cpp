#include "providers/localization/gnss_message_reader.hpp"

#include <stdexcept>
#include <string_view>

namespace orvane::gui::backend {

namespace {

constexpr int ubx_sync_1 = 0xB5;
constexpr int ubx_sync_2 = 0x62;
constexpr std::size_t ubx_header_size = 6;
constexpr std::uint16_t ubx_pvt_length = 72;
const auto warning = boost::log::trivial::warning;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the sentence carries no checksum or a matching one: the XOR of
// the characters between '$' and '*', as two hex digits after the '*'.
bool nmea_checksum_holds(std::string_view sentence) {
  const auto star = sentence.find('*');
  if (star == std::string_view::npos) return true;
  if (sentence.size() < star + 3) return false;
  const int high = hex_digit(sentence[star + 1]), low = hex_digit(sentence[star + 2]);
  if (high < 0 || low < 0) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<std::uint8_t>(sentence[i]);
  return sum == (high << 4 | low);
}

bool is_text(int c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

std::string_view trimmed(const std::string& text) {
  auto end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string_view(text).substr(0, end);
}

}  // namespace

int gnss_message_reader::peek() { return pending_.empty() ? in_.peek() : pending_.front(); }

void gnss_message_reader::consume() {
  if (pending_.empty())
    in_.consume();
  else
    pending_.pop_front();
}

bool gnss_message_reader::next(gnss_fix& fix) {
  for (;;) {
    const int c = peek();
    if (c < 0) return false;
    if (c == ubx_sync_1 && ubx_) {
      if (read_ubx(fix) && fix.valid) return true;
    } else if (c == '$' && nmea_) {
      if (read_sentence(fix) && fix.valid) return true;
    } else if (c == '\n' || c == '\r') {
      consume();
      line_start_ = true;
    } else if (line_start_ && c != ' ' && c != '\t') {
      skip_unsupported_line();
    } else {
      consume();  // a byte between messages
    }
  }
}

void gnss_message_reader::skip_unsupported_line() {
  // A line of something else: reported once, read up to the next line break
  // or the next byte that may start a message.
  ++messages_;
  if (nmea_)
    format_log_.write(warning, [] {
      return std::string("nmea_ubx_localization_provider: Message of an unsupported format read! Skipping...");
    });
  line_start_ = false;
  for (int c = peek(); c >= 0 && c != '\n' && c != '\r' && c != '$' && c != ubx_sync_1; c = peek()) consume();
}

bool gnss_message_reader::read_sentence(gnss_fix& fix) {
  ++messages_;
  line_start_ = false;
  sentence_.assign(1, '$');
  consume();
  bool too_long = false;
  for (int c = peek(); c >= 0 && c != '$' && is_text(c); c = peek()) {
    consume();
    if (sentence_.size() < max_sentence)
      sentence_.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (too_long) {
    ++skipped_.length;
    skip_log_.write(warning, [&] {
      return "GNSS: NMEA sentence longer than " + std::to_string(max_sentence) + " characters skipped: " +
             sentence_.substr(0, 16) + "...";
    });
    return false;
  }
  const auto sentence = trimmed(sentence_);
  if (!nmea_checksum_holds(sentence)) {
    ++skipped_.checksum;
    skip_log_.write(warning, [&] { return "GNSS: NMEA sentence with a wrong checksum skipped: " + std::string(sentence); });
    return false;
  }
  try {
    fix = parse_nmea(sentence);
  } catch (const std::runtime_error& e) {
    // One bad sentence costs that sentence only.
    format_log_.write(warning, [&] { return std::string(e.what()) + ": " + std::string(sentence); });
    return false;
  }
  return true;
}

void gnss_message_reader::resynchronise() {
  pending_.insert(pending_.begin(), candidate_.begin() + 1, candidate_.end());
}

bool gnss_message_reader::read_ubx(gnss_fix& fix) {
  line_start_ = false;
  candidate_.assign(1, static_cast<std::uint8_t>(ubx_sync_1));
  consume();
  if (peek() != ubx_sync_2) {
    if (peek() >= 0) {
      ++skipped_.sync;
      skip_log_.write(warning, [] { return std::string("GNSS: UBX sync byte 0xB5 not followed by 0x62 skipped"); });
    }
    return false;  // the byte after it is read again as it is
  }
  // The header, then the payload and checksum it announces; a stream that
  // ends inside a message ends with it.
  const auto take = [this](std::size_t count) {
    for (; count > 0; --count) {
      const int c = peek();
      if (c < 0) return false;
      consume();
      candidate_.push_back(static_cast<std::uint8_t>(c));
    }
    return true;
  };
  if (!take(ubx_header_size - 1)) return false;
  const std::size_t length = candidate_[4] | candidate_[5] << 8;
  if (length > max_ubx_payload) {
    ++skipped_.length;
    skip_log_.write(warning, [&] { return "GNSS: UBX message with an impossible length of " + std::to_string(length) + " skipped"; });
    resynchronise();
    return false;
  }
  if (!take(length + 2)) return false;
  ++messages_;
  std::uint8_t a = 0, b = 0;
  for (std::size_t i = 2; i < ubx_header_size + length; ++i) {
    a = static_cast<std::uint8_t>(a + candidate_[i]);
    b = static_cast<std::uint8_t>(b + a);
  }
  if (a != candidate_[ubx_header_size + length] || b != candidate_[ubx_header_size + length + 1]) {
    ++skipped_.checksum;
    skip_log_.write(warning, [&] {
      return "GNSS: UBX message with a wrong checksum skipped (class " + std::to_string(candidate_[2]) + ", id " +
             std::to_string(candidate_[3]) + ", " + std::to_string(length) + " bytes)";
    });
    resynchronise();
    return false;
  }
  line_start_ = true;  // what follows a message starts afresh, as after a line
  if (length != ubx_pvt_length) return false;  // verified, of another kind
  ubx_frame frame;
  std::copy(candidate_.begin(), candidate_.end(), frame.begin());
  fix = parse_ubx_pvt(frame);
  return true;
}

}  // namespace orvane::gui::backend
