#include "distribution/picture_conversion.hpp"

#include "pictures/jpeg_codec.hpp"

#include <boost/log/trivial.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;
namespace pictures = orvane::pictures;

namespace {

std::atomic<int> quality{80};
std::atomic<std::int64_t> extra_delay_ms{0};

std::int8_t camera_index_of(const fbs::Message& message) {
  if (const auto* camera = message.message_as_CameraFrame()) return camera->camera_index();
  if (const auto* freespace = message.message_as_FreespaceFrame()) return freespace->camera_index();
  return 0;
}

std::span<const std::uint8_t> bytes_of(const flatbuffers::Vector<std::uint8_t>* plane) {
  if (!plane) return {};
  return {plane->data(), plane->size()};
}

// The Message of `type` for camera `index` holding `image`, as a message of `stream`.
template <typename MakeImage>
orvane::ws::shared_message picture_message(fbs::MessageType type, std::int8_t index, std::size_t bytes,
                                           orvane::ws::stream_id stream, MakeImage make_image) {
  flatbuffers::FlatBufferBuilder builder(bytes + 256);
  const auto image = make_image(builder);
  const auto body = type == fbs::MessageType_CameraFrame ? fbs::CreateCameraFrame(builder, index, image).Union()
                                                         : fbs::CreateFreespaceFrame(builder, index, image).Union();
  builder.Finish(fbs::CreateMessage(builder, type, body));
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  const auto* data = buffer->data();
  const auto size = buffer->size();
  return {std::move(buffer), data, size, stream};
}

}  // namespace

const fbs::Image* image_of(const fbs::Message& message) {
  if (const auto* camera = message.message_as_CameraFrame()) return camera->image();
  if (const auto* freespace = message.message_as_FreespaceFrame()) return freespace->image();
  return nullptr;
}

std::optional<picture_request> picture_form(const orvane::ws::shared_message& message, fbs::MessageType type) {
  if (type != fbs::MessageType_CameraFrame && type != fbs::MessageType_FreespaceFrame) return std::nullopt;
  const auto* image = image_of(*fbs::GetMessage(message.data()));
  if (image && image->format() == fbs::ImageFormat_jpeg) return picture_request::jpeg;
  return picture_request::raw;
}

void set_jpeg_quality(int q) {
  if (q < 1 || q > 100) throw std::invalid_argument("The JPEG quality must be 1 to 100, not " + std::to_string(q));
  quality = q;
}

int jpeg_quality() { return quality; }

void slow_picture_conversion(std::chrono::milliseconds delay) { extra_delay_ms = delay.count(); }

picture_codecs::picture_codecs() = default;
picture_codecs::~picture_codecs() = default;

orvane::ws::shared_message picture_codecs::convert(const orvane::ws::shared_message& picture, fbs::MessageType type,
                                                   picture_request to) {
  const auto stream = picture.stream();
  flatbuffers::Verifier verifier(picture.data(), picture.size(), 64, 100'000'000);
  if (!fbs::VerifyMessageBuffer(verifier)) throw pictures::picture_error("The message is damaged");
  const auto& message = *fbs::GetMessage(picture.data());
  const auto* image = image_of(message);
  if (!image) throw pictures::picture_error("The message holds no picture");
  const auto index = camera_index_of(message);
  if (const auto delay = extra_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (to == picture_request::jpeg) {
    pictures::raw_picture raw;
    raw.width = image->width();
    raw.height = image->height();
    switch (image->format()) {
      case fbs::ImageFormat_yuv420p: raw.layout = pictures::raw_layout::yuv420p; break;
      case fbs::ImageFormat_rgb888: raw.layout = pictures::raw_layout::rgb888; break;
      case fbs::ImageFormat_rgba8888: raw.layout = pictures::raw_layout::rgba8888; break;
      default:
        throw pictures::picture_error(std::string("Pictures of format ") + fbs::EnumNameImageFormat(image->format()) +
                                      " cannot be encoded");
    }
    raw.planes = {bytes_of(image->plane_0()), bytes_of(image->plane_1()), bytes_of(image->plane_2())};
    if (!encoder_) encoder_ = std::make_unique<pictures::jpeg_encoder>();
    const auto jpeg = encoder_->encode(raw, jpeg_quality());
    return picture_message(type, index, jpeg.size(), stream, [&](flatbuffers::FlatBufferBuilder& b) {
      const auto plane = b.CreateVector(jpeg.data(), jpeg.size());
      return fbs::CreateImage(b, fbs::ImageFormat_jpeg, image->width(), image->height(), plane);
    });
  }
  if (!decoder_) decoder_ = std::make_unique<pictures::jpeg_decoder>();
  const auto decoded = decoder_->decode(bytes_of(image->plane_0()));
  if (decoded.width != image->width() || decoded.height != image->height())
    throw pictures::picture_error("The JPEG is " + std::to_string(decoded.width) + "x" +
                                  std::to_string(decoded.height) + " where its message says " +
                                  std::to_string(image->width()) + "x" + std::to_string(image->height()));
  const auto planes = decoded.planes();
  return picture_message(type, index, decoded.bytes.size(), stream, [&](flatbuffers::FlatBufferBuilder& b) {
    const auto y = b.CreateVector(planes[0].data(), planes[0].size());
    const auto u = b.CreateVector(planes[1].data(), planes[1].size());
    const auto v = b.CreateVector(planes[2].data(), planes[2].size());
    return fbs::CreateImage(b, fbs::ImageFormat_yuv420p, static_cast<std::uint16_t>(decoded.width),
                            static_cast<std::uint16_t>(decoded.height), y, u, v);
  });
}

}  // namespace orvane::gui::backend
