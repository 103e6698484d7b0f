#pragma once
// What a request for a file of a served folder may name, which bytes of it
// a Range header asks for, and a query's parameters. No I/O here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::ws {

// A plain file name: 1 to 255 letters, digits, '.', '_' or '-', not
// beginning with '.' (so never "." or ".."); nothing that could reach
// another folder, or a hidden file.
bool plain_file_name(std::string_view name);

// The value of parameter `name` in a query ("label=hard%20brake&x=1"),
// percent-decoded, '+' read as a space; empty when absent. Throws
// std::invalid_argument for a broken percent escape.
std::string query_value(std::string_view query, std::string_view name);

struct byte_range {
  std::uint64_t first, last;  // inclusive
};
enum class range_answer {
  whole,          // no Range header, or one this server ignores (several ranges, another unit, malformed)
  part,           // one satisfiable range: 206
  unsatisfiable,  // valid, but names no byte of the file: 416
};
// Reads a Range header's value against a file of `size` bytes, as RFC 9110
// (14.1.1) reads it: the unit "bytes" (any case), '=', then one first-pos
// "-" [last-pos] or "-" suffix-length, all digits, nothing else (no blank,
// sign, second dash or last-pos below first-pos); anything else is
// ignored (`whole`). A first-pos at or past the end, or a suffix-length of
// 0, is `unsatisfiable`; a last-pos past the end ends at the last byte, and
// numbers too large for 64 bits read as the largest. A suffix of an empty
// file is `whole` (there is no byte to name). `range` is set for `part`.
range_answer read_range(std::string_view value, std::uint64_t size, byte_range& range);

}  // namespace orvane::ws
