// JPEG pictures: the codec's round trip and its refusals, and a picture
// stream's fan-out converting once for the subscribers that asked for the
// other form, without holding up the others.
#include "distribution/fan_out.hpp"
#include "distribution/picture_conversion.hpp"
#include "fixtures/scenes.hpp"
#include "pictures/jpeg_codec.hpp"
#include "ws/keyframe_asks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace orvane::test;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;
namespace pictures = orvane::pictures;
using orvane::gui::backend::fan_out;
using orvane::gui::backend::picture_request;
using orvane::gui::backend::stream_counters;

namespace {

struct codec_case {
  const char* name;
  pictures::raw_layout layout;
  unsigned width, height;
};

class JpegRoundTrip : public testing::TestWithParam<codec_case> {};

}  // namespace

// Every layout encodes at quality 80 to a JPEG that decodes to the picture's
// size, within 35 dB of the original on each plane.
TEST_P(JpegRoundTrip, DecodesToTheSizeWithin35Db) {
  const auto& c = GetParam();
  const auto rgb = rgb_scene(c.width, c.height);
  const auto yuv = yuv420p_of(rgb, c.width, c.height);
  const auto rgba = rgba_of(rgb);
  const auto sizes = pictures::yuv420p_plane_sizes(c.width, c.height);
  const std::span<const std::uint8_t> all(yuv);
  pictures::raw_picture raw{c.layout, c.width, c.height, {}};
  switch (c.layout) {
    case pictures::raw_layout::yuv420p:
      raw.planes = {all.subspan(0, sizes[0]), all.subspan(sizes[0], sizes[1]), all.subspan(sizes[0] + sizes[1])};
      break;
    case pictures::raw_layout::rgb888: raw.planes[0] = rgb; break;
    case pictures::raw_layout::rgba8888: raw.planes[0] = rgba; break;
  }
  pictures::jpeg_encoder encoder;
  const auto jpeg = encoder.encode(raw, 80);
  ASSERT_GT(jpeg.size(), 100u);
  if (c.width * c.height >= 64 * 64) {
    EXPECT_LT(jpeg.size(), yuv.size() / 4) << "hardly compressed";
  }
  const std::vector<std::uint8_t> file(jpeg.begin(), jpeg.end());

  pictures::jpeg_decoder decoder;
  const auto decoded = decoder.decode(file);
  ASSERT_EQ(decoded.width, c.width);
  ASSERT_EQ(decoded.height, c.height);
  ASSERT_EQ(decoded.bytes.size(), yuv.size());
  const auto planes = decoded.planes();
  const char* names[] = {"Y", "U", "V"};
  const std::span<const std::uint8_t> original[] = {all.subspan(0, sizes[0]), all.subspan(sizes[0], sizes[1]),
                                                    all.subspan(sizes[0] + sizes[1])};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(psnr(original[i], planes[i]), 35.0) << names[i];
}

INSTANTIATE_TEST_SUITE_P(Layouts, JpegRoundTrip,
                         testing::Values(codec_case{"yuv420p_even", pictures::raw_layout::yuv420p, 640, 360},
                                         codec_case{"yuv420p_odd", pictures::raw_layout::yuv420p, 641, 361},
                                         codec_case{"yuv420p_one_pixel", pictures::raw_layout::yuv420p, 1, 1},
                                         codec_case{"rgb888", pictures::raw_layout::rgb888, 320, 240},
                                         codec_case{"rgb888_odd", pictures::raw_layout::rgb888, 321, 239},
                                         codec_case{"rgba8888", pictures::raw_layout::rgba8888, 320, 240}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(JpegEncoder, RefusesWhatCannotBeEncoded) {
  const std::vector<std::uint8_t> bytes(640 * 360 * 4, 128);
  const std::span<const std::uint8_t> all(bytes);
  struct refusal {
    const char* name;
    pictures::raw_picture picture;
    int quality;
  } cases[] = {
      {"short luma", {pictures::raw_layout::yuv420p, 640, 360, {all.subspan(0, 1000), all, all}}, 80},
      {"short chroma", {pictures::raw_layout::yuv420p, 640, 360, {all, all, all.subspan(0, 57599)}}, 80},
      {"missing plane", {pictures::raw_layout::yuv420p, 640, 360, {all, all, {}}}, 80},
      {"short rgb", {pictures::raw_layout::rgb888, 640, 360, {all.subspan(0, 640 * 360 * 3 - 1), {}, {}}}, 80},
      {"short rgba", {pictures::raw_layout::rgba8888, 640, 360, {all.subspan(0, 640 * 360 * 3), {}, {}}}, 80},
      {"no width", {pictures::raw_layout::yuv420p, 0, 360, {all, all, all}}, 80},
      {"quality 0", {pictures::raw_layout::yuv420p, 64, 36, {all, all, all}}, 0},
      {"quality 101", {pictures::raw_layout::yuv420p, 64, 36, {all, all, all}}, 101},
  };
  pictures::jpeg_encoder encoder;
  for (const auto& c : cases) EXPECT_THROW(encoder.encode(c.picture, c.quality), pictures::picture_error) << c.name;
  // And the encoder still works after them.
  EXPECT_GT(encoder.encode({pictures::raw_layout::yuv420p, 64, 36, {all, all, all}}, 80).size(), 100u);
}

// Whatever the bytes, a damaged or oversized JPEG is an error and never a
// partly grey picture.
TEST(JpegDecoder, RefusesDamagedAndOversizedFiles) {
  const auto rgb = rgb_scene(160, 120);
  pictures::jpeg_encoder encoder;
  const auto encoded = encoder.encode({pictures::raw_layout::rgb888, 160, 120, {rgb, {}, {}}}, 80);
  const std::vector<std::uint8_t> good(encoded.begin(), encoded.end());
  // The frame header (SOF0) holds the height and width, big-endian, 3 and 5
  // bytes after its marker.
  std::vector<std::uint8_t> huge = good;
  std::size_t sof = 0;
  for (std::size_t i = 0; i + 1 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) sof = i;
  ASSERT_NE(sof, 0u);
  huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = 0xFF;  // 65535 × 65535
  struct refusal {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not a JPEG", std::vector<std::uint8_t>(1000, 0x42)},
      {"cut in half", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(sof + 20))},
      {"claims 65535 x 65535", huge},
  };
  pictures::jpeg_decoder decoder;
  for (const auto& c : cases) EXPECT_THROW(decoder.decode(c.bytes), pictures::picture_error) << c.name;
  EXPECT_EQ(decoder.decode(good).width, 160u);
}

namespace {

// A subscriber that keeps what it is sent, and when.
class keeper : public orvane::ws::subscriber {
 public:
  void send(orvane::ws::shared_message message) override {
    std::lock_guard lock(mutex_);
    got_.push_back({std::move(message), std::chrono::steady_clock::now()});
    arrived_.notify_all();
  }
  struct arrival {
    orvane::ws::shared_message message;
    std::chrono::steady_clock::time_point at;
  };
  // Waits up to `timeout` for `count` messages; what came.
  std::vector<arrival> wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<arrival> got_;
};

const fbs::Image* image_in(const orvane::ws::shared_message& m) {
  return fbs::GetMessage(m.data())->message_as_CameraFrame()->image();
}

// A CameraFrame of camera 2: a yuv420p scene, or its JPEG.
orvane::ws::shared_message camera_picture(bool jpeg, unsigned width = 320, unsigned height = 240) {
  const auto rgb = rgb_scene(width, height);
  const auto yuv = yuv420p_of(rgb, width, height);
  const auto sizes = pictures::yuv420p_plane_sizes(width, height);
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<fbs::Image> image;
  if (jpeg) {
    pictures::jpeg_encoder encoder;
    const auto file = encoder.encode({pictures::raw_layout::rgb888, width, height, {rgb, {}, {}}}, 90);
    image = fbs::CreateImage(b, fbs::ImageFormat_jpeg, static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(height), b.CreateVector(file.data(), file.size()));
  } else {
    image = fbs::CreateImage(b, fbs::ImageFormat_yuv420p, static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(height), b.CreateVector(yuv.data(), sizes[0]),
                             b.CreateVector(yuv.data() + sizes[0], sizes[1]),
                             b.CreateVector(yuv.data() + sizes[0] + sizes[1], sizes[2]));
  }
  b.Finish(fbs::CreateMessage(b, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(b, 2, image).Union()));
  return orvane::ws::shared_message::copy_of(b.GetBufferPointer(), b.GetSize());
}

// One picture stream's fan-out, with a subscriber that asked nothing and
// one that asked for raw planes.
class PictureFanOut : public testing::Test {
 protected:
  std::shared_ptr<stream_counters> counters = std::make_shared<stream_counters>("camera/2");
  fan_out out{counters};
  std::shared_ptr<keeper> old_style = std::make_shared<keeper>(), raw = std::make_shared<keeper>();
  void SetUp() override {
    out.add(old_style);
    out.add(raw, picture_request::raw);
  }
};

struct slow_conversion {
  explicit slow_conversion(std::chrono::milliseconds d) { orvane::gui::backend::slow_picture_conversion(d); }
  ~slow_conversion() { orvane::gui::backend::slow_picture_conversion(0ms); }
};

}  // namespace

// Raw pictures: a subscriber that asked nothing, and one that asked for raw
// planes, get the very buffer; two that asked for JPEG get one JPEG, made
// once a picture. Nothing is encoded while nobody asks for JPEG.
TEST_F(PictureFanOut, EncodesOnceForEveryJpegSubscriber) {
  const auto picture = camera_picture(false);
  out.send(picture, fbs::MessageType_CameraFrame);
  ASSERT_EQ(old_style->wait_for(1).size(), 1u);
  EXPECT_EQ(counters->jpeg_encoded(), 0u);

  auto jpeg_a = std::make_shared<keeper>(), jpeg_b = std::make_shared<keeper>();
  out.add(jpeg_a, picture_request::jpeg);
  out.add(jpeg_b, picture_request::jpeg);
  out.send(picture, fbs::MessageType_CameraFrame);
  const auto a = jpeg_a->wait_for(1), b = jpeg_b->wait_for(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].message.data(), b[0].message.data()) << "one JPEG, shared";
  EXPECT_EQ(a[0].message.stream(), counters->stream());
  const auto* image = image_in(a[0].message);
  EXPECT_EQ(image->format(), fbs::ImageFormat_jpeg);
  EXPECT_EQ(image->width(), 320);
  EXPECT_EQ(image->height(), 240);
  EXPECT_EQ(fbs::GetMessage(a[0].message.data())->message_as_CameraFrame()->camera_index(), 2);
  EXPECT_EQ(counters->jpeg_encoded(), 1u);
  for (auto* k : {old_style.get(), raw.get()}) {
    const auto got = k->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message.data(), picture.data()) << "the raw picture itself";
  }

  // A subscriber that asks again for raw planes switches.
  out.add(jpeg_b, picture_request::raw);
  out.send(picture, fbs::MessageType_CameraFrame);
  EXPECT_EQ(jpeg_b->wait_for(2)[1].message.data(), picture.data());
  EXPECT_EQ(jpeg_a->wait_for(2).size(), 2u);
  EXPECT_EQ(counters->jpeg_encoded(), 2u);
}

// JPEG pictures (a drive recorded so): as they are to those that asked
// nothing or JPEG, and decoded once to yuv420p for those that asked for raw
// planes. A damaged JPEG reaches no raw subscriber, and is counted.
TEST_F(PictureFanOut, DecodesForRawSubscribersAndRefusesDamage) {
  const auto jpeg = camera_picture(true, 321, 239);
  out.send(jpeg, fbs::MessageType_CameraFrame);
  const auto decoded = raw->wait_for(1);
  ASSERT_EQ(decoded.size(), 1u);
  const auto* image = image_in(decoded[0].message);
  EXPECT_EQ(image->format(), fbs::ImageFormat_yuv420p);
  EXPECT_EQ(image->width(), 321);
  EXPECT_EQ(image->plane_0()->size(), 321u * 239u);
  EXPECT_EQ(image->plane_2()->size(), 161u * 120u);
  const auto original = yuv420p_of(rgb_scene(321, 239), 321, 239);
  EXPECT_GE(psnr(std::span(original).subspan(0, 321 * 239), std::span(image->plane_0()->data(), 321 * 239)), 35.0);
  EXPECT_EQ(old_style->wait_for(1)[0].message.data(), jpeg.data());
  EXPECT_EQ(counters->jpeg_decoded(), 1u);

  // The same message with its JPEG cut short.
  auto damaged_bytes = std::vector<std::uint8_t>(jpeg.data(), jpeg.data() + jpeg.size());
  const auto* plane = image_in(jpeg)->plane_0();
  const auto offset = static_cast<std::size_t>(plane->data() - jpeg.data());
  std::fill(damaged_bytes.begin() + static_cast<long>(offset + plane->size() / 2),
            damaged_bytes.begin() + static_cast<long>(offset + plane->size()), 0);
  out.send(orvane::ws::shared_message::copy_of(damaged_bytes.data(), damaged_bytes.size()),
           fbs::MessageType_CameraFrame);
  EXPECT_EQ(old_style->wait_for(2).size(), 2u);
  for (int i = 0; i < 200 && counters->refusals().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(counters->refusals().size(), 1u);
  EXPECT_EQ(counters->refusals()[0].reason, "JPEG not decodable");
  EXPECT_EQ(raw->wait_for(2, 200ms).size(), 1u);
  EXPECT_EQ(counters->jpeg_decoded(), 1u);
}

// An encoder far slower than the pictures come holds up no raw subscriber:
// it converts the newest picture waiting and counts the ones it skipped.
TEST_F(PictureFanOut, ASlowEncoderSkipsToTheNewestAndDelaysNobody) {
  const slow_conversion slow(300ms);
  auto jpeg = std::make_shared<keeper>();
  out.add(jpeg, picture_request::jpeg);
  // Ten pictures told apart by their widths: 300, 302, ... 318.
  std::vector<orvane::ws::shared_message> pictures;
  for (unsigned i = 0; i < 10; ++i) pictures.push_back(camera_picture(false, 300 + 2 * i, 200));
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : pictures) out.send(p, fbs::MessageType_CameraFrame);
  const auto sent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent, 250ms) << "the raw path waited for the encoder";
  EXPECT_EQ(old_style->wait_for(10).size(), 10u);
  EXPECT_EQ(raw->wait_for(10).size(), 10u);
  // At most the first picture (if the encoder took it before the next came)
  // and the newest are encoded; the ones between are skipped.
  const auto got = [&] {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      auto all = jpeg->wait_for(1, 100ms);
      if (!all.empty() && image_in(all.back().message)->width() == 318) return all;
    }
    return jpeg->wait_for(1, 0ms);
  }();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(image_in(got.back().message)->width(), 318) << "the newest picture";
  EXPECT_LE(got.size(), 2u);
  EXPECT_EQ(counters->jpeg_encoded(), got.size());
  EXPECT_EQ(counters->jpeg_encoded() + counters->conversions_skipped(), 10u);
}

// A subscriber asking again for H.264 (a page whose decoder starts again)
// asks the stream for a keyframe at once; its first subscription and one to
// another form ask nothing here (a new client's outbox asks as it waits).
TEST(VideoFanOut, SubscribingAgainAsksForAKeyframe) {
  struct takes_nothing : orvane::ws::subscriber {
    void send(orvane::ws::shared_message) override {}
  };
  fan_out out;
  int asked = 0;
  const orvane::ws::keyframe_listener listener(out.counters().stream(), [&] { ++asked; });
  const auto client = std::make_shared<takes_nothing>();
  out.add(client, orvane::gui::backend::stream_request(picture_request::h264));
  EXPECT_EQ(asked, 0);
  out.add(client, orvane::gui::backend::stream_request(picture_request::jpeg));
  EXPECT_EQ(asked, 0);
  out.add(client, orvane::gui::backend::stream_request(picture_request::h264));
  EXPECT_EQ(asked, 1);
}
