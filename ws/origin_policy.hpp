#pragma once
// Who may steer the server, by the Origin a browser sends with every
// WebSocket upgrade and every cross-origin request, against the Host it
// asked for. A page the server served itself (its Origin names the Host's
// host, and that host is one of the server's own names: an IP literal,
// "localhost", or the machine's host name), or one of the origins allowed,
// may steer; any other page may only watch, or, with "none" allowed, is
// refused. A page of a foreign domain that resolves to the server (DNS
// rebinding) sends its own domain in Host, which is not one of the
// server's names, so it is foreign too. A request without an Origin (a
// native client, the probe, a script, a desktop viewer) steers as before.
// No I/O here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ws {

enum class standing {
  steer,    // may watch and steer
  watch,    // may watch the streams, but steer nothing
  refused,  // is answered 403
};

class origin_policy {
 public:
  // Most origins one policy lists, and the longest one.
  static constexpr std::size_t max_allowed = 64, max_origin_size = 256;

  // Every origin steers, as a server without a policy did.
  origin_policy() = default;
  // From --allow_origin: origins ("https://viewer.example:8443", matched as
  // written, but for case and a trailing '/'), "*" (any origin steers) or
  // "none" (a foreign origin is refused even the streams); with none given,
  // only the server's own origin steers. `own_names` are the machine's host
  // names (lower case); "localhost" and IP literals are always its own.
  // Throws std::invalid_argument for an origin that is not
  // "http(s)://host[:port]", "none" beside anything else, or too many.
  origin_policy(const std::vector<std::string>& allowed, std::vector<std::string> own_names);

  // The standing of a request with `origin` (its Origin header; none when
  // it has none) asking for `host` (its Host header).
  standing judge(std::optional<std::string_view> origin, std::string_view host) const;

  // This machine's host name, lower case (asking no resolver).
  static std::vector<std::string> machine_names();

 private:
  bool any_ = true, none_ = false;
  std::vector<std::string> allowed_;
  std::vector<std::string> own_names_;
};

// The host of an origin ("https://Example.com:8443" → "example.com",
// "http://[::1]:80" → "::1"), or nullopt for one that is not
// "http(s)://host[:port]" (an opaque "null" among them).
std::optional<std::string> origin_host(std::string_view origin);
// The host of a Host header ("example.com:15100" → "example.com", "[::1]"
// → "::1"), lower case; nullopt for an empty or malformed one.
std::optional<std::string> host_of_header(std::string_view host);

}  // namespace orvane::ws
