// Camera and freespace video through the real binary: WebM recordings
// decoded with VP8/VP9 and replayed as yuv420p pictures.
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";

std::vector<received> of_type(std::vector<received> all, fbs::MessageType type) {
  std::erase_if(all, [&](const received& r) { return r.message()->message_type() != type; });
  return all;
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
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 1));
  client.send(subscription(fbs::MessageType_FreespaceFrame, 0));
  const auto all = client.collect(std::chrono::milliseconds(1500));
  std::vector<received> vp8, vp9;
  for (auto& m : of_type(all, fbs::MessageType_CameraFrame))
    (m.message()->message_as_CameraFrame()->camera_index() == 0 ? vp8 : vp9).push_back(std::move(m));
  const auto freespace = of_type(all, fbs::MessageType_FreespaceFrame);
  // A first frame that a slow start makes late is skipped; under an
  // emulator decoding may fall behind and skip more.
  const bool emulated = !std::string(ORVANE_SERVER_LAUNCHER).empty();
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

TEST(WebmReplay, RecordingsBecomePictures) {
  if (!std::filesystem::exists(shared_data)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  const auto bear = (shared_data / "webm/bear-vp9.webm").string();
  const auto bunny = (shared_data / "webm/bbb_480p_vp9_opus_1second.webm").string();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--camera_input", "[webm@" + bear + ",webm@" + bunny + "]", "--freespace_input", "webm@" + bear}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 1));
  client.send(subscription(fbs::MessageType_FreespaceFrame, 0));
  const auto all = client.collect(std::chrono::milliseconds(3500));
  std::vector<received> bears, bunnies;
  for (auto& m : of_type(all, fbs::MessageType_CameraFrame))
    (m.message()->message_as_CameraFrame()->camera_index() == 0 ? bears : bunnies).push_back(std::move(m));
  const auto freespace = of_type(all, fbs::MessageType_FreespaceFrame);

  // 82 frames of 320x240 in 2.7 s; 24 of 854x480 beside an audio track.
  // A first frame that a slow start makes late is skipped; under an emulator
  // decoding falls behind and skips many.
  const bool emulated = !std::string(ORVANE_SERVER_LAUNCHER).empty();
  EXPECT_LE(bears.size(), 82u);
  EXPECT_LE(bunnies.size(), 24u);
  if (!emulated) {
    EXPECT_GE(bears.size(), 81u) << server->output();
    EXPECT_GE(bunnies.size(), 23u);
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
