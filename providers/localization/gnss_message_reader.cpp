#include "providers/localization/gnss_message_reader.hpp"

#include "logging/log_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace orvane::gui::backend {

namespace {

constexpr int ubx_sync_1 = 0xB5;
constexpr int ubx_sync_2 = 0x62;
constexpr std::size_t ubx_header_size = 6;
constexpr std::uint16_t ubx_pvt_length = 72;
const auto warning = boost::log::trivial::warning;

constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;

std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// True when all eight bytes of `w` are printable and none is '$': such a
// word is inside a sentence. (A tab is left to the byte-wise test.)
bool sentence_word(std::uint64_t w) {
  const auto below_space = (w - ones * 0x20) & ~w & highs;
  const auto above_tilde = ((w + ones * (127 - 0x7E)) | w) & highs;
  const auto dollars = w ^ (ones * '$');
  const auto dollar = (dollars - ones) & ~dollars & highs;
  return !(below_space | above_tilde | dollar);
}

constexpr bool is_text(int c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

// The bytes a sentence goes on with: text, but not the '$' of the next one.
constexpr auto sentence_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = is_text(c) && c != '$';
  return table;
}();

std::string_view trimmed(const std::string& text) {
  auto end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string_view(text).substr(0, end);
}

}  // namespace

std::span<const std::uint8_t> gnss_message_reader::chunk() {
  if (pending_at_ < pending_.size())
    return std::span<const std::uint8_t>(pending_).subspan(pending_at_);
  return in_.available();
}

int gnss_message_reader::peek() {
  const auto next = chunk();
  return next.empty() ? -1 : next.front();
}

void gnss_message_reader::consume(std::size_t count) {
  if (pending_at_ >= pending_.size()) return in_.consume(count);
  pending_at_ += count;
  if (pending_at_ == pending_.size()) {
    pending_.clear();
    pending_at_ = 0;
  }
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
  for (auto next = chunk(); !next.empty(); next = chunk()) {
    std::size_t n = 0;
    while (n + 8 <= next.size() && sentence_word(load_word(next.data() + n))) n += 8;
    while (n < next.size() && sentence_bytes[next[n]]) ++n;
    const auto room = max_sentence - std::min(max_sentence, sentence_.size());
    sentence_.append(reinterpret_cast<const char*>(next.data()), std::min(n, room));
    too_long = too_long || n > room;
    consume(n);
    if (n < next.size()) break;  // at the byte that ends the sentence
  }
  if (too_long) {
    ++skipped_.length;
    skip_log_.write(warning, [&] {
      return "GNSS: NMEA sentence longer than " + std::to_string(max_sentence) +
             " characters skipped: " + log_text(sentence_.substr(0, 16)) + "...";
    });
    return false;
  }
  const auto sentence = trimmed(sentence_);
  if (!nmea_checksum_holds(sentence)) {
    ++skipped_.checksum;
    skip_log_.write(warning,
                    [&] { return "GNSS: NMEA sentence with a wrong checksum skipped: " + log_text(sentence); });
    return false;
  }
  try {
    fix = parse_nmea(sentence);
  } catch (const std::runtime_error& e) {
    // One bad sentence costs that sentence only.
    format_log_.write(warning, [&] { return log_text(e.what()) + ": " + log_text(sentence); });
    return false;
  }
  return true;
}

void gnss_message_reader::resynchronise() {
  std::vector<std::uint8_t> again(candidate_.begin() + 1, candidate_.end());
  again.insert(again.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), pending_.end());
  pending_ = std::move(again);
  pending_at_ = 0;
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
    while (count > 0) {
      const auto next = chunk();
      if (next.empty()) return false;
      const auto n = std::min(count, next.size());
      candidate_.insert(candidate_.end(), next.data(), next.data() + n);
      consume(n);
      count -= n;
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
