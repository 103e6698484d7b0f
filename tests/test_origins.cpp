// Who may steer, by a request's Origin against its Host: the server's own
// pages, the origins allowed, and the rest, which may only watch (or, with
// "none", nothing); and who may do what, by the access token it carries.
#include "ws/access.hpp"
#include "ws/origin_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using orvane::ws::origin_policy;
using orvane::ws::standing;

// The policies are given the machine's names by hand, here vehicle-7, so the results do not depend
// on the computer that runs the test. Localhost and plain numeric addresses count as the server's
// own without being named.
TEST(OriginPolicy, EachRequestStandsByItsOriginAndHost) {
  const origin_policy own({}, {"vehicle-7"});
  const origin_policy listed({"https://Viewer.example:8443/", "http://10.0.0.9"}, {"vehicle-7"});
  // With no machine names at all, the star alone has to let every origin steer, even the opaque
  // "null".
  const origin_policy any({"*"}, {});
  const origin_policy none({"none"}, {"vehicle-7"});
  const std::optional<std::string> no_origin;
  // The policy is held by reference, so the policies above must outlive the table.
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
    // Both branches of the conditional need a common type, hence the explicit optional. The view
    // points into the row's own string, which outlives the call.
    EXPECT_EQ(r.policy.judge(r.origin ? std::optional<std::string_view>(*r.origin) : std::nullopt, r.host), r.expected);
  }
  // A default policy is not the same as one with an empty list: `own` above has an empty list and
  // lets foreign origins only watch.
  EXPECT_EQ(origin_policy().judge(std::string_view("https://evil.example"), "x"), standing::steer)
      << "a server without a policy lets every origin steer";
}

TEST(OriginPolicy, MistakesInTheListAreRefused) {
  // In order: no scheme, a scheme other than http or https, no host, "none" beside another entry,
  // a path, and one entry more than the limit.
  const std::vector<std::vector<std::string>> wrong = {
      {"viewer.example"}, {"ftp://viewer.example"}, {"https://"}, {"none", "https://a.example"},
      {"https://a.example/path"}, std::vector<std::string>(origin_policy::max_allowed + 1, "https://a.example")};
  for (const auto& allowed : wrong) {
    SCOPED_TRACE(allowed.front());
    EXPECT_THROW(origin_policy(allowed, {}), std::invalid_argument);
  }
  // Unlike "none", the star may stand beside other origins.
  EXPECT_NO_THROW(origin_policy({"*", "https://a.example"}, {}));
  // The names differ from machine to machine, so the test can only ask that there are some.
  EXPECT_FALSE(origin_policy::machine_names().empty());
}

TEST(OriginPolicy, HostsOfOriginsAndHostHeaders) {
  // The host comes back in lower case, without scheme, port or the brackets of an IPv6 address, so
  // that hosts from both functions compare as plain strings.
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

using orvane::ws::access_list;
using orvane::ws::role;

TEST(AccessList, LinesGiveRolesAndMistakesNameTheirLine) {
  // Tabs, runs of spaces, a CRLF ending and a comment after the token are all accepted. The size
  // of 3 shows that comment and blank lines add no entry.
  const auto list = access_list::parse(
      "# the vehicle's tokens\n"
      "view   0123456789abcdef-viewer\n"
      "\trecord 0123456789abcdef-recorder   # the logger\r\n"
      "\n"
      "control 0123456789abcdef-driver\n");
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.role_of("0123456789abcdef-viewer"), role::view);
  EXPECT_EQ(list.role_of("0123456789abcdef-recorder"), role::record);
  EXPECT_EQ(list.role_of("0123456789abcdef-driver"), role::control);
  // A token matches only whole and in the same case: one character fewer or more gives no role,
  // and a wrong token is an answer, not an exception.
  for (const char* wrong : {"", "0123456789abcdef-viewe", "0123456789abcdef-viewerr", "0123456789ABCDEF-viewer"})
    EXPECT_EQ(list.role_of(wrong), role::none) << wrong;

  struct row {
    const char* text;
    const char* said;
  };
  const row rows[] = {
      {"view", "line 1 of the access file: a role needs a token"},
      {"\nadmin 0123456789abcdef", "line 2 of the access file: the role is view, record or control"},
      {"view 0123456789abcdef extra", "one role and one token"},
      {"view short", "16 to 256 characters"},
      {"view 0123456789abcdef\x01x", "printable ASCII"},
      {"view 0123456789abcdef\ncontrol 0123456789abcdef", "line 2 of the access file: this token is given twice"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    try {
      access_list::parse(r.text);
      // Reached only when parse did not throw; it does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << "taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(r.said), std::string::npos) << e.what();
      // Four of the six rows contain this token, so errors about the token itself are covered too.
      EXPECT_EQ(std::string(e.what()).find("0123456789abcdef"), std::string::npos) << "no token in the error";
    }
  }
}

TEST(AccessList, AFileOthersCanReadIsRefused) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("orvane_access_" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "control 0123456789abcdef-driver\n";
  // Any access for group or others is enough: 0620 lets the group write but not read, and is
  // refused as well.
  for (const auto mode : {0644, 0640, 0604, 0620}) {
    // The trace prints the mode in decimal, so 0644 shows as 420.
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    try {
      access_list::read(path);
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
    }
  }
  ::chmod(path.c_str(), 0600);
  // The same content is accepted with mode 0600, so the refusals above came from the mode alone.
  EXPECT_EQ(access_list::read(path).role_of("0123456789abcdef-driver"), role::control);
  std::filesystem::remove(path);
  EXPECT_THROW(access_list::read(path), std::runtime_error) << "a file that is not there";
  EXPECT_THROW(access_list::read("/"), std::runtime_error) << "a folder";
}

TEST(AccessList, ARequestGivesItsTokenInAHeaderOrItsQuery) {
  using orvane::ws::request_token;
  struct row {
    const char* authorization;
    const char* target;
    std::optional<std::string> token;
  };
  // A bearer header wins over the query, with its scheme in either case and the spaces around the
  // token dropped; another scheme, such as Basic, leaves the query to decide. Query values are
  // percent-decoded, a%2Bb%3D becoming "a+b=", and a broken escape gives no token instead of the
  // raw text.
  const row rows[] = {
      {"Bearer abc", "/", "abc"},
      {"bearer   abc  ", "/?token=other", "abc"},
      {"Basic YWJj", "/?token=abc", "abc"},
      {"", "/?link=car&token=a%2Bb%3D", "a+b="},
      {"", "/?tokenx=abc", std::nullopt},
      {"", "/?token=", std::nullopt},
      {"", "/?token=%zz", std::nullopt},
      {"", "/?token=ab%2", std::nullopt},
      {"", "/token=abc", std::nullopt},
      {"Bearer ", "/", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.authorization) + " " + r.target);
    EXPECT_EQ(request_token(r.authorization, r.target), r.token);
  }
  // 300 characters are more than the 256 a token in the access file may have.
  EXPECT_FALSE(request_token("Bearer " + std::string(300, 'a'), "/"));
  // Only the token's value is replaced; the other parameters stay readable and in their order.
  EXPECT_EQ(orvane::ws::target_for_records("/?link=car&token=secret&x=1"), "/?link=car&token=...&x=1");
  EXPECT_EQ(orvane::ws::target_for_records("/recordings"), "/recordings");
}

TEST(FailureGuard, ABurstRefusesItsAddressForAMinuteAndOnlyIt) {
  orvane::ws::failure_guard guard;
  // The guard is handed the time with each call, so the test moves through the minute without
  // sleeping.
  const auto t0 = orvane::ws::failure_guard::clock::now();
  // Failures up to and including max_failures are tolerated; the next one starts the refusal.
  for (int i = 0; i < orvane::ws::failure_guard::max_failures; ++i) EXPECT_FALSE(guard.failed("10.0.0.1", t0));
  EXPECT_FALSE(guard.refused("10.0.0.1", t0));
  EXPECT_TRUE(guard.failed("10.0.0.1", t0)) << "the eleventh within a minute";
  // The refusal still holds at 59 seconds and is over at 61.
  EXPECT_TRUE(guard.refused("10.0.0.1", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(guard.refused("10.0.0.2", t0)) << "another address is not";
  EXPECT_FALSE(guard.refused("10.0.0.1", t0 + std::chrono::seconds(61)));
  // Failures spread over more than a minute do not add up.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(guard.failed("10.0.0.3", t0 + std::chrono::seconds(7 * i)));
  // Memory is bounded: the addresses that failed longest ago are forgotten.
  for (std::size_t i = 0; i < orvane::ws::failure_guard::max_addresses + 10; ++i)
    guard.failed("192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  // One second after t0 lies within the minute of refusal seen above, so the passing of time does
  // not explain this answer.
  EXPECT_FALSE(guard.refused("10.0.0.1", t0 + std::chrono::seconds(1))) << "forgotten";
}
