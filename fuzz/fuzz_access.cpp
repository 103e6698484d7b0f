// Who may do what, as the server reads it from outside: an access file's
// text, a request's Authorization header and target (the token in its
// query), and the failures counted by address. The first byte splits the
// rest into the header and the target.
#include "fuzz/quiet_log.hpp"
#include "ws/access.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const auto list = orvane::ws::access_list::parse(all);
    (void)list.role_of(all.substr(0, 32));
  } catch (const std::invalid_argument&) {
    // A mistake in the file, told at start.
  }
  const auto split = std::min<std::size_t>(data[0], all.size());
  const auto authorization = all.substr(0, split), target = all.substr(split);
  if (const auto token = orvane::ws::request_token(authorization, target);
      token && token->size() > orvane::ws::access_list::max_token_size)
    __builtin_trap();
  (void)orvane::ws::target_for_records(target);
  static orvane::ws::failure_guard guard;
  const auto now = orvane::ws::failure_guard::clock::now();
  guard.failed(std::string(authorization), now);
  (void)guard.refused(std::string(authorization), now);
  return 0;
}
