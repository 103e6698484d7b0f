// The table of stream kinds: every kind is in it once, and every kind treats
// an unconfigured input, an empty item and an index beyond its list alike:
// a provider that sends nothing, and no error.
#include "app/stream_kinds.hpp"
#include "support/server_process.hpp"
#include "support/stream_kinds.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace orvane::gui::backend;
using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

bool sends_nothing(const std::shared_ptr<data_provider>& provider) {
  return dynamic_cast<dummy_data_provider*>(provider.get()) || dynamic_cast<dummy_lidar_provider*>(provider.get());
}

// An item that no kind can serve: making its provider would throw.
const std::string unservable = "bogus@/nonexistent";

}  // namespace

TEST(StreamKinds, EveryStreamTypeOnceInMessageTypeOrder) {
  std::vector<fbs::MessageType> types;
  for (const auto& kind : stream_kinds()) types.push_back(kind.type);
  std::vector<fbs::MessageType> expected;
  for (int t = fbs::MessageType_MIN; t <= fbs::MessageType_MAX; ++t) {
    if (t != fbs::MessageType_NONE && t != fbs::MessageType_Config && t != fbs::MessageType_SubscriptionReply)
      expected.push_back(fbs::MessageType(t));
  }
  EXPECT_EQ(types, expected);
  for (const auto& kind : stream_kinds()) {
    EXPECT_EQ(std::string(kind.option).substr(std::string(kind.option).size() - 6), "_input") << kind.option;
    EXPECT_TRUE(kind.help && *kind.help) << kind.option;
  }
}

TEST(StreamKinds, EmptyItemsAndIndicesBeyondTheListSendNothingForEveryKind) {
  const struct {
    std::string input;
    std::uint8_t index;
  } cases[] = {
      {"", 0},                          // not configured
      {"", 3},                          // not configured, any index
      {"[]", 0},                        // an empty list
      {"[," + unservable + "]", 0},     // an empty first item
      {"[" + unservable + ",]", 1},     // an empty last item
      {"[" + unservable + "]", 1},      // just beyond the list
      {"[" + unservable + "]", 200},    // far beyond it
  };
  for (const auto& kind : stream_kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.option) + "='" + c.input + "' item " + std::to_string(c.index));
      std::shared_ptr<data_provider> provider;
      ASSERT_NO_THROW(provider = make_item(kind, c.input, c.index));
      EXPECT_TRUE(sends_nothing(provider));
    }
  }
}

TEST(StreamKinds, ItemOneOfAValueThatIsNotAListFailsForEveryKind) {
  for (const auto& kind : stream_kinds()) {
    SCOPED_TRACE(kind.option);
    // A mistake, not an empty item.
    try {
      make_item(kind, unservable, 1);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("not a bracketed list"), std::string::npos) << e.what();
    }
  }
}

TEST(StreamKinds, EmptyItemsSendNothingThroughTheServer) {
  // Every kind configured with an empty first item, and a camera and a
  // freespace list of one: their item 1 is beyond the list.
  std::vector<std::string> args;
  for (const auto& kind : stream_kinds()) {
    args.push_back(std::string("--") + kind.option);
    args.push_back("[," + unservable + "]");
  }
  unsigned short port = 0;
  auto server = server_process::start_listening(args, port);
  ws_client client(port);
  for (const auto& kind : stream_kinds()) client.send(subscription(kind.type, 0));
  client.send(subscription(fbs::MessageType_CameraFrame, 5));
  client.send(subscription(fbs::MessageType_FreespaceFrame, 5));
  client.send(config_request(false));
  ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
  EXPECT_TRUE(client.collect(500ms).empty());
  EXPECT_EQ(server->output().find("[error]"), std::string::npos) << server->output();
  EXPECT_EQ(server->output().find("Unknown"), std::string::npos) << server->output();
}

// What a subscription asks of a picture stream: nothing without an image,
// JPEG or raw planes by its format, and an error naming any other format.
TEST(StreamKinds, PictureFormsASubscriptionMayAskFor) {
  const auto read = [](const flatbuffers::FlatBufferBuilder& b) {
    return picture_request_of(*fbs::GetMessage(b.GetBufferPointer()));
  };
  for (const auto type : {fbs::MessageType_CameraFrame, fbs::MessageType_FreespaceFrame}) {
    SCOPED_TRACE(fbs::EnumNameMessageType(type));
    EXPECT_EQ(read(subscription(type, 1)), picture_request::as_sent);
    EXPECT_EQ(read(picture_subscription(type, 1, fbs::ImageFormat_jpeg)), picture_request::jpeg);
    EXPECT_EQ(read(picture_subscription(type, 1, fbs::ImageFormat_passthrough)), picture_request::raw);
    EXPECT_EQ(read(picture_subscription(type, 1, fbs::ImageFormat_vp8)), picture_request::vp8);
    EXPECT_EQ(read(picture_subscription(type, 1, fbs::ImageFormat_vp9)), picture_request::vp9);
    EXPECT_EQ(read(picture_subscription(type, 1, fbs::ImageFormat_h264)), picture_request::h264);
    for (const auto refused : {fbs::ImageFormat_rgb888, fbs::ImageFormat_rgba8888, fbs::ImageFormat_yuv420p,
                               static_cast<fbs::ImageFormat>(200)}) {
      try {
        read(picture_subscription(type, 1, refused));
        ADD_FAILURE() << "accepted format " << static_cast<int>(refused);
      } catch (const std::invalid_argument& e) {
        const std::string name = *fbs::EnumNameImageFormat(refused) ? fbs::EnumNameImageFormat(refused)
                                                                     : std::to_string(static_cast<int>(refused));
        EXPECT_NE(std::string(e.what()).find("pictures of format " + name + ","), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(read(subscription(fbs::MessageType_RadarPointCloud, 1)), picture_request::as_sent);
}

// The layer an H.264 subscription asks for: the one its link carries unless
// it names one; another value is refused, named.
TEST(StreamKinds, AnH264SubscriptionMayKeepALayer) {
  const std::pair<fbs::VideoLayer, video_layer> layers[] = {{fbs::VideoLayer_by_link, video_layer::by_link},
                                                            {fbs::VideoLayer_full, video_layer::full},
                                                            {fbs::VideoLayer_low, video_layer::low}};
  for (const auto& [asked, layer] : layers) {
    flatbuffers::FlatBufferBuilder b;
    const auto image = fbs::CreateImage(b, fbs::ImageFormat_h264, 0, 0, 0, 0, 0, false, asked);
    b.Finish(fbs::CreateMessage(b, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(b, 0, image).Union()));
    const auto request = request_of(*fbs::GetMessage(b.GetBufferPointer()));
    EXPECT_EQ(request.picture, picture_request::h264);
    EXPECT_EQ(request.layer, layer) << fbs::EnumNameVideoLayer(asked);
  }
  flatbuffers::FlatBufferBuilder b;
  const auto image = fbs::CreateImage(b, fbs::ImageFormat_h264, 0, 0, 0, 0, 0, false, static_cast<fbs::VideoLayer>(7));
  b.Finish(fbs::CreateMessage(b, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(b, 0, image).Union()));
  try {
    request_of(*fbs::GetMessage(b.GetBufferPointer()));
    ADD_FAILURE() << "layer 7 was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("layer 7"), std::string::npos) << e.what();
  }
  // A JPEG subscription has one layer, whatever its image says.
  flatbuffers::FlatBufferBuilder j;
  const auto jpeg = fbs::CreateImage(j, fbs::ImageFormat_jpeg, 0, 0, 0, 0, 0, false, fbs::VideoLayer_low);
  j.Finish(fbs::CreateMessage(j, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(j, 0, jpeg).Union()));
  EXPECT_EQ(request_of(*fbs::GetMessage(j.GetBufferPointer())).layer, video_layer::full);
}
