#pragma once
// Who may do what, by the access token a request carries, when an access
// file is given: each line holds a role and a token ('#' starts a comment).
// The roles are cumulative: view (the streams, the viewer's page, /status
// and /metrics), record (also snapshots, and the recordings' listing and
// downloads), control (also pause, resume, seek, rate and the radars'
// range). A request without a token, or with a wrong one, gets 401; an
// address that fails more than max_failures times within a minute is
// refused for a minute. Tokens are compared in constant time and never
// written to a record. No I/O here but reading the file.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::ws {

enum class role : std::uint8_t { none = 0, view = 1, record = 2, control = 3 };
// "none", "view", "record", "control".
const char* role_name(role r);

class access_list {
 public:
  static constexpr std::size_t max_tokens = 1024, min_token_size = 16, max_token_size = 256;
  static constexpr std::size_t max_file_size = 1 << 20;

  // Lines "ROLE TOKEN", blanks around them; '#' starts a comment, and blank
  // lines are skipped. Throws std::invalid_argument naming the line (never
  // the token) for an unknown role, a line without a token or with more
  // than one, a token shorter than min_token_size or longer than
  // max_token_size, or not of printable ASCII, one given twice, or more than
  // max_tokens.
  static access_list parse(std::string_view text);
  // Reads the access file at `path`. Throws std::runtime_error for a file
  // that cannot be read, that is not a regular file, that others than its
  // owner can read (its group or everyone), or that is larger than
  // max_file_size; and what parse() throws, naming the file.
  static access_list read(const std::string& path);

  // The role `token` gives, none for an unknown one: compared with every
  // token, in time that does not depend on where they differ.
  role role_of(std::string_view token) const;
  std::size_t size() const { return tokens_.size(); }

 private:
  std::vector<std::pair<std::string, role>> tokens_;
};

// The token a request carries: "Authorization: Bearer TOKEN" (the scheme in
// any case), else the `token` parameter of the target's query, percent
// decoded. Nullopt without one, or for one longer than
// access_list::max_token_size.
std::optional<std::string> request_token(std::string_view authorization, std::string_view target);
// `target` with the value of its `token` parameter hidden ("token=..."), for
// a record.
std::string target_for_records(std::string_view target);

// Counts failed attempts by address: past max_failures within window, the
// address is refused for a window. Keeps at most max_addresses, forgetting
// the one that failed longest ago first. Thread-safe.
class failure_guard {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int max_failures = 10;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t max_addresses = 4096;

  // Whether `address` is refused at `now`.
  bool refused(const std::string& address, clock::time_point now);
  // One more failure of `address` at `now`; true when it is refused from now on.
  bool failed(const std::string& address, clock::time_point now);

 private:
  struct entry {
    std::vector<clock::time_point> failures;  // within the window, at most max_failures + 1
    std::optional<clock::time_point> refused_until;
    std::list<std::string>::iterator age;     // its place in ages_
  };
  std::mutex mutex_;
  std::unordered_map<std::string, entry> entries_;
  std::list<std::string> ages_;  // most recent failure last
};

// An access file's tokens and the failures counted against them, shared by
// every connection of a server.
struct access_control {
  access_list tokens;
  failure_guard failures;
};

}  // namespace orvane::ws
