/*
 * Decides which role a request's token grants and holds back addresses that keep failing.
 * access_list::read() checks the file and passes its text to parse(), and role_of() searches the
 * resulting list. request_token() and target_for_records() find the query's token through the same
 * parameter() helper, so the value masked is the one that would be read. failure_guard stands
 * apart: its map and its age list name the same addresses and change together under one mutex.
 */
#include "ws/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvane::ws {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<role> role_named(std::string_view name) {
  if (name == "view") return role::view;
  if (name == "record") return role::record;
  if (name == "control") return role::control;
  return std::nullopt;
}

// Equal in time that depends only on the sizes, not on where they differ.
bool same(std::string_view a, std::string_view b) {
  const auto size = std::max(a.size(), b.size());
  // Starting at 1 for unequal sizes matters because the loop reads missing characters as 0:
  // without it, a text and the same text with a zero byte appended would compare equal.
  unsigned difference = a.size() != b.size() ? 1u : 0u;
  for (std::size_t i = 0; i < size; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of parameter `name` in the query of `target`, still encoded,
// with where it starts; nullopt without one.
std::optional<std::pair<std::size_t, std::string_view>> parameter(std::string_view target, std::string_view name) {
  // The first match wins, and names are compared without decoding. For "/a?x=1&token=ab" the pair
  // "x=1" is passed over, then "token=ab" starts at 7 and the result is 13 with "ab".
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::size_t start = question + 1;
  while (start <= target.size()) {
    // Without a further '&', find() gives npos and min() makes it the target's end; `start` then
    // lands one past the size, which ends the loop.
    const auto end = std::min(target.find('&', start), target.size());
    const auto pair = target.substr(start, end - start);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::pair{start + name.size() + 1, pair.substr(name.size() + 1)};
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

const char* role_name(role r) {
  switch (r) {
    case role::view: return "view";
    case role::record: return "record";
    case role::control: return "control";
    default: return "none";
  }
}

// Reads one "role token" pair a line and throws std::invalid_argument at the first bad line, so no
// partial list is returned. Blank and comment lines count in `number`, which keeps the reported
// line true to the file.
access_list access_list::parse(std::string_view text) {
  access_list list;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // The cut at '#' comes before any other check, so a token cannot contain that character.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto where = "line " + std::to_string(number) + " of the access file: ";
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) throw std::invalid_argument(where + "a role needs a token after it");
    const auto name = line.substr(0, gap);
    const auto token = trimmed(line.substr(gap));
    const auto given = role_named(name);
    if (!given) throw std::invalid_argument(where + "the role is view, record or control");
    if (token.find_first_of(" \t") != std::string_view::npos)
      throw std::invalid_argument(where + "one role and one token a line");
    if (token.size() < min_token_size || token.size() > max_token_size)
      throw std::invalid_argument(where + "a token has " + std::to_string(min_token_size) + " to " +
                                  std::to_string(max_token_size) + " characters");
    if (!std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
      throw std::invalid_argument(where + "a token is of printable ASCII characters");
    // Duplicates are refused even under different roles, so at most one entry can match in
    // role_of().
    for (const auto& [known, r] : list.tokens_)
      if (same(known, token)) throw std::invalid_argument(where + "this token is given twice");
    if (list.tokens_.size() == max_tokens)
      throw std::invalid_argument("the access file holds more than " + std::to_string(max_tokens) + " tokens");
    list.tokens_.emplace_back(std::string(token), *given);
  }
  return list;
}

access_list access_list::read(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use the descriptor, not the path, so they concern the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("cannot read the access file " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, the throws below included.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closing{fd};
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) throw std::runtime_error("cannot read the access file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(facts.st_mode)) throw std::runtime_error("the access file " + path + " is not a regular file");
  if ((facts.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0)
    throw std::runtime_error("the access file " + path +
                             " can be read or written by others than its owner: chmod 600 it (its tokens let "
                             "whoever holds them steer the server)");
  // Checked before the size is used to allocate the text.
  if (static_cast<std::size_t>(facts.st_size) > max_file_size)
    throw std::runtime_error("the access file " + path + " is larger than 1 MiB");
  std::string text(static_cast<std::size_t>(facts.st_size), '\0');
  std::size_t done = 0;
  // read() may return fewer bytes than asked, so it is repeated from `done`; a call interrupted by
  // a signal is simply tried again.
  while (done < text.size()) {
    const auto n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  try {
    return parse(text);
  } catch (const std::invalid_argument& e) {
    // Turns the parser's exception into the type the other failures here use, and adds the path,
    // which parse() does not know.
    throw std::runtime_error(path + ": " + e.what());
  }
}

role access_list::role_of(std::string_view token) const {
  role found = role::none;
  // Every token is compared, whichever matches.
  for (const auto& [known, r] : tokens_)
    if (same(known, token)) found = r;
  return found;
}

// The header goes first: once it names the bearer scheme, in any letter case, its token is the
// answer or there is none, and the query is not tried. Another scheme, or no header, falls through
// to the query.
std::optional<std::string> request_token(std::string_view authorization, std::string_view target) {
  const auto value = trimmed(authorization);
  if (value.size() > 7) {
    std::string scheme(value.substr(0, 7));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "bearer ") {
      const auto token = trimmed(value.substr(7));
      if (token.empty() || token.size() > access_list::max_token_size) return std::nullopt;
      return std::string(token);
    }
  }
  const auto given = parameter(target, "token");
  if (!given) return std::nullopt;
  std::string token;
  const auto encoded = given->second;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Stops a long value early: the decoded text never grows more than one character past the
    // limit.
    if (token.size() > access_list::max_token_size) return std::nullopt;
    if (encoded[i] == '%') {
      // Both digits must lie inside the value. "%41" gives 4 * 16 + 1 = 65, 'A', and the loop then
      // skips the two digits.
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex_digit(encoded[i + 1]), low = hex_digit(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      token += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      // '+' stands for a space, as in form encoding, so a token holding a plus sign must arrive as
      // "%2B".
      token += encoded[i] == '+' ? ' ' : encoded[i];
    }
  }
  if (token.empty() || token.size() > access_list::max_token_size) return std::nullopt;
  return token;
}

// Puts dots in place of the token's value and keeps the rest: "/s?token=abc&x=1" becomes
// "/s?token=...&x=1".
std::string target_for_records(std::string_view target) {
  const auto given = parameter(target, "token");
  if (!given) return std::string(target);
  std::string out(target.substr(0, given->first));
  out += "...";
  out += target.substr(given->first + given->second.size());
  return out;
}

bool failure_guard::refused(const std::string& address, clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(address);
  return found != entries_.end() && found->second.refused_until && now < *found->second.refused_until;
}

// Records a failure and returns true only when it starts a new refusal, so a caller can tell that
// moment from the failures that follow.
bool failure_guard::failed(const std::string& address, clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    // At the limit, the address whose last failure is oldest makes room. The map entry goes first,
    // since its key is read from the list node that pop_front() destroys.
    if (entries_.size() == max_addresses) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.push_back(address);
    found = entries_.emplace(address, entry{{}, std::nullopt, std::prev(ages_.end())}).first;
  } else {
    // splice() moves the node to the newest end without invalidating the iterator stored in the
    // entry.
    ages_.splice(ages_.end(), ages_, found->second.age);
  }
  auto& e = found->second;
  std::erase_if(e.failures, [&](clock::time_point t) { return now - t >= window; });
  e.failures.push_back(now);
  // The count must exceed max_failures within the window, so exactly max_failures is still
  // tolerated. Failures during a refusal are recorded but do not prolong it.
  if (static_cast<int>(e.failures.size()) > max_failures && !(e.refused_until && now < *e.refused_until)) {
    e.refused_until = now + window;
    e.failures.clear();
    return true;
  }
  return false;
}

}  // namespace orvane::ws
