// The Foxglove WebSocket protocol against the real binary serving the demo:
// the ecosystem's own client (the pinned @foxglove/ws-protocol under node,
// decoding with protobufjs) side by side with a native client, mistakes
// answered with error statuses while the other subscriptions go on, and both
// kinds of client sharing the 32 slots.
#include "fixtures/demo_recordings.hpp"
#include "fixtures/message_streams.hpp"
#include "fixtures/ws_frames.hpp"
#include "pictures/jpeg_codec.hpp"
#include "support/fake_radar.hpp"
#include "ws/origin_policy.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"
#include "recording/mcap_reader.hpp"

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

struct demo_folder {
  explicit demo_folder(const std::string& name = "orvane_foxglove_")
      : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))) {}
  const std::filesystem::path path;
  ~demo_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const demo_folder& folder() {
  static const demo_folder made;
  return made;
}

// Serves the demo, with `more` arguments, started with `prefix` (a network
// namespace's) when given.
std::unique_ptr<server_process> start_demo(unsigned short& port, const std::vector<std::string>& more = {},
                                           const std::vector<std::string>& prefix = {}) {
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  static const auto args = demo_server_args(
      ORVANE_SOURCE_DIR, (launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM, folder().path.string());
  if (args.empty()) return nullptr;
  auto all = args;
  all.insert(all.end(), more.begin(), more.end());
  return server_process::start_listening(all, port, prefix);
}

// Runs `command`, returning its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Each channel of a Foxglove recording, as the ecosystem's reader decoded it;
// with `videos`, each video channel's frames also go into a file there.
std::map<std::string, boost::property_tree::ptree> decoded_channels(const std::string& file,
                                                                    const std::string& videos = "") {
  const auto [status, out] = run("node " ORVANE_SOURCE_DIR "/foxglove/test/mcap_decode.mjs '" + file + "'" +
                                 (videos.empty() ? "" : " '" + videos + "'"));
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, boost::property_tree::ptree> channels;
  boost::property_tree::ptree json;
  std::istringstream in(out);
  try {
    boost::property_tree::read_json(in, json);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the reader wrote no JSON: " << out;
    return channels;
  }
  for (const auto& c : json.get_child("channels")) channels[c.second.get<std::string>("topic")] = c.second;
  return channels;
}

std::vector<std::string> strings_of(const boost::property_tree::ptree& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.second.data());
  return out;
}

bool emulated() { return std::string(ORVANE_SERVER_LAUNCHER).size() > 0; }

bool have_foxglove_packages() {
  return std::filesystem::exists(std::string(ORVANE_SOURCE_DIR) + "/foxglove/node_modules/@foxglove/ws-protocol");
}

// FNV-1a (32 bits) of every point's x, y and z, as the node client hashes them.
template <typename Points>
std::string position_hash(const Points* points) {
  std::uint32_t hash = 0x811c9dc5;
  for (std::uint32_t i = 0; points && i < points->size(); ++i) {
    const auto& p = points->Get(i)->position();
    const float xyz[3] = {p.x(), p.y(), p.z()};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(xyz);
    for (int b = 0; b < 12; ++b) hash = (hash ^ bytes[b]) * 0x01000193u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%x", hash);
  return text;
}

std::string base64_decoded(const std::string& text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if ((count += 6) >= 8) out += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  return out;
}

// Runs the node client on `port` with `arguments` to its end: its exit
// status and each line it printed.
std::pair<int, std::vector<boost::property_tree::ptree>> run_foxglove_client(unsigned short port,
                                                                             const std::string& arguments,
                                                                             const std::string& prefix = "") {
  const std::string command = prefix + "node " + std::string(ORVANE_SOURCE_DIR) + "/foxglove/test/foxglove_client.mjs " +
                              arguments + " --port " + std::to_string(port);
  std::vector<boost::property_tree::ptree> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, lines};
  std::string output;
  char buffer[1 << 16];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output += buffer;
    if (output.back() != '\n') continue;
    std::istringstream json(output);
    boost::property_tree::ptree line;
    try {
      boost::property_tree::read_json(json, line);
    } catch (const std::exception&) {
      ADD_FAILURE() << "the node client printed a line that is not JSON: " << output;
    }
    lines.push_back(std::move(line));
    output.clear();
  }
  return {::pclose(pipe), lines};
}

// What the native client saw of each stream, in the terms the node client
// prints.
struct native_streams {
  std::map<std::string, std::multiset<std::string>> clouds;  // topic: "points hash"
  std::set<std::pair<double, double>> positions;
  std::multiset<std::size_t> entity_counts;
  std::map<std::string, std::map<std::string, std::pair<unsigned, unsigned>>> jpegs;  // topic: bytes to size

  void add(const received& r) {
    const auto& m = *r.message();
    const auto topic = stream_of(r.bytes.data(), r.bytes.size());
    if (const auto* radar = m.message_as_RadarPointCloud()) {
      clouds[topic].insert(std::to_string(radar->points() ? radar->points()->size() : 0) + " " +
                           position_hash(radar->points()));
    } else if (const auto* lidar = m.message_as_LidarPointCloud()) {
      clouds[topic].insert(std::to_string(lidar->points() ? lidar->points()->size() : 0) + " " +
                           position_hash(lidar->points()));
    } else if (const auto* position = m.message_as_Localization()) {
      positions.insert({position->latitude(), position->longitude()});
    } else if (const auto* entities = m.message_as_EntitiesList()) {
      entity_counts.insert(entities->entities() ? entities->entities()->size() : 0);
    } else if (const auto* image = m.message_as_CameraFrame()   ? m.message_as_CameraFrame()->image()
                                   : m.message_as_FreespaceFrame() ? m.message_as_FreespaceFrame()->image()
                                                                   : nullptr) {
      if (image->format() == fbs::ImageFormat_jpeg && image->plane_0())
        jpegs[topic][std::string(image->plane_0()->begin(), image->plane_0()->end())] = {image->width(),
                                                                                         image->height()};
    }
  }
};

// A raw Foxglove client: the handshake offering the subprotocol, text
// requests, and every message the server sends, text or binary.
class foxglove_raw_client {
 public:
  explicit foxglove_raw_client(unsigned short port) {
    std::string leftover;
    fd_ = raw_ws_connect(port, leftover, 0, "/", "foxglove.websocket.v1", &response_);
    reader_ = std::thread([this, leftover] {
      ws_frame_reader frames(true);
      const auto on_message = [this](const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(reinterpret_cast<const char*>(data), size);
      };
      frames.feed(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size(), on_message);
      std::vector<std::uint8_t> buffer(64 * 1024);
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        frames.feed(buffer.data(), static_cast<std::size_t>(n), on_message);
      }
    });
  }
  ~foxglove_raw_client() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  const std::string& response() const { return response_; }
  void send_text(const std::string& text) {
    const auto frame = client_frame(text, true);
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // Waits up to `timeout` for a message that `matches`, taking every message
  // before it off the list.
  template <typename Match>
  bool wait_for(Match matches, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        while (!messages_.empty()) {
          const auto m = std::move(messages_.front());
          messages_.pop_front();
          if (matches(m)) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A binary message of subscription `id`.
  bool wait_for_data(std::uint32_t id, std::chrono::milliseconds timeout = 10s) {
    return wait_for(
        [id](const std::string& m) {
          std::uint32_t got = 0;
          if (m.size() < 13 || m[0] != 1) return false;
          std::memcpy(&got, m.data() + 1, 4);
          return got == id;
        },
        timeout);
  }
  bool wait_for_text(const std::string& part, std::chrono::milliseconds timeout = 10s) {
    return wait_for([&](const std::string& m) { return m.find(part) != std::string::npos; }, timeout);
  }

 private:
  int fd_ = -1;
  std::string response_;
  std::mutex mutex_;
  std::deque<std::string> messages_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

// The ecosystem's own client subscribes to every channel and decodes every
// message with the descriptor its channel advertised; what it got is the
// same as what a native client beside it got: points and their positions to
// the float, latitude and longitude, entity counts, and the same JPEG files,
// which decode to the native picture's size.
TEST(FoxgloveServer, TheEcosystemsClientSeesWhatANativeClientSees) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";

  ws_client native(port);
  for (const auto type : {fbs::MessageType_EntitiesList, fbs::MessageType_Localization})
    native.send(subscription(type));
  for (const std::int8_t i : {0, 1}) {
    native.send(subscription(fbs::MessageType_RadarPointCloud, i));
    native.send(subscription(fbs::MessageType_LidarPointCloud, i));
  }
  native.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  native.send(picture_subscription(fbs::MessageType_FreespaceFrame, 0, fbs::ImageFormat_jpeg));
  auto collected = std::async(std::launch::async, [&] { return native.collect(9s); });

  const auto [status, lines] = run_foxglove_client(port, "--seconds 6 --jpegs 3");
  ASSERT_EQ(status, 0) << "the node client failed: " << (lines.empty() ? "" : lines.back().get("error", ""));

  native_streams seen;
  for (const auto& r : collected.get()) seen.add(r);

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].get<std::string>("op"), "serverInfo");
  std::vector<std::string> capabilities;
  for (const auto& c : lines[0].get_child("capabilities")) capabilities.push_back(c.second.data());
  // The demo replays files in a loop: it can be paused and started over.
  EXPECT_EQ(capabilities,
            (std::vector<std::string>{"time", "parameters", "parametersSubscribe", "playbackControl"}));
  std::map<std::string, std::string> advertised;
  for (const auto& c : lines[1].get_child("channels"))
    advertised[c.second.get<std::string>("topic")] = c.second.get<std::string>("schemaName");
  const std::map<std::string, std::string> expected = {
      {"radar/0", "foxglove.PointCloud"},       {"radar/1", "foxglove.PointCloud"},
      {"lidar/0", "foxglove.PointCloud"},       {"lidar/1", "foxglove.PointCloud"},
      {"entities/0", "foxglove.SceneUpdate"},   {"localization/0", "foxglove.LocationFix"},
      {"localization/0/transform", "foxglove.FrameTransforms"},
      {"camera/0", "foxglove.CompressedImage"}, {"freespace/0", "foxglove.CompressedImage"},
      {"camera/0/h264", "foxglove.CompressedVideo"}, {"freespace/0/h264", "foxglove.CompressedVideo"},
      {"freespace/0/vp9", "foxglove.CompressedVideo"},  // the demo's freespace video is a VP9 file
      {"calibration", "foxglove.FrameTransforms"}};
  EXPECT_EQ(advertised, expected);

  std::map<std::string, std::size_t> messages, matched;
  std::set<std::string> framed;
  // Each frame's parent, as the transforms received say, and the frames the
  // channels' messages are in.
  std::map<std::string, std::string> parent_of;
  std::set<std::string> frames_used;
  orvane::pictures::jpeg_decoder decoder;
  std::size_t times = 0;
  for (const auto& line : lines) {
    if (line.get("op", "") == "totals") times = line.get<std::size_t>("times");
    const auto topic = line.get("topic", "");
    if (topic.empty()) continue;
    const auto schema = line.get<std::string>("schema");
    // A message converted after one stamped later goes out at that one's
    // time: its own stamp is at most that much earlier.
    const auto time = std::stoull(line.get<std::string>("time")), stamp = std::stoull(line.get<std::string>("stamp"));
    EXPECT_GE(time, stamp);
    EXPECT_LT(time - stamp, 500'000'000u) << "the message's own stamp is its time, or a conversion's lag before it";
    // Of the pictures, the first few come whole, to be compared.
    if (schema == "foxglove.CompressedImage") {
      EXPECT_EQ(line.get<std::string>("format"), "jpeg");
      if (!line.get_optional<std::string>("jpeg")) continue;
    }
    ++messages[topic];
    bool same = false;
    if (schema == "foxglove.PointCloud") {
      const auto key = line.get<std::string>("points") + " " + line.get<std::string>("hash");
      same = seen.clouds[topic].contains(key);
      EXPECT_EQ(line.get<std::string>("frame"), topic);
    } else if (schema == "foxglove.LocationFix") {
      same = seen.positions.contains({std::stod(line.get<std::string>("latitude")),
                                      std::stod(line.get<std::string>("longitude"))});
    } else if (schema == "foxglove.SceneUpdate") {
      same = seen.entity_counts.contains(line.get<std::size_t>("entities"));
      EXPECT_EQ(line.get<std::size_t>("cubes"), line.get<std::size_t>("entities"));
    } else if (schema == "foxglove.CompressedImage") {
      const auto bytes = base64_decoded(line.get<std::string>("jpeg"));
      EXPECT_EQ(bytes.size(), line.get<std::size_t>("bytes"));
      const auto picture = decoder.decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      const auto native_jpeg = seen.jpegs[topic].find(bytes);
      same = native_jpeg != seen.jpegs[topic].end();
      if (same) {
        EXPECT_EQ(picture.width, native_jpeg->second.first);
        EXPECT_EQ(picture.height, native_jpeg->second.second);
      }
    } else if (schema == "foxglove.CompressedVideo") {
      // Decoded in VideoChannelsDecodeFromTheirFirstMessage and AVp9FilesFramesGoAsTheyAre.
      EXPECT_EQ(topic, line.get<std::string>("frame") + "/" + line.get<std::string>("format"));
      same = line.get<std::size_t>("bytes") > 0;
    } else if (schema == "foxglove.FrameTransforms") {
      // The calibration's from vehicle; the vehicle's own from the map.
      for (const auto& t : line.get_child("transforms")) {
        EXPECT_EQ(t.second.get<std::string>("parent"), topic == "calibration" ? "vehicle" : "map");
        if (topic == "calibration") framed.insert(t.second.get<std::string>("child"));
        parent_of[t.second.get<std::string>("child")] = t.second.get<std::string>("parent");
      }
      same = true;
    }
    if (const auto frame = line.get_optional<std::string>("frame")) frames_used.insert(*frame);
    if (same) ++matched[topic];
  }
  for (const auto& [topic, schema] : expected) {
    SCOPED_TRACE(topic);
    // A file's own frames start at its next keyframe, which the demo's
    // freespace file holds only at the start of its loop.
    if (topic == "freespace/0/vp9") continue;
    EXPECT_GT(messages[topic], 0u);
    // Both clients read flat out from the same fan-out; on a loaded machine
    // either may miss an older message that a newer one superseded, and
    // under an emulator many.
    if (!emulated()) {
      EXPECT_GE(matched[topic] * 2, messages[topic]) << matched[topic] << " of " << messages[topic] << " the same";
    }
    EXPECT_GT(matched[topic], 0u);
  }
  EXPECT_EQ(framed, (std::set<std::string>{"radar/0", "radar/1", "lidar/0", "lidar/1", "camera/0", "freespace/0",
                                            "localization/0"}))
      << "every sensor the demo's calibration mounts";
  // Every frame a message is in reaches vehicle, and then map, as a viewer
  // follows the transforms from child to parent.
  EXPECT_GE(frames_used.size(), 8u);
  for (const auto& used : frames_used) {
    SCOPED_TRACE(used);
    auto frame = used;
    for (int depth = 0; depth < 8 && frame != "map" && parent_of.contains(frame); ++depth) frame = parent_of[frame];
    EXPECT_EQ(frame, "map");
  }
  EXPECT_GT(times, 0u);
}

// Two Foxglove clients that join a few seconds apart each get the camera
// and the freespace as H.264 that Debian's ffmpeg decodes from each one's
// first message on, with no error: every message is one frame, at the
// pictures' size.
TEST(FoxgloveServer, VideoChannelsDecodeFromTheirFirstMessage) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  if (run("ffmpeg -version").first != 0) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  ws_client native(port);
  native.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_passthrough));
  native.send(picture_subscription(fbs::MessageType_FreespaceFrame, 0, fbs::ImageFormat_passthrough));
  const auto pictures = native.collect(3s);

  const demo_folder videos("orvane_foxglove_video_");
  std::vector<std::future<std::pair<int, std::vector<boost::property_tree::ptree>>>> clients;
  for (int i = 0; i < 2; ++i) {
    const auto dir = videos.path / std::to_string(i);
    std::filesystem::create_directories(dir);
    clients.push_back(std::async(std::launch::async,
                                 [=] { return run_foxglove_client(port, "--seconds 5 --jpegs 0 --video " + dir.string()); }));
    std::this_thread::sleep_for(2s);
  }
  // Each channel is a stream of its own in a client's queue, so a
  // camera's JPEG never supersedes its video: /status (still JSON) names them.
  {
    const auto status = http_get(port, "/status");
    std::istringstream in(status);
    boost::property_tree::ptree tree;
    EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << status;
    EXPECT_NE(status.find("\"kind\":\"camera/0/h264\",\"index\":null"), std::string::npos) << status;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const auto [status, lines] = clients[i].get();
    ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
    std::map<std::string, std::size_t> frames;
    for (const auto& line : lines) {
      if (line.get("schema", "") == "foxglove.CompressedVideo") ++frames[line.get<std::string>("topic")];
    }
    for (const auto* kind : {"camera", "freespace"}) {
      const std::string topic = std::string(kind) + "/0/h264";
      SCOPED_TRACE(topic);
      ASSERT_GT(frames[topic], 0u);
      const auto file = (videos.path / std::to_string(i) / (std::string(kind) + "-0-h264.h264")).string();
      const auto [decoded, errors] = run("ffmpeg -nostdin -v error -xerror -f h264 -i '" + file + "' -f null -");
      EXPECT_EQ(decoded, 0) << errors;
      EXPECT_EQ(errors, "");
      const auto [probed, counted] = run("ffprobe -v error -f h264 -count_frames -show_entries "
                                         "stream=width,height,nb_read_frames -of csv=p=0 '" + file + "'");
      ASSERT_EQ(probed, 0) << counted;
      // The native picture's size, cropped to even numbers as H.264 needs.
      const fbs::Image* picture = nullptr;
      for (const auto& r : pictures) {
        const auto* message = fbs::GetMessage(r.bytes.data());
        if (const auto* frame = message->message_as_CameraFrame(); frame && std::string(kind) == "camera")
          picture = frame->image();
        if (const auto* frame = message->message_as_FreespaceFrame(); frame && std::string(kind) == "freespace")
          picture = frame->image();
      }
      ASSERT_NE(picture, nullptr) << "the native client got no " << kind << " picture";
      EXPECT_EQ(counted, std::to_string(picture->width() & ~1u) + "," + std::to_string(picture->height() & ~1u) + "," +
                             std::to_string(frames[topic]) + "\n");
    }
  }
}

// A camera played from a VP9 file also gets the file's own frames on a
// channel of their own (camera/0/vp9), which Debian's ffmpeg decodes from a
// client's first message on; a VP8 file gets none.
TEST(FoxgloveServer, AVp9FilesFramesGoAsTheyAre) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  if (run("ffmpeg -version").first != 0) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  const demo_folder dir("orvane_foxglove_vp9_");
  std::filesystem::create_directories(dir.path / "got");
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  for (const char* codec : {"vp9", "vp8"}) {
    const auto file = (dir.path / (std::string(codec) + ".webm")).string();
    ASSERT_EQ(run((launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM + " " + file + " --codec " + codec +
                  " --width 160 --height 120 --frames 50 --fps 25 --key-every 10")
                  .first,
              0);
  }
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input", "[webm@" + (dir.path / "vp9.webm").string() + ",webm@" + (dir.path / "vp8.webm").string() + "]"},
      port);
  const auto [status, lines] = run_foxglove_client(port, "--seconds 4 --jpegs 0 --video " + (dir.path / "got").string());
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  std::set<std::string> topics;
  for (const auto& c : lines.at(1).get_child("channels")) topics.insert(c.second.get<std::string>("topic"));
  EXPECT_TRUE(topics.contains("camera/0/vp9"));
  EXPECT_FALSE(topics.contains("camera/1/vp9")) << "a VP8 file's frames get no channel";
  EXPECT_FALSE(topics.contains("camera/1/vp8"));
  std::size_t frames = 0;
  for (const auto& line : lines) {
    if (line.get("topic", "") != "camera/0/vp9") continue;
    EXPECT_EQ(line.get<std::string>("format"), "vp9");
    EXPECT_EQ(line.get<std::string>("frame"), "camera/0");
    ++frames;
  }
  ASSERT_GT(frames, emulated() ? 1u : 20u);
  const auto got = (dir.path / "got" / "camera-0-vp9.vp9").string();
  const auto [decoded, errors] = run("ffmpeg -nostdin -v error -xerror -f ivf -i '" + got + "' -f null -");
  EXPECT_EQ(decoded, 0) << errors;
  EXPECT_EQ(errors, "");
  const auto [probed, counted] =
      run("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 '" + got + "'");
  EXPECT_EQ(counted, "160,120," + std::to_string(frames) + "\n");
}

// A recording with pictures as H.264, split every 2 s: in the Foxglove
// schemas, each file's camera and freespace are foxglove.CompressedVideo that
// the ecosystem's reader reads and Debian's ffmpeg decodes, each file on its
// own, from its first frame; natively, and in a snapshot of the ring, each
// file's first picture of a stream is a keyframe, the stream decodes too,
// and the probe's Foxglove copy keeps it as foxglove.CompressedVideo.
TEST(FoxgloveServer, VideoRecordingsDecodeFileByFile) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  if (run("ffmpeg -version").first != 0) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  const demo_folder out("orvane_foxglove_video_recordings_");
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const std::string probe = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY;
  for (const std::string run_of : {"foxglove", "native", "snapshot"}) {
    SCOPED_TRACE(run_of);
    const auto dir = out.path / run_of;
    std::filesystem::create_directories(dir);
    const bool snapshot = run_of == "snapshot";
    std::vector<std::string> args = {"--record_pictures", "h264"};
    if (snapshot) {
      args.insert(args.end(), {"--record_ring", "30", "--record_after", "1", "--record_folder", dir.string()});
    } else {
      args.insert(args.end(), {"--record_output", (dir / "drive.mcap").string(), "--record_schema", run_of,
                               "--record_split", "2s"});
    }
    unsigned short port = 0;
    auto server = start_demo(port, args);
    if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
    std::this_thread::sleep_for(snapshot ? 3s : 7s);
    if (snapshot) {
      const auto asked = run(probe + " ws://127.0.0.1:" + std::to_string(port) + " --snapshot video");
      EXPECT_EQ(asked.first, 0) << asked.second;
      std::this_thread::sleep_for(4s);  // its second after the ask, and the file finished
    }
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(20s), 0);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), snapshot ? 1u : 2u) << "the recording was split";
    for (const auto& file : files) {
      SCOPED_TRACE(file.filename().string());
      const auto videos = out.path / (run_of + "-" + file.stem().string());
      std::filesystem::create_directories(videos);
      std::map<std::string, std::size_t> frames;
      if (run_of == "foxglove") {
        const auto channels = decoded_channels(file.string(), videos.string());
        for (const char* topic : {"camera/0", "freespace/0"}) {
          ASSERT_TRUE(channels.contains(topic)) << topic;
          EXPECT_EQ(channels.at(topic).get<std::string>("schema"), "foxglove.CompressedVideo");
          frames[topic] = channels.at(topic).get<std::size_t>("count");
        }
      } else {
        // The native file: each stream's Images, whose first is a keyframe.
        const orvane::recording::mcap_reader reader(file.string());
        std::map<std::uint16_t, std::string> topics;
        std::vector<std::uint16_t> ids;
        for (const auto& c : reader.channels()) {
          topics[c.id] = c.topic;
          ids.push_back(c.id);
        }
        reader.messages(
            ids, 0,
            [&](std::uint16_t channel, std::uint64_t, const std::uint8_t* data, std::size_t size) {
              const auto& topic = topics[channel];
              if (topic != "camera/0" && topic != "freespace/0") return true;
              const std::vector<std::uint8_t> aligned(data, data + size);
              const auto* message = fbs::GetMessage(aligned.data());
              const auto* image = message->message_as_CameraFrame() ? message->message_as_CameraFrame()->image()
                                                                    : message->message_as_FreespaceFrame()->image();
              EXPECT_EQ(image->format(), fbs::ImageFormat_h264);
              if (frames[topic]++ == 0) {
                EXPECT_TRUE(image->key_frame()) << topic << " starts at a keyframe";
              }
              std::ofstream(videos / (topic.substr(0, topic.find('/')) + "-0.h264"), std::ios::app | std::ios::binary)
                  .write(reinterpret_cast<const char*>(image->plane_0()->data()), image->plane_0()->size());
              return true;
            },
            [](const std::string& problem) { ADD_FAILURE() << problem; });
        // Its Foxglove copy keeps the video as video.
        const auto exported = (videos / "exported.mcap").string();
        const auto [status, said] = run(probe + " export '" + file.string() + "' '" + exported + "' --foxglove");
        EXPECT_EQ(status, 0) << said;
        const auto channels = decoded_channels(exported);
        for (const char* topic : {"camera/0", "freespace/0"}) {
          ASSERT_TRUE(channels.contains(topic)) << topic;
          EXPECT_EQ(channels.at(topic).get<std::string>("schema"), "foxglove.CompressedVideo");
          EXPECT_EQ(channels.at(topic).get<std::size_t>("count"), frames[topic]);
        }
      }
      for (const char* kind : {"camera", "freespace"}) {
        SCOPED_TRACE(kind);
        const auto topic = std::string(kind) + "/0";
        ASSERT_GT(frames[topic], 0u);
        const auto video = (videos / (std::string(kind) + "-0.h264")).string();
        const auto [decoded, errors] = run("ffmpeg -nostdin -v error -xerror -f h264 -i '" + video + "' -f null -");
        EXPECT_EQ(decoded, 0) << errors;
        EXPECT_EQ(errors, "");
        const auto [probed, counted] = run("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames "
                                           "-of csv=p=0 '" + video + "'");
        EXPECT_EQ(counted, std::to_string(frames[topic]) + "\n") << "every frame decodes";
      }
    }
  }
}

// The protocol has two names, the Foxglove SDK's current one and its
// first: a client offering either, or both in any order, is answered with
// the newest it offers, and its data flows.
TEST(FoxgloveServer, BothNamesOfTheProtocolAreSpoken) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  struct row {
    const char* offered;
    const char* chosen;
  };
  const row rows[] = {
      {"foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"foxglove.sdk.v1,foxglove.websocket.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1,foxglove.sdk.v1", "foxglove.sdk.v1"},
      {"foxglove.websocket.v1", "foxglove.websocket.v1"},
      {"x-other,foxglove.websocket.v1", "foxglove.websocket.v1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offered);
    const auto [status, lines] = run_foxglove_client(
        port, std::string("--seconds 2 --jpegs 0 --subprotocols ") + r.offered + " --expect " + r.chosen);
    EXPECT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
    std::size_t chosen = 0, radar = 0;
    for (const auto& line : lines) {
      if (line.get("op", "") == "serverInfo") chosen += line.get<std::string>("subprotocol") == r.chosen;
      if (line.get("topic", "") == "radar/0") ++radar;
    }
    EXPECT_EQ(chosen, 1u);
    EXPECT_GT(radar, 5u) << "the radar's clouds flow";
  }
}

// Over TLS the ecosystem's client connects with wss://, trusting the
// test's authority alone, and decodes the demo's channels. Clients that
// cannot speak to that port (ws://, or wss:// trusting another authority)
// report an error and give up, while the wss client goes on being served.
TEST(FoxgloveServer, TheEcosystemsClientOverWss) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto certificates = test_certificates::make(folder().path / "certificates");
  unsigned short port = 0;
  const auto server =
      start_demo(port, {"--tls_cert", certificates.cert.string(), "--tls_key", certificates.key.string()});
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  auto secured = std::async(std::launch::async, [&] {
    return run_foxglove_client(port, "--seconds 6 --jpegs 0 --ca " + test_certificates::quoted(certificates.ca));
  });
  std::this_thread::sleep_for(1s);  // the wss client is being served

  struct row {
    const char* what;
    std::string arguments;
    const char* error;  // in the client's error
  };
  const row rows[] = {
      {"ws:// to the TLS port", "", "the upgrade was answered 400"},
      {"wss:// trusting another authority", "--ca " + test_certificates::quoted(certificates.self_signed_cert),
       "unable to verify the first certificate"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto [status, lines] = run_foxglove_client(port, "--seconds 3 --jpegs 0 " + r.arguments);
    EXPECT_EQ(status, 256) << "the client gives up";
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().get("error", "").find(r.error), std::string::npos) << lines.back().get("error", "");
  }
  const auto refused = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

  const auto [status, lines] = secured.get();
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].get<std::string>("op"), "serverInfo");
  std::map<std::string, std::size_t> messages, after;  // by topic
  for (const auto& line : lines) {
    const auto topic = line.get("topic", "");
    if (topic.empty()) continue;
    ++messages[topic];
    if (line.get<long long>("at") > refused) ++after[topic];
  }
  for (const char* topic : {"radar/0", "lidar/0", "camera/0", "entities/0", "localization/0"}) {
    SCOPED_TRACE(topic);
    EXPECT_GT(messages[topic], 5u);
    EXPECT_GT(after[topic], 0u) << "served after the refused clients";
  }
}

// Mistakes get error statuses, and the client keeps its other
// subscriptions; a client that offers another subprotocol is served the
// native protocol, as before.
TEST(FoxgloveServer, MistakesAreAnsweredAndTheStreamsGoOn) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  foxglove_raw_client client(port);
  EXPECT_NE(client.response().find("Sec-WebSocket-Protocol: foxglove.websocket.v1"), std::string::npos)
      << client.response();
  ASSERT_TRUE(client.wait_for_text(R"("op":"advertise")"));
  client.send_text(R"({"op":"subscribe","subscriptions":[{"id":5,"channelId":1}]})");
  ASSERT_TRUE(client.wait_for_data(5));
  const std::pair<const char*, const char*> mistakes[] = {
      {"{\"op\":", "not JSON"},
      {R"({"op":"subscribe","subscriptions":[{"id":6,"channelId":4000}]})", "channel 4000 is not advertised"},
      {R"({"op":"unsubscribe","subscriptionIds":[77]})", "subscription id 77 is not known"},
      {R"({"op":"subscribeConnectionGraph"})", "does not support op subscribeConnectionGraph"},
      {R"({"op":"setParameters","parameters":[{"name":"version","value":"9"}]})", "can only be read"},
  };
  for (const auto& [text, status] : mistakes) {
    SCOPED_TRACE(text);
    client.send_text(text);
    EXPECT_TRUE(client.wait_for_text(status));
    EXPECT_TRUE(client.wait_for_data(5)) << "radar/0 goes on";
  }
  client.send_text(R"({"op":"unsubscribe","subscriptionIds":[5]})");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(client.wait_for_data(5, 1500ms)) << "nothing after unsubscribing";

  std::string leftover, head;
  const int other = raw_ws_connect(port, leftover, 0, "/", "chat", &head);
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
  ::close(other);
}

// The ready layout, fetched as a web viewer fetches a layoutUrl (from a
// page of another origin): JSON that any origin may read, whose 3D panel
// shows every point cloud the server advertises and whose Image panels
// show its JPEG pictures.
TEST(FoxgloveServer, TheReadyLayoutShowsWhatIsAdvertised) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  std::string advertise;
  {
    foxglove_raw_client client(port);
    ASSERT_TRUE(client.wait_for([&](const std::string& m) {
      if (m.find(R"("op":"advertise")") == std::string::npos) return false;
      advertise = m;
      return true;
    }));
  }
  std::set<std::string> clouds, pictures;
  const auto advertised = boost::json::parse(advertise);
  for (const auto& c : advertised.at("channels").as_array()) {
    const std::string topic(c.at("topic").as_string());
    const auto& schema = c.at("schemaName").as_string();
    if (schema == "foxglove.PointCloud") clouds.insert(topic);
    if (schema == "foxglove.CompressedImage") pictures.insert(topic);
  }
  ASSERT_EQ(clouds.size(), 4u) << advertise;

  const auto response = http_exchange(port,
                                      "GET /foxglove/layout.json HTTP/1.1\r\nHost: orvane\r\n"
                                      "Origin: https://viewer.example\r\nConnection: close\r\n\r\n");
  const auto end_of_head = response.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << response;
  const auto head = response.substr(0, end_of_head + 2);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
  boost::system::error_code ec;
  const auto layout = boost::json::parse(response.substr(end_of_head + 4), ec);
  ASSERT_FALSE(ec) << response;
  const auto& panels = layout.at("configById").as_object();
  ASSERT_TRUE(panels.contains("3D!vehicle")) << layout;
  std::set<std::string> shown;
  for (const auto& [topic, settings] : panels.at("3D!vehicle").at("topics").as_object())
    if (settings.at("visible") == boost::json::value(true)) shown.emplace(topic);
  for (const auto& cloud : clouds) EXPECT_TRUE(shown.contains(cloud)) << cloud << " is not shown: " << layout;
  std::set<std::string> imaged;
  for (const auto& [id, panel] : panels)
    if (id.starts_with("Image!")) imaged.emplace(panel.at("imageMode").at("imageTopic").as_string());
  EXPECT_EQ(imaged, pictures) << layout;
}

// Native and Foxglove clients take the same 32 slots: with 16 of each, a
// 33rd waits, and is served once a Foxglove client leaves.
TEST(FoxgloveServer, BothKindsOfClientShareTheSlots) {
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  std::list<ws_client> natives;
  std::list<foxglove_raw_client> foxgloves;
  for (int i = 0; i < 16; ++i) {
    natives.emplace_back(port);
    foxgloves.emplace_back(port);
  }
  for (auto& f : foxgloves) {
    ASSERT_TRUE(f.wait_for_text(R"("op":"advertise")"));
    f.send_text(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})");
  }
  for (auto& n : natives) n.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32"));
  auto late = std::async(std::launch::async, [port] { return std::make_unique<ws_client>(port, 60s); });
  EXPECT_EQ(late.wait_for(1500ms), std::future_status::timeout) << "answered while every slot was taken";
  const auto status = http_get(port, "/status");
  EXPECT_NE(status.find("\"clients_waiting\":1"), std::string::npos) << status;
  // Every one of them is served meanwhile.
  for (auto& f : foxgloves) EXPECT_TRUE(f.wait_for_data(1));
  for (auto& n : natives) EXPECT_TRUE(n.next_of(fbs::MessageType_RadarPointCloud));
  foxgloves.pop_front();
  ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
  auto client = late.get();
  client->send(subscription(fbs::MessageType_RadarPointCloud, 0));
  EXPECT_TRUE(client->next_of(fbs::MessageType_RadarPointCloud));
}

// A Foxglove recording takes each message from the same conversion as the
// Foxglove clients: what a client is sent of a stream is recorded with the
// same stamp in it, not converted again at another moment.
TEST(FoxgloveServer, TheRecorderAndTheClientsShareOneConversion) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto recorded = (folder().path / "shared.mcap").string();
  unsigned short port = 0;
  auto server = start_demo(port, {"--record_output", recorded, "--record_schema", "foxglove"});
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  const auto [status, lines] = run_foxglove_client(port, "--seconds 3 --jpegs 0");
  EXPECT_EQ(status, 0);
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(20s), 0);
  const auto channels = decoded_channels(recorded);
  for (const char* topic : {"radar/0", "lidar/0", "camera/0", "localization/0"}) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(channels.contains(topic));
    const auto times = strings_of(channels.at(topic).get_child("stamps"));
    const std::set<std::string> recorded_times(times.begin(), times.end());
    std::size_t sent = 0, found = 0;
    for (const auto& line : lines) {
      if (line.get<std::string>("topic", "") != topic) continue;
      ++sent;
      found += recorded_times.contains(line.get<std::string>("stamp"));
    }
    ASSERT_GE(sent, 3u);
    EXPECT_GE(found * 10, sent * 9) << found << " of " << sent << " messages sent were recorded with their stamp";
  }
}

// Each position stream has a transform from map to vehicle, with or without
// a calibration: the vehicle drives on the map from the first position its
// topic was given (the demo's drive goes north at about 10 m/s, with no
// heading, so the vehicle's x stays east), less the antenna's mount when
// the calibration gives one (the demo's: 1 m forward).
TEST(FoxgloveServer, TheVehicleDrivesOnTheMap) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  struct setup {
    const char* what;
    bool demo;
    double east;  // where the vehicle stays: the mount's x, behind the antenna
  };
  for (const auto& s : {setup{"the demo, with its calibration", true, -1.0},
                        setup{"a position stream alone", false, 0.0}}) {
    SCOPED_TRACE(s.what);
    unsigned short port = 0;
    const auto server =
        s.demo ? start_demo(port)
               : server_process::start_listening(
                     {"--localization_input", "interpolated_nmea_ubx@" ORVANE_SOURCE_DIR "/demo/gnss.log"}, port);
    if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
    const auto [status, lines] = run_foxglove_client(port, "--seconds 4 --jpegs 0");
    ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
    std::vector<std::pair<double, double>> places;  // east, north
    for (const auto& line : lines) {
      if (line.get("topic", "") != "localization/0/transform") continue;
      EXPECT_EQ(line.get<std::string>("schema"), "foxglove.FrameTransforms");
      const auto& transforms = line.get_child("transforms");
      ASSERT_EQ(transforms.size(), 1u);
      const auto& t = transforms.front().second;
      EXPECT_EQ(t.get<std::string>("parent"), "map");
      EXPECT_EQ(t.get<std::string>("child"), "vehicle");
      places.emplace_back(t.get<double>("translation.x"), t.get<double>("translation.y"));
      EXPECT_EQ(t.get<double>("translation.z"), 0);
    }
    ASSERT_GE(places.size(), 5u);
    for (std::size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(places[i].first, s.east, 0.05);
      if (i > 0) {
        EXPECT_GE(places[i].second, places[i - 1].second - 0.01) << "the drive goes on north";
      }
    }
    EXPECT_LT(std::abs(places.front().second), 25) << "near the first position";
    EXPECT_GT(places.back().second - places.front().second, 10) << "a few seconds of driving";
  }
}

// The calibration's transforms come at once to a client that subscribes to
// them, even 5 s after the others, and again every second, so a viewer that
// clears what it holds has them back within a second.
TEST(FoxgloveServer, TheTransformsComeAtOnceAndEverySecond) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  const auto [status, lines] = run_foxglove_client(port, "--seconds 9 --jpegs 0 --late calibration --after 5");
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  std::optional<double> subscribed;
  std::vector<double> came;
  for (const auto& line : lines) {
    if (line.get("op", "") == "subscribed") subscribed = line.get<double>("at");
    if (line.get("topic", "") == "calibration") came.push_back(line.get<double>("at"));
  }
  ASSERT_TRUE(subscribed);
  ASSERT_FALSE(came.empty());
  EXPECT_GE(came.front(), *subscribed) << "nothing before the subscription";
  EXPECT_LT(came.front() - *subscribed, 1000) << "the transforms came at once";
  // About 4 s of subscription: the first, and one a second after it.
  EXPECT_GE(came.size(), 3u);
  EXPECT_LE(came.size(), 7u);
  for (std::size_t i = 1; i < came.size(); ++i) EXPECT_LT(came[i] - came[i - 1], 2000) << "one a second";
}

// Every file of a Foxglove recording opens with the transforms: each split
// file, and a snapshot of the ring taken long after the recording began,
// read with the ecosystem's reader.
TEST(FoxgloveServer, EveryFoxgloveRecordingFileOpensWithTheTransforms) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const demo_folder out("orvane_foxglove_whole_files_");
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const std::string probe = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY;
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "a snapshot" : "split files");
    const auto dir = out.path / (snapshot ? "ring" : "split");
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"--record_schema", "foxglove"};
    if (snapshot)
      args.insert(args.end(), {"--record_ring", "2", "--record_after", "1", "--record_folder", dir.string()});
    else
      args.insert(args.end(), {"--record_output", (dir / "drive.mcap").string(), "--record_split", "2s"});
    unsigned short port = 0;
    auto server = start_demo(port, args);
    if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
    std::this_thread::sleep_for(snapshot ? 5s : 7s);  // a ring's span and more, or three files and more
    if (snapshot) {
      const auto asked = run(probe + " ws://127.0.0.1:" + std::to_string(port) + " --snapshot late");
      EXPECT_EQ(asked.first, 0) << asked.second;
      std::this_thread::sleep_for(3s);
    }
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(20s), 0);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().extension() == ".mcap") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), snapshot ? 1u : 3u);
    for (const auto& file : files) {
      SCOPED_TRACE(file.filename().string());
      const auto channels = decoded_channels(file.string());
      ASSERT_TRUE(channels.contains("calibration"));
      const auto transforms = strings_of(channels.at("calibration").get_child("logTimes"));
      ASSERT_EQ(transforms.size(), 1u);
      EXPECT_EQ(strings_of(channels.at("calibration").get_child("held")),
                (std::vector<std::string>{"radar/0,radar/1,camera/0,freespace/0,lidar/0,lidar/1,localization/0"}));
      std::size_t others = 0;
      for (const auto& [topic, channel] : channels) {
        if (topic == "calibration") continue;
        for (const auto& time : strings_of(channel.get_child("logTimes"))) {
          ++others;
          EXPECT_LE(std::stoull(transforms[0]), std::stoull(time)) << topic << ": the transforms come first";
        }
      }
      EXPECT_GT(others, 0u);
    }
  }
}

// A native recording exported with the probe, and one the server records in
// the Foxglove schemas, read back with @mcap/core: every message decodes with
// protobufjs from the file's own schema records; the export keeps every
// message of every channel with its log time.
TEST(FoxgloveServer, RecordingsInTheFoxgloveSchemas) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto native = (folder().path / "native.mcap").string(), exported = (folder().path / "exported.mcap").string(),
             recorded = (folder().path / "recorded.mcap").string();
  for (const auto& [file, schema] : {std::pair{native, "native"}, std::pair{recorded, "foxglove"}}) {
    unsigned short port = 0;
    auto server = start_demo(port, {"--record_output", file, "--record_schema", schema});
    if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
    std::this_thread::sleep_for(4s);
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(20s), 0);
  }
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const auto [status, out] =
      run((launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY + " export " + native + " " + exported +
          " --foxglove");
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("export: wrote "), std::string::npos) << out;

  // What the native recording holds, by topic: the log times.
  const orvane::recording::mcap_reader reader(native);
  std::map<std::uint16_t, std::string> topics;
  std::vector<std::uint16_t> ids;
  for (const auto& c : reader.channels()) {
    topics[c.id] = c.topic;
    ids.push_back(c.id);
  }
  std::map<std::string, std::vector<std::string>> native_times;
  reader.messages(
      ids, 0,
      [&](std::uint16_t channel, std::uint64_t log_time, const std::uint8_t*, std::size_t) {
        native_times[topics[channel]].push_back(std::to_string(log_time));
        return true;
      },
      [](const std::string& problem) { ADD_FAILURE() << problem; });

  const auto channels = decoded_channels(exported);
  EXPECT_EQ(channels.size(), native_times.size());
  for (const auto& [topic, times] : native_times) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(channels.contains(topic));
    EXPECT_EQ(strings_of(channels.at(topic).get_child("logTimes")), times) << "every message, at its time";
  }
  EXPECT_EQ(channels.at("lidar/0").get<std::string>("schema"), "foxglove.PointCloud");
  EXPECT_EQ(channels.at("camera/0").get<std::string>("schema"), "foxglove.CompressedImage");
  EXPECT_EQ(channels.at("entities/0").get<std::string>("schema"), "foxglove.SceneUpdate");
  EXPECT_EQ(channels.at("localization/0").get<std::string>("schema"), "foxglove.LocationFix");
  for (const auto& held : strings_of(channels.at("camera/0").get_child("held")))
    EXPECT_GT(std::stoul(held), 1000u) << "raw pictures became JPEG files";

  const auto live = decoded_channels(recorded);
  ASSERT_TRUE(live.contains("calibration"));
  EXPECT_EQ(live.at("calibration").get<std::string>("schema"), "foxglove.FrameTransforms");
  EXPECT_EQ(strings_of(live.at("calibration").get_child("held")),
            (std::vector<std::string>{"radar/0,radar/1,camera/0,freespace/0,lidar/0,lidar/1,localization/0"}));
  for (const char* topic : {"radar/0", "lidar/1", "camera/0", "freespace/0", "entities/0", "localization/0"}) {
    SCOPED_TRACE(topic);
    ASSERT_TRUE(live.contains(topic));
    EXPECT_GT(live.at(topic).get<std::size_t>("count"), 0u);
  }

  // Mistakes of the command line, and an input that is not a recording.
  const std::string probe = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY;
  EXPECT_EQ(run(probe + " export " + native + " " + exported).first, 2) << "without --foxglove";
  EXPECT_EQ(run(probe + " export " + native).first, 2);
  EXPECT_EQ(run(probe + " export " + native + " " + native + " --foxglove").first, 2);
  const auto missing = run(probe + " export /nonexistent.mcap " + exported + " --foxglove");
  EXPECT_EQ(missing.first, 3) << missing.second;
}

namespace {

// The lines of op `op` that the node client printed.
std::vector<boost::property_tree::ptree> lines_of(const std::vector<boost::property_tree::ptree>& lines,
                                                  const std::string& op) {
  std::vector<boost::property_tree::ptree> found;
  for (const auto& l : lines)
    if (l.get("op", "") == op) found.push_back(l);
  return found;
}

// When the node client took step `what` (ms since the epoch); the n-th one of that kind.
long long step_at(const std::vector<boost::property_tree::ptree>& lines, const std::string& what, std::size_t n = 0) {
  for (const auto& l : lines_of(lines, "step"))
    if (l.get("do", "") == what && n-- == 0) return l.get<long long>("at");
  ADD_FAILURE() << "no step " << what;
  return 0;
}

// The playback state answering the request `id`.
std::optional<boost::property_tree::ptree> state_for(const std::vector<boost::property_tree::ptree>& lines,
                                                     const std::string& id) {
  for (const auto& l : lines_of(lines, "playbackState"))
    if (l.get("id", "") == id) return l;
  return std::nullopt;
}

std::uint64_t ns_of(const boost::property_tree::ptree& line, const std::string& field = "time") {
  return std::stoull(line.get<std::string>(field));
}

std::uint64_t ns_of_time(const boost::property_tree::ptree& time) {
  return time.get<std::uint64_t>("sec") * 1'000'000'000 + time.get<std::uint64_t>("nsec");
}

// A native recording of 9 s of the demo, made once.
const std::string& demo_recording() {
  static const std::string file = [] {
    const auto path = (folder().path / "played.mcap").string();
    unsigned short port = 0;
    const auto server = start_demo(port, {"--record_output", path});
    if (!server) return std::string();
    // Recording starts with the first client; nothing subscribes, so the
    // recorder is that client.
    std::this_thread::sleep_for(9s);
    server->signal(SIGTERM);
    return server->wait_exit(20s) == 0 ? path : std::string();
  }();
  return file;
}

}  // namespace

// A client subscribed to every channel: over a whole loop of the demo, and
// through a seek to its start, its time goes back only there, and each time
// a playback state with the seek flag comes first.
TEST(FoxgloveServer, TimeGoesBackOnlyAtALoopOrASeekAndEachIsAnnounced) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  unsigned short port = 0;
  const auto server = start_demo(port);
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  // Asking to play changes nothing, and is answered. A seek to the start
  // starts the loop over, so the loop comes 10 s later.
  const auto [status, lines] = run_foxglove_client(
      port, R"(--seconds 14.5 --jpegs 0 --steps '[)"
            R"({"after":0.5,"do":"playback","command":"play","speed":1,"id":"hello"},)"
            R"({"after":3,"do":"playback","command":"play","speed":1,"seek":"start+0","id":"back"}]')");
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  const auto start = ns_of_time(lines[0].get_child("dataStartTime"));
  EXPECT_EQ(ns_of_time(lines[0].get_child("dataEndTime")) - start, 10'000'000'000u) << "the loop's span";
  const auto states = lines_of(lines, "playbackState");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states[0].get<int>("status"), 0) << "a new client is told at once";
  EXPECT_EQ(states[0].get<std::string>("id"), "");
  const auto hello = state_for(lines, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->get<int>("status"), 0);
  EXPECT_FALSE(hello->get<bool>("didSeek"));
  ASSERT_TRUE(state_for(lines, "back"));
  EXPECT_TRUE(state_for(lines, "back")->get<bool>("didSeek"));

  std::optional<std::uint64_t> last;
  bool announced = false;
  std::vector<long long> steps_back;  // when
  std::size_t messages = 0;
  for (const auto& line : lines) {
    if (line.get("op", "") == "playbackState" && line.get<bool>("didSeek")) announced = true;
    if (line.get("topic", "").empty()) continue;
    ++messages;
    const auto time = ns_of(line);
    if (last && time < *last) {
      steps_back.push_back(line.get<long long>("at"));
      EXPECT_TRUE(announced) << "a step back at " << line.get<long long>("at") << " with no seek announced before it " << line.get("topic","") << " " << time << " after " << *last;
      EXPECT_LT(time - start, 1'500'000'000u) << "the replay started over";
    }
    if (line.get("op", "") != "playbackState") announced = false;
    last = time;
  }
  EXPECT_GT(messages, 500u);
  ASSERT_EQ(steps_back.size(), 2u) << "once at the seek, once at the loop";
  const auto seek = step_at(lines, "playback", 1);
  EXPECT_LT(steps_back[0] - seek, 1000);
  EXPECT_NEAR(static_cast<double>(steps_back[1] - steps_back[0]), 10000, 1500) << "the loop, 10 s after the seek";
}

// Foxglove's playback bar on a recording: pause, play, seek and speed, seen
// by the Foxglove client and by a native one; mistakes change nothing.
TEST(FoxgloveServer, PlaybackControlOfARecording) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto& recording = demo_recording();
  if (recording.empty()) GTEST_SKIP() << "the demo could not be recorded";
  unsigned short port = 0;
  const auto server = server_process::start_listening({"--recording_input", recording}, port);
  ws_client native(port);
  native.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  const auto steady0 = std::chrono::steady_clock::now();
  const auto epoch0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto collected = std::async(std::launch::async, [&] { return native.collect(8s); });
  const auto [status, lines] = run_foxglove_client(
      port, R"(--seconds 7.5 --jpegs 0 --errors ok --steps '[)"
            R"({"after":0.4,"do":"playback","command":7,"speed":1,"id":"odd"},)"
            R"({"after":0.5,"do":"playback","command":"play","speed":1,"seek":"end+10","id":"far"},)"
            R"({"after":0.6,"do":"playback","command":"play","speed":20,"id":"quick"},)"
            R"({"after":1.2,"do":"playback","command":"pause","speed":1,"id":"pause"},)"
            R"({"after":2.2,"do":"playback","command":"play","speed":1,"id":"play"},)"
            R"({"after":3.2,"do":"playback","command":"play","speed":1,"seek":"start+0.5","id":"seek"},)"
            R"({"after":4.2,"do":"playback","command":"play","speed":2,"id":"fast"}]')");
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  const auto info = lines[0];
  std::vector<std::string> capabilities;
  for (const auto& c : info.get_child("capabilities")) capabilities.push_back(c.second.data());
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "playbackControl"), capabilities.end());
  const auto start = ns_of_time(info.get_child("dataStartTime"));
  const auto end = ns_of_time(info.get_child("dataEndTime"));
  EXPECT_NEAR(static_cast<double>(end - start) / 1e9, 9.0, 1.5) << "the recording's span";

  // Mistakes: an error status each, and no state.
  const auto statuses = lines_of(lines, "status");
  for (const char* said : {"unknown playback command 7", "a seek must stay within the data", "from 0.1 to 10"}) {
    SCOPED_TRACE(said);
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) {
      return s.template get<int>("level") == 2 && s.template get<std::string>("message").find(said) != std::string::npos;
    }));
  }
  for (const char* id : {"odd", "far", "quick"}) EXPECT_FALSE(state_for(lines, id)) << id;

  const auto messages_between = [&](long long from, long long to) {
    std::vector<boost::property_tree::ptree> found;
    for (const auto& l : lines) {
      if (l.get("topic", "").empty()) continue;
      const auto at = l.get<long long>("at");
      if (at >= from && at < to) found.push_back(l);
    }
    return found;
  };
  const auto pause = step_at(lines, "playback", 3), play = step_at(lines, "playback", 4);
  const auto seek = step_at(lines, "playback", 5), fast = step_at(lines, "playback", 6);
  ASSERT_TRUE(state_for(lines, "pause"));
  EXPECT_EQ(state_for(lines, "pause")->get<int>("status"), 1);
  EXPECT_TRUE(messages_between(pause + 200, play).empty()) << "every stream stops within 200 ms";
  ASSERT_TRUE(state_for(lines, "play"));
  EXPECT_EQ(state_for(lines, "play")->get<int>("status"), 0);
  EXPECT_FALSE(messages_between(play, play + 1000).empty()) << "play resumes";

  const auto seeked = state_for(lines, "seek");
  ASSERT_TRUE(seeked);
  EXPECT_TRUE(seeked->get<bool>("didSeek"));
  const auto seek_point = start + 500'000'000;
  EXPECT_NEAR(static_cast<double>(ns_of(*seeked)) - seek_point, 0, 300e6);
  const auto after_seek = messages_between(seek + 300, fast);
  ASSERT_FALSE(after_seek.empty());
  for (const auto& l : after_seek) {
    EXPECT_GE(ns_of(l), seek_point);
    EXPECT_LT(ns_of(l), seek_point + 1'500'000'000) << "the next stamps are at the seek point";
  }

  // The seek starts a new map: the vehicle (driving at some 10 m/s) is
  // placed from its first position there, not from the recording's first.
  const auto north = [](const boost::property_tree::ptree& l) {
    return l.get_child("transforms").begin()->second.get<double>("translation.y", 0);
  };
  std::optional<double> north_before, north_after;
  for (const auto& l : lines) {
    if (l.get("topic", "") != "localization/0/transform") continue;
    const auto at = l.get<long long>("at");
    if (at < seek) north_before = north(l);
    if (at > seek && !north_after) north_after = north(l);
  }
  ASSERT_TRUE(north_before && north_after);
  EXPECT_GT(std::abs(*north_before), 1.0) << "the vehicle drove before the seek";
  EXPECT_LT(std::abs(*north_after), 0.5) << "a new map from the seek point";

  ASSERT_TRUE(state_for(lines, "fast"));
  EXPECT_FLOAT_EQ(state_for(lines, "fast")->get<float>("speed"), 2.0f);
  const auto quick = messages_between(fast + 500, fast + 3000);
  ASSERT_GE(quick.size(), 10u);
  const double rate = static_cast<double>(ns_of(quick.back()) - ns_of(quick.front())) / 1e6 /
                      static_cast<double>(quick.back().get<long long>("at") - quick.front().get<long long>("at"));
  EXPECT_NEAR(rate, 2.0, 0.2) << "stamps advance twice as fast as the wall clock";

  // The native client saw the same pause, and after the seek the same
  // clouds again.
  const auto native_got = collected.get();
  const auto epoch_ms = [&](const received& r) {
    return epoch0 + std::chrono::duration_cast<std::chrono::milliseconds>(r.at - steady0).count();
  };
  std::set<std::vector<std::uint8_t>> before_pause;
  std::size_t in_pause = 0;
  std::optional<std::vector<std::uint8_t>> first_after_seek;
  for (const auto& r : native_got) {
    if (r.message()->message_type() != fbs::MessageType_RadarPointCloud) continue;
    const auto at = epoch_ms(r);
    if (at < pause) before_pause.insert(r.bytes);
    if (at > pause + 200 && at < play) ++in_pause;
    if (at > seek + 300 && !first_after_seek) first_after_seek = r.bytes;
  }
  EXPECT_EQ(in_pause, 0u) << "the native client is paused too";
  ASSERT_TRUE(first_after_seek);
  EXPECT_TRUE(before_pause.contains(*first_after_seek)) << "the native client plays from the seek point too";
}

namespace {
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

// The parameters of a parameterValues line, by name: value and type.
std::map<std::string, std::pair<std::string, std::string>> parameters_of(const boost::property_tree::ptree& line) {
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const auto& p : line.get_child("parameters"))
    found[p.second.get<std::string>("name")] = {p.second.get("value", ""), p.second.get("type", "")};
  return found;
}

std::optional<boost::property_tree::ptree> values_for(const std::vector<boost::property_tree::ptree>& lines,
                                                      const std::string& id) {
  for (const auto& l : lines_of(lines, "parameterValues"))
    if (l.get("id", "") == id) return l;
  return std::nullopt;
}
}  // namespace

// Parameters steer as a native Config does: the radars hear the range asked
// for (a fake radar in a network namespace of the test's own), a pause holds
// the replay, the rest can only be read, and a subscriber hears of a change
// that a native client makes. A request with any mistake changes nothing.
TEST(FoxgloveServer, ParametersSteerAsAConfigDoes) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  veth_network net;
  if (!net.available()) GTEST_SKIP() << net.why();
  std::unique_ptr<fake_mode_radar> radar;
  {
    inside_namespace in(net.radar());
    radar = std::make_unique<fake_mode_radar>(fake_mode_radar::script{0, 0, 0}, "0.0.0.0", 7770);
  }
  unsigned short port = 0;
  const auto server = start_demo(port, {}, veth_network::exec_prefix(net.host()));
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  auto native = std::async(std::launch::async, [&] {
    inside_namespace in(net.host());
    ws_client client(port);
    std::this_thread::sleep_for(3500ms);
    client.send(config_request(false));
    return client.next_of(fbs::MessageType_Config).has_value();
  });
  const auto [status, lines] = run_foxglove_client(
      port,
      R"(--seconds 5 --jpegs 0 --errors ok --topics radar/0 --steps '[)"
      R"({"after":0.3,"do":"subscribeParameters","names":["paused","radar_range"]},)"
      R"({"after":0.5,"do":"getParameters","names":[],"id":"all"},)"
      R"({"after":1.0,"do":"setParameters","parameters":[{"name":"radar_range","value":"long_range"}],"id":"range"},)"
      R"({"after":1.5,"do":"setParameters","parameters":[{"name":"paused","value":true}],"id":"pause"},)"
      R"({"after":2.0,"do":"setParameters","parameters":[{"name":"paused","value":"yes"}]},)"
      R"({"after":2.1,"do":"setParameters","parameters":[{"name":"radar_range","value":"far"}]},)"
      R"({"after":2.2,"do":"setParameters","parameters":[{"name":"version","value":"2"}]},)"
      R"({"after":2.3,"do":"setParameters","parameters":[{"name":"nope","value":1}]},)"
      R"({"after":2.4,"do":"setParameters","parameters":[{"name":"paused","value":false},)"
      R"({"name":"radar_range","value":"x"}]},)"
      R"({"after":2.5,"do":"setParameters","parameters":[{"name":"radar_snr_threshold","value":9,"type":"float64"}]},)"
      R"({"after":2.8,"do":"getParameters","names":["paused","radar_range"],"id":"after"}]')",
      joined(veth_network::exec_prefix(net.host())));
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  EXPECT_TRUE(native.get()) << "the native client's Config was answered";

  const auto all = values_for(lines, "all");
  ASSERT_TRUE(all);
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"paused", {"false", ""}},
      {"radar_range", {"unknown_range", ""}},
      {"radar_snr_threshold", {"4.5", "float64"}},
      {"static_accumulation", {"-1", ""}},
      {"dynamic_accumulation", {"-1", ""}},
      {"replay_duration", {"10", "float64"}},
      {"recording_rate", {"", ""}},  // no recording played back
      {"version", {parameters_of(*all).at("version").first, ""}}};
  EXPECT_EQ(parameters_of(*all), expected);
  EXPECT_FALSE(parameters_of(*all).at("version").first.empty());

  ASSERT_TRUE(values_for(lines, "range"));
  EXPECT_EQ(parameters_of(*values_for(lines, "range")).at("radar_range").first, "long_range");
  ASSERT_TRUE(values_for(lines, "pause"));
  EXPECT_EQ(parameters_of(*values_for(lines, "pause")).at("paused").first, "true");

  const std::vector<std::string> refusals = {"\"paused\" takes a boolean", "\"radar_range\" takes one of",
                                             "\"version\" can only be read", "\"nope\" is not known",
                                             "\"radar_range\" takes one of", "\"radar_snr_threshold\" can only be read"};
  std::vector<std::string> said;
  for (const auto& s : lines_of(lines, "status"))
    if (s.get<int>("level") == 2) said.push_back(s.get<std::string>("message"));
  ASSERT_EQ(said.size(), refusals.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    SCOPED_TRACE(said[i]);
    EXPECT_NE(said[i].find(refusals[i]), std::string::npos);
    EXPECT_NE(said[i].find("nothing was set"), std::string::npos);
  }
  const auto after = values_for(lines, "after");
  ASSERT_TRUE(after);
  EXPECT_EQ(parameters_of(*after).at("paused").first, "true") << "the refused requests changed nothing";
  EXPECT_EQ(parameters_of(*after).at("radar_range").first, "long_range");
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> asked = {{0xFFFF, 2}};
  EXPECT_EQ(radar->requests(), asked) << "every radar was asked for long range, once";

  // The subscriber heard of each change: its own two, and the native
  // client's resume.
  std::vector<std::string> heard;
  for (const auto& l : lines_of(lines, "parameterValues")) {
    if (!l.get("id", "").empty()) continue;
    for (const auto& [name, value] : parameters_of(l)) heard.push_back(name + "=" + value.first);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"radar_range=long_range", "paused=true", "paused=false"}));
}

// The snapshot service, while a ring runs: the answer names the labelled
// file, which is written; mistakes fail the call. Without a ring there is
// no service.
TEST(FoxgloveServer, TheSnapshotServiceWritesALabelledFile) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto snapshots = folder().path / "service_snapshots";
  std::filesystem::create_directories(snapshots);
  unsigned short port = 0;
  auto server = start_demo(port, {"--record_ring", "20", "--record_after", "1", "--record_folder", snapshots.string()});
  if (!server) GTEST_SKIP() << "the demo's recordings could not be made";
  // A call of service 9, which is not offered: service 9, call 7, "json", "{}".
  const std::string unknown_call = "020900000007000000040000006a736f6e7b7d";
  const auto [status, lines] = run_foxglove_client(
      port, R"(--seconds 2.5 --jpegs 0 --topics radar/0 --steps '[)"
            R"({"after":1.0,"do":"call","service":"snapshot","request":{"label":"bumpy_road"}},)"
            R"({"after":1.2,"do":"call","service":"snapshot","request":{"label":5}},)"
            R"({"after":1.4,"do":"raw","hex":")" + unknown_call + R"("}]')");
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
  std::vector<std::string> capabilities;
  for (const auto& c : lines[0].get_child("capabilities")) capabilities.push_back(c.second.data());
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "services"), capabilities.end());
  EXPECT_EQ(strings_of(lines[0].get_child("supportedEncodings")), std::vector<std::string>{"json"});
  const auto advertised = lines_of(lines, "advertiseServices");
  ASSERT_EQ(advertised.size(), 1u);
  EXPECT_EQ(strings_of(advertised[0].get_child("services")), std::vector<std::string>{"snapshot"});

  const auto answers = lines_of(lines, "serviceCallResponse");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].get<int>("callId"), 1);
  boost::property_tree::ptree answer;
  std::istringstream text(answers[0].get<std::string>("data"));
  boost::property_tree::read_json(text, answer);
  const auto file = answer.get<std::string>("file");
  EXPECT_NE(file.find("bumpy_road"), std::string::npos) << file;
  const auto failures = lines_of(lines, "serviceCallFailure");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].get<int>("callId"), 2);
  EXPECT_NE(failures[0].get<std::string>("message").find("optional string \"label\""), std::string::npos);
  EXPECT_EQ(failures[1].get<int>("callId"), 7);
  EXPECT_NE(failures[1].get<std::string>("message").find("service 9 is not offered"), std::string::npos);
  // The snapshot ends a second after it was asked for.
  const auto path = snapshots / std::filesystem::path(file).filename();
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  server.reset();

  auto plain = start_demo(port);
  const auto [plain_status, plain_lines] = run_foxglove_client(
      port, R"(--seconds 1.5 --jpegs 0 --errors ok --topics radar/0 --steps '[{"after":0.5,"do":"raw","hex":")" +
                unknown_call + R"("}]')");
  ASSERT_EQ(plain_status, 0);
  EXPECT_TRUE(lines_of(plain_lines, "advertiseServices").empty());
  const auto statuses = lines_of(plain_lines, "status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_NE(statuses[0].get<std::string>("message").find("offers no services"), std::string::npos);
}

namespace {

// Whether the recording played back is paused now, by /status.
bool playback_paused(unsigned short port) {
  return http_get(port, "/status").find(R"("paused":true)") != std::string::npos;
}

// The HTTP status of `request` (its first line's code), 0 without an answer.
int status_of(const std::string& response) {
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(response.substr(9, 3));
}

}  // namespace

// The Origin a browser page sends decides what it may do: the server's own
// pages, the origins allowed (or every one with '*'), and clients that send
// none steer; any other page, an opaque one, and a foreign domain that
// resolves to the server (DNS rebinding: it sends its own Host) may watch,
// not steer; with 'none', they are refused even the streams.
TEST(FoxgloveServer, TheOriginDecidesWhoMaySteer) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto& recording = demo_recording();
  if (recording.empty()) GTEST_SKIP() << "the demo could not be recorded";
  const auto host_name = orvane::ws::origin_policy::machine_names().front();
  struct row {
    const char* name;
    std::vector<std::string> allow;  // --allow_origin
    std::string origin;              // empty: none sent
    std::string host;                // the Host header's host
    bool upgraded, steers;
  };
  const std::string local = "127.0.0.1";
  const row rows[] = {
      {"own, an IP literal", {}, "http://127.0.0.1:8080", local, true, true},
      {"own, localhost", {}, "http://localhost:9000", "localhost", true, true},
      {"own, the host name", {}, "http://" + host_name + ":9000", host_name, true, true},
      {"listed", {"https://viewer.example"}, "https://viewer.example", local, true, true},
      {"foreign", {}, "https://evil.example", local, true, false},
      {"opaque", {}, "null", local, true, false},
      {"no Origin", {}, "", local, true, true},
      {"every origin", {"*"}, "https://evil.example", local, true, true},
      {"none", {"none"}, "https://evil.example", local, false, false},
      {"rebinding", {}, "http://evil.example:9000", "evil.example", true, false},
  };
  const auto snapshots = folder().path / "origin_snapshots";
  std::filesystem::create_directories(snapshots);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--recording_input", recording,    "--record_ring",   "20",
                                     "--record_after",    "1",          "--record_folder", snapshots.string()};
    for (const auto& a : r.allow) args.insert(args.end(), {"--allow_origin", a});
    unsigned short port = 0;
    const auto server = server_process::start_listening(args, port);
    ASSERT_TRUE(server);

    // The upgrade, and a pause from that client.
    std::unique_ptr<ws_client> client;
    try {
      client = std::make_unique<ws_client>(port, r.origin, r.host);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(client != nullptr, r.upgraded);
    const auto resume = [&] {
      ws_client steering(port);
      steering.send(config_request(false));
      ASSERT_TRUE(steering.next_of(fbs::MessageType_Config));
      ASSERT_FALSE(playback_paused(port));
    };
    if (client) {
      client->send(config_request(true));
      EXPECT_TRUE(client->next_of(fbs::MessageType_Config)) << "a Config is answered either way";
      EXPECT_EQ(playback_paused(port), r.steers) << "the pause took, for every client";
      if (!r.steers) {
        EXPECT_TRUE(server->wait_for_output("may watch the streams, not steer"));
      }
      resume();
    }

    // A snapshot asked for by a form of that page.
    const auto origin_line = r.origin.empty() ? std::string() : "Origin: " + r.origin + "\r\n";
    const auto posted = http_exchange(port, "POST /snapshot?label=origin HTTP/1.1\r\nHost: " + r.host + ":" +
                                                std::to_string(port) + "\r\n" + origin_line +
                                                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(posted), r.steers ? 200 : 403) << posted.substr(0, 200);

    // A Foxglove client's parameter change.
    std::string arguments =
        R"(--seconds 1.5 --jpegs 0 --errors ok --topics radar/0 --steps '[)"
        R"({"after":0.5,"do":"setParameters","parameters":[{"name":"paused","value":true}],"id":"p"}]')";
    if (!r.origin.empty()) arguments += " --origin '" + r.origin + "' --host " + r.host;
    const auto [status, lines] = run_foxglove_client(port, arguments);
    if (!r.upgraded) {
      EXPECT_EQ(status, 256) << "the node client could not connect";
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().get("error", "").find("403"), std::string::npos);
      continue;
    }
    ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
    EXPECT_EQ(values_for(lines, "p").has_value(), r.steers);
    EXPECT_EQ(playback_paused(port), r.steers) << "the parameter took";
    const auto statuses = lines_of(lines, "status");
    EXPECT_EQ(std::any_of(statuses.begin(), statuses.end(),
                          [](const auto& l) {
                            return l.template get<std::string>("message").find("may watch the streams, not steer") !=
                                   std::string::npos;
                          }),
              !r.steers);
  }
}

namespace {
// `request` to the server on `port` of the loopback, sent from `source`;
// what came back until the server closed.
std::string http_from(const std::string& source, unsigned short port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// An HTTP request from `port`'s client, with a header line or none.
int http_status(unsigned short port, const std::string& method, const std::string& target,
                const std::string& header = "") {
  return status_of(http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                                           "Content-Length: 0\r\nConnection: close\r\n\r\n"));
}
}  // namespace

// Access tokens with roles, against what each protocol may do: without a
// valid token nothing is served; view watches; record also takes snapshots
// and the recordings; control also pauses and sets the radars' range. What
// is refused changes nothing: the replay stays playing, no mode request
// reaches the fake radar (in a network namespace of the test's own), no file
// is written. No token ever reaches the log.
TEST(FoxgloveServer, TokensGiveRolesAndRefusalsChangeNothing) {
  if (!have_foxglove_packages()) GTEST_SKIP() << "the Foxglove npm packages are not installed (npm ci --prefix foxglove)";
  const auto& recording = demo_recording();
  if (recording.empty()) GTEST_SKIP() << "the demo could not be recorded";
  veth_network net;
  if (!net.available()) GTEST_SKIP() << net.why();
  std::unique_ptr<fake_mode_radar> radar;
  {
    inside_namespace in(net.radar());
    radar = std::make_unique<fake_mode_radar>(fake_mode_radar::script{0, 0, 0, 0, 0}, "0.0.0.0", 7770);
  }
  const auto dir = folder().path / "tokens";
  const auto snapshots = dir / "snapshots";
  std::filesystem::create_directories(snapshots);
  const std::string viewer = "view-0123456789abcdef", recorder = "record-0123456789abcdef",
                    driver = "control-0123456789abcdef", wrong = "control-0123456789abcdeX";
  const auto access = dir / "access";
  std::ofstream(access) << "# who may do what\nview " << viewer << "\nrecord " << recorder << "\ncontrol " << driver
                        << "\n";
  ::chmod(access.c_str(), 0600);
  unsigned short port = 0;
  const auto server = server_process::start_listening(
      {"--recording_input", recording, "--record_ring", "20", "--record_after", "1", "--record_folder",
       snapshots.string(), "--access_file", access.string()},
      port, veth_network::exec_prefix(net.host()));
  ASSERT_TRUE(server);
  inside_namespace in(net.host());
  const auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  const auto paused = [&] {
    return http_get(port, "/status?token=" + driver).find(R"("paused":true)") != std::string::npos;
  };
  const auto files = [&] {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(snapshots), {}));
  };
  struct row {
    const char* name;
    std::string token;  // empty: none
    bool served, records, controls;
  };
  const row rows[] = {
      {"no token", "", false, false, false},    {"a wrong token", wrong, false, false, false},
      {"view", viewer, true, false, false},     {"record", recorder, true, true, false},
      {"control", driver, true, true, true},
  };
  std::size_t asked_of_radar = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto header = r.token.empty() ? std::string() : bearer(r.token);
    // HTTP.
    EXPECT_EQ(http_status(port, "GET", "/status", header), r.served ? 200 : 401);
    EXPECT_EQ(http_status(port, "GET", "/recordings", header), !r.served ? 401 : r.records ? 200 : 403);
    const auto before = files();
    EXPECT_EQ(http_status(port, "POST", "/snapshot?label=http", header), !r.served ? 401 : r.records ? 200 : 403);
    // Native: a pause and a radar range, the token in the URL.
    std::unique_ptr<ws_client> native;
    try {
      native = std::make_unique<ws_client>(port, "", "", r.token.empty() ? "/" : "/?token=" + r.token, "");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(native != nullptr, r.served);
    if (native) {
      native->send(config_request(true, fbs::RadarRange_long_range));
      EXPECT_TRUE(native->next_of(fbs::MessageType_Config));
      EXPECT_EQ(paused(), r.controls);
      if (r.controls) {
        ws_client resume(port, "", "", "/", "Bearer " + driver);
        resume.send(config_request(false, fbs::RadarRange_short_range));
        EXPECT_TRUE(resume.next_of(fbs::MessageType_Config));
        asked_of_radar += 2;
      }
    }
    // Foxglove: a parameter and the snapshot service.
    std::string arguments =
        R"(--seconds 2 --jpegs 0 --errors ok --topics radar/0 --steps '[)"
        R"({"after":0.5,"do":"setParameters","parameters":[{"name":"paused","value":true}],"id":"p"},)"
        R"({"after":0.8,"do":"call","service":"snapshot","request":{"label":"fox"}}]')";
    if (!r.token.empty()) arguments += " --token " + r.token;
    const auto [status, lines] =
        run_foxglove_client(port, arguments, joined(veth_network::exec_prefix(net.host())));
    if (!r.served) {
      EXPECT_NE(status, 0);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().get("error", "").find("401"), std::string::npos);
    } else {
      EXPECT_EQ(status, 0) << (lines.empty() ? "" : lines.back().get("error", ""));
      EXPECT_EQ(values_for(lines, "p").has_value(), r.controls);
      EXPECT_EQ(lines_of(lines, "serviceCallResponse").size(), r.records ? 1u : 0u);
      EXPECT_EQ(lines_of(lines, "serviceCallFailure").size(), r.records ? 0u : 1u);
    }
    EXPECT_EQ(paused(), r.controls) << "the Foxglove client's pause";
    if (r.controls) {
      ws_client resume(port, "", "", "/?token=" + driver, "");
      resume.send(config_request(false));
      EXPECT_TRUE(resume.next_of(fbs::MessageType_Config));
    }
    // Snapshots end a second after they are asked for.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(files() > before, r.records) << "a snapshot was written only for a role that records";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(radar->requests().size(), asked_of_radar) << "the radars heard only the control role";
  }
  for (const auto& token : {viewer, recorder, driver, wrong})
    EXPECT_EQ(server->output().find(token), std::string::npos) << "a token in the log";
}

// A burst of wrong tokens from one address refuses that address for a
// minute, and no other; an access file that others can read is refused.
TEST(FoxgloveServer, ABurstOfWrongTokensRefusesItsAddress) {
  const auto dir = folder().path / "burst";
  std::filesystem::create_directories(dir);
  const auto access = dir / "access";
  std::ofstream(access) << "view view-0123456789abcdef\n";
  ::chmod(access.c_str(), 0644);
  unsigned short port = 0;
  server_process refused({"--radar_input", ORVANE_SOURCE_DIR "/demo/radar_front.csv", "--access_file", access.string()});
  EXPECT_EQ(refused.wait_exit(20s), 1);
  EXPECT_NE(refused.output().find("chmod 600"), std::string::npos) << refused.output();

  ::chmod(access.c_str(), 0600);
  const auto server = server_process::start_listening(
      {"--radar_input", ORVANE_SOURCE_DIR "/demo/radar_front.csv", "--access_file", access.string()}, port);
  const auto with = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  EXPECT_EQ(http_status(port, "GET", "/status", with("view-0123456789abcdef")), 200);
  // The probe gives its token on the command line, or from the environment.
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const std::string probe = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY + " ws://127.0.0.1:" +
                            std::to_string(port) + " radar:0 --count 1 --seconds 10";
  EXPECT_EQ(run(probe + " --token view-0123456789abcdef").first, 0);
  EXPECT_EQ(run("ORVANE_TOKEN=view-0123456789abcdef " + probe).first, 0);
  const auto without = run(probe + " --seconds 2");
  EXPECT_EQ(without.first, 3) << without.second;
  EXPECT_NE(without.second.find("Cannot connect"), std::string::npos) << without.second;
  // The failure without a token counts: nine more are forgiven.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(http_status(port, "GET", "/status", with("wrong-0123456789abcd")), 401);
  EXPECT_EQ(http_status(port, "GET", "/status", with("view-0123456789abcdef")), 200) << "ten failures are forgiven";
  EXPECT_EQ(http_status(port, "GET", "/status"), 401);
  EXPECT_EQ(http_status(port, "GET", "/status", with("view-0123456789abcdef")), 429) << "the eleventh refuses the address";
  EXPECT_TRUE(server->wait_for_output("Refusing 127.0.0.1 for a minute"));
  // Another address of the loopback is not refused.
  const auto other = http_from("127.0.0.2", port,
                               "GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer view-0123456789abcdef\r\n"
                               "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(other), 200) << other.substr(0, 100);
  EXPECT_EQ(server->output().find("0123456789abcd"), std::string::npos) << "a token in the log";
}
