/*
 * Takes an option value apart in a fixed order: cut one item out of the list, take the time offset
 * off its end, split the type from the parameters, then expand the parameters. Item 1 of
 * "[a,lidar@$DIR/x+2.5s]" gives the type "lidar", the offset 2.5 and the parameters that "$DIR/x"
 * expands to. The offset goes before the expansion, so the shell rules never see it.
 */
#include "app/source_spec.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <wordexp.h>

namespace orvane::gui::backend {

namespace {

// wordexp is not reentrant.
std::mutex wordexp_mutex;

std::string expand_parameters(const std::string& parameters) {
  // Text without '*' or '$' skips wordexp, which would otherwise split it at spaces and strip its
  // quotes.
  if (parameters.find_first_of("*$") == std::string::npos) return parameters;
  const auto failed = [&] { return std::runtime_error("Failed to expand \"" + parameters + "\""); };
  std::lock_guard lock(wordexp_mutex);
  wordexp_t words{};
  // Variables and globs are expanded; a command substitution is refused.
  if (::wordexp(parameters.c_str(), &words, WRDE_NOCMD) != 0) throw failed();
  std::string first;
  const auto count = words.we_wordc;
  if (count > 0) first = words.we_wordv[0];
  ::wordfree(&words);
  // An unset variable standing alone expands to no word at all, which counts as a failure.
  if (count == 0) throw failed();
  if (count > 1)
    BOOST_LOG_TRIVIAL(warning) << "Multiple expansions for \"" << log_text(parameters)
                               << "\". Will use only the first one.";
  return first;
}

std::string select_item(const std::string& value, std::uint8_t index) {
  if (value.empty()) return {};
  std::size_t pos = 0;
  if (value.front() == '[') {
    if (value.back() != ']') throw std::invalid_argument("Source list is missing its closing ']': " + value);
    pos = 1;
  } else if (index > 0) {
    throw std::invalid_argument("Source " + std::to_string(index) +
                                " asked of a value that is not a bracketed list: " + value);
  }
  // Each round steps past one separator. In "[a,b]", index 1 moves pos from 1 to 3 and finds "b";
  // index 2 also passes the ']' and reaches the size, 5, so the item is empty.
  for (unsigned skipped = 0; skipped < index; ++skipped) {
    const auto end = value.find_first_of(",]", pos);
    if (end == std::string::npos) return {};
    pos = end + 1;
    if (pos >= value.size()) return {};
  }
  const auto end = value.find_first_of(",]", pos);
  return value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

std::pair<std::string, std::string> split_first(const std::string& text, char separator) {
  const auto pos = text.find(separator);
  if (pos == std::string::npos) return {std::string(), text};
  return {text.substr(pos + 1), text.substr(0, pos)};
}

source_spec parse_source_spec(const std::string& value, std::uint8_t index) {
  source_spec spec;
  std::string item = select_item(value, index);
  if (!item.empty() && item.back() == 's') {
    // A '+' is looked for first, so "a-b+2s" keeps "a-b" and gets 2. In "cam-1.5s" the sign is at
    // 3, the number is the 8 - 3 - 2 = 3 characters after it, and the offset is -1.5.
    auto sign = item.rfind('+');
    if (sign == std::string::npos) sign = item.rfind('-');
    if (sign != std::string::npos) {
      const auto number = item.substr(sign + 1, item.size() - sign - 2);
      if (number.empty()) throw std::invalid_argument("Time offset without a number in source: " + item);
      const double magnitude = std::stod(number);
      // std::stod also accepts "inf" and "nan".
      if (!std::isfinite(magnitude))
        throw std::invalid_argument("Time offset is no number of seconds in source: " + log_text(item));
      spec.time_offset = item[sign] == '-' ? -magnitude : magnitude;
      item.erase(sign);
    }
  }
  auto [parameters, type] = split_first(item, '@');
  spec.type = std::move(type);
  spec.parameters = expand_parameters(parameters);
  return spec;
}

}  // namespace orvane::gui::backend
