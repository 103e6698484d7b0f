#include "logging/log_text.hpp"

namespace orvane::gui::backend {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `text`, or 0. The
// second byte's range rules out overlong forms, surrogates and code points
// past U+10FFFF.
std::size_t sequence_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!continuation(at(i))) return 0;
  return length;
}

void escape(unsigned char byte, std::string& out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

}  // namespace

std::string log_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t consumed = 1;
    std::size_t escaped_bytes = 0;  // bytes written as \xNN, else kept
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      escaped_bytes = 1;
    } else if (byte < 0x80) {
      // printable ASCII, kept
    } else if (const auto length = sequence_length(text.substr(at)); length > 0) {
      consumed = length;
      // C1 controls are valid UTF-8, and terminals still act on them.
      if (byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) escaped_bytes = 2;
    } else {
      escaped_bytes = 1;
    }
    const auto grown = escaped_bytes ? escaped_bytes * 4 : consumed;
    if (out.size() + grown > max_bytes) {
      out += "...(" + std::to_string(text.size() - at) + " bytes more)";
      return out;
    }
    if (escaped_bytes)
      for (std::size_t i = 0; i < escaped_bytes; ++i) escape(static_cast<unsigned char>(text[at + i]), out);
    else
      out.append(text.substr(at, consumed));
    at += consumed;
  }
  return out;
}

}  // namespace orvane::gui::backend
