// OAK camera and freespace providers against a simulated device: pipelines,
// picture formats, the drawn detections, the camera roll, the freespace
// colours, errors, and stopping while a queue waits.
#include "fbs/fbs_connection.hpp"
#include "providers/camera/oak_camera_provider.hpp"
#include "providers/camera/oak_freespace_provider.hpp"
#include "support/log_capture.hpp"
#include "support/oak_simulator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace orvane::test;
using namespace orvane::gui::backend;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;

namespace {

// Owns a copy of the pixels, because the message buffer they come from lives for just one turn of
// the loop in collect().
struct picture {
  fbs::MessageType type;
  int index;
  int format;
  unsigned width, height;
  std::vector<std::uint8_t> plane_0;
  bool other_planes;
};

// The first `count` messages sent to `connection`, waiting up to `timeout`.
std::vector<picture> collect(fbs_connection& connection, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  std::vector<picture> got;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // On a timeout the result is shorter than `count` and no failure is recorded here, so callers
  // check the size before they index into it.
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    const auto message = connection.take_unsent();
    if (!message.data()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // The buffer is verified before its fields are read, since the generated accessors follow
    // offsets without checking them.
    flatbuffers::Verifier verifier(message.data(), message.size());
    EXPECT_TRUE(fbs::VerifyMessageBuffer(verifier));
    const auto* root = fbs::GetMessage(message.data());
    const fbs::Image* image = nullptr;
    int index = -1;
    // The union accessor gives null for a type that is not the message's own, so at most one of
    // these two lines sets `image` and `index`. Another message type leaves `image` null, which is
    // recorded as a failure and not counted.
    if (const auto* frame = root->message_as_CameraFrame()) image = frame->image(), index = frame->camera_index();
    if (const auto* frame = root->message_as_FreespaceFrame()) image = frame->image(), index = frame->camera_index();
    if (!image) {
      ADD_FAILURE() << "not a picture message";
      continue;
    }
    got.push_back({root->message_type(), index, image->format(), image->width(), image->height(),
                   image->plane_0() ? std::vector<std::uint8_t>(image->plane_0()->begin(), image->plane_0()->end())
                                    : std::vector<std::uint8_t>{},
                   image->plane_1() != nullptr || image->plane_2() != nullptr});
  }
  return got;
}

// Expects three interleaved bytes a pixel and rows without padding, with (x, y) inside the
// picture. In a 672 wide picture (67, 76) starts at byte (76 * 672 + 67) * 3 = 153417. Nothing is
// checked here, so callers assert the size of plane_0 first.
std::array<std::uint8_t, 3> rgb_at(const picture& p, int x, int y) {
  const auto* px = &p.plane_0[(static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) * 3];
  return {px[0], px[1], px[2]};
}

// Binary mode keeps the bytes as they are for an exact comparison. A file that cannot be opened
// reads as an empty string, which then fails the caller's comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using rgb = std::array<std::uint8_t, 3>;

// Waits up to 5 s for the worker's failure record.
void wait_for_failure(const log_capture& log) {
  // Running out of time is not reported here: the caller's check of the log text that follows does
  // that.
  for (int i = 0; i < 500 && log.text().find("failed") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

// An id without a focus gets 120, while an empty source gets 0 and an explicit "/0" stays 0. The
// focus is kept to eight bits: 300 becomes 300 - 256 = 44.
TEST(OakSource, Forms) {
  struct form {
    const char* text;
    const char* id;
    int focus;
  };
  for (const auto& f : {form{"", "", 0}, form{"14442C10D13EABCE00", "14442C10D13EABCE00", 120},
                        form{"192.168.1.20/130", "192.168.1.20", 130}, form{"192.168.1.20/300", "192.168.1.20", 44},
                        form{"x/0", "x", 0}}) {
    const auto parsed = parse_oak_source(f.text);
    EXPECT_EQ(parsed.device_id, f.id) << f.text;
    EXPECT_EQ(parsed.focus, f.focus) << f.text;
  }
  // These are the exception types std::stoi throws: invalid_argument where no number can be read,
  // out_of_range where the number does not fit an int.
  EXPECT_THROW(parse_oak_source("x/"), std::invalid_argument);
  EXPECT_THROW(parse_oak_source("x/near"), std::invalid_argument);
  EXPECT_THROW(parse_oak_source("x/99999999999"), std::out_of_range);
}

// This test installs no simulated backend, so the worker meets the build's own lack of device
// support. The provider must survive that and still start and stop in the ordinary way.
TEST(OakCamera, WithoutDeviceSupportTheProviderReportsAndIdles) {
  log_capture log;
  std::mutex device_mutex;
  {
    oak_camera_provider provider("", 0, 0, false, device_mutex, false, 0, 0);
    provider.start();
    wait_for_failure(log);
  }
  // Read after the provider's scope has ended, so that the record of its stopping is in the text.
  const auto text = log.text();
  EXPECT_EQ(occurrences(text, "Reading from an OAK camera over USB failed: no OAK device support in this build"), 1u)
      << text;
  EXPECT_EQ(occurrences(text, "Providing video stream from an OAK camera..."), 1u);
  EXPECT_EQ(occurrences(text, "Stop providing video stream from an OAK camera"), 1u);
}

TEST(OakCamera, PlainModePipelineAndPictureFormats) {
  struct format_case {
    int type;
    int format;  // -1: unsupported
    std::size_t bytes;
  };
  // At 640 x 360 there are 230400 pixels: three bytes each make 691200 and four make 921600. The
  // bitstream has no fixed size per pixel, so its 4096 bytes only have to arrive unchanged.
  const format_case cases[] = {{oak::frame_type::rgb888_interleaved, fbs::ImageFormat_rgb888, 691200},
                               {oak::frame_type::bitstream, fbs::ImageFormat_passthrough, 4096},
                               {oak::frame_type::rgba8888, fbs::ImageFormat_rgba8888, 921600},
                               {2, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    log_capture log;
    auto sim = std::make_shared<simulated_oak>();
    sim->set_stream("preview", pictures(c.type, {7}));
    // Declared before the provider and therefore destroyed after it: the worker does not outlast
    // the backend it uses. The other tests keep the same order.
    installed_backend use(sim);
    std::mutex device_mutex;
    auto connection = std::make_shared<fbs_connection>();
    {
      oak_camera_provider provider("14442C10D13EABCE00", 130, 2, false, device_mutex, false, 0, 0);
      provider.start();
      provider.add_subscriber(connection);
      if (c.format < 0) {
        wait_for_failure(log);
        EXPECT_EQ(occurrences(log.text(), "Reading from an OAK camera over USB failed: "
                                          "Unsupported dai::RawImgFrame::Type: 2"),
                  1u)
            << log.text();
        // Leaves the whole case, not just the inner scope: an unsupported type has no pictures to
        // compare, and the pipeline checks below are made for the supported ones.
        continue;
      }
      const auto got = collect(*connection, 3);
      ASSERT_EQ(got.size(), 3u);
      for (const auto& p : got) {
        EXPECT_EQ(p.type, fbs::MessageType_CameraFrame);
        EXPECT_EQ(p.index, 2);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.width, 640u);
        EXPECT_EQ(p.height, 360u);
        // The stream fills each picture with the value 7, so one comparison covers both the length
        // and the content of the plane.
        EXPECT_EQ(p.plane_0, std::vector<std::uint8_t>(c.bytes, 7));
        EXPECT_FALSE(p.other_planes);
      }
    }
    // The provider is gone by here, so its worker can open or close nothing more and the counts
    // are final.
    const auto openings = sim->openings();
    ASSERT_EQ(openings.size(), 1u);
    const auto& o = openings[0];
    EXPECT_EQ(o.id, "14442C10D13EABCE00");
    EXPECT_TRUE(o.usb2_mode);
    EXPECT_EQ(o.pipeline.camera.fps, 25u);
    EXPECT_EQ(o.pipeline.camera.order, oak::colour_order::rgb);
    EXPECT_EQ(o.pipeline.camera.preview_width, 640u);
    EXPECT_EQ(o.pipeline.camera.preview_height, 360u);
    EXPECT_TRUE(o.pipeline.camera.interleaved);
    EXPECT_EQ(o.pipeline.camera.manual_focus, 130);
    EXPECT_FALSE(o.pipeline.camera.auto_focus);
    EXPECT_FALSE(o.pipeline.camera.orientation.has_value());
    EXPECT_FALSE(o.pipeline.network.has_value());
    ASSERT_EQ(o.pipeline.outputs.size(), 1u);
    EXPECT_EQ(o.pipeline.outputs[0].stream_name, "preview");
    EXPECT_EQ(sim->closes(), 1u) << "the device is released";
  }
}

TEST(OakCamera, AnnotatedPicturesShowTheDetections) {
  auto sim = std::make_shared<simulated_oak>();
  // Planar RGB preview, every pixel (200, 100, 50).
  sim->set_stream("preview", pictures(oak::frame_type::rgb888_planar, {200, 100, 50}));
  oak::image_detections found;
  // The fields are label, confidence and the corners as fractions of the picture. For the first
  // box 0.1 * 672 = 67.2, 0.2 * 384 = 76.8, 0.3 * 672 = 201.6 and 0.4 * 384 = 153.6, cut to 67,
  // 76, 201 and 153. The second has the higher confidence, so its absence from the picture comes
  // from its label and not from the threshold.
  found.detections = {{1, 0.873F, 0.1F, 0.2F, 0.3F, 0.4F}, {5, 0.99F, 0.5F, 0.5F, 0.9F, 0.9F}};
  sim->set_stream("nn", always(found));
  installed_backend use(sim);
  std::mutex device_mutex;
  auto connection = std::make_shared<fbs_connection>();
  oak_camera_provider provider("", 0, 0, true, device_mutex, false, 0, 0);
  provider.start();
  provider.add_subscriber(connection);
  const auto got = collect(*connection, 2);
  ASSERT_EQ(got.size(), 2u);
  const auto& p = got[1];
  EXPECT_EQ(p.format, fbs::ImageFormat_rgb888);
  EXPECT_EQ(p.width, 672u);
  EXPECT_EQ(p.height, 384u);
  // 672 * 384 * 3 bytes: the preview comes in as planes and has to leave interleaved, which the
  // rgb_at() checks depend on.
  ASSERT_EQ(p.plane_0.size(), 774144u);

  // With these two colours the fill is 0.8 * 200 + 0.2 * 255 = 211, 0.8 * 100 + 0.2 * 239 = 127.8
  // and 0.8 * 50 + 0.2 * 84 = 56.8, so rounding instead of cutting gives 128 and 57.
  const rgb original{200, 100, 50}, vehicle{255, 239, 84};
  // 80 % of the picture and 20 % of the label's colour, rounded.
  const rgb filled{211, 128, 57};
  // The box spans (67, 76) to (201, 153), its last pixels at x = 200 and
  // y = 152; the outline (2 wide) is drawn over the edges.
  for (const auto& [x, y] : {std::pair{67, 76}, {200, 152}, {67, 120}, {200, 120}, {201, 120}, {130, 76}, {130, 152}})
    EXPECT_EQ(rgb_at(p, x, y), vehicle) << x << "," << y;
  // The first four points lie just beyond each side of the outline, which catches one drawn too
  // wide. (600, 300) is inside the undrawn second box, which spans (336, 192) to (604, 345).
  for (const auto& [x, y] : {std::pair{64, 120}, {204, 120}, {130, 73}, {130, 156}, {10, 10}, {600, 300}})
    EXPECT_EQ(rgb_at(p, x, y), original) << x << "," << y;
  // Points inside the box but clear of both the outline and the text, where the blended colour
  // alone is visible.
  for (const auto& [x, y] : {std::pair{72, 140}, {195, 82}, {190, 145}}) EXPECT_EQ(rgb_at(p, x, y), filled) << x << "," << y;
  // The label's text begins at (77, 96) and the percentage at (77, 116):
  // glyph pixels in the label colour just above and right of each origin,
  // none left of it.
  auto text_pixels = [&](int x0, int x1, int y0, int y1) {
    // Counts exact matches of the label colour with both ends of each range included. Blended
    // glyph edges do not count, so the limits below ask for a few solid pixels rather than an
    // exact shape.
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += rgb_at(p, x, y) == vehicle;
    return n;
  };
  EXPECT_GT(text_pixels(77, 90, 88, 96), 3);    // "v"
  // Starts at x = 70 to stay clear of the outline on the left edge, which has the same colour as
  // the text and would be counted.
  EXPECT_EQ(text_pixels(70, 76, 86, 96), 0);    // nothing before the origin
  EXPECT_GT(text_pixels(77, 90, 108, 116), 3);  // "8"
  EXPECT_GT(text_pixels(91, 100, 108, 116), 3);  // "7"
  EXPECT_GT(text_pixels(101, 112, 108, 116), 3);  // "%"
  // 0.873 is shown as a whole percentage. A decimal place would add glyphs here, to the right of
  // the "%"; the range ends at 190, short of the right outline.
  EXPECT_EQ(text_pixels(114, 190, 104, 118), 0) << "87%, three glyphs";
  // Label 5 is not drawn: its box area keeps the picture.
  EXPECT_EQ(rgb_at(p, 500, 250), original);
  EXPECT_EQ(rgb_at(p, 336, 192), original);

  const auto openings = sim->openings();
  ASSERT_EQ(openings.size(), 1u);
  const auto& pipeline = openings[0].pipeline;
  // Planar here, whereas plain mode asks for interleaved pictures: this pipeline also has a
  // detection network.
  EXPECT_FALSE(pipeline.camera.interleaved);
  EXPECT_EQ(pipeline.camera.preview_width, 672u);
  ASSERT_TRUE(pipeline.network.has_value());
  EXPECT_EQ(pipeline.network->kind, oak::network_kind::mobilenet_detection);
  EXPECT_FLOAT_EQ(pipeline.network->confidence_threshold, 0.5F);
  EXPECT_FALSE(pipeline.network->blocking_input);
  // The blob is passed as a path, so comparing the file's content shows that the right network was
  // written out and that the file can be read.
  EXPECT_EQ(read_file(pipeline.network->blob_path), "test stand-in for the detector network\n");
  ASSERT_EQ(pipeline.outputs.size(), 2u);
  EXPECT_EQ(pipeline.outputs[1].stream_name, "nn");
  EXPECT_EQ(pipeline.outputs[1].source, oak::stream_source::network_output);
}

TEST(OakCamera, RollDecidesOrientationAndReopening) {
  struct roll_case {
    float roll;
    unsigned cameras;
    std::size_t openings;
    std::optional<int> orientation;
    bool error;
  };
  // Rolls of 180 and 270 open the device a second time with an orientation, while 0 and 90 keep
  // the first opening. The orientation depends on the number of cameras: rotated for three, normal
  // for one. Two cameras are refused after the first opening, so that case has one opening and an
  // error.
  const roll_case cases[] = {{180, 3, 2, oak::orientation_rotate_180, false},
                             {180, 1, 2, oak::orientation_normal, false},
                             {270, 3, 2, oak::orientation_rotate_180, false},
                             {90, 3, 1, std::nullopt, false},
                             {0, 3, 1, std::nullopt, false},
                             {180, 2, 1, std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("roll " + std::to_string(c.roll) + ", cameras " + std::to_string(c.cameras));
    log_capture log;
    auto sim = std::make_shared<simulated_oak>(c.cameras);
    sim->set_stream("preview", pictures(oak::frame_type::rgb888_interleaved));
    installed_backend use(sim);
    std::mutex device_mutex;
    auto connection = std::make_shared<fbs_connection>();
    {
      oak_camera_provider provider("dev", 120, 0, false, device_mutex, false, c.roll, 0);
      provider.start();
      provider.add_subscriber(connection);
      if (c.error) {
        wait_for_failure(log);
        EXPECT_EQ(occurrences(log.text(), "Reading from an OAK camera over USB failed: Unexpected number of cameras "
                                          "on the OAK device. Device type not recognised"),
                  1u);
      } else {
        EXPECT_EQ(collect(*connection, 1).size(), 1u);
      }
    }
    const auto openings = sim->openings();
    ASSERT_EQ(openings.size(), c.openings);
    // Holds for the refused device and for the one opened before the reopening too; a device left
    // open would make the two counts differ.
    EXPECT_EQ(sim->closes(), c.openings) << "every opened device is closed";
    // The first opening never carries an orientation. Where there was no reopening, front() and
    // back() are the same entry, and the next line then expects none as well.
    EXPECT_FALSE(openings.front().pipeline.camera.orientation.has_value());
    EXPECT_EQ(openings.back().pipeline.camera.orientation, c.orientation);
  }
}

TEST(OakCamera, UnknownDeviceIsReported) {
  log_capture log;
  auto sim = std::make_shared<simulated_oak>();
  // The simulator lists a single id and the provider asks for another, so the failure has to name
  // the id that was asked for.
  sim->set_device_ids({"known"});
  installed_backend use(sim);
  std::mutex device_mutex;
  {
    oak_camera_provider provider("unknown", 120, 0, false, device_mutex, false, 0, 0);
    provider.start();
    wait_for_failure(log);
  }
  EXPECT_EQ(occurrences(log.text(), "Reading from an OAK camera over USB failed: No OAK device with id unknown"), 1u);
}

TEST(OakProviders, DestructionWhileAQueueWaitsIsPromptAndQuiet) {
  log_capture log;
  auto sim = std::make_shared<simulated_oak>();  // no stream delivers anything
  installed_backend use(sim);
  std::mutex device_mutex;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind ? "freespace" : "camera");
    std::unique_ptr<data_provider> provider;
    if (kind)
      provider = std::make_unique<oak_freespace_provider>("", 0, 0, device_mutex, false, 0, 0);
    else
      provider = std::make_unique<oak_camera_provider>("", 0, 0, true, device_mutex, false, 0, 0);
    provider->start();
    // Without this wait the provider could be destroyed before its worker reached the queue, and
    // the test would pass without ever interrupting a waiting get.
    ASSERT_TRUE(sim->wait_until([&] { return sim->waiting() == 1; })) << "the worker waits on its queue";
    const auto before = std::chrono::steady_clock::now();
    // Destroys the provider through its base class while the queue has nothing to deliver, so the
    // destructor must wake the worker itself.
    provider.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
  // A wait ended by stopping must not be logged as a failed read; the two closes show that both
  // kinds still release their device on this path.
  EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
  EXPECT_EQ(sim->closes(), 2u);
}

TEST(OakFreespace, ColoursTheMostLikelyClassAndTheLowerOnTies) {
  struct pixel_case {
    std::array<float, 4> scores;
    rgb colour;
  };
  // The highest score wins and the lower class wins a tie. In the fifth row all scores are
  // negative and classes 1 and 2 tie at -1, so class 1 is expected; a search that started from a
  // maximum of 0 would miss it.
  const pixel_case cases[] = {{{0.1F, 0.7F, 0.1F, 0.1F}, {68, 71, 90}},
                              {{0.5F, 0.5F, 0, 0}, {0, 0, 0}},
                              {{0, 0, 0.2F, 0.9F}, {255, 239, 84}},
                              {{0, 0.3F, 0.6F, 0.6F}, {255, 77, 86}},
                              {{-2, -1, -1, -3}, {68, 71, 90}},
                              {{1, 1, 1, 1}, {0, 0, 0}}};
  const std::size_t pixels = std::size(cases);
  // The network's layout is one plane per class: the score of class c for pixel i is at c * pixels
  // + i. With six pixels, the 0.9 of class 3 at pixel 2 lands at 3 * 6 + 2 = 20.
  std::vector<float> planar(4 * pixels);
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::size_t c = 0; c < 4; ++c) planar[c * pixels + i] = cases[i].scores[c];
  // Filled with a value that is no part of an expected colour, so a byte left unwritten shows up,
  // even for class 0, whose colour is all zeros.
  std::vector<std::uint8_t> mask(3 * pixels, 0xEE);
  colour_freespace_mask(planar.data(), pixels, mask.data());
  for (std::size_t i = 0; i < pixels; ++i)
    EXPECT_EQ((rgb{mask[3 * i], mask[3 * i + 1], mask[3 * i + 2]}), cases[i].colour) << "pixel " << i;
}

TEST(OakFreespace, SendsFullMasksAndNothingForEmptyOrShortOutputs) {
  // 458752 pixels: four scores each make the 1835008 values named in the log record, and three
  // bytes each make the 1376256 bytes of a mask.
  constexpr std::size_t pixels = 896 * 512;
  oak::nn_data full;
  full.first_layer.assign(4 * pixels, 0.0F);
  for (std::size_t i = 0; i < pixels; ++i) full.first_layer[pixels + i] = 1;  // class 1 everywhere...
  // The two odd pixels show that the position survives the conversion: pixel 5 is (5, 0), and the
  // last, 511 * 896 + 895 = 458751, is (895, 511).
  full.first_layer[3 * pixels + 5] = 2;                                       // ...but class 3 at pixel 5
  full.first_layer[2 * pixels + pixels - 1] = 3;                              // and class 2 at the last

  log_capture log;
  auto sim = std::make_shared<simulated_oak>();
  // Turn by turn: empty, short, full, empty, full, ...
  sim->set_stream("road_segmentation", [&](const oak::pipeline&, unsigned n) -> std::optional<oak::message> {
    if (n == 0 || n % 2 == 1) return oak::nn_data{};
    if (n == 2) return oak::nn_data{std::vector<float>(100, 1.0F)};
    return full;
  });
  installed_backend use(sim);
  std::mutex device_mutex;
  auto connection = std::make_shared<fbs_connection>();
  oak_freespace_provider provider("", 0, 3, device_mutex, false, 0, 0);
  provider.start();
  provider.add_subscriber(connection);
  // Four gets cover the turns 0 to 3, which hold the empty and the short outputs, so the queue is
  // checked before a full mask is due.
  ASSERT_TRUE(sim->wait_until([&] { return sim->gets() >= 4; }));
  EXPECT_EQ(connection->queued_messages(), 0u) << "empty and short outputs send nothing";
  const auto got = collect(*connection, 2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& p : got) {
    EXPECT_EQ(p.type, fbs::MessageType_FreespaceFrame);
    EXPECT_EQ(p.index, 3);
    EXPECT_EQ(p.format, fbs::ImageFormat_rgb888);
    EXPECT_EQ(p.width, 896u);
    EXPECT_EQ(p.height, 512u);
    ASSERT_EQ(p.plane_0.size(), 1376256u);
    EXPECT_EQ(rgb_at(p, 0, 0), (rgb{68, 71, 90}));
    EXPECT_EQ(rgb_at(p, 5, 0), (rgb{255, 239, 84}));
    EXPECT_EQ(rgb_at(p, 895, 511), (rgb{255, 77, 86}));
  }
  // Only the short output is worth a record: the empty ones are passed over silently, and the
  // short one comes just once, in turn 2.
  EXPECT_EQ(occurrences(log.text(), "Freespace: network output of 100 values skipped, at least 1835008 expected"), 1u);

  const auto openings = sim->openings();
  ASSERT_EQ(openings.size(), 1u);
  const auto& pipeline = openings[0].pipeline;
  EXPECT_EQ(pipeline.camera.fps, 5u);
  EXPECT_FALSE(pipeline.camera.order.has_value());
  EXPECT_EQ(pipeline.camera.preview_width, 896u);
  EXPECT_EQ(pipeline.camera.preview_height, 512u);
  EXPECT_FALSE(pipeline.camera.interleaved);
  ASSERT_TRUE(pipeline.network.has_value());
  EXPECT_EQ(pipeline.network->kind, oak::network_kind::plain);
  EXPECT_FALSE(pipeline.network->blocking_input);
  EXPECT_EQ(read_file(pipeline.network->blob_path), "test stand-in for the road-segmentation network\n");
  ASSERT_EQ(pipeline.outputs.size(), 1u);
  EXPECT_EQ(pipeline.outputs[0].stream_name, "road_segmentation");
}

TEST(OakProviders, PacingKeepsToTheFrameRates) {
  // Queues that always have a message: the providers' own pacing sets the
  // rate (25 and 5 a second). Generous bounds: shared machines are noisy.
  auto sim = std::make_shared<simulated_oak>();
  sim->set_stream("preview", pictures(oak::frame_type::rgb888_interleaved));
  oak::nn_data scores;
  // Full size, so each output can become a mask; the equal scores simply pick class 0 for each
  // pixel.
  scores.first_layer.assign(4 * 896 * 512, 0.0F);
  sim->set_stream("road_segmentation", always(scores));
  installed_backend use(sim);
  std::mutex device_mutex;
  // A connection for each provider keeps the two counts apart, although both providers run at once
  // and share the device mutex.
  auto camera_connection = std::make_shared<fbs_connection>(), mask_connection = std::make_shared<fbs_connection>();
  std::size_t pictures_sent = 0, masks_sent = 0;
  {
    oak_camera_provider camera("", 0, 0, false, device_mutex, false, 0, 0);
    camera.start();
    oak_freespace_provider freespace("", 0, 0, device_mutex, false, 0, 0);
    freespace.start();
    camera.add_subscriber(camera_connection);
    freespace.add_subscriber(mask_connection);
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Drains both queues every 20 ms, more often than the 40 ms between pictures at 25 a second.
    // What is still queued after the two seconds is not counted.
    while (std::chrono::steady_clock::now() < until) {
      while (camera_connection->take_unsent().data()) ++pictures_sent;
      while (mask_connection->take_unsent().data()) ++masks_sent;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Two seconds allow 50 pictures and 10 masks, plus a small margin: at most 53 and 12. The lower
  // bounds are loose and just show that neither provider stood still while the other ran.
  EXPECT_LE(pictures_sent, 2 * 25u + 3);
  EXPECT_LE(masks_sent, 2 * 5u + 2);
  EXPECT_GE(masks_sent, 1u);
  EXPECT_GE(pictures_sent, 5u);
}
