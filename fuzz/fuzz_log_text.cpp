// Outside text made safe to log: whatever the bytes, what comes out is
// printable ASCII or valid UTF-8 with no control character, and it stays
// within its bound. The first byte chooses the bound.
#include "logging/log_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_bytes = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto safe = orvane::gui::backend::log_text(text, max_bytes);
  // The kept part, then at most the mark "...(N bytes more)".
  if (safe.size() > max_bytes + 40) __builtin_trap();
  for (std::size_t i = 0; i < safe.size();) {
    const auto byte = static_cast<unsigned char>(safe[i]);
    if (byte < 0x20 || byte == 0x7F) __builtin_trap();
    if (byte < 0x80) {
      ++i;
      continue;
    }
    // Only sequences that log_text keeps: it finds them valid itself.
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (i + length > safe.size() || (byte == 0xC2 && static_cast<unsigned char>(safe[i + 1]) < 0xA0))
      __builtin_trap();
    if (orvane::gui::backend::log_text(safe.substr(i, length), 8) != safe.substr(i, length)) __builtin_trap();
    i += length;
  }
  // Every backslash starts an escape "\xNN": none is the text's own.
  for (auto at = safe.find('\\'); at != std::string::npos; at = safe.find('\\', at + 1))
    if (safe.compare(at, 2, "\\x") != 0 || at + 4 > safe.size()) __builtin_trap();
  return 0;
}
