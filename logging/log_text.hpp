#pragma once
// Outside text (request targets, header values, file names, names and
// topics that clients send, error texts that quote them) as it may stand in
// a log record: it cannot start a new line, forge a record or make the log
// binary to text tools.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::gui::backend {

// Most bytes of escaped text a record keeps of one value unless told.
inline constexpr std::size_t log_text_max_bytes = 256;

// `text` made safe to log. Valid UTF-8 is kept as it is, except that each
// control character (0x00-0x1F, 0x7F, and U+0080-U+009F whose bytes are
// escaped both) and each byte that is not part of a valid UTF-8 sequence
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate,
// past U+10FFFF) becomes "\xNN"; a backslash becomes "\x5C", so that no
// escape can be forged either. Text whose escaped form would pass
// `max_bytes` is cut before the first character that would pass it and
// ends with "...(N bytes more)", N counting the bytes of `text` left out:
// the result holds at most `max_bytes` plus that mark. Never throws but
// std::bad_alloc.
std::string log_text(std::string_view text, std::size_t max_bytes = log_text_max_bytes);

}  // namespace orvane::gui::backend
