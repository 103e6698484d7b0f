// Snapshots of the last minutes, against the real binary: the ring's content
// and what follows, byte for byte as a client received it, with its label;
// how a snapshot is asked for, and what is refused; the ring's byte bound.
#include "fixtures/demo_recordings.hpp"
#include "fixtures/message_streams.hpp"
#include "recording/mcap_reader.hpp"
#include "recording/snapshot_recorder.hpp"
#include "support/mcap_read.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "ws/folder_files.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

// A folder of the test's own, removed at the end.
struct temp_folder {
  explicit temp_folder(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~temp_folder() { std::filesystem::remove_all(path); }
  const std::filesystem::path path;
};

std::string post(unsigned short port, const std::string& target) {
  return http_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

boost::property_tree::ptree json_of(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

TEST(SnapshotLabels, WhatIsTakenAndWhatIsRefused) {
  const std::string e_acute = "\xC3\xA9";
  std::string two_hundred, two_hundred_one;
  for (int i = 0; i < 200; ++i) two_hundred += e_acute;
  two_hundred_one = two_hundred + "x";
  struct row {
    std::string label;
    bool taken;
  };
  const row rows[] = {{"", true},
                      {"hard brake at the junction", true},
                      {two_hundred, true},
                      {two_hundred_one, false},
                      {"\xFF", false},
                      {"\xC3", false},
                      {"\xC0\xAF", false},        // an overlong '/'
                      {"\xED\xA0\x80", false},    // a surrogate
                      {"\xF4\x90\x80\x80", false}};  // past U+10FFFF
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label.size());
    if (r.taken) {
      EXPECT_NO_THROW(orvane::recording::check_label(r.label));
    } else {
      EXPECT_THROW(orvane::recording::check_label(r.label), std::invalid_argument);
    }
  }
  EXPECT_EQ(orvane::ws::query_value("label=hard%20brake+now&x=1", "label"), "hard brake now");
  EXPECT_EQ(orvane::ws::query_value("x=1&label=%C3%A9", "label"), e_acute);
  EXPECT_EQ(orvane::ws::query_value("x=1", "label"), "");
  EXPECT_EQ(orvane::ws::query_value("labels=1&label", "label"), "");
  EXPECT_THROW(orvane::ws::query_value("label=%zz", "label"), std::invalid_argument);
  EXPECT_THROW(orvane::ws::query_value("label=%4", "label"), std::invalid_argument);
}

// The demo with a ring of 20 s and 3 s after: a snapshot asked for at 12 s,
// and asked again a second later, is one file holding every stream from the
// start to 3 s after the second ask, each message the same bytes a client
// received, with the label in its metadata.
TEST(Snapshots, TheLastSecondsOfEveryStreamAsAClientReceivedThem) {
  const temp_folder made("orvane_snapshots_");
  const auto& folder = made.path;
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  auto args = demo_server_args(ORVANE_SOURCE_DIR, (launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM,
                               (folder / "demo").string());
  if (args.empty()) GTEST_SKIP() << "the demo's recordings could not be made";
  const auto snapshots = folder / "snapshots";
  std::filesystem::create_directory(snapshots);
  for (const auto* a : {"--record_ring", "20", "--record_after", "3", "--record_folder"}) args.emplace_back(a);
  args.push_back(snapshots.string());
  unsigned short port = 0;
  auto server = server_process::start_listening(args, port);

  // What a client gets of the small streams and the lidars (the pictures
  // are recorded too, and only counted here).
  ws_client client(port);
  for (const auto type : {fbs::MessageType_EntitiesList, fbs::MessageType_Localization})
    client.send(subscription(type));
  for (const std::int8_t i : {0, 1}) {
    client.send(subscription(fbs::MessageType_RadarPointCloud, i));
    client.send(subscription(fbs::MessageType_LidarPointCloud, i));
  }
  const auto subscribed = std::chrono::system_clock::now();
  auto collected = std::async(std::launch::async, [&] { return client.collect(17s); });
  const auto collecting_ends = std::chrono::system_clock::now() + 17s;
  std::this_thread::sleep_for(12s);
  const auto first = post(port, "/snapshot?label=hard%20brake");
  ASSERT_EQ(first.substr(0, 12), "HTTP/1.1 200") << first;
  const auto name = json_of(body_of(first)).get<std::string>("file");
  std::this_thread::sleep_for(1s);
  const auto second_ask = std::chrono::system_clock::now();
  EXPECT_EQ(json_of(body_of(post(port, "/snapshot?label=again"))).get<std::string>("file"), name)
      << "asking again extends the snapshot under way";
  const auto received = collected.get();

  // Finished once the snapshot's time is up.
  bool complete = false;
  for (int i = 0; i < 100 && !complete; ++i) {
    const auto listing = json_of(http_get(port, "/recordings"));
    for (const auto& f : listing.get_child("recordings")) {
      if (f.second.get<std::string>("name") == name && f.second.get<bool>("complete")) {
        complete = true;
        EXPECT_EQ(f.second.get<std::string>("label"), "hard brake");
      }
    }
    if (!complete) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(complete) << server->output();
  EXPECT_EQ(files_in(snapshots), 1u) << "one file for both asks";

  std::map<std::string, std::set<std::string>> got;
  for (const auto& r : received)
    got[stream_of(r.bytes.data(), r.bytes.size())].insert({r.bytes.begin(), r.bytes.end()});
  const orvane::recording::mcap_reader reader((snapshots / name).string());
  std::map<std::uint16_t, std::string> topics;
  std::vector<std::uint16_t> ids;
  for (const auto& c : reader.channels()) topics[c.id] = c.topic, ids.push_back(c.id);
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  // The recorder was there from the start, the client from a moment later.
  const auto from = ns(subscribed + 1s), to = ns(collecting_ends - 1s);
  std::map<std::string, std::size_t> recorded, compared, same;
  std::uint64_t earliest = UINT64_MAX, latest = 0;
  reader.messages(
      ids, 0,
      [&](std::uint16_t channel, std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
        const auto& topic = topics[channel];
        ++recorded[topic];
        if (got.contains(topic) && log_time >= from && log_time <= to) {
          ++compared[topic];
          same[topic] += got[topic].contains(std::string(data, data + size));
        }
        earliest = std::min(earliest, log_time);
        latest = std::max(latest, log_time);
        return true;
      },
      [](const std::string& problem) { ADD_FAILURE() << problem; });
  for (const char* topic : {"radar/0", "radar/1", "lidar/0", "lidar/1", "entities/0", "localization/0"}) {
    SCOPED_TRACE(topic);
    EXPECT_GT(compared[topic], 0u);
    // A client reading flat out may, on a loaded machine, see an older
    // message superseded by a newer one; nothing else differs.
    EXPECT_GE(same[topic] + 2, compared[topic]) << "every message is one the client received, byte for byte";
  }
  EXPECT_GT(recorded["camera/0"], 0u);
  EXPECT_GT(recorded["freespace/0"], 0u);
  EXPECT_LT(earliest, ns(subscribed + 2s)) << "the ring held everything since the start";
  EXPECT_GT(latest, ns(second_ask + 2s)) << "and it went on 3 s after the last ask";
  EXPECT_LT(latest, ns(second_ask + 5s));

  const auto independent = read_with_node((snapshots / name).string());
  if (independent.status == 77) GTEST_SKIP() << "@mcap/core is not installed";
  EXPECT_EQ(independent.json.get<std::string>("metadata.snapshot.label"), "hard brake");
  EXPECT_EQ(independent.json.get<std::string>("metadata.snapshot.client"), "HTTP POST /snapshot");
  EXPECT_EQ(independent.json.get<std::string>("complete"), "true");
}

// Every way of asking, and what is refused with nothing written; the ring's
// byte bound, in /status.
TEST(Snapshots, AskedThreeWaysAndBoundedByBytes) {
  const temp_folder made("orvane_snapshot_asks_");
  const auto& folder = made.path;
  write_radar_csv((folder / "front.csv").string(), 2000);
  const auto snapshots = folder / "snapshots";
  std::filesystem::create_directory(snapshots);
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", (folder / "front.csv").string(), "--record_ring",
                                                 "30", "--record_ring_bytes", "1000", "--record_after", "1",
                                                 "--record_folder", snapshots.string()},
                                                port);
  std::string long_label;
  for (int i = 0; i < 201; ++i) long_label += "a";
  for (const std::string& target : {"/snapshot?label=" + long_label, std::string("/snapshot?label=%FF"),
                                   std::string("/snapshot?label=%zz")}) {
    SCOPED_TRACE(target);
    const auto answer = post(port, target);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
    EXPECT_NE(json_of(body_of(answer)).get<std::string>("error"), "");
  }
  EXPECT_EQ(http_exchange(port, "GET /snapshot HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(files_in(snapshots), 0u) << "nothing is written for a refused ask";

  // A Config, and the probe.
  ws_client client(port);
  flatbuffers::FlatBufferBuilder b;
  const auto label = b.CreateString("from the GUI");
  fbs::ConfigBuilder config(b);
  config.add_snapshot(true);
  config.add_snapshot_label(label);
  const auto table = config.Finish();
  b.Finish(fbs::CreateMessage(b, fbs::MessageType_Config, table.Union()));
  client.send(b);
  const auto reply = client.next_of(fbs::MessageType_Config);
  ASSERT_TRUE(reply);
  const auto* file = reply->message()->message_as_Config()->snapshot_file();
  ASSERT_NE(file, nullptr);
  EXPECT_NE(file->str().find("from_the_GUI"), std::string::npos) << file->str();
  std::this_thread::sleep_for(2500ms);
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const auto command = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY + " ws://127.0.0.1:" +
                       std::to_string(port) + " --snapshot probe 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0) << out;
  EXPECT_NE(out.find("snapshot: "), std::string::npos) << out;
  EXPECT_NE(out.find("-probe.mcap"), std::string::npos) << out;

  // The ring keeps at most 1,000 bytes: older messages went early, counted.
  const auto status = json_of(http_get(port, "/status"));
  const auto& ring = status.get_child("ring");
  EXPECT_LE(ring.get<std::uint64_t>("bytes"), 1000u);
  EXPECT_GT(ring.get<std::uint64_t>("dropped"), 0u);
  EXPECT_EQ(ring.get<double>("span_seconds"), 30);
  EXPECT_NE(http_get(port, "/metrics").find("orvane_record_ring_bytes "), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20s), 0);

  // Without a ring a snapshot is refused: no endpoint (a POST anywhere else
  // gets 405), and a Config reply names no file.
  auto plain = server_process::start_listening({"--radar_input", (folder / "front.csv").string()}, port);
  EXPECT_EQ(post(port, "/snapshot?label=x").substr(0, 12), "HTTP/1.1 405");
  ws_client other(port);
  other.send(b);
  const auto refused = other.next_of(fbs::MessageType_Config);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message()->message_as_Config()->snapshot_file(), nullptr);
  EXPECT_TRUE(plain->wait_for_output("Snapshot refused: the server keeps no ring"));
}
