/*
 * Parses origins and Host headers down to a bare lower-case host, and from those decides what a
 * request may do. The constructor checks and normalizes the allowed list once, so judging a
 * request only parses, compares strings and reads members that no longer change. Both parsers end
 * in the same host splitter, which makes their results directly comparable. Malformed input gives
 * nullopt, which never matches as the server's own host.
 */
#include "ws/origin_policy.hpp"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvane::ws {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An origin as compared: lower case, without a trailing '/'.
std::string normal(std::string_view origin) {
  auto text = lower(origin);
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// "host[:port]" or "[v6][:port]" → host; nullopt when malformed.
std::optional<std::string> split_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host, rest;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80", close is 4, so the host is "::1" without its brackets and rest is ":80".
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: "::1" leaves an empty host, and "fe80::1"
    // leaves "::1" as its port.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_character)) return std::nullopt;
  }
  if (!rest.empty()) {
    // The port with its colon takes 2 to 6 characters, so one to five digits.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
  }
  return lower(host);
}

bool ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> origin_host(std::string_view origin) {
  if (origin.size() > origin_policy::max_origin_size) return std::nullopt;
  const auto text = normal(origin);
  std::string_view rest(text);
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else
    return std::nullopt;
  return split_host(rest);
}

std::optional<std::string> host_of_header(std::string_view host) {
  if (host.size() > origin_policy::max_origin_size) return std::nullopt;
  return split_host(host);
}

origin_policy::origin_policy(const std::vector<std::string>& allowed, std::vector<std::string> own_names)
    : any_(false), own_names_(std::move(own_names)) {
  if (allowed.size() > max_allowed)
    throw std::invalid_argument("--allow_origin takes at most " + std::to_string(max_allowed) + " origins");
  for (const auto& a : allowed) {
    if (a == "*") {
      any_ = true;
    } else if (a == "none") {
      none_ = true;
    } else if (!origin_host(a)) {
      throw std::invalid_argument("--allow_origin takes origins as http(s)://host[:port], '*' or 'none', not \"" +
                                  a.substr(0, max_origin_size) + "\"");
    } else {
      allowed_.push_back(normal(a));
    }
  }
  // Checked after the loop, so "none" is caught wherever it stands in the list, even when given
  // twice.
  if (none_ && allowed.size() > 1) throw std::invalid_argument("--allow_origin none stands alone");
}

standing origin_policy::judge(std::optional<std::string_view> origin, std::string_view host) const {
  if (!origin || any_) return standing::steer;
  const auto from = origin_host(*origin);
  const auto asked = host_of_header(host);
  // Hosts compare as text with ports already dropped; two spellings of one IPv6 address differ.
  if (from && asked && *from == *asked &&
      (*from == "localhost" || ip_literal(*from) ||
       std::find(own_names_.begin(), own_names_.end(), *from) != own_names_.end()))
    return standing::steer;
  if (std::find(allowed_.begin(), allowed_.end(), normal(*origin)) != allowed_.end()) return standing::steer;
  return none_ ? standing::refused : standing::watch;
}

std::vector<std::string> origin_policy::machine_names() {
  std::vector<std::string> names;
  char name[256] = {};
  // The last byte stays zero, so even a truncated name is terminated. On failure the list is
  // empty, leaving "localhost" and IP literals as own hosts.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return names;
  names.push_back(lower(name));
  return names;
}

}  // namespace orvane::ws
