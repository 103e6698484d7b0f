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
#include "support/shell.hpp"
#include "support/small_disk.hpp"
#include "support/ws_client.hpp"
#include "ws/folder_files.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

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

// The probe asking the server on `port` for a snapshot labelled `label`.
command_result probe_snapshot(unsigned short port, const std::string& label) {
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  return run_command((launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY + " ws://127.0.0.1:" +
                     std::to_string(port) + " --snapshot " + label);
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
  // The second ask keeps its own label, beside the first one's.
  std::vector<std::string> labels;
  for (const auto& [_, record] : independent.json.get_child("metadataAll"))
    if (record.get<std::string>("name") == "snapshot") labels.push_back(record.get<std::string>("label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"hard brake", "again"}));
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
  const auto probe = probe_snapshot(port, "probe");
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("snapshot: "), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("-probe.mcap"), std::string::npos) << probe.output;

  // The ring keeps at most 1,000 bytes: older messages went early, counted.
  const auto status = json_of(http_get(port, "/status"));
  const auto& ring = status.get_child("ring");
  EXPECT_LE(ring.get<std::uint64_t>("bytes"), 1000u);
  EXPECT_GT(ring.get<std::uint64_t>("dropped"), 0u);
  EXPECT_EQ(ring.get<double>("span_seconds"), 30);
  EXPECT_NE(http_get(port, "/metrics").find("orvane_record_ring_bytes "), std::string::npos);

  // A label is logged escaped: it cannot forge a record of its own.
  const auto forging = post(port, "/snapshot?label=x%0A[2027-01-01]%20[error]%20FAKE%C2%85");
  EXPECT_EQ(forging.substr(0, 12), "HTTP/1.1 200") << forging;
  EXPECT_TRUE(server->wait_for_output(R"(: x\x0A[2027-01-01] [error] FAKE\xC2\x85)")) << server->output();
  EXPECT_EQ(server->output().find("\n[2027-01-01] [error] FAKE"), std::string::npos);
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

// Snapshots onto a small disk of the test's own: with no room for the file,
// every way of asking says so and nothing is listed; with room for its
// start only, the answer names the file, the log then tells the failure,
// and the file is never listed as complete.
TEST(Snapshots, AFullDiskIsToldNotHidden) {
  const temp_folder made("orvane_snapshot_full_");
  const auto& folder = made.path;
  const small_disk small(folder / "disk", "1m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const auto& disk = small.path();
  // All but 64 KB taken, and a second filler for the rest.
  small.fill("filler", 64 * 1024);
  small.fill("rest", 0);
  write_busy_radar_csv(folder / "busy.csv");
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", (folder / "busy.csv").string(), "--record_ring",
                                                 "30", "--record_after", "1", "--record_folder", disk.string()},
                                                port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  ASSERT_TRUE(client.next_of(fbs::MessageType_RadarPointCloud));
  std::this_thread::sleep_for(2s);  // the ring holds more than the disk takes

  const auto full = post(port, "/snapshot?label=full");
  EXPECT_EQ(full.substr(0, 12), "HTTP/1.1 507") << full;
  EXPECT_NE(json_of(body_of(full)).get<std::string>("error").find("No space left on device"), std::string::npos)
      << full;
  const auto probe = probe_snapshot(port, "probe");
  EXPECT_NE(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output.find("snapshot: "), std::string::npos) << probe.output;
  EXPECT_EQ(json_of(http_get(port, "/recordings")).get_child("recordings").size(), 0u) << "nothing is left";
  EXPECT_FALSE(server->wait_for_output(" complete", 1500ms)) << server->output();

  // Room for the file's start, not for the ring.
  std::filesystem::remove(disk / "rest");
  const auto partly = post(port, "/snapshot?label=partly");
  ASSERT_EQ(partly.substr(0, 12), "HTTP/1.1 200") << partly;
  const auto name = json_of(body_of(partly)).get<std::string>("file");
  ASSERT_TRUE(server->wait_for_output("Snapshot " + name + " failed: ", 20s)) << server->output();
  EXPECT_EQ(server->count("Snapshot " + name + " complete"), 0u) << server->output();
  const auto listing = json_of(http_get(port, "/recordings"));
  for (const auto& f : listing.get_child("recordings"))
    EXPECT_FALSE(f.second.get<bool>("complete")) << f.second.get<std::string>("name");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20s), 0);
}

namespace {

// A message that is a small part of a large buffer, as a sender's builder
// buffer holds more than its message: the buffer, and whether it still lives.
struct oversized_message {
  oversized_message(std::size_t buffer_size, std::size_t offset, std::size_t message_size, std::uint8_t seed)
      : buffer(std::make_shared<std::vector<std::uint8_t>>(buffer_size)), watch(buffer), size(message_size) {
    data = buffer->data() + offset;
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i);
  }
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  std::weak_ptr<std::vector<std::uint8_t>> watch;
  std::uint8_t* data = nullptr;
  std::size_t size;
};

orvane::recording::snapshot_settings ring_settings(const std::string& folder, std::uint64_t max_bytes) {
  orvane::recording::snapshot_settings settings;
  settings.recording.schema_name = "raw";
  settings.recording.schema_encoding = "none";
  settings.recording.message_encoding = "raw";
  settings.recording.topics = {"/raw"};
  settings.folder = folder;
  settings.span = std::chrono::seconds(3600);
  settings.max_bytes = max_bytes;
  return settings;
}

}  // namespace

// The ring counts what it holds: its own copy of each message (large ones
// in whole pages of their own) and a fixed cost per item, whatever the
// buffer the message came in, which it lets go.
TEST(SnapshotRing, CountsWhatItHoldsNotTheSendersBuffers) {
  struct row {
    std::size_t buffer_size, offset, size, count;
    bool whole_pages;  // the copy fills its pages, or is not mapped
  };
  const row rows[] = {{1u << 20, 4096, 100, 40, true},      // a small message in a buffer of 1 MiB
                      {1u << 20, 0, 0, 10, true},           // an empty one
                      {64, 3, 1, 100, true},
                      {1u << 20, 1000, 65536, 20, true},    // mapped, whole pages
                      {300000, 1000, 70001, 20, false}};    // mapped, part of its last page
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::optional<std::uint64_t> overhead;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    orvane::recording::snapshot_recorder ring(ring_settings("/nonexistent", 1u << 30));
    for (std::size_t i = 0; i < r.count; ++i) {
      oversized_message m(r.buffer_size, r.offset, r.size, static_cast<std::uint8_t>(i));
      ring.record(0, 1000 + i, 1000 + i, std::move(m.buffer), m.data, m.size);
      EXPECT_TRUE(m.watch.expired()) << "the ring keeps the sender's buffer of " << r.buffer_size << " bytes";
    }
    const auto f = ring.figures();
    ASSERT_EQ(f.messages, r.count);
    EXPECT_EQ(f.dropped, 0u);
    ASSERT_EQ(f.bytes % r.count, 0u);
    const auto per_item = f.bytes / r.count - r.size;
    // At least the item itself, at most a page more than a small fixed cost:
    // far less than the buffers.
    EXPECT_GE(per_item, sizeof(orvane::recording::recorded_message));
    EXPECT_LT(per_item, 256u + page);
    if (!r.whole_pages) continue;
    // The same fixed cost for every size.
    if (overhead) {
      EXPECT_EQ(per_item, *overhead);
    }
    overhead = per_item;
  }
}

// Under a bound of 64 messages' size, messages from buffers of 1 MiB, small
// ones and mapped ones: the ring holds at most its bound, drops the oldest,
// and a snapshot has the newest byte for byte though their buffers are gone.
TEST(SnapshotRing, KeepsItsBoundAndTheBytes) {
  for (const std::size_t size : {std::size_t{1024}, std::size_t{40000}}) {
    SCOPED_TRACE(size);
    const temp_folder folder("orvane_ring_bound" + std::to_string(size) + "_");
    const std::uint64_t bound = 64 * size;
    const std::size_t count = 500;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::weak_ptr<std::vector<std::uint8_t>>> buffers;
    {
      orvane::recording::snapshot_recorder ring(ring_settings(folder.path.string(), bound));
      for (std::size_t i = 0; i < count; ++i) {
        oversized_message m(1u << 20, 512, size, static_cast<std::uint8_t>(i));
        buffers.push_back(m.watch);
        ring.record(0, 1000 + i, 1000 + i, std::move(m.buffer), m.data, m.size);
        EXPECT_LE(ring.figures().bytes, bound);
      }
      const auto f = ring.figures();
      EXPECT_LE(f.bytes, bound);
      EXPECT_GE(f.bytes, bound - size - page - 256);  // nothing dropped that fitted
      EXPECT_EQ(f.messages + f.dropped, count);
      EXPECT_LT(f.messages, 64u);
      for (const auto& b : buffers) EXPECT_TRUE(b.expired());
      ring.snapshot("bound", "test");
    }  // the snapshot's file is finished here
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const orvane::recording::mcap_reader reader(files[0].string());
    std::vector<std::uint16_t> channels;
    for (const auto& c : reader.channels()) channels.push_back(c.id);
    std::vector<std::uint64_t> times;
    reader.messages(
        channels, 0,
        [&](std::uint16_t, std::uint64_t log_time, const std::uint8_t* data, std::size_t n) {
          times.push_back(log_time);
          const auto seed = static_cast<std::uint8_t>(log_time - 1000);
          bool same = n == size;
          for (std::size_t i = 0; same && i < n; ++i) same = data[i] == static_cast<std::uint8_t>(seed + i);
          EXPECT_TRUE(same) << "message " << log_time;
          return true;
        },
        [](const std::string& problem) { ADD_FAILURE() << problem; });
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.size(), 64u);
    EXPECT_EQ(times.back(), 1000 + count - 1);
    EXPECT_EQ(times.back() - times.front() + 1, times.size());
  }
}

// A snapshot starts each video stream at its keyframe at or before the
// span, which the ring keeps beyond the span for it, and the other streams
// at the span's start: 10 s of a camera (a keyframe every 2 s, 25 frames a
// second) and of a stream of whole messages (10 a second), with a span of
// 3 s, give the camera from its keyframe at 6 s and the rest from 6.96 s.
TEST(SnapshotRing, AVideoStreamStartsAtItsKeyframeBeforeTheSpan) {
  using orvane::recording::recorded_frame;
  const temp_folder folder("orvane_ring_video_");
  constexpr std::uint64_t ms = 1'000'000;
  {
    auto settings = ring_settings(folder.path.string(), 1u << 30);
    settings.recording.topics = {"camera/0", "radar/0"};
    settings.span = std::chrono::seconds(3);
    orvane::recording::snapshot_recorder ring(std::move(settings));
    for (std::uint64_t t = 0; t < 10'000; t += 20) {
      const auto bytes = std::make_shared<std::vector<std::uint8_t>>(100, 1);
      if (t % 40 == 0)
        ring.record(0, t * ms, t * ms, bytes, bytes->data(), bytes->size(),
                    t % 2000 == 0 ? recorded_frame::key : recorded_frame::delta);
      if (t % 100 == 0) ring.record(1, t * ms, t * ms, bytes, bytes->data(), bytes->size());
    }
    ring.snapshot("video", "test");
  }  // the snapshot's file is finished here
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const orvane::recording::mcap_reader reader(files[0].string());
  std::map<std::uint16_t, std::string> topics;
  std::vector<std::uint16_t> channels;
  for (const auto& c : reader.channels()) {
    topics[c.id] = c.topic;
    channels.push_back(c.id);
  }
  std::map<std::string, std::vector<std::uint64_t>> times;
  reader.messages(
      channels, 0,
      [&](std::uint16_t channel, std::uint64_t log_time, const std::uint8_t*, std::size_t) {
        times[topics[channel]].push_back(log_time / ms);
        return true;
      },
      [](const std::string& problem) { ADD_FAILURE() << problem; });
  ASSERT_FALSE(times["camera/0"].empty());
  ASSERT_FALSE(times["radar/0"].empty());
  EXPECT_EQ(times["camera/0"].front(), 6000u) << "the keyframe at or before the span";
  EXPECT_EQ(times["camera/0"].size(), (9960u - 6000u) / 40 + 1) << "every frame from it on";
  EXPECT_EQ(times["radar/0"].front(), 7000u) << "the first whole message in the span";
}
