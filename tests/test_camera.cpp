// Camera and freespace video through the real binary: WebM recordings
// decoded with VP8/VP9 and replayed as yuv420p pictures, or as JPEG for the
// clients that ask.
#include "fbs/fbs_connection.hpp"
#include "fixtures/scenes.hpp"
#include "providers/camera/webm_video_provider.hpp"
#include "support/log_capture.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/shell.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";

std::vector<received> of_type(std::vector<received> all, fbs::MessageType type) {
  std::erase_if(all, [&](const received& r) { return r.message()->message_type() != type; });
  return all;
}

// Under an emulator decoding falls behind the replay clock and skips frames.
const bool emulated = !std::string(ORVANE_SERVER_LAUNCHER).empty();

// What a client subscribed to cameras 0 and 1 and freespace 0 receives in
// `duration`.
struct video_streams {
  std::vector<received> camera_0, camera_1, freespace;
};

video_streams watch_videos(unsigned short port, std::chrono::milliseconds duration) {
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 1));
  client.send(subscription(fbs::MessageType_FreespaceFrame, 0));
  const auto all = client.collect(duration);
  video_streams streams;
  for (auto& m : of_type(all, fbs::MessageType_CameraFrame))
    (m.message()->message_as_CameraFrame()->camera_index() == 0 ? streams.camera_0 : streams.camera_1)
        .push_back(std::move(m));
  streams.freespace = of_type(all, fbs::MessageType_FreespaceFrame);
  return streams;
}

const fbs::Image* image_of(const received& r) {
  const auto* m = r.message();
  return m->message_type() == fbs::MessageType_CameraFrame ? m->message_as_CameraFrame()->image()
                                                           : m->message_as_FreespaceFrame()->image();
}

}  // namespace

namespace {

// Runs the project's video generator (through the build's emulator, if any).
void make_webm(const std::string& path, const std::string& arguments) {
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const std::string command =
      (launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM + std::string(" ") + path + " " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

// Generated VP8 and VP9 files: every frame one picture, odd sizes repacked
// into tight planes, and the same file as freespace giving the same pictures.
TEST(WebmReplay, GeneratedVp8AndVp9) {
  temp_dir dir;
  make_webm(dir / "vp8.webm", "--codec vp8 --width 320 --height 240 --frames 10 --fps 25");
  make_webm(dir / "vp9.webm", "--codec vp9 --width 641 --height 481 --frames 5 --fps 10");
  unsigned short port = 0;
  auto server = server_process::start_listening({"--camera_input", "[webm@" + dir / "vp8.webm" + ",webm@" +
                                                     dir / "vp9.webm" + "]",
                                                 "--freespace_input", "webm@" + dir / "vp8.webm"},
                                                port);
  const auto [vp8, vp9, freespace] = watch_videos(port, std::chrono::milliseconds(1500));
  // A first frame that a slow start makes late is skipped; under an
  // emulator decoding may fall behind and skip more.
  ASSERT_GE(vp8.size(), emulated ? 1u : 9u) << server->output();
  EXPECT_LE(vp8.size(), 10u);
  ASSERT_GE(vp9.size(), emulated ? 1u : 4u);
  EXPECT_LE(vp9.size(), 5u);

  const auto* small = image_of(vp8.back());
  EXPECT_EQ(small->format(), fbs::ImageFormat_yuv420p);
  EXPECT_EQ(small->width(), 320);
  EXPECT_EQ(small->plane_0()->size(), 76800u);
  EXPECT_EQ(small->plane_1()->size(), 19200u);
  // The upper half of the picture is a flat grey of about 180.
  EXPECT_NEAR(small->plane_0()->Get(10 * 320 + 10), 180, 12);

  const auto* odd = image_of(vp9.back());
  EXPECT_EQ(odd->width(), 641);
  EXPECT_EQ(odd->height(), 481);
  EXPECT_EQ(odd->plane_0()->size(), 308321u);
  EXPECT_EQ(odd->plane_1()->size(), 77361u);
  EXPECT_EQ(odd->plane_2()->size(), 77361u);
  EXPECT_NEAR(odd->plane_0()->Get(10 * 641 + 640), 180, 12);  // the last column, repacked

  ASSERT_FALSE(freespace.empty());
  const auto* mask = image_of(freespace.back());
  ASSERT_EQ(mask->plane_0()->size(), small->plane_0()->size());
  EXPECT_TRUE(std::equal(mask->plane_0()->begin(), mask->plane_0()->end(), small->plane_0()->begin()));
}

// A frame that fails to decode is reported and skipped with the frames
// that depend on it; the picture comes back at the next key frame.
TEST(WebmReplay, ADamagedFramePlaysOnFromTheNextKeyFrame) {
  temp_dir dir;
  for (const char* codec : {"vp8", "vp9"}) {
    SCOPED_TRACE(codec);
    const auto path = dir / (std::string(codec) + ".webm");
    // 20 frames at 25 fps, key frames 0, 5, 10 and 15; frame 2 cut short.
    make_webm(path, std::string("--codec ") + codec + " --width 64 --height 48 --frames 20 --fps 25 --key-every 5 "
                                                      "--damage-frame 2");
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    log_capture log;
    std::size_t pictures = 0;
    orvane::gui::backend::decode_webm(file.data(), file.size(), [&](const auto&) { ++pictures; });
    EXPECT_EQ(pictures, 17u);  // frames 2, 3 and 4 are gone
    const auto text = log.text();
    EXPECT_NE(text.find("Video in memory: failed to decode the frame at 0.080000 s ("), std::string::npos) << text;
    EXPECT_NE(text.find("); skipping to the next key frame"), std::string::npos) << text;
    EXPECT_NE(text.find("Video in memory: playing on from the key frame at 0.200000 s; 3 frames skipped"),
              std::string::npos)
        << text;
  }

  // Through the server: the stream goes on after the damage.
  unsigned short port = 0;
  auto server = server_process::start_listening({"--camera_input", "webm@" + dir / "vp8.webm"}, port);
  const auto videos = watch_videos(port, std::chrono::milliseconds(1500));
  EXPECT_GE(videos.camera_0.size(), emulated ? 1u : 14u) << server->output();
  EXPECT_LE(videos.camera_0.size(), 17u);
  EXPECT_TRUE(server->wait_for_output("vp8.webm: playing on from the key frame at 0.200000 s; 3 frames skipped", 5s))
      << server->output();
  // And counted as the stream's refusals: three frames each time the file plays.
  const auto status = http_get(port, "/status");
  const auto camera = status.find("{\"kind\":\"camera\",\"index\":0,");
  ASSERT_NE(camera, std::string::npos) << status;
  const auto counted = status.find("\"video frame not decodable\":", camera);
  ASSERT_NE(counted, std::string::npos) << status;
  EXPECT_GE(std::stoul(status.substr(counted + std::string("\"video frame not decodable\":").size())), 3u) << status;
}

// A file's codec, read from its head: what its video track says, and
// nothing for a file that is missing, not WebM, or cut before its tracks.
TEST(WebmReplay, AFilesCodecIsReadFromItsHead) {
  temp_dir dir;
  make_webm(dir / "vp8.webm", "--codec vp8 --width 64 --height 48 --frames 5 --fps 25");
  make_webm(dir / "vp9.webm", "--codec vp9 --width 64 --height 48 --frames 5 --fps 25");
  std::ifstream in(dir / "vp9.webm", std::ios::binary);
  const std::string vp9((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "cut.webm", std::ios::binary) << vp9.substr(0, 40);
  std::ofstream(dir / "text.webm", std::ios::binary) << "not a video at all";
  const std::pair<std::string, std::optional<fbs::ImageFormat>> files[] = {
      {dir / "vp8.webm", fbs::ImageFormat_vp8}, {dir / "vp9.webm", fbs::ImageFormat_vp9},
      {dir / "cut.webm", std::nullopt},         {dir / "text.webm", std::nullopt},
      {dir / "missing.webm", std::nullopt}};
  for (const auto& [path, codec] : files) EXPECT_EQ(orvane::gui::backend::webm_codec(path), codec) << path;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(vp9.data());
  EXPECT_EQ(orvane::gui::backend::webm_codec(bytes, vp9.size()), fbs::ImageFormat_vp9);
}

TEST(WebmReplay, RecordingsBecomePictures) {
  if (!std::filesystem::exists(shared_data)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  const auto bear = (shared_data / "webm/bear-vp9.webm").string();
  const auto bunny = (shared_data / "webm/bbb_480p_vp9_opus_1second.webm").string();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input", "[webm@" + bear + ",webm@" + bunny + "]", "--freespace_input", "webm@" + bear}, port);
  const auto [bears, bunnies, freespace] = watch_videos(port, std::chrono::milliseconds(3500));

  // 82 frames of 320x240 in 2.7 s; 24 of 854x480 beside an audio track.
  // A first frame that a slow start makes late is skipped, and a few more
  // on a loaded machine under the sanitizers; under an emulator decoding
  // falls behind and skips many.
  EXPECT_LE(bears.size(), 82u);
  EXPECT_LE(bunnies.size(), 24u);
  if (!emulated) {
    EXPECT_GE(bears.size(), 78u) << server->output();
    EXPECT_GE(bunnies.size(), 20u);
  }
  if (emulated && (bears.empty() || bunnies.empty() || freespace.empty())) GTEST_SKIP() << "decoding too slow here";
  ASSERT_FALSE(bears.empty());
  const auto* picture = image_of(bears.back());
  EXPECT_EQ(picture->format(), fbs::ImageFormat_yuv420p);
  EXPECT_EQ(picture->width(), 320);
  EXPECT_EQ(picture->height(), 240);
  EXPECT_EQ(picture->plane_0()->size(), 76800u);
  EXPECT_EQ(picture->plane_1()->size(), 19200u);
  EXPECT_EQ(picture->plane_2()->size(), 19200u);
  ASSERT_FALSE(bunnies.empty());
  const auto* wide = image_of(bunnies.back());
  EXPECT_EQ(wide->width(), 854);
  EXPECT_EQ(wide->plane_0()->size(), 854u * 480);
  EXPECT_EQ(wide->plane_1()->size(), 427u * 240);

  // The same file as freespace: the same pictures.
  ASSERT_FALSE(freespace.empty());
  const auto* mask = image_of(freespace.back());
  ASSERT_EQ(mask->plane_0()->size(), picture->plane_0()->size());
  EXPECT_TRUE(std::equal(mask->plane_0()->begin(), mask->plane_0()->end(), picture->plane_0()->begin()));
}

TEST(WebmReplay, UnsupportedCodecAndMissingFileAreReported) {
  if (!std::filesystem::exists(shared_data)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  // The bear recording with its codec id changed to one of the same length.
  std::ifstream in(shared_data / "webm/bear-vp9.webm", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = bytes.find("V_VP9");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 5, "V_AV1");
  temp_dir dir;
  std::ofstream(dir / "av1.webm", std::ios::binary) << bytes;
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input", "[webm@" + dir / "av1.webm" + ",webm@" + dir / "missing.webm" + "]"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 1));
  EXPECT_TRUE(server->wait_for_output("Unsupported codec: V_AV1"));
  EXPECT_TRUE(server->wait_for_output("Failed to open video file: " + dir / "missing.webm"));
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config));
}

// Generated files for the cases a player must handle: an audio track beside
// the video, a codec it does not decode, and a 10-bit picture format.
TEST(WebmReplay, AudioTracksUnsupportedCodecsAndDepths) {
  temp_dir dir;
  make_webm(dir / "audio.webm", "--codec vp9 --audio --width 640 --height 480 --frames 5 --fps 10");
  make_webm(dir / "h264.webm", "--codec-id V_MPEG4/ISO/AVC --frames 3");
  make_webm(dir / "deep.webm", "--codec vp9 --bit-depth 10 --width 64 --height 48 --frames 3");
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input",
       "[webm@" + dir / "audio.webm" + ",webm@" + dir / "h264.webm" + ",webm@" + dir / "deep.webm" + "]"},
      port);
  ws_client client(port);
  for (std::int8_t i = 0; i < 3; ++i) client.send(subscription(fbs::MessageType_CameraFrame, i));
  const auto pictures = of_type(client.collect(std::chrono::milliseconds(1500)), fbs::MessageType_CameraFrame);
  // Only the first file gives pictures: one per video frame, none per audio block.
  ASSERT_GE(pictures.size(), emulated ? 1u : 4u) << server->output();
  EXPECT_LE(pictures.size(), 5u);
  for (const auto& p : pictures) {
    EXPECT_EQ(p.message()->message_as_CameraFrame()->camera_index(), 0);
    const auto* image = image_of(p);
    EXPECT_EQ(image->width(), 640);
    EXPECT_EQ(image->height(), 480);
    EXPECT_EQ(image->plane_0()->size(), 307200u);
    EXPECT_EQ(image->plane_1()->size(), 76800u);
    EXPECT_EQ(image->plane_2()->size(), 76800u);
  }
  EXPECT_TRUE(server->wait_for_output("Unsupported codec: V_MPEG4/ISO/AVC"));
  EXPECT_TRUE(server->wait_for_output("Unsupported image format: "));
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config)) << "the server keeps serving";
}

// A restart that comes while paused starts the file again from its first
// frame and sends nothing until play resumes.
TEST(WebmReplay, RestartWhilePaused) {
  temp_dir dir;
  make_webm(dir / "ten.webm", "--codec vp8 --width 64 --height 48 --frames 10 --fps 25");
  using orvane::gui::backend::webm_video_provider;
  auto connection = std::make_shared<orvane::gui::backend::fbs_connection>();
  webm_video_provider provider(dir / "ten.webm", 0, std::chrono::system_clock::now(), fbs::MessageType_CameraFrame,
                               true, 0);
  provider.add_subscriber(connection);
  provider.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  provider.restart(std::chrono::system_clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(connection->queued_messages(), 0u) << "paused: nothing is sent";

  provider.set_paused(false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (connection->queued_messages() < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One pass of the file: the pass begun before the restart was ended. A
  // picture may be skipped as late on a slow machine, never repeated.
  const auto sent = connection->queued_messages();
  EXPECT_LE(sent, 10u);
  EXPECT_GE(sent, emulated ? 1u : 8u);
}

// Random and mutated WebM files through the parser and the decoders for a
// fixed time: errors are exceptions, never crashes or sanitizer reports.
TEST(WebmReplay, FuzzedFiles) {
  temp_dir dir;
  make_webm(dir / "vp8.webm", "--codec vp8 --width 48 --height 32 --frames 4 --fps 25");
  make_webm(dir / "vp9.webm", "--codec vp9 --audio --width 40 --height 24 --frames 4 --fps 25");
  std::vector<std::string> seeds;
  for (const auto* name : {"vp8.webm", "vp9.webm"}) {
    std::ifstream in(dir / name, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The seeds themselves decode.
  for (const auto& seed : seeds) {
    std::size_t pictures = 0;
    orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size(),
                                      [&](const auto& p) {
                                        EXPECT_GE(p.width, 40u);
                                        ++pictures;
                                      });
    EXPECT_EQ(pictures, 4u);
  }
  orvane::test::log_silence quiet;
  // A damaged block that makes the parser skip nothing, which libwebm's own
  // readers refuse with an assertion (the fuzzer found it): decoded as far as
  // it goes, the process carries on.
  {
    std::ifstream in(ORVANE_SOURCE_DIR "/fuzz/corpus/webm/empty-skip-in-a-damaged-block", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                      [](const auto&) {});
  }
  // A block whose size field claims a terabyte: read as far as the file goes.
  {
    auto bytes = seeds[0];
    const auto block = bytes.find("\xA3\x01");
    ASSERT_NE(block, std::string::npos);
    const char huge[] = {'\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    bytes.replace(block + 2, 7, huge, 7);
    std::size_t pictures = 0;
    try {
      orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        [&](const auto&) { ++pictures; });
    } catch (const std::exception&) {
    }
    EXPECT_LE(pictures, 1u);
  }
  std::mt19937 rng(1234);
  std::size_t runs = 0, failures = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string bytes;
    if (rng() % 8 == 0) {
      bytes.resize(rng() % 2000);
      for (auto& b : bytes) b = static_cast<char>(rng());
    } else {
      bytes = seeds[rng() % seeds.size()];
      for (int flips = 1 + static_cast<int>(rng() % 6); flips > 0; --flips)
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      if (rng() % 6 == 0) bytes.resize(rng() % (bytes.size() + 1));
    }
    try {
      orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        [](const auto& p) {
                                          // Planes are whole: touch their last bytes.
                                          volatile std::uint8_t sink = p.y[std::size_t{p.width} * p.height - 1];
                                          sink = p.v[std::size_t{p.chroma_width} * p.chroma_height - 1];
                                          (void)sink;
                                        });
    } catch (const std::exception&) {
      ++failures;
    }
    ++runs;
  }
  EXPECT_GT(runs, 50u);
  EXPECT_GT(failures, 0u);
}

// OAK inputs in a build without device support or networks: each reports
// why it stopped, a bad focus value is refused, and the server keeps serving.
TEST(OakInputs, WithoutDeviceSupportTheServerCarriesOn) {
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input", "[oak,oak@14442C10D13EABCE00/near]", "--freespace_input", "oak@10.0.0.7/300"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 1));
  client.send(subscription(fbs::MessageType_FreespaceFrame, 0));
  EXPECT_TRUE(server->wait_for_output(
      "Handler for message type CameraFrame: Invalid focus value in OAK source: 14442C10D13EABCE00/near"));
  EXPECT_TRUE(
      server->wait_for_output("Reading from an OAK camera over USB failed: no OAK device support in this build"));
  // The freespace input needs its network first, which this build lacks.
  EXPECT_TRUE(server->wait_for_output(
      "Reading from an OAK camera over USB failed: Resource \"road-segmentation-adas-0001.blob\" not found!"));
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config)) << "the server keeps serving";
}

namespace {

// A counter of one stream in /status ("jpeg_encoded", say); 0 when absent.
std::vector<received> pictures_of(ws_client& client, std::chrono::milliseconds duration) {
  return of_type(client.collect(duration), fbs::MessageType_CameraFrame);
}

bool holds(const std::vector<received>& all, const received& one) {
  return std::any_of(all.begin(), all.end(), [&](const received& r) { return r.bytes == one.bytes; });
}

// A generated camera video that loops: 25 pictures a second.
struct looping_camera {
  explicit looping_camera(const std::string& size = "--width 320 --height 240") {
    make_webm(dir / "camera.webm", "--codec vp8 " + size + " --frames 50 --fps 25");
  }
  std::vector<std::string> args() const { return {"--camera_input", "webm@" + dir / "camera.webm", "--replay_duration", "2"}; }
  temp_dir dir;
};

}  // namespace

// Three clients on one camera: one that asks nothing gets the raw pictures,
// byte for byte the ones a client asking for raw planes gets; one asks for
// JPEG; one switches from raw planes to JPEG. Each picture is encoded once
// for both JPEG clients, and nothing is encoded while no client asks.
TEST(JpegPictures, ThreeClientsOnOneCamera) {
  looping_camera camera;
  unsigned short port = 0;
  auto server = server_process::start_listening(camera.args(), port);
  ws_client old_style(port), switching(port), jpeg(port);
  old_style.send(subscription(fbs::MessageType_CameraFrame, 0));
  switching.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_passthrough));
  const auto raw_phase = pictures_of(switching, 1500ms);
  const auto old_phase_one = pictures_of(old_style, 100ms);
  ASSERT_GE(raw_phase.size(), emulated ? 2u : 15u) << server->output();
  std::size_t matched = 0;
  for (const auto& r : raw_phase) {
    EXPECT_EQ(image_of(r)->format(), fbs::ImageFormat_yuv420p);
    matched += holds(old_phase_one, r) ? 1 : 0;
  }
  EXPECT_GE(matched + 2, raw_phase.size()) << "the raw pictures differ between the clients";
  EXPECT_EQ(stream_figure(port, "camera", 0, "jpeg_encoded"), 0u) << "encoded while nobody asked";

  const auto made_before = stream_figure(port, "camera", 0, "messages");
  switching.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  jpeg.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  const auto jpegs = pictures_of(jpeg, 2000ms);
  auto switched = pictures_of(switching, 100ms);
  const auto old_phase_two = pictures_of(old_style, 100ms);
  const auto encoded = stream_figure(port, "camera", 0, "jpeg_encoded");
  const auto made = stream_figure(port, "camera", 0, "messages") - made_before;
  // Raw pictures on their way when the switch came, then JPEG only.
  while (!switched.empty() && image_of(switched.front())->format() == fbs::ImageFormat_yuv420p)
    switched.erase(switched.begin());
  ASSERT_GE(jpegs.size(), emulated ? 2u : 20u);
  ASSERT_GE(switched.size(), emulated ? 2u : 20u);
  for (const auto* got : std::initializer_list<const std::vector<received>*>{&jpegs, &switched}) {
    for (const auto& r : *got) {
      const auto* image = image_of(r);
      ASSERT_EQ(image->format(), fbs::ImageFormat_jpeg);
      EXPECT_EQ(image->width(), 320);
      EXPECT_EQ(image->height(), 240);
      ASSERT_TRUE(image->plane_0());
      EXPECT_LT(image->plane_0()->size(), 320u * 240 * 3 / 2 / 4);
      // A whole JPEG file.
      EXPECT_EQ(image->plane_0()->Get(0), 0xFF);
      EXPECT_EQ(image->plane_0()->Get(image->plane_0()->size() - 1), 0xD9);
    }
  }
  // The same JPEG files for both, made once a picture at most.
  matched = 0;
  for (const auto& r : switched) matched += holds(jpegs, r) ? 1 : 0;
  EXPECT_GE(matched + 2, switched.size());
  EXPECT_GE(encoded, jpegs.size());
  EXPECT_LE(encoded, made + 1) << "a picture encoded more than once";
  EXPECT_LT(encoded, jpegs.size() + switched.size());
  EXPECT_FALSE(old_phase_two.empty());
  for (const auto& r : old_phase_two) EXPECT_EQ(image_of(r)->format(), fbs::ImageFormat_yuv420p);

  // Once no client asks for JPEG, encoding stops.
  jpeg.close();
  switching.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_passthrough));
  pictures_of(old_style, 500ms);
  const auto stopped_at = stream_figure(port, "camera", 0, "jpeg_encoded");
  EXPECT_FALSE(pictures_of(old_style, 1000ms).empty());
  EXPECT_EQ(stream_figure(port, "camera", 0, "jpeg_encoded"), stopped_at);
}

// Formats a subscription may not ask for are refused with a record naming
// them; the client keeps its other streams, and may ask again.
TEST(JpegPictures, AnUnsupportedFormatIsRefusedAndTheClientCarriesOn) {
  looping_camera camera;
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 400);
  auto args = camera.args();
  args.insert(args.end(), {"--radar_input", dir / "radar.csv"});
  unsigned short port = 0;
  auto server = server_process::start_listening(args, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  for (const auto format : {fbs::ImageFormat_rgb888, fbs::ImageFormat_yuv420p, static_cast<fbs::ImageFormat>(77)})
    client.send(picture_subscription(fbs::MessageType_CameraFrame, 0, format));
  const auto got = client.collect(1000ms);
  EXPECT_TRUE(of_type(got, fbs::MessageType_CameraFrame).empty());
  EXPECT_FALSE(of_type(got, fbs::MessageType_RadarPointCloud).empty());
  EXPECT_TRUE(server->wait_for_output(
      "A CameraFrame subscription asked for pictures of format rgb888, which the server does not send: ask for jpeg, "
      "passthrough for raw planes, h264, or vp8 or vp9 for a recording's own video frames"));
  EXPECT_TRUE(server->wait_for_output("asked for pictures of format 77,"));
  client.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  const auto picture = client.next_of(fbs::MessageType_CameraFrame);
  ASSERT_TRUE(picture);
  EXPECT_EQ(image_of(*picture)->format(), fbs::ImageFormat_jpeg);
}

// An encoder made far slower than the camera holds up neither the raw
// pictures nor the radar of another client: it skips to the newest picture,
// and counts what it skipped.
TEST(JpegPictures, ASlowEncoderDelaysNoOtherStream) {
  looping_camera camera("--width 160 --height 120");
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 400);
  auto args = camera.args();
  args.insert(args.end(), {"--radar_input", dir / "radar.csv"});
  unsigned short port = 0;
  auto server = server_process::start_listening_hooked({"slow_picture_conversion_ms=1000"}, args, port);
  ws_client raw(port), jpeg(port);
  raw.send(subscription(fbs::MessageType_CameraFrame, 0));
  raw.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  jpeg.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  const auto got = raw.collect(3000ms);
  const auto jpegs = pictures_of(jpeg, 100ms);
  const auto pictures = of_type(got, fbs::MessageType_CameraFrame);
  const auto radar = of_type(got, fbs::MessageType_RadarPointCloud);
  // 75 pictures and 30 radar frames (10 a second) came in 3 s.
  EXPECT_LE(jpegs.size(), 4u);
  EXPECT_GE(pictures.size(), std::max<std::size_t>(3 * jpegs.size(), emulated ? 6u : 50u)) << server->output();
  EXPECT_GE(radar.size(), emulated ? 10u : 20u);
  EXPECT_GT(stream_figure(port, "camera", 0, "conversions_skipped"), 0u);
  EXPECT_TRUE(server->wait_for_output("Converting the pictures of camera/0 falls behind"));
}

// A drive recorded with JPEG pictures plays back as JPEG to a client that
// asks nothing, and decoded to yuv420p for one that asks for raw planes.
TEST(JpegPictures, RecordedAsJpegPlaysBackToBothKinds) {
  looping_camera camera;
  auto args = camera.args();
  args.insert(args.end(), {"--record_output", camera.dir / "drive.mcap", "--record_pictures", "jpeg"});
  {
    unsigned short port = 0;
    auto recording = server_process::start_listening(args, port);
    // The recorder asks for every stream: the camera runs without a client.
    for (int i = 0; i < 100 && stream_figure(port, "camera", 0, "jpeg_encoded") < 20; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_GE(stream_figure(port, "camera", 0, "jpeg_encoded"), 20u) << recording->output();
    recording->signal(SIGTERM);
    ASSERT_EQ(recording->wait_exit(), 0);
  }
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--recording_input", camera.dir / "drive.mcap", "--replay_duration", "1"}, port);
  ws_client as_recorded(port), raw(port);
  as_recorded.send(subscription(fbs::MessageType_CameraFrame, 0));
  raw.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_passthrough));
  const auto jpegs = pictures_of(as_recorded, 1500ms);
  const auto decoded = pictures_of(raw, 100ms);
  ASSERT_GE(jpegs.size(), emulated ? 2u : 10u) << server->output();
  ASSERT_GE(decoded.size(), emulated ? 2u : 10u);
  for (const auto& r : jpegs) EXPECT_EQ(image_of(r)->format(), fbs::ImageFormat_jpeg);
  for (const auto& r : decoded) {
    const auto* image = image_of(r);
    ASSERT_EQ(image->format(), fbs::ImageFormat_yuv420p);
    EXPECT_EQ(image->width(), 320);
    EXPECT_EQ(image->plane_0()->size(), 320u * 240);
    EXPECT_EQ(image->plane_1()->size(), 160u * 120);
    // The upper half of the picture is a flat grey of about 180.
    EXPECT_NEAR(image->plane_0()->Get(10 * 320 + 10), 180, 12);
  }
  EXPECT_GE(stream_figure(port, "camera", 0, "jpeg_decoded"), decoded.size());
}

namespace {

bool have_ffmpeg() { return run_command("ffmpeg -version").status == 0; }

// The frames of an IVF file, in order.
std::vector<std::string> ivf_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> frames;
  if (file.size() < 32 || file.compare(0, 4, "DKIF") != 0) return frames;
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3])) << 24;
  };
  for (std::size_t at = u32(4) >> 16; at + 12 <= file.size();) {
    const auto size = u32(at);
    if (at + 12 + size > file.size()) break;
    frames.push_back(file.substr(at + 12, size));
    at += 12 + size;
  }
  return frames;
}

// Writes `frames` as an IVF file of `fourcc` ("VP80", "VP90").
void write_ivf(const std::string& path, const char* fourcc, unsigned width, unsigned height,
               const std::vector<std::string>& frames) {
  std::string out = "DKIF";
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(0, 2), put(32, 2), out += fourcc, put(width, 2), put(height, 2), put(25, 4), put(1, 4);
  put(frames.size(), 4), put(0, 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    put(frames[i].size(), 4), put(i, 8);
    out += frames[i];
  }
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

// A client asking for a recording's own codec gets the file's frames as the
// file holds them, decoded by nobody on the way: each client, whenever it
// joins, starts at a keyframe and then gets every frame in order, so an
// independent decoder (ffmpeg) reads what it got without an error. A raw
// client beside it still gets pictures, and no client gets the other's form.
TEST(VideoPassthrough, FramesGoAsTheFileHoldsThemFromAKeyframe) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  temp_dir dir;
  make_webm(dir / "vp8.webm", "--codec vp8 --width 160 --height 120 --frames 50 --fps 25 --key-every 10");
  struct file_case {
    std::string path;
    fbs::ImageFormat codec;
    const char* fourcc;
    const char* replay_duration;
  };
  std::vector<file_case> cases = {{dir / "vp8.webm", fbs::ImageFormat_vp8, "VP80", "2"}};
  if (std::filesystem::exists(shared_data / "webm/bear-vp9.webm"))
    cases.push_back({(shared_data / "webm/bear-vp9.webm").string(), fbs::ImageFormat_vp9, "VP90", "1.5"});
  else
    std::cout << "the real recording's case is left out: " << (shared_data / "webm") << " is absent\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto copied = run_command("ffmpeg -v error -y -i " + c.path + " -an -c:v copy -f ivf " + dir / "file.ivf");
    ASSERT_EQ(copied.status, 0) << copied.output;
    const auto file = ivf_frames(dir / "file.ivf");
    ASSERT_GT(file.size(), 10u);
    unsigned short port = 0;
    auto server = server_process::start_listening(
        {"--camera_input", "webm@" + c.path, "--replay_duration", c.replay_duration}, port);
    ws_client raw(port);
    raw.send(subscription(fbs::MessageType_CameraFrame, 0));
    std::vector<std::unique_ptr<ws_client>> clients;
    std::vector<std::future<std::vector<received>>> got;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<ws_client>(port));
      clients.back()->send(picture_subscription(fbs::MessageType_CameraFrame, 0, c.codec));
      got.push_back(std::async(std::launch::async, [&, i] { return clients[i]->collect(std::chrono::milliseconds(4500 - 700 * i)); }));
      std::this_thread::sleep_for(700ms);
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      const auto frames = of_type(got[i].get(), fbs::MessageType_CameraFrame);
      ASSERT_GE(frames.size(), emulated ? 2u : 10u) << server->output();
      // Where in the file the frames so far can be: each is byte for byte
      // the one after the last, or the first again after a loop. (A made-up
      // picture may repeat, so one frame's bytes may be at several places.)
      // Only a keyframe may come after a gap, as a client whose link lost a
      // frame skips to one; a client reading flat out loses none.
      std::vector<std::string> bytes;
      std::set<std::size_t> at;
      std::size_t gaps = 0;
      for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto* image = image_of(frames[k]);
        ASSERT_EQ(image->format(), c.codec);
        bytes.emplace_back(reinterpret_cast<const char*>(image->plane_0()->data()), image->plane_0()->size());
        std::set<std::size_t> next;
        for (int after_gap = 0; after_gap < 2 && next.empty(); ++after_gap) {
          if (after_gap && !image->key_frame()) break;
          for (std::size_t f = 0; f < file.size(); ++f) {
            const bool follows = k == 0 || after_gap || at.contains(f - 1) || (f == 0 && !at.empty());
            if (follows && file[f] == bytes.back()) next.insert(f);
          }
          gaps += after_gap && !next.empty() ? 1 : 0;
        }
        ASSERT_FALSE(next.empty()) << "frame " << k << " is the file's next one, byte for byte";
        at = std::move(next);
        if (k == 0) {
          EXPECT_TRUE(image->key_frame()) << "a client starts at a keyframe";
        }
        if (at.contains(0) && at.size() == 1) {
          EXPECT_TRUE(image->key_frame()) << "the file's first frame is a keyframe";
        }
      }
      // Under an emulator the server may fall so far behind that a client's
      // link holds frames back.
      if (!emulated) {
        EXPECT_EQ(gaps, 0u) << "a client reading flat out loses no frame";
      }
      write_ivf(dir / "got.ivf", c.fourcc, image_of(frames[0])->width(), image_of(frames[0])->height(), bytes);
      const auto decoded = run_command("ffmpeg -v error -xerror -i " + dir / "got.ivf" + " -f null -");
      EXPECT_EQ(decoded.status, 0) << decoded.output;
      EXPECT_EQ(decoded.output, "") << "no decoder error";
    }
    const auto pictures = of_type(raw.collect(500ms), fbs::MessageType_CameraFrame);
    ASSERT_FALSE(pictures.empty());
    for (const auto& p : pictures) EXPECT_EQ(image_of(p)->format(), fbs::ImageFormat_yuv420p);
  }
}

// A recording of the camera as H.264, with a keyframe only at its start,
// played from a point past it: the client gets the frames from that keyframe
// on at once, so it starts with a keyframe and decodes everything, instead
// of waiting for a keyframe the recording does not hold. A client asking for
// JPEG or raw planes gets the video decoded, from the start point on.
TEST(H264Video, PlaybackStartsAtTheKeyframeBeforeItsStart) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  looping_camera camera;
  const auto file = camera.dir / "drive.mcap";
  {
    auto args = camera.args();
    args.insert(args.end(), {"--record_output", file, "--record_pictures", "h264", "--video_keyframe_interval", "60"});
    unsigned short port = 0;
    auto recording = server_process::start_listening(args, port);
    std::this_thread::sleep_for(4s);
    recording->signal(SIGTERM);
    ASSERT_EQ(recording->wait_exit(20s), 0) << recording->output();
  }
  // Clients asking for JPEG or raw planes, each starting a playback of its
  // own: the video decoded from the start point on.
  for (const auto format : {fbs::ImageFormat_jpeg, fbs::ImageFormat_passthrough}) {
    SCOPED_TRACE(fbs::EnumNameImageFormat(format));
    unsigned short port = 0;
    auto server = server_process::start_listening({"--recording_input", file, "--recording_start", "2.5"}, port);
    ws_client client(port);
    client.send(picture_subscription(fbs::MessageType_CameraFrame, 0, format));
    const auto pictures = of_type(client.collect(2s), fbs::MessageType_CameraFrame);
    ASSERT_GE(pictures.size(), emulated ? 2u : 20u) << server->output();
    for (const auto& p : pictures) {
      EXPECT_EQ(image_of(p)->format(), format == fbs::ImageFormat_jpeg ? format : fbs::ImageFormat_yuv420p);
      EXPECT_EQ(image_of(p)->width(), 320);
      EXPECT_EQ(image_of(p)->height(), 240);
    }
  }
  unsigned short port = 0;
  auto server = server_process::start_listening({"--recording_input", file, "--recording_start", "2.5"}, port);
  ws_client client(port);
  client.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264));
  const auto frames = of_type(client.collect(2s), fbs::MessageType_CameraFrame);
  ASSERT_GE(frames.size(), emulated ? 2u : 20u) << server->output();
  std::string stream;
  std::size_t keyframes = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const auto* image = image_of(frames[k]);
    ASSERT_EQ(image->format(), fbs::ImageFormat_h264);
    if (k == 0) {
      EXPECT_TRUE(image->key_frame()) << "playback starts at a keyframe";
    }
    keyframes += image->key_frame() ? 1 : 0;
    stream.append(reinterpret_cast<const char*>(image->plane_0()->data()), image->plane_0()->size());
  }
  EXPECT_EQ(keyframes, 1u) << "the recording's only keyframe is before the start";
  std::ofstream(camera.dir / "played.h264", std::ios::binary) << stream;
  const auto decoded = run_command("ffmpeg -v error -xerror -f h264 -i " + camera.dir / "played.h264" + " -f null -");
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "") << "no decoder error";
}

// A client that asks for video is told what became of its subscription:
// accepted at once; refused with the reason for a layer the server does not
// know, and later when the camera's pictures cannot be encoded (8x8 is less
// than H.264's macroblock). A client that comes while they cannot is told so
// too; a JPEG client of the same camera keeps its pictures and, asking for
// no video, gets no reply.
TEST(H264Video, AVideoClientIsToldWhatBecameOfItsSubscription) {
  looping_camera camera("--width 8 --height 8");
  unsigned short port = 0;
  auto server = server_process::start_listening(camera.args(), port);
  struct reply {
    std::string kind;
    int index = -1;
    fbs::ImageFormat format = fbs::ImageFormat_passthrough;
    fbs::VideoLayer layer = fbs::VideoLayer_by_link;
    std::string refused;  // empty: accepted
  };
  const auto replies_of = [](const std::vector<received>& got) {
    std::vector<reply> replies;
    for (const auto& r : got) {
      const auto* m = r.message()->message_as_SubscriptionReply();
      if (!m) continue;
      replies.push_back({m->kind() ? m->kind()->str() : "", m->index(), m->format(), m->layer(),
                         m->refused() ? m->refused()->str() : ""});
    }
    return replies;
  };
  ws_client first(port), jpeg(port);
  first.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264));
  jpeg.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_jpeg));
  auto jpeg_got = std::async(std::launch::async, [&] { return jpeg.collect(3000ms); });
  const auto first_replies = replies_of(first.collect(1500ms));
  ws_client later(port), bad_layer(port);
  later.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264, fbs::VideoLayer_low));
  bad_layer.send(picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264,
                                      static_cast<fbs::VideoLayer>(9)));
  const auto later_replies = replies_of(later.collect(1000ms));
  const auto bad_layer_replies = replies_of(bad_layer.collect(1000ms));

  const std::string too_small = "a picture of 8x8 is too small (at least 16x16)";
  struct client_case {
    const char* name;
    const std::vector<reply>& got;
    fbs::VideoLayer layer;
    std::vector<std::string> refusals;  // one reply each, in order; empty: accepted
  };
  const client_case cases[] = {
      {"the first: accepted, then refused by the encoder", first_replies, fbs::VideoLayer_by_link, {"", too_small}},
      {"one that comes later, for the low layer (half the size): told at once", later_replies, fbs::VideoLayer_low,
       {"", "a picture of 4x4 is too small"}},
      {"an unknown layer", bad_layer_replies, fbs::VideoLayer_by_link, {"asked for layer 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.size(), c.refusals.size()) << server->output();
    for (std::size_t i = 0; i < c.got.size(); ++i) {
      EXPECT_EQ(c.got[i].kind, "camera");
      EXPECT_EQ(c.got[i].index, 0);
      EXPECT_EQ(c.got[i].format, fbs::ImageFormat_h264);
      EXPECT_EQ(c.got[i].layer, c.layer);
      if (c.refusals[i].empty())
        EXPECT_EQ(c.got[i].refused, "") << "accepted";
      else
        EXPECT_NE(c.got[i].refused.find(c.refusals[i]), std::string::npos) << c.got[i].refused;
    }
  }
  const auto jpegs = jpeg_got.get();
  EXPECT_TRUE(replies_of(jpegs).empty()) << "a client that asks for no video gets no reply";
  EXPECT_GE(of_type(jpegs, fbs::MessageType_CameraFrame).size(), emulated ? 2u : 20u) << "JPEG pictures go on";
  EXPECT_TRUE(server->wait_for_output("Cannot encode a picture of camera/0 as H.264"));
}

// A client asking for H.264 gets the camera encoded once for every client
// that asks: each, whenever it joins, starts at a keyframe, and an
// independent decoder (ffmpeg) reads all it got without an error, each
// picture within 38 dB of a raw picture of the camera; clients of the other
// forms keep theirs.
TEST(H264Video, EncodedOnceAndReadByAnIndependentDecoder) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg, the independent decoder, is not installed";
  looping_camera camera;
  unsigned short port = 0;
  auto server = server_process::start_listening(camera.args(), port);
  ws_client raw(port);
  raw.send(subscription(fbs::MessageType_CameraFrame, 0));
  auto raw_pictures = std::async(std::launch::async, [&] { return raw.collect(2500ms); });
  std::vector<std::unique_ptr<ws_client>> clients;
  std::vector<std::future<std::vector<received>>> got;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<ws_client>(port));
    // The full layer, whatever the link: this is the encoder's picture.
    clients.back()->send(
        picture_subscription(fbs::MessageType_CameraFrame, 0, fbs::ImageFormat_h264, fbs::VideoLayer_full));
    got.push_back(std::async(std::launch::async, [&, i] { return clients[i]->collect(std::chrono::milliseconds(3500 - 700 * i)); }));
    std::this_thread::sleep_for(700ms);
  }
  const auto references = of_type(raw_pictures.get(), fbs::MessageType_CameraFrame);
  ASSERT_GE(references.size(), emulated ? 2u : 20u);
  std::size_t most = 0;
  temp_dir dir;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const auto frames = of_type(got[i].get(), fbs::MessageType_CameraFrame);
    ASSERT_GE(frames.size(), emulated ? 2u : 10u) << server->output();
    most = std::max(most, frames.size());
    std::string stream;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const auto* image = image_of(frames[k]);
      ASSERT_EQ(image->format(), fbs::ImageFormat_h264);
      EXPECT_EQ(image->width(), 320);
      EXPECT_EQ(image->height(), 240);
      if (k == 0) {
        EXPECT_TRUE(image->key_frame()) << "a client starts at a keyframe";
      }
      stream.append(reinterpret_cast<const char*>(image->plane_0()->data()), image->plane_0()->size());
    }
    std::ofstream(dir / "got.h264", std::ios::binary) << stream;
    const auto decoded = run_command("ffmpeg -v error -xerror -y -f h264 -i " + dir / "got.h264" +
                               " -f rawvideo -pix_fmt yuv420p " + dir / "got.yuv");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(decoded.output, "") << "no decoder error";
    std::ifstream in(dir / "got.yuv", std::ios::binary);
    const std::string yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t luma = 320 * 240, picture = luma * 3 / 2;
    ASSERT_EQ(yuv.size(), frames.size() * picture) << "every access unit decodes to one picture";
    // The loop repeats its pictures: each decoded one is compared with the
    // raw picture it is closest to.
    double worst = INFINITY;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      double best = 0;
      for (const auto& r : references)
        best = std::max(best, psnr({image_of(r)->plane_0()->data(), luma},
                                   {reinterpret_cast<const std::uint8_t*>(yuv.data() + k * picture), luma}));
      worst = std::min(worst, best);
    }
    EXPECT_GE(worst, 38) << "the worst picture's luma PSNR";
  }
  // Once for every client: no more pictures encoded than the stream made.
  const auto encoded = stream_figure(port, "camera", 0, "messages", "h264");
  EXPECT_GE(encoded, most);
  EXPECT_LE(encoded, stream_figure(port, "camera", 0, "messages"));
  EXPECT_FALSE(of_type(raw.collect(300ms), fbs::MessageType_CameraFrame).empty()) << "the raw client keeps its pictures";
}
