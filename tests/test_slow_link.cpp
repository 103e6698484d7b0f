// Clients on links slower than the streams, against the real binary serving
// the demo: every stream stays fresh, the small ones never wait behind the
// pictures, a client that keeps up still gets everything, and /status tells
// each client's link exactly.
#include "fixtures/demo_recordings.hpp"
#include "fixtures/link_reader.hpp"
#include "fixtures/message_streams.hpp"
#include "support/server_process.hpp"
#include "support/shell.hpp"
#include "support/ws_client.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

// The demo's generated recordings, made once for every test here and
// removed at exit.
struct demo_folder {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane_slow_link_" + std::to_string(::getpid()));
  ~demo_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Serves the demo from its generated recordings.
std::unique_ptr<server_process> start_demo(unsigned short& port) {
  static const demo_folder folder;
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  static const auto args = demo_server_args(
      ORVANE_SOURCE_DIR, (launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM, folder.path.string());
  if (args.empty()) return nullptr;
  return server_process::start_listening(args, port);
}

std::string bytes_of(const flatbuffers::FlatBufferBuilder& builder) {
  return {reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()};
}

// What a viewer on a slow link watches: the camera, both lidars, radar 0.
std::vector<std::string> watched() {
  return {bytes_of(subscription(fbs::MessageType_CameraFrame)), bytes_of(subscription(fbs::MessageType_LidarPointCloud, 0)),
          bytes_of(subscription(fbs::MessageType_LidarPointCloud, 1)),
          bytes_of(subscription(fbs::MessageType_RadarPointCloud, 0))};
}

bool emulated() { return std::string(ORVANE_SERVER_LAUNCHER).size() > 0; }

boost::property_tree::ptree status_of(unsigned short port) {
  boost::property_tree::ptree status;
  std::istringstream json(http_get(port, "/status"));
  boost::property_tree::read_json(json, status);
  return status;
}

}  // namespace

// A viewer reading at a fixed rate through a small receive buffer, beside one
// reading flat out. The bounds are looser than the benchmark's goals, for
// busy machines; a single first-in-first-out queue per client misses them by
// seconds.
TEST(SlowLink, EveryStreamStaysFreshAndRadarFramesComeThrough) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  struct row {
    const char* name;
    double bytes_per_second;
    double radar_share;      // at least
    double radar_p99_ms;     // at most
    double worst_p99_ms;     // at most, over every stream
    double first_ms;         // at most, any message in the slow client's first 2 s
  };
  // Judged by the time a second of backlog took, the first 2 s saw 1.3 s at
  // 1 MB/s and 0.7 s at 4 MB/s; by the rate the link drains, 0.5 s and 0.2 s.
  const row rows[] = {
      {"1 MB/s", 1e6, 0.75, 1500, 2500, 1100},
      {"4 MB/s", 4e6, 0.85, 1000, 1500, 800},
      {"flat out", 0, 0.95, 500, 500, 500},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto start = steady_ns();
    link_reader fast(port, watched(), 0, 0, stream_of);
    link_reader slow(port, watched(), r.bytes_per_second, 32 * 1024, stream_of);
    std::this_thread::sleep_for(14s);
    const auto end = steady_ns();
    stop_slow_then_fast(slow, fast);
    EXPECT_FALSE(slow.ended()) << "a slow client that reads is never dropped";
    // From when both have subscribed and the link has filled, to a while
    // before the end, so the slow client had time to get what was sent.
    const auto freshness = compare_links(fast.arrivals(), slow.arrivals(), start + 3'000'000'000, end - 2'000'000'000);
    const auto first = compare_links(fast.arrivals(), slow.arrivals(), start + 200'000'000, start + 2'000'000'000);
    for (const char* stream : {"radar/0", "lidar/0", "lidar/1", "camera/0"}) {
      SCOPED_TRACE(stream);
      ASSERT_TRUE(freshness.contains(stream));
      const auto& f = freshness.at(stream);
      EXPECT_GT(f.sent, 0u);
      EXPECT_GT(f.delivered, 0u);
      EXPECT_EQ(f.out_of_order, 0u) << "every message is newer than the one before it in its stream";
      // Under an emulator the flat-out client itself may read later than the
      // slow one: only the order is checked there.
      if (!emulated()) {
        EXPECT_EQ(f.unmatched, 0u);
      }
      std::printf("%-8s %-9s sent %4zu delivered %4zu (%.0f %%) delay median %6.0f ms p99 %6.0f ms\n", r.name, stream,
                  f.sent, f.delivered, 100 * f.share(), f.median_delay_ms, f.p99_delay_ms);
      // Under an emulator the server itself cannot keep time.
      if (emulated()) continue;
      EXPECT_LE(f.p99_delay_ms, r.worst_p99_ms);
      if (first.contains(stream)) {
        EXPECT_LE(first.at(stream).max_delay_ms, r.first_ms) << "in the first 2 s";
      }
    }
    if (emulated()) continue;
    const auto& radar = freshness.at("radar/0");
    EXPECT_GE(radar.share(), r.radar_share);
    EXPECT_LE(radar.p99_delay_ms, r.radar_p99_ms);
  }
}

// Two clients that read flat out get every message of every stream, in the
// same order, for a whole loop of the demo, and nothing is superseded.
TEST(SlowLink, AClientThatKeepsUpGetsEveryMessageInOrder) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  std::vector<std::string> everything;
  for (const auto type : {fbs::MessageType_EntitiesList, fbs::MessageType_Localization,
                          fbs::MessageType_CameraFrame, fbs::MessageType_FreespaceFrame}) {
    everything.push_back(bytes_of(subscription(type)));
  }
  for (std::int8_t i = 0; i < 2; ++i) {
    everything.push_back(bytes_of(subscription(fbs::MessageType_RadarPointCloud, i)));
    everything.push_back(bytes_of(subscription(fbs::MessageType_LidarPointCloud, i)));
  }
  link_reader a(port, everything, 0, 0, stream_of);
  link_reader b(port, everything, 0, 0, stream_of);
  std::this_thread::sleep_for(11s);  // the demo loops every 10 s
  const auto status = status_of(port);
  a.stop();
  b.stop();
  std::map<std::string, std::vector<std::uint64_t>> of_a, of_b;
  for (const auto& m : a.arrivals()) of_a[m.stream].push_back(m.hash);
  for (const auto& m : b.arrivals()) of_b[m.stream].push_back(m.hash);
  for (const char* stream : {"radar/0", "radar/1", "lidar/0", "lidar/1", "camera/0", "freespace/0", "entities/0",
                             "localization/0"}) {
    SCOPED_TRACE(stream);
    auto& x = of_a[stream];
    auto& y = of_b[stream];
    EXPECT_GT(x.size(), 10u);
    // One client may have subscribed a moment before the other: compare from
    // the first message both have.
    const auto first = std::find(x.begin(), x.end(), y.empty() ? 0 : y.front());
    if (first != x.end()) {
      x.erase(x.begin(), first);
    } else if (const auto other = std::find(y.begin(), y.end(), x.empty() ? 0 : x.front()); other != y.end()) {
      y.erase(y.begin(), other);
    }
    const auto common = std::min(x.size(), y.size());
    EXPECT_GT(common, 10u);
    // Under an emulator the server may fall further behind than a hiccup.
    if (emulated()) continue;
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(common), y.begin()));
  }
  if (emulated()) return;
  std::size_t clients = 0;
  for (const auto& [unused, client] : status.get_child("clients")) {
    ++clients;
    for (const auto& [unused_too, stream] : client.get_child("streams"))
      EXPECT_EQ(stream.get<int>("superseded"), 0) << stream.get<std::string>("kind");
  }
  EXPECT_EQ(clients, 2u);
}

// A client that reads nothing: each stream keeps its newest few, the
// pictures only the newest, and /status accounts for every message exactly.
TEST(SlowLink, StatusAccountsForEveryMessageOfAClientThatReadsNothing) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  link_reader stalled(port,
                      {bytes_of(subscription(fbs::MessageType_CameraFrame)),
                       bytes_of(subscription(fbs::MessageType_RadarPointCloud, 0))},
                      1, 4096, stream_of);  // a byte a second: nothing, in effect
  // Long enough for several pictures, well short of the 15 s after which a
  // client that reads nothing is dropped.
  std::this_thread::sleep_for(emulated() ? 8s : 3s);
  // Paused, nothing more is made; the figures stand still.
  ws_client controller(port);
  controller.send(config_request(true));
  ASSERT_TRUE(controller.next_of(fbs::MessageType_Config));
  std::this_thread::sleep_for(500ms);
  const auto status = status_of(port);
  std::map<std::string, std::uint64_t> handed;
  for (const auto& [unused, stream] : status.get_child("streams"))
    handed[stream.get<std::string>("kind") + "/" + stream.get<std::string>("index")] = stream.get<std::uint64_t>("messages_sent");
  const boost::property_tree::ptree* link = nullptr;
  for (const auto& [unused, client] : status.get_child("clients")) {
    if (client.get_child("streams").size() == 2) link = &client;
  }
  ASSERT_TRUE(link) << "no client with the camera and radar 0";
  std::map<std::string, boost::property_tree::ptree> streams;
  for (const auto& [unused, stream] : link->get_child("streams"))
    streams[stream.get<std::string>("kind") + "/" + stream.get<std::string>("index")] = stream;
  ASSERT_TRUE(streams.contains("camera/0") && streams.contains("radar/0"));
  for (const auto& [name, s] : streams) {
    SCOPED_TRACE(name);
    const auto sent = s.get<std::uint64_t>("sent");
    const auto superseded = s.get<std::uint64_t>("superseded");
    const auto waiting = s.get<std::uint64_t>("waiting");
    const auto writing = s.get<bool>("writing") ? 1u : 0u;
    // This client is the stream's only subscriber: all it was handed is here.
    EXPECT_EQ(sent + superseded + waiting + writing, handed[name]);
    EXPECT_GT(superseded, 0u);
    EXPECT_GT(s.get<double>("oldest_waiting_seconds"), 0.0);
  }
  // Radar frames are small: the stream keeps its bound of messages. A
  // picture is more than a stream's byte bound: only the newest waits.
  EXPECT_EQ(streams["radar/0"].get<std::uint64_t>("waiting"), 8u);
  EXPECT_EQ(streams["camera/0"].get<std::uint64_t>("waiting"), 1u);
  EXPECT_FALSE(stalled.ended());
}

// A client that reads nothing is dropped once messages have waited for it
// 15 s; one on a slow link that reads is kept, however far behind it is.
TEST(SlowLink, AClientThatReadsNothingIsDroppedOneThatReadsSlowlyIsKept) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  const auto start = std::chrono::steady_clock::now();
  link_reader stalled(port, watched(), 1e-9, 4096, stream_of);  // never reads
  link_reader slow(port, watched(), 0.25e6, 32 * 1024, stream_of);
  EXPECT_TRUE(server->wait_for_output("A client took no message for 15 s while messages waited for it; dropped it", 40s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status_of(port).get<int>("server.clients"), 1);
  slow.stop();
  EXPECT_FALSE(slow.ended());
  EXPECT_GT(slow.arrivals().size(), 20u);
}

// The comparison itself, on arrivals made up: the same bytes twice in a loop
// and again in the next loop match in order, a fast client that read late
// still matches, and an older message after a newer one is out of order.
TEST(LinkComparison, RepeatsMatchInOrderAndAnOlderMessageIsOutOfOrder) {
  constexpr std::int64_t ms = 1'000'000;
  // A loop of 10 s, as the demo's: messages a, a, b a second apart; three loops.
  std::vector<arrival> fast;
  for (int loop = 0; loop < 3; ++loop) {
    for (int i = 0; i < 3; ++i) fast.push_back({(loop * 10'000 + i * 1000) * ms, "radar/0", i < 2 ? 1u : 2u, 10, {}});
  }
  const auto run = [&](const std::vector<std::pair<std::int64_t, std::uint64_t>>& got) {
    std::vector<arrival> slow;
    for (const auto& [at, hash] : got) slow.push_back({at * ms, "radar/0", hash, 10, {}});
    return compare_links(fast, slow, 0, 30'000 * ms).at("radar/0");
  };
  struct row {
    const char* what;
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    std::size_t delivered, out_of_order;
  };
  const row rows[] = {
      {"everything, 20 ms late", {{20, 1}, {1020, 1}, {2020, 2}, {10'020, 1}, {11'020, 1}, {12'020, 2}}, 6, 0},
      {"the second a superseded", {{20, 1}, {2020, 2}, {10'020, 1}, {12'020, 2}}, 4, 0},
      {"the fast client read 2 s late", {{-2000, 1}, {-1000, 1}, {0, 2}}, 3, 0},
      {"an older message after a newer one", {{20, 1}, {2020, 2}, {2040, 1}}, 3, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto f = run(r.got);
    EXPECT_EQ(f.delivered, r.delivered);
    EXPECT_EQ(f.out_of_order, r.out_of_order);
    EXPECT_EQ(f.unmatched, 0u);
  }
}

namespace {

// The camera's H.264 access units among what a reader kept, in order, and
// the layer of each, with when it came.
std::string camera_video_of(const link_reader& reader, std::size_t& frames, std::size_t& keyframes,
                            std::vector<std::pair<std::int64_t, fbs::VideoLayer>>* layers = nullptr) {
  std::string stream;
  for (const auto& a : reader.arrivals()) {
    if (a.stream != "camera/0") continue;
    const auto* frame = fbs::GetMessage(a.bytes.data())->message_as_CameraFrame();
    if (!frame || !frame->image() || frame->image()->format() != fbs::ImageFormat_h264) continue;
    const auto* bytes = frame->image()->plane_0();
    stream.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    ++frames;
    keyframes += frame->image()->key_frame() ? 1 : 0;
    if (layers) layers->emplace_back(a.at_ns, frame->image()->layer());
  }
  return stream;
}

}  // namespace

// A viewer of the camera as H.264 and of both lidars on a link of 0.3 MB/s,
// beside one reading flat out: what the slow one gets of the camera is less,
// and of its low layer (half the size), but every frame of it decodes, with
// no decoder error, as everything the fast one gets does. Once its link
// reads flat out too, it gets the full layer again, and still decodes.
TEST(SlowLink, AVideoClientDecodesEveryFrameItGets) {
  if (run_command("ffmpeg -version").status != 0) GTEST_SKIP() << "ffmpeg, the independent decoder, is absent";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  const std::vector<std::string> video = {
      bytes_of(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264)),
      bytes_of(subscription(fbs::MessageType_LidarPointCloud, 0)),
      bytes_of(subscription(fbs::MessageType_LidarPointCloud, 1))};
  link_reader fast(port, video, 0, 0, stream_of, true);
  link_reader slow(port, video, 0.3e6, 32 * 1024, stream_of, true);
  std::this_thread::sleep_for(10s);
  const auto sped_up = steady_ns();
  const auto slow_status = status_of(port);
  slow.set_rate(0);
  std::this_thread::sleep_for(10s);
  stop_slow_then_fast(slow, fast);
  EXPECT_FALSE(slow.ended()) << "a slow client that reads is never dropped";
  const auto folder = std::filesystem::temp_directory_path() / ("orvane_slow_video_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  for (const auto* reader : {&fast, &slow}) {
    SCOPED_TRACE(reader == &fast ? "flat out" : "0.3 MB/s, then flat out");
    std::size_t frames = 0, keyframes = 0;
    std::vector<std::pair<std::int64_t, fbs::VideoLayer>> layers;
    const auto stream = camera_video_of(*reader, frames, keyframes, &layers);
    ASSERT_GE(frames, emulated() ? 2u : 20u);
    EXPECT_GE(keyframes, 1u);
    const auto file = folder / "got.h264";
    std::ofstream(file, std::ios::binary) << stream;
    const auto decoded = run_command("ffmpeg -v error -xerror -f h264 -i " + file.string() + " -f null -");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(decoded.output, "") << "no decoder error";
    // The layer of the last frames while slow, and at the end.
    std::map<fbs::VideoLayer, std::size_t> before, after;
    for (const auto& [at, layer] : layers) ++(at < sped_up ? before : after)[layer];
    std::printf("%s: %zu camera frames, %zu keyframes; full/low layer frames %zu/%zu while slow, %zu/%zu after\n",
                reader == &fast ? "flat out" : "0.3 MB/s", frames, keyframes, before[fbs::VideoLayer_full],
                before[fbs::VideoLayer_low], after[fbs::VideoLayer_full], after[fbs::VideoLayer_low]);
    // Under an emulator the server may not keep up with encoding both layers.
    if (emulated()) continue;
    ASSERT_FALSE(layers.empty());
    EXPECT_EQ(layers.back().second, fbs::VideoLayer_full) << "a link that carries it gets the full layer";
    if (reader == &fast) {
      EXPECT_EQ(before[fbs::VideoLayer_low] + after[fbs::VideoLayer_low], 0u) << "a fast link never moves down";
    } else {
      EXPECT_GT(before[fbs::VideoLayer_low], 0u) << "a slow link moves down";
    }
  }
  // While it was slow, /status said it had the low layer.
  bool told = false;
  for (const auto& [_, client] : slow_status.get_child("clients")) {
    for (const auto& [__, s] : client.get_child("streams")) {
      if (s.get<std::string>("kind") == "camera" && s.get("layer", "") == "low") {
        told = true;
        // The kernel's count of what its link carries, which a move up
        // needs (qemu-user passes no TCP_INFO through: 0 there).
        if (!emulated()) {
          EXPECT_GT(client.get<double>("link_bytes_per_second"), 0);
        }
      }
    }
  }
  if (!emulated()) {
    EXPECT_TRUE(told) << "a client on the low layer is told so";
  }
  std::filesystem::remove_all(folder);
  // What the clients skipped to reach a keyframe, as /status tells it.
  const auto status = status_of(port);
  for (const auto& [_, client] : status.get_child("clients"))
    for (const auto& [__, s] : client.get_child("streams"))
      if (s.get<std::string>("kind") == "camera")
        std::printf("client %d: %d camera frames skipped for a keyframe, %d keyframes asked\n", client.get<int>("client"),
                    s.get<int>("skipped_for_keyframe"), s.get<int>("keyframes_asked"));
}
