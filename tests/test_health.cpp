// Health a monitor can read: the stream counters, /metrics in the Prometheus
// text format and /status as JSON, both against what a real client counted;
// the listening address; and the systemd notifications.
#include "distribution/stream_counters.hpp"
#include "health/health_report.hpp"
#include "support/fake_radar.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "fixtures/ws_frames.hpp"

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace orvane::test;
using orvane::gui::backend::server_facts;
using orvane::gui::backend::stream_counters;
using orvane::gui::backend::stream_registry;
namespace fbs = orvane::fbs;

namespace {

// The temporary socket ends with this statement, so only its number is handed back and the server
// under test can bind that port itself.
std::uint16_t free_udp_port() { return udp_socket().port(); }

// A sample of the Prometheus text format: its name with labels, and value.
using samples = std::map<std::string, double>;

// Parses the text exposition format strictly: every line a comment (HELP or
// TYPE of a metric, TYPE before the metric's samples) or a sample with valid
// name, labels and value. Fails the test on anything else.
samples parse_prometheus(const std::string& text) {
  // The three patterns are static because building a std::regex is costly and this parser runs
  // repeatedly, once per poll in the endpoint test. A HELP line only has to be well formed; where
  // it stands is not checked.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped))");
  // Group 1 is the name, group 2 the label block with its braces (empty without labels) and group
  // 7 the value; groups 3 to 6 only serve the label syntax. Adding a group before the value shifts
  // that 7. The whole line has to match, so text after the value, such as a timestamp, is an
  // error.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*)?\})? ([-+]?([0-9.]+(e[-+]?[0-9]+)?|Inf)|NaN))");
  samples all;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  std::string line;
  // std::getline gives the last line whether or not a newline ends it, so the closing newline
  // needs a check of its own.
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  // The matches in m point into line, so what is needed from them is copied out before the next
  // getline overwrites it.
  for (std::smatch m; std::getline(lines, line);) {
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      EXPECT_FALSE(types.count(m[1])) << "two TYPE lines for " << m[1];
      types[m[1]] = m[2];
      continue;
    }
    // A failed match leaves no groups to read, so the line is reported and skipped; the later
    // lines are still parsed.
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a Prometheus line: " << line;
      continue;
    }
    // The name has to equal the one in the TYPE line exactly. That suits the three types accepted
    // above, whose samples carry no suffix of their own.
    EXPECT_TRUE(types.count(m[1])) << "a sample before its TYPE: " << line;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(m[1].str().rfind("orvane_", 0), 0u) << line;
    const auto value = m[7].str();
    // The key is the name followed by the label block just as written, so a lookup has to use the
    // server's label order and escapes: orvane_clients on its own, or a name with
    // {kind="radar",index="0"} after it.
    all[m[1].str() + m[2].str()] = value == "+Inf" ? INFINITY : std::stod(value);
  }
  return all;
}

// Builds the key's second half for parse_prometheus's result, kind before index. The kind is
// inserted unescaped, so a kind holding quotes, backslashes or newlines has to be spelled out by
// hand, as the report test does.
std::string stream_labels(const std::string& kind, int index) {
  return "{kind=\"" + kind + "\",index=\"" + std::to_string(index) + "\"}";
}

}  // namespace

// First one thread fills the reason slots past their limit, then four threads share one object to
// show that totals and slots hold up under contention.
TEST(StreamCounters, RefusalsAreCountedByReason) {
  stream_counters counters;
  // The same text at another address is the same reason.
  static const char same_text[] = "bad checksum";
  counters.refused("bad checksum");
  // The array is an object apart from the literal above, so comparing pointers would open a second
  // slot. With the default count of one before it, this makes 1 + 2 = 3 under the first reason.
  counters.refused(same_text, 2);
  counters.refused("bad length");
  // Two reasons are held already, so r3 to r8 take the slots up to the eighth. r9 and r10 find
  // none free and add to r8, which gives the 3 expected below.
  const char* many[] = {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"};
  for (const char* reason : many) counters.refused(reason);
  const auto all = counters.refusals();
  ASSERT_EQ(all.size(), stream_counters::max_reasons);
  EXPECT_EQ(all[0].reason, "bad checksum");
  EXPECT_EQ(all[0].count, 3u);
  EXPECT_EQ(all[1].reason, "bad length");
  EXPECT_EQ(all[1].count, 1u);
  // Reasons beyond the last slot are counted under it, not lost.
  EXPECT_EQ(all.back().reason, "r8");
  EXPECT_EQ(all.back().count, 3u);

  // From many threads at once, nothing is lost.
  stream_counters shared;
  std::vector<std::thread> threads;
  // Threads 0 and 2 refuse as "even", 1 and 3 as "odd", so two threads compete for the first use
  // of each reason. 4 threads of 10000 rounds give 40000 messages, and at 10 bytes each 400000
  // bytes.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        shared.refused(t % 2 ? "odd" : "even");
        shared.sent(10);
      }
    });
  // The totals are exact only once all threads are done, so the joins come before the first read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.messages_sent(), 40000u);
  EXPECT_EQ(shared.bytes_sent(), 400000u);
  std::uint64_t refused = 0;
  for (const auto& r : shared.refusals()) refused += r.count;
  EXPECT_EQ(refused, 40000u);
  // Two slots, not more: threads that meet a new reason at the same moment have to end up in the
  // same one.
  EXPECT_EQ(shared.refusals().size(), 2u);
}

// Fills one registry and one set of facts by hand, renders both formats from them and checks the
// same figures in each, so a field that is added or renamed has to be followed in both halves.
TEST(HealthReport, BothFormatsHoldTheSameFacts) {
  stream_registry streams;
  auto radar = streams.counters("radar", 1);
  auto odd = streams.counters("odd \"kind\"\\\n", 0);  // quoted in both formats
  // Asking again for the same kind and index gives the same counters, while find only looks: index
  // 2 was not created, and asking for it yields null.
  EXPECT_EQ(streams.counters("radar", 1), radar);
  EXPECT_EQ(streams.find("radar", 2), nullptr);
  radar->made_message();
  radar->sent(100);
  radar->sent(100);
  radar->dropped();
  radar->late_frame();
  radar->refused("bad datagram", 5);
  // Designated initialisers have to follow the order in which the members are declared. The link's
  // stream is named "radar/1", which both reports are expected to split into kind radar and index
  // 1.
  const server_facts facts{
      .clients = 2,
      .client_limit = 32,
      .uptime_seconds = 12.5,
      .version = "1.2.3",
      .commit = "abc1234",
      .playback = orvane::gui::backend::playback_facts{.length_seconds = 60.5, .position_seconds = 12.25, .rate = 2, .paused = true},
      .links = {{.client = 3,
                 .label = "page-\"1\"",
                 .bytes_sent = 4096,
                 .bytes_per_second = 1500.5,
                 .streams = {{.name = "radar/1", .sent = 7, .superseded = 11, .waiting = 2, .writing = true,
                              .oldest_waiting_seconds = 0.25, .skipped_for_keyframe = 4, .keyframes_asked = 2}}}},
      .ring = orvane::gui::backend::ring_facts{.span_seconds = 20, .bytes = 1000, .messages = 12, .dropped = 3},
      .recordings = true};

  const auto metrics = parse_prometheus(prometheus_metrics(streams, facts));
  EXPECT_EQ(metrics.at("orvane_stream_messages_total" + stream_labels("radar", 1)), 1);
  EXPECT_EQ(metrics.at("orvane_stream_messages_sent_total" + stream_labels("radar", 1)), 2);
  EXPECT_EQ(metrics.at("orvane_stream_bytes_sent_total" + stream_labels("radar", 1)), 200);
  EXPECT_EQ(metrics.at("orvane_stream_messages_dropped_total" + stream_labels("radar", 1)), 1);
  EXPECT_EQ(metrics.at("orvane_stream_frames_late_total" + stream_labels("radar", 1)), 1);
  // Real time passes between made_message and the report, so this figure gets an upper bound
  // instead of an exact value.
  EXPECT_LT(metrics.at("orvane_stream_seconds_since_last_message" + stream_labels("radar", 1)), 5);
  // In the raw string the backslashes are literal: the quote, the backslash and the newline of the
  // kind each appear as a two-character escape. This stream made no message, so its age is
  // infinite here and null in the JSON below.
  EXPECT_EQ(metrics.at(R"(orvane_stream_seconds_since_last_message{kind="odd \"kind\"\\\n",index="0"})"), INFINITY);
  EXPECT_EQ(metrics.at(R"(orvane_source_refused_total{kind="radar",index="1",reason="bad datagram"})"), 5);
  EXPECT_EQ(metrics.at("orvane_clients"), 2);
  EXPECT_EQ(metrics.at("orvane_client_limit"), 32);
  EXPECT_EQ(metrics.at("orvane_uptime_seconds"), 12.5);
  EXPECT_EQ(metrics.at("orvane_record_ring_bytes"), 1000);
  EXPECT_EQ(metrics.at("orvane_record_ring_messages"), 12);
  EXPECT_EQ(metrics.at("orvane_record_ring_dropped_total"), 3);
  // The facts are in the labels; the value is a constant 1.
  EXPECT_EQ(metrics.at(R"(orvane_build_info{version="1.2.3",commit="abc1234"})"), 1);
  // Each client's link, by its number.
  EXPECT_EQ(metrics.at(R"(orvane_client_bytes_sent_total{client="3"})"), 4096);
  EXPECT_EQ(metrics.at(R"(orvane_client_bytes_per_second{client="3"})"), 1500.5);
  const std::string link_labels = R"({client="3",kind="radar",index="1"})";
  EXPECT_EQ(metrics.at("orvane_client_messages_sent_total" + link_labels), 7);
  EXPECT_EQ(metrics.at("orvane_client_messages_superseded_total" + link_labels), 11);
  EXPECT_EQ(metrics.at("orvane_client_messages_waiting" + link_labels), 2);
  EXPECT_EQ(metrics.at("orvane_client_oldest_waiting_seconds" + link_labels), 0.25);
  EXPECT_EQ(metrics.at("orvane_client_video_frames_skipped_total" + link_labels), 4);
  EXPECT_EQ(metrics.at("orvane_client_keyframes_asked_total" + link_labels), 2);

  boost::property_tree::ptree status;
  std::istringstream json(status_json(streams, facts));
  // A property tree keeps each JSON value as text and converts it in get. That is why null and
  // true can be compared as the strings "null" and "true" further down.
  ASSERT_NO_THROW(boost::property_tree::read_json(json, status));
  EXPECT_EQ(status.get<int>("server.clients"), 2);
  EXPECT_EQ(status.get<std::string>("server.commit"), "abc1234");
  const auto& list = status.get_child("streams");
  ASSERT_EQ(list.size(), 2u);
  // Elements of a JSON array become children with empty keys, so they are reached by position. The
  // checks rely on the streams being listed radar first, in the order they were created above.
  const auto& first = list.begin()->second;
  EXPECT_EQ(first.get<std::string>("kind"), "radar");
  EXPECT_EQ(first.get<int>("messages_sent"), 2);
  // A dot separates the steps of a path, so a reason can be looked up this way only while it holds
  // no dot itself; the space does no harm.
  EXPECT_EQ(first.get<int>("refused.bad datagram"), 5);
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("kind"), "odd \"kind\"\\\n");
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("seconds_since_last_message"), "null");
  EXPECT_EQ(status.get<double>("playback.length_seconds"), 60.5);
  EXPECT_EQ(status.get<double>("playback.position_seconds"), 12.25);
  EXPECT_EQ(status.get<double>("ring.span_seconds"), 20);
  EXPECT_EQ(status.get<std::string>("server.recordings"), "true");
  EXPECT_EQ(status.get<std::uint64_t>("ring.bytes"), 1000u);
  EXPECT_EQ(status.get<std::uint64_t>("ring.dropped"), 3u);
  EXPECT_EQ(status.get<double>("playback.rate"), 2);
  EXPECT_TRUE(status.get<bool>("playback.paused"));
  const auto& clients = status.get_child("clients");
  ASSERT_EQ(clients.size(), 1u);
  const auto& client = clients.begin()->second;
  EXPECT_EQ(client.get<int>("client"), 3);
  EXPECT_EQ(client.get<std::string>("label"), "page-\"1\"");
  EXPECT_EQ(client.get<int>("bytes_sent"), 4096);
  EXPECT_EQ(client.get<double>("bytes_per_second"), 1500.5);
  const auto& link = client.get_child("streams").begin()->second;
  EXPECT_EQ(link.get<std::string>("kind"), "radar");
  EXPECT_EQ(link.get<int>("index"), 1);
  EXPECT_EQ(link.get<int>("sent"), 7);
  EXPECT_EQ(link.get<int>("superseded"), 11);
  EXPECT_EQ(link.get<int>("waiting"), 2);
  EXPECT_TRUE(link.get<bool>("writing"));
  EXPECT_EQ(link.get<double>("oldest_waiting_seconds"), 0.25);
  EXPECT_EQ(link.get<int>("skipped_for_keyframe"), 4);
  EXPECT_EQ(link.get<int>("keyframes_asked"), 2);
}

// /status is JSON a strict parser takes, whatever the texts and figures it
// holds: control characters in a kind or a label, a figure that is not a
// finite number (null then), a stream of a client without an index.
TEST(HealthReport, StatusIsStrictJson) {
  struct odd_text {
    const char* text;
  };
  // A hex escape swallows all hex digits that follow it. Both here are followed by an s, which
  // ends them; a letter from a to f in that place would change the character.
  const odd_text texts[] = {{"tab\tand\x01start"}, {"unit\x1fseparator"}, {"quote\" and \\ backslash"}, {"\n"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    // A new registry for each text, so that the stream at position 0 below is the one just made.
    stream_registry streams;
    streams.counters(t.text, 2)->made_message();
    // The same text goes in as version, label and stream kind, three separate places to escape.
    // INFINITY and NAN stand for rates JSON has no number for.
    const server_facts facts{
        .clients = 1,
        .client_limit = 32,
        .uptime_seconds = 1.25,
        .version = t.text,
        .commit = "abc",
        .playback = std::nullopt,
        .links = {{.client = 1,
                   .label = t.text,
                   .bytes_sent = 10,
                   .bytes_per_second = INFINITY,
                   .link_bytes_per_second = NAN,
                   .streams = {{.name = "camera/0/h264", .sent = 1, .oldest_waiting_seconds = 0.5}}}},
        .ring = std::nullopt,
        .recordings = false};
    boost::json::value status;
    // The parser throws on a raw control character or a bare inf or nan, so getting through it is
    // already most of the test. The report is printed on failure, since the exception alone would
    // not show the text.
    ASSERT_NO_THROW(status = boost::json::parse(status_json(streams, facts))) << status_json(streams, facts);
    EXPECT_EQ(status.at("server").at("version").as_string(), t.text);
    EXPECT_EQ(status.at("streams").at(0).at("kind").as_string(), t.text);
    // to_number converts from whichever numeric form the parser chose, so the check does not
    // depend on whether the figure was stored as signed, unsigned or floating point.
    EXPECT_EQ(status.at("streams").at(0).at("index").to_number<int>(), 2);
    EXPECT_EQ(status.at("server").at("uptime_seconds").to_number<double>(), 1.25);
    const auto& client = status.at("clients").at(0);
    EXPECT_EQ(client.at("label").as_string(), t.text);
    EXPECT_TRUE(client.at("bytes_per_second").is_null());
    EXPECT_TRUE(client.at("link_bytes_per_second").is_null());
    // "camera/0/h264" does not end in an index as "radar/1" does, so the whole name is expected as
    // the kind and the index is null.
    EXPECT_EQ(client.at("streams").at(0).at("kind").as_string(), "camera/0/h264");
    EXPECT_TRUE(client.at("streams").at(0).at("index").is_null());
    EXPECT_EQ(client.at("streams").at(0).at("oldest_waiting_seconds").to_number<double>(), 0.5);
  }
}

// The endpoints count what a real client receives, and what the inputs
// refused.
TEST(HealthEndpoints, CountersMatchWhatTheClientReceived) {
  // The comparison is exact, so the order matters: read the counters before any client, count what
  // one client receives, pause the replay, drain what is under way, and only then read the
  // endpoints again.
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 2000);
  const auto entities_port = free_udp_port();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", dir / "radar.csv", "--entities_input", "udp@" + std::to_string(entities_port)}, port);

  // Before any client: both streams are listed, with nothing sent.
  auto before = parse_prometheus(http_get(port, "/metrics"));
  // at throws when a key is missing, so these lines also show that a stream is listed before it
  // has sent anything.
  EXPECT_EQ(before.at("orvane_stream_messages_sent_total" + stream_labels("radar", 0)), 0);
  EXPECT_EQ(before.at("orvane_stream_seconds_since_last_message" + stream_labels("entities", 0)), INFINITY);
  EXPECT_EQ(before.at("orvane_clients"), 0);
  EXPECT_EQ(before.count("orvane_stream_messages_sent_total" + stream_labels("radar", 1)), 0u);

  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  client.send(subscription(fbs::MessageType_EntitiesList));
  const auto first = client.next_of(fbs::MessageType_RadarPointCloud, 10s);
  ASSERT_TRUE(first);
  // The message that next_of has just taken will not come out of collect again, so the totals
  // start with it.
  std::size_t radar_messages = 1, radar_bytes = first->bytes.size();
  // Junk until the entities socket is bound and refuses the first, then 39 more.
  udp_socket sender;
  // A reason has no sample until something was refused for it, so a missing line reads as 0.
  const auto refused = [&] {
    const auto now = parse_prometheus(http_get(port, "/metrics"));
    const auto found = now.find(R"(orvane_source_refused_total{kind="entities",index="0",reason="bad datagram"})");
    return found == now.end() ? 0.0 : found->second;
  };
  // A datagram sent to a port nobody has bound is simply lost, so this repeats until one is
  // counted, for about 5 seconds of waiting at most (100 times 50 ms).
  for (int attempt = 0; attempt < 100 && refused() == 0; ++attempt) {
    sender.send_to(std::vector<std::uint8_t>{1, 2, 3}, "127.0.0.1", entities_port);
    std::this_thread::sleep_for(50ms);
  }
  // Exactly 1, because another datagram is sent only while none has been counted. The total below
  // builds on that.
  ASSERT_EQ(refused(), 1);
  constexpr int junk_datagrams = 40;
  // Starting at 1 sends 39 more, which with the one already counted makes 40. The short pauses
  // give the server time to read, as UDP drops what a full receive buffer cannot take.
  for (int i = 1; i < junk_datagrams; ++i) {
    sender.send_to(std::vector<std::uint8_t>{1, 2, 3}, "127.0.0.1", entities_port);
    std::this_thread::sleep_for(5ms);
  }
  // Adds the radar messages that arrive within the duration to the running totals; other types are
  // read and left out.
  const auto count_radar = [&](std::chrono::milliseconds duration) {
    for (const auto& m : client.collect(duration))
      if (m.message()->message_type() == fbs::MessageType_RadarPointCloud) {
        ++radar_messages;
        radar_bytes += m.bytes.size();
      }
  };
  count_radar(1s);
  // Paused, the replay holds its frames; what is on its way still arrives.
  client.send(config_request(true));
  count_radar(1500ms);
  ASSERT_GT(radar_messages, 5u);

  const auto metrics = parse_prometheus(http_get(port, "/metrics"));
  // Equality holds only because the replay is paused and its last messages have been collected.
  // While it runs, a message could be counted as sent between the last read and this request.
  EXPECT_EQ(metrics.at("orvane_stream_messages_sent_total" + stream_labels("radar", 0)), radar_messages);
  // The stream's first message may be made before the client is added to it.
  EXPECT_GE(metrics.at("orvane_stream_messages_total" + stream_labels("radar", 0)), radar_messages);
  EXPECT_LE(metrics.at("orvane_stream_messages_total" + stream_labels("radar", 0)), radar_messages + 1);
  // The server's figure is compared with the bytes of the messages as the client got them, so
  // WebSocket frame headers must not be counted in it.
  EXPECT_EQ(metrics.at("orvane_stream_bytes_sent_total" + stream_labels("radar", 0)), radar_bytes);
  EXPECT_EQ(metrics.at("orvane_stream_messages_dropped_total" + stream_labels("radar", 0)), 0);
  EXPECT_LT(metrics.at("orvane_stream_seconds_since_last_message" + stream_labels("radar", 0)), 30);
  EXPECT_EQ(metrics.at(R"(orvane_source_refused_total{kind="entities",index="0",reason="bad datagram"})"),
            junk_datagrams);
  EXPECT_EQ(metrics.at("orvane_clients"), 1);
  EXPECT_EQ(metrics.at("orvane_client_limit"), 32);
  EXPECT_GT(metrics.at("orvane_uptime_seconds"), 0.5);

  boost::property_tree::ptree status;
  std::istringstream json(http_get(port, "/status"));
  ASSERT_NO_THROW(boost::property_tree::read_json(json, status));
  EXPECT_EQ(status.get<int>("server.clients"), 1);
  EXPECT_FALSE(status.get_child_optional("playback")) << "no recording is played back";
  EXPECT_EQ(status.get<int>("server.client_limit"), 32);
  // The position of a stream in the list is not assumed; the flags make sure the checks inside the
  // loop did run.
  bool radar_seen = false, entities_seen = false;
  for (const auto& [_, stream] : status.get_child("streams")) {
    if (stream.get<std::string>("kind") == "radar" && stream.get<int>("index") == 0) {
      radar_seen = true;
      EXPECT_EQ(stream.get<std::size_t>("messages_sent"), radar_messages);
      // Read as a double to compare with the metric, which the parser holds as a double.
      EXPECT_EQ(stream.get<double>("bytes_sent"),
                metrics.at("orvane_stream_bytes_sent_total" + stream_labels("radar", 0)));
    }
    if (stream.get<std::string>("kind") == "entities") {
      entities_seen = true;
      EXPECT_EQ(stream.get<int>("refused.bad datagram"), junk_datagrams);
    }
  }
  EXPECT_TRUE(radar_seen && entities_seen);

  client.close();
  server->signal(SIGTERM);
  // SIGTERM is an orderly stop, so the process has to exit with status 0 and not be ended by the
  // signal.
  EXPECT_EQ(server->wait_exit(), 0);
}

namespace {
}  // namespace

// Each client is listed by number, with the label of its link when its
// request named a well-formed one; nothing else it sent shows.
TEST(HealthEndpoints, ClientsAreListedByNumberWithTheirLinkLabels) {
  unsigned short port = 0;
  const auto server = server_process::start_listening({}, port);
  // Each target is paired with the label expected for it, an empty one meaning that none is shown.
  // The second finds the parameter behind another; the third has an escaped space, the fourth is
  // 33 characters long, and the last two give an empty value and no parameter.
  const std::pair<std::string, std::string> cases[] = {
      {"/?link=viewer_7-a", "viewer_7-a"},
      {"/?x=1&link=second", "second"},
      {"/?link=bad%20label", ""},
      {"/?link=" + std::string(33, 'a'), ""},
      {"/?link=", ""},
      {"/", ""},
  };
  std::vector<int> sockets;
  for (const auto& [target, label] : cases) {
    std::string leftover;
    // Connecting one after another fixes the order that the labels and numbers are compared in
    // below.
    sockets.push_back(orvane::test::raw_ws_connect(port, leftover, 0, target));
  }
  boost::property_tree::ptree status;
  // A client may appear in the report a little after its handshake, so this polls for up to about
  // 5 seconds until all six are listed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::istringstream json(http_get(port, "/status"));
    status.clear();
    boost::property_tree::read_json(json, status);
    if (status.get_child("clients").size() == std::size(cases)) break;
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::string> labels;
  std::vector<int> numbers;
  for (const auto& [unused, client] : status.get_child("clients")) {
    labels.push_back(client.get<std::string>("label"));
    numbers.push_back(client.get<int>("client"));
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  EXPECT_EQ(labels, expected);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // adjacent_find sees only neighbours that are equal, which finds any duplicate because the
  // numbers are in ascending order, as checked just above.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "each has a number of its own";
  const auto metrics = http_get(port, "/metrics");
  // The closing brace right after the number shows that client is the only label on this metric.
  EXPECT_NE(metrics.find("orvane_client_bytes_sent_total{client=\"" + std::to_string(numbers[0]) + "\"}"),
            std::string::npos);
  EXPECT_EQ(metrics.find("viewer_7"), std::string::npos) << "labels stay out of the metrics";
  // The sockets stay open until both reports have been read, since a client that has gone would no
  // longer be listed.
  for (const int fd : sockets) ::close(fd);
}

// --bind puts the server on one address only; the others of the machine
// refuse connections. 127.0.0.2 is another address of loopback.
TEST(ListenAddress, OnlyTheBoundAddressAnswers) {
  unsigned short port = 0;
  auto server = server_process::start_listening({"--bind", "127.0.0.1"}, port);
  EXPECT_NE(http_get(port, "/status", "127.0.0.1"), "");
  // An empty reply is how http_exchange shows here that nothing answered.
  EXPECT_EQ(http_exchange(port, "GET /status HTTP/1.1\r\n\r\n", "127.0.0.2"), "");
  EXPECT_TRUE(server->wait_for_output("Listening only on 127.0.0.1"));

  // A misspelt address, or one this machine does not have, ends startup.
  for (const char* address : {"127.0.0.300", "eth0", "192.0.2.1"}) {
    SCOPED_TRACE(address);
    // A free port is passed so that a port already in use cannot be what ends the startup.
    const auto [status, output] = run_to_exit({"--bind", address, "--port", std::to_string(free_port())});
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("bind"), std::string::npos) << output;
  }

  // GTEST_SKIP returns from the test, so it stands after the IPv4 checks, which have run by then;
  // only what follows is left out.
  if (!ipv6_loopback_works()) GTEST_SKIP() << "IPv6 loopback is not available here";
  unsigned short v6_port = 0;
  auto v6 = server_process::start_listening({"--bind", "::1"}, v6_port);
  EXPECT_NE(http_get(v6_port, "/status", "::1"), "");
  // Bound to ::1, the server must not answer on the IPv4 loopback either.
  EXPECT_EQ(http_exchange(v6_port, "GET /status HTTP/1.1\r\n\r\n", "127.0.0.1"), "");
  ws_client client(v6_port, 5s, "::1");
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config));
}

namespace {
// A notification socket as systemd makes for a Type=notify unit.
struct notify_socket {
  // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a literal.
  // Each object gets a folder of its own, so tests running side by side do not meet on one path.
  notify_socket() {
    char name[] = "/tmp/orvane-notify-XXXXXX";
    folder = ::mkdtemp(name);
    path = folder + "/notify";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte held back at the end provide it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // 200 ms, so that recv returns now and then and collect can look at the clock even when
    // nothing arrives.
    const timeval timeout{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The socket file goes before its folder, because rmdir removes only an empty one.
  ~notify_socket() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
  // Every notification that arrives within `duration`.
  std::vector<std::string> collect(std::chrono::milliseconds duration) const {
    std::vector<std::string> all;
    // The clock is looked at between calls to recv, so collect can run over by up to the 200 ms
    // receive timeout.
    const auto end = std::chrono::steady_clock::now() + duration;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      // Each recv takes one datagram, hence one entry per notification. A timeout returns -1 and
      // only leads to another look at the clock.
      if (n > 0) all.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }
  std::string folder, path;
  int fd = -1;
};

// Counts whole entries that equal the text, so a notification carrying further lines would not be
// counted.
std::size_t count_of(const std::vector<std::string>& all, const std::string& text) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}
}  // namespace

// Two servers run one after the other on the same socket, the first with a watchdog and the second
// without. The first has exited and its messages have been collected before the second starts, so
// their counts do not mix.
TEST(SystemdNotify, ReadyOnceListeningThenWatchdogBeats) {
  notify_socket notifications;
  unsigned short port = 0;
  // env sets the variables for the server process alone. WATCHDOG_USEC is in microseconds: 400000
  // is 400 ms, and a beat at half of that gives the 200 ms in the server's output.
  auto server = server_process::start_listening(
      {}, port, {"env", "NOTIFY_SOCKET=" + notifications.path, "WATCHDOG_USEC=400000"});
  // Beats every 200 ms: at least a few in two seconds, however busy the machine.
  const auto first = notifications.collect(2s);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(count_of(first, "READY=1"), 1u);
  EXPECT_GE(count_of(first, "WATCHDOG=1"), 3u);
  EXPECT_TRUE(server->wait_for_output("Telling systemd's watchdog every 200 ms"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  // Datagrams wait in the socket's queue, so the notification can be read after the process that
  // sent it has ended.
  EXPECT_EQ(count_of(notifications.collect(300ms), "STOPPING=1"), 1u);

  // Without a watchdog, only the state changes.
  auto quiet = server_process::start_listening({}, port, {"env", "NOTIFY_SOCKET=" + notifications.path});
  const auto second = notifications.collect(1500ms);
  EXPECT_EQ(count_of(second, "READY=1"), 1u);
  EXPECT_EQ(count_of(second, "WATCHDOG=1"), 0u);
  // systemctl reload sends SIGHUP: under the service manager it is written
  // down, and the server goes on.
  quiet->signal(SIGHUP);
  EXPECT_TRUE(quiet->wait_for_output("SIGHUP: nothing to reload (no --tls_cert)")) << quiet->output();
  EXPECT_FALSE(quiet->wait_exit(500ms).has_value());
  EXPECT_FALSE(http_get(port, "/status").empty());
}
