/*
 * Turns CSV text into frames of entities by reading one row ahead. The constructor binds the
 * header's columns, read_row converts one line into row_, and next_frame groups consecutive rows
 * of equal frame number, leaving the first row of the following frame in row_ for the next call.
 * Each conversion checks the shape of the text before parsing it, so a malformed value ends in an
 * exception that names column, line and file.
 */
#include "providers/entities/entities_csv_reader.hpp"

#include <libfccp/csv.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {

// The order matters: fail and number take an index into this list, and read_row fills its text
// array in the same order.
constexpr const char* column_names[] = {"Frame",          "Class",          "X Position (m)",
                                        "Y Position (m)", "Z Position (m)", "Velocity (m/s)"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips the digits at `p`; true when there was at least one.
bool skip_digits(const char*& p) {
  const char* begin = p;
  while (is_digit(*p)) ++p;
  return p != begin;
}

// The final '\0' test rejects trailing text such as "12a"; a lone "-" fails because no digit
// follows.
bool is_integer(const char* text, bool sign_allowed) {
  if (sign_allowed && (*text == '+' || *text == '-')) ++text;
  return skip_digits(text) && *text == '\0';
}

// Optional sign, digits with an optional fraction (at least one digit in
// all), and an optional exponent with its own sign and digits.
bool is_decimal_float(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  bool digits = skip_digits(p);
  if (*p == '.') {
    ++p;
    // skip_digits stands left of || so that it runs even when digits is already true; the other
    // way round, "1.5" would stop at the 5 and be rejected. "5." and ".5" pass, "." does not.
    digits = skip_digits(p) || digits;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!skip_digits(p)) return false;
  }
  return *p == '\0';
}

}  // namespace

struct entities_csv_reader::csv {
  explicit csv(const std::string& path) : reader(path) {}

  [[noreturn]] void fail(int column, const char* text, const char* expected) const {
    throw std::runtime_error("Invalid value \"" + std::string(text) + "\" in column \"" + column_names[column] +
                             "\" in line " + std::to_string(reader.get_file_line()) + " of file \"" +
                             reader.get_truncated_file_name() + "\": expected " + expected);
  }

  std::int32_t frame(const char* text) const {
    if (!text || !*text) return 0;
    if (!is_integer(text, true)) fail(0, text, "an integer");
    // from_chars accepts a leading minus but no plus, so the plus is stepped over.
    const char* digits = *text == '+' ? text + 1 : text;
    std::int32_t value = 0;
    if (std::from_chars(digits, digits + std::char_traits<char>::length(digits), value).ec != std::errc())
      fail(0, text, "an integer within the 32-bit range");
    return value;
  }

  std::uint8_t entity_class(const char* text) const {
    if (!text || !*text) return 0;
    unsigned value = 0;
    // "256" parses and fails the comparison, while a number too big for unsigned already fails in
    // from_chars.
    if (!is_integer(text, false) ||
        std::from_chars(text, text + std::char_traits<char>::length(text), value).ec != std::errc() || value > 255)
      fail(1, text, "digits only, from 0 to 255");
    return static_cast<std::uint8_t>(value);
  }

  float number(int column, const char* text) const {
    if (!text || !*text) return 0;
    if (!is_decimal_float(text)) fail(column, text, "a decimal number");
    // The text is plain decimal, so strtof reads all of it; a magnitude out
    // of float range becomes infinity or zero, as for any float parser.
    return std::strtof(text, nullptr);
  }

  io::CSVReader<6, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>> reader;
};

entities_csv_reader::entities_csv_reader(const std::string& path, input_axes axes)
    : csv_(std::make_unique<csv>(path)), axes_(axes) {
  csv_->reader.read_header(io::ignore_extra_column | io::ignore_missing_column, column_names[0], column_names[1],
                           column_names[2], column_names[3], column_names[4], column_names[5]);
}

entities_csv_reader::~entities_csv_reader() = default;

bool entities_csv_reader::read_row() {
  // Missing columns leave their text null, which reads as 0.
  char* text[6] = {};
  if (!csv_->reader.read_row(text[0], text[1], text[2], text[3], text[4], text[5])) return false;
  row_.frame = csv_->frame(text[0]);
  row_.entity_class = csv_->entity_class(text[1]);
  row_.x = csv_->number(2, text[2]);
  row_.y = csv_->number(3, text[3]);
  row_.z = csv_->number(4, text[4]);
  row_.velocity = csv_->number(5, text[5]);
  return true;
}

bool entities_csv_reader::next_frame(std::int32_t& frame, std::vector<orvane::fbs::Entity>& entities) {
  entities.clear();
  // The first row is read here and not in the constructor, so an error in it is thrown by the
  // first call.
  if (!started_) {
    started_ = true;
    have_row_ = read_row();
  }
  if (!have_row_) return false;
  frame = row_.frame;
  // row_ already belongs to this frame, hence the test at the end. Rows numbered 5, 5, 6 give a
  // frame of two entities, then one of one; 5, 6, 5 give three frames.
  do {
    entities.emplace_back(row_.entity_class, to_message_axes(axes_, row_.x, row_.y, row_.z), row_.velocity);
    have_row_ = read_row();
  } while (have_row_ && row_.frame == frame);
  return true;
}

}  // namespace orvane::gui::backend
