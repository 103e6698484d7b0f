// Who may steer, by a request's Origin against its Host: the server's own
// pages, the origins allowed, and the rest, which may only watch (or, with
// "none", nothing).
#include "ws/origin_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using orvane::ws::origin_policy;
using orvane::ws::standing;

TEST(OriginPolicy, EachRequestStandsByItsOriginAndHost) {
  const origin_policy own({}, {"vehicle-7"});
  const origin_policy listed({"https://Viewer.example:8443/", "http://10.0.0.9"}, {"vehicle-7"});
  const origin_policy any({"*"}, {});
  const origin_policy none({"none"}, {"vehicle-7"});
  const std::optional<std::string> no_origin;
  struct row {
    const origin_policy& policy;
    std::optional<std::string> origin;
    const char* host;
    standing expected;
  };
  const row rows[] = {
      // The server's own pages, at any port of the host asked for.
      {own, "http://127.0.0.1:15100", "127.0.0.1:15100", standing::steer},
      {own, "http://localhost:8080", "localhost:15100", standing::steer},
      {own, "http://LOCALHOST", "localhost", standing::steer},
      {own, "http://vehicle-7:15100", "vehicle-7:15100", standing::steer},
      {own, "https://[::1]:15100", "[::1]:15100", standing::steer},
      {own, "http://10.1.2.3", "10.1.2.3:15100", standing::steer},
      // Foreign: another host than asked, a name not the machine's (DNS
      // rebinding), an opaque origin, a malformed one.
      {own, "http://127.0.0.1:15100", "localhost:15100", standing::watch},
      {own, "https://evil.example", "127.0.0.1:15100", standing::watch},
      {own, "http://evil.example:15100", "evil.example:15100", standing::watch},
      {own, "null", "127.0.0.1:15100", standing::watch},
      {own, "file://", "127.0.0.1:15100", standing::watch},
      {own, "http://127.0.0.1:15100", "", standing::watch},
      {own, "http://127.0.0.1:99999999", "127.0.0.1", standing::watch},
      {own, "http://a b", "a b", standing::watch},
      // No Origin: not a browser page.
      {own, no_origin, "anything", standing::steer},
      {none, no_origin, "", standing::steer},
      // Listed, as written but for case and a trailing slash.
      {listed, "https://viewer.example:8443", "127.0.0.1:15100", standing::steer},
      {listed, "http://10.0.0.9", "127.0.0.1:15100", standing::steer},
      {listed, "https://viewer.example", "127.0.0.1:15100", standing::watch},
      {listed, "http://10.0.0.9:80", "127.0.0.1:15100", standing::watch},
      {any, "https://evil.example", "127.0.0.1:15100", standing::steer},
      {any, "null", "x", standing::steer},
      {none, "https://evil.example", "127.0.0.1:15100", standing::refused},
      {none, "http://127.0.0.1:15100", "127.0.0.1:15100", standing::steer},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE((r.origin ? *r.origin : std::string("(none)")) + " for " + r.host);
    EXPECT_EQ(r.policy.judge(r.origin ? std::optional<std::string_view>(*r.origin) : std::nullopt, r.host), r.expected);
  }
  EXPECT_EQ(origin_policy().judge(std::string_view("https://evil.example"), "x"), standing::steer)
      << "a server without a policy lets every origin steer";
}

TEST(OriginPolicy, MistakesInTheListAreRefused) {
  const std::vector<std::vector<std::string>> wrong = {
      {"viewer.example"}, {"ftp://viewer.example"}, {"https://"}, {"none", "https://a.example"},
      {"https://a.example/path"}, std::vector<std::string>(origin_policy::max_allowed + 1, "https://a.example")};
  for (const auto& allowed : wrong) {
    SCOPED_TRACE(allowed.front());
    EXPECT_THROW(origin_policy(allowed, {}), std::invalid_argument);
  }
  EXPECT_NO_THROW(origin_policy({"*", "https://a.example"}, {}));
  EXPECT_FALSE(origin_policy::machine_names().empty());
}

TEST(OriginPolicy, HostsOfOriginsAndHostHeaders) {
  EXPECT_EQ(orvane::ws::origin_host("https://Example.com:8443"), "example.com");
  EXPECT_EQ(orvane::ws::origin_host("http://[::1]:80"), "::1");
  EXPECT_FALSE(orvane::ws::origin_host("null"));
  EXPECT_FALSE(orvane::ws::origin_host("http://[::1"));
  EXPECT_FALSE(orvane::ws::origin_host(std::string(300, 'a')));
  EXPECT_EQ(orvane::ws::host_of_header("Example.com:15100"), "example.com");
  EXPECT_EQ(orvane::ws::host_of_header("[::1]"), "::1");
  EXPECT_FALSE(orvane::ws::host_of_header(""));
  EXPECT_FALSE(orvane::ws::host_of_header("a:b"));
}
