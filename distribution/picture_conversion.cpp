/*
 * Converts one picture message into another form: raw planes, JPEG or H.264. convert() checks the
 * message and chooses the path; to_h264() and from_h264() handle video, and jpeg_message() and
 * yuv420p_message() build the results through picture_message(). The codecs are made at first use
 * and kept, because video coding depends on the frames before, so a picture_codecs object must get
 * a stream's frames in order and from one thread at a time. The encoding settings are atomics
 * shared by all such objects.
 */
#include "distribution/picture_conversion.hpp"

#include "pictures/jpeg_codec.hpp"
#include "video/h264_decoder.hpp"
#include "video/h264_encoder.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;
namespace pictures = orvane::pictures;

namespace {

// Settings for the whole process, atomic because they may be set on one thread while converter
// threads read them.
std::atomic<int> quality{80};
std::atomic<std::int64_t> extra_delay_ms{0};
std::atomic<unsigned> video_bitrate{0};
std::atomic<double> video_keyframe_interval{2};

std::int8_t camera_index_of(const fbs::Message& message) {
  if (const auto* camera = message.message_as_CameraFrame()) return camera->camera_index();
  if (const auto* freespace = message.message_as_FreespaceFrame()) return freespace->camera_index();
  return 0;
}

// A plane absent from the message is a null vector in FlatBuffers; it becomes an empty span, so
// callers can test its size without a null check.
std::span<const std::uint8_t> bytes_of(const flatbuffers::Vector<std::uint8_t>* plane) {
  if (!plane) return {};
  return {plane->data(), plane->size()};
}

// The Message of `type` for camera `index` holding `image`, as a message of `stream`.
template <typename MakeImage>
orvane::ws::shared_message picture_message(fbs::MessageType type, std::int8_t index, std::size_t bytes,
                                           orvane::ws::stream_id stream, MakeImage make_image) {
  // The extra 256 bytes leave room for the tables around the picture, so the builder seldom has to
  // grow and copy it. The image is made first because FlatBuffers needs a child finished before
  // its parent table is begun.
  flatbuffers::FlatBufferBuilder builder(bytes + 256);
  const auto image = make_image(builder);
  const auto body = type == fbs::MessageType_CameraFrame ? fbs::CreateCameraFrame(builder, index, image).Union()
                                                         : fbs::CreateFreespaceFrame(builder, index, image).Union();
  builder.Finish(fbs::CreateMessage(builder, type, body));
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  // Read before `buffer` is moved from: a braced list is evaluated from left to right, so reading
  // them inside it could go through an emptied pointer.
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

// Gives nothing for a message that is not a picture. Whatever is not one of the four compressed
// formats counts as raw, RGB as well as yuv420p, and so does a picture message without an image.
std::optional<picture_request> picture_form(const orvane::ws::shared_message& message, fbs::MessageType type) {
  if (type != fbs::MessageType_CameraFrame && type != fbs::MessageType_FreespaceFrame) return std::nullopt;
  const auto* image = image_of(*fbs::GetMessage(message.data()));
  if (image && image->format() == fbs::ImageFormat_jpeg) return picture_request::jpeg;
  if (image && image->format() == fbs::ImageFormat_vp8) return picture_request::vp8;
  if (image && image->format() == fbs::ImageFormat_vp9) return picture_request::vp9;
  if (image && image->format() == fbs::ImageFormat_h264) return picture_request::h264;
  return picture_request::raw;
}

void set_jpeg_quality(int q) {
  if (q < 1 || q > 100) throw std::invalid_argument("The JPEG quality must be 1 to 100, not " + std::to_string(q));
  quality = q;
}

int jpeg_quality() { return quality; }

void set_video_encoding(unsigned bitrate, double keyframe_interval) {
  if (bitrate > 100'000'000)
    throw std::invalid_argument("The video bitrate is at most 100 Mbit/s, not " + std::to_string(bitrate) + " bit/s");
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false, and
  // a test for "too small or too large" would let it pass.
  if (!(keyframe_interval >= 0.1 && keyframe_interval <= 60))
    throw std::invalid_argument("The keyframe interval is 0.1 to 60 s, not " + std::to_string(keyframe_interval));
  video_bitrate = bitrate;
  video_keyframe_interval = keyframe_interval;
}

// Makes each convert() call sleep this long on its converter's thread; 0 turns it off.
void slow_picture_conversion(std::chrono::milliseconds delay) { extra_delay_ms = delay.count(); }

// Defined here, where the codec headers are included, because unique_ptr needs the complete types
// to destroy them.
picture_codecs::picture_codecs() = default;
picture_codecs::~picture_codecs() = default;

namespace {

// Interleaved RGB (3 or 4 bytes a pixel) as yuv420p in `out`, with BT.601's
// studio range, as video decoders read H.264 that says nothing else; each
// chroma sample is the mean of its 2×2 pixels.
void rgb_to_yuv420p(const std::uint8_t* rgb, unsigned width, unsigned height, unsigned bytes_per_pixel,
                    std::vector<std::uint8_t>& out) {
  // Chroma sizes round up, so an odd last column or row keeps its colour: 5x3 pixels give 15 luma
  // bytes and two chroma planes of 3x2, 27 bytes in all.
  const unsigned cw = (width + 1) / 2, ch = (height + 1) / 2;
  out.resize(std::size_t{width} * height + 2 * std::size_t{cw} * ch);
  auto* y = out.data();
  auto* u = y + std::size_t{width} * height;
  auto* v = u + std::size_t{cw} * ch;
  const auto at = [&](unsigned col, unsigned row) { return rgb + (std::size_t{row} * width + col) * bytes_per_pixel; };
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned col = 0; col < width; ++col) {
      const auto* p = at(col, row);
      // Black gives 16, and white gives (56100 + 128) >> 8 = 219, plus 16 = 235, the two ends of
      // the luma range.
      y[std::size_t{row} * width + col] = static_cast<std::uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
    }
  }
  for (unsigned row = 0; row < ch; ++row) {
    for (unsigned col = 0; col < cw; ++col) {
      int r = 0, g = 0, b = 0, n = 0;
      // At an odd right or bottom edge the block has only 2 pixels or 1, so the mean divides by
      // the number found. That is never 0, as the block's first pixel is always inside the
      // picture.
      for (unsigned dy = 0; dy < 2 && 2 * row + dy < height; ++dy) {
        for (unsigned dx = 0; dx < 2 && 2 * col + dx < width; ++dx) {
          const auto* p = at(2 * col + dx, 2 * row + dy);
          r += p[0], g += p[1], b += p[2], ++n;
        }
      }
      r /= n, g /= n, b /= n;
      // The sums can be negative, and the shift rounds them down. Pure red gives U = (-9562 >> 8)
      // + 128 = 90 and V = 112 + 128 = 240.
      u[std::size_t{row} * cw + col] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      v[std::size_t{row} * cw + col] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

// A picture message of raw yuv420p `planes` (Y, U, V).
orvane::ws::shared_message yuv420p_message(fbs::MessageType type, std::int8_t index, orvane::ws::stream_id stream,
                                           std::uint16_t width, std::uint16_t height,
                                           const std::array<std::span<const std::uint8_t>, 3>& planes) {
  return picture_message(type, index, planes[0].size() + planes[1].size() + planes[2].size(), stream,
                         [&](flatbuffers::FlatBufferBuilder& b) {
                           // CreateVector copies the bytes, so the planes may lie in a buffer that
                           // the next picture reuses. All three vectors must be complete before
                           // the image table is begun.
                           const auto y = b.CreateVector(planes[0].data(), planes[0].size());
                           const auto u = b.CreateVector(planes[1].data(), planes[1].size());
                           const auto v = b.CreateVector(planes[2].data(), planes[2].size());
                           return fbs::CreateImage(b, fbs::ImageFormat_yuv420p, width, height, y, u, v);
                         });
}

// `from` at half its width and height (rounded down), each pixel the mean
// of the four it covers, into `out`.
void half_size(const orvane::video::yuv420p_view& from, std::vector<std::uint8_t>& out) {
  const unsigned w = from.width / 2, h = from.height / 2;
  const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
  const unsigned from_cw = (from.width + 1) / 2, from_ch = (from.height + 1) / 2;
  out.resize(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
  const auto halve = [](std::span<const std::uint8_t> plane, unsigned pw, unsigned ph, std::uint8_t* to, unsigned tw,
                        unsigned th) {
    // Checked here because the loops below index the plane without any bounds check.
    if (plane.size() < std::size_t{pw} * ph) throw pictures::picture_error("The picture's planes are too short");
    for (unsigned row = 0; row < th; ++row) {
      const auto* top = plane.data() + std::size_t{2 * row} * pw;
      // A plane with an odd size has no partner for its last row or column, so that one is used
      // twice. A picture 6 wide has chroma 3 wide, halved to 2: output column 1 takes column 2
      // both as left and as right.
      const auto* bottom = 2 * row + 1 < ph ? top + pw : top;
      for (unsigned col = 0; col < tw; ++col) {
        const unsigned left = 2 * col, right = 2 * col + 1 < pw ? 2 * col + 1 : 2 * col;
        // Adding 2 rounds to the nearest: 10, 10, 11 and 11 give 44 / 4 = 11.
        to[std::size_t{row} * tw + col] =
            static_cast<std::uint8_t>((top[left] + top[right] + bottom[left] + bottom[right] + 2) / 4);
      }
    }
  };
  halve(from.y, from.width, from.height, out.data(), w, h);
  halve(from.u, from_cw, from_ch, out.data() + std::size_t{w} * h, cw, ch);
  halve(from.v, from_cw, from_ch, out.data() + std::size_t{w} * h + std::size_t{cw} * ch, cw, ch);
}

}  // namespace

// Brings the picture to three yuv420p planes, halves them for the low layer and encodes them with
// that layer's own encoder. `view` only borrows its bytes, from the message, yuv_ or small_, so
// none of these may change before encode() returns. The caller must have verified the message and
// found an image in it, as convert() does.
orvane::ws::shared_message picture_codecs::to_h264(const orvane::ws::shared_message& picture, fbs::MessageType type,
                                                   bool keyframe, bool low) {
  const auto& message = *fbs::GetMessage(picture.data());
  const auto* image = image_of(message);
  const unsigned width = image->width(), height = image->height();
  orvane::video::yuv420p_view view{width, height, {}, {}, {}};
  switch (image->format()) {
    case fbs::ImageFormat_yuv420p:
      view.y = bytes_of(image->plane_0());
      view.u = bytes_of(image->plane_1());
      view.v = bytes_of(image->plane_2());
      break;
    case fbs::ImageFormat_rgb888:
    case fbs::ImageFormat_rgba8888: {
      const unsigned bpp = image->format() == fbs::ImageFormat_rgb888 ? 3 : 4;
      const auto plane = bytes_of(image->plane_0());
      // rgb_to_yuv420p() reads width * height * bpp bytes unchecked, for example 921,600 for
      // 640x480 in RGB, so a shorter plane is refused first.
      if (plane.size() < std::size_t{width} * height * bpp) throw pictures::picture_error("The picture's plane is too short");
      rgb_to_yuv420p(plane.data(), width, height, bpp, yuv_);
      const std::size_t luma = std::size_t{width} * height, chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
      view.y = {yuv_.data(), luma};
      view.u = {yuv_.data() + luma, chroma};
      view.v = {yuv_.data() + luma + chroma, chroma};
      break;
    }
    case fbs::ImageFormat_jpeg: {
      if (!decoder_) decoder_ = std::make_unique<pictures::jpeg_decoder>();
      auto decoded = decoder_->decode(bytes_of(image->plane_0()));
      // The plane offsets below and the encoder's size come from the message's width and height,
      // so the decoded picture must agree with them.
      if (decoded.width != width || decoded.height != height)
        throw pictures::picture_error("The JPEG's size is not its message's");
      // Moved into the member because `decoded` ends with this case, while `view` is used after
      // it.
      yuv_ = std::move(decoded.bytes);
      const auto sizes = pictures::yuv420p_plane_sizes(width, height);
      view.y = {yuv_.data(), sizes[0]};
      view.u = {yuv_.data() + sizes[0], sizes[1]};
      view.v = {yuv_.data() + sizes[0] + sizes[1], sizes[2]};
      break;
    }
    default:
      throw pictures::picture_error(std::string("Pictures of format ") + fbs::EnumNameImageFormat(image->format()) +
                                    " cannot be encoded as H.264");
  }
  auto bitrate = video_bitrate.load();
  if (low) {
    // small_ has to be a buffer apart from yuv_, which `view` may still point into while it is
    // read.
    half_size(view, small_);
    const unsigned w = width / 2, h = height / 2, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{cw} * ch;
    view = {w, h, {small_.data(), luma}, {small_.data() + luma, chroma}, {small_.data() + luma + chroma, chroma}};
    // A quarter of the pixels, a quarter of the bits (by default, so too).
    if (bitrate) bitrate = std::max(bitrate / 4, 100'000u);
  }
  // Each layer keeps its own encoder, since a frame is coded against earlier frames of the same
  // stream and the two sizes cannot share one.
  auto& layer = low ? low_ : full_;
  if (!layer.encoder || layer.width != view.width || layer.height != view.height) {
    layer.encoder.reset();  // a new size starts a new stream, at a keyframe
    // The bitrate and keyframe interval take effect only here, so new settings reach a layer when
    // its next encoder is made.
    layer.encoder = std::make_unique<orvane::video::h264_encoder>(
        orvane::video::h264_settings{.width = view.width,
                                     .height = view.height,
                                     .bitrate = bitrate,
                                     .keyframe_interval = video_keyframe_interval.load()});
    layer.width = view.width;
    layer.height = view.height;
  }
  // The steady clock never steps back as the system time can, so the encoder's timestamps never
  // decrease.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto unit = layer.encoder->encode(view, std::chrono::duration_cast<std::chrono::nanoseconds>(now), keyframe);
  const auto encoded_width = layer.encoder->encoded_width(), encoded_height = layer.encoder->encoded_height();
  return picture_message(type, camera_index_of(message), unit.bytes.size(), picture.stream(),
                         [&](flatbuffers::FlatBufferBuilder& b) {
                           const auto plane = b.CreateVector(unit.bytes.data(), unit.bytes.size());
                           // The size written is the one the encoder reports, which need not be
                           // that of `view`. The whole coded frame goes into the first plane; the
                           // other two stay absent.
                           return fbs::CreateImage(b, fbs::ImageFormat_h264, static_cast<std::uint16_t>(encoded_width),
                                                   static_cast<std::uint16_t>(encoded_height), plane, 0, 0,
                                                   unit.keyframe, low ? fbs::VideoLayer_low : fbs::VideoLayer_full);
                         });
}

// Decodes a recorded frame and returns it as raw planes or JPEG, or an empty message when the
// decoder has no picture to give yet.
orvane::ws::shared_message picture_codecs::from_h264(const orvane::ws::shared_message& picture,
                                                     const fbs::Image& image, fbs::MessageType type,
                                                     std::int8_t index, picture_request to) {
  const auto stream = picture.stream();
  if (to != picture_request::raw && to != picture_request::jpeg)
    throw pictures::picture_error("H.264 pictures are decoded only to raw planes or JPEG");
  if (!h264_decoder_) h264_decoder_ = std::make_unique<orvane::video::h264_decoder>();
  // Each frame is decoded once, whatever the number of forms made of it.
  if (decoded_from_.data() != picture.data() || decoded_from_.owner() != picture.owner()) {
    decoded_from_ = picture;
    // Emptied before decoding, so that a frame giving no picture cannot pass off the previous one
    // as its own.
    decoded_.reset();
    if (auto made = h264_decoder_->decode(bytes_of(image.plane_0()), image.key_frame()))
      decoded_ = std::make_unique<orvane::video::decoded_picture>(std::move(*made));
  }
  const auto& decoded = decoded_;
  if (!decoded) return {};
  const auto w = static_cast<std::uint16_t>(decoded->width), h = static_cast<std::uint16_t>(decoded->height);
  const auto sizes = pictures::yuv420p_plane_sizes(decoded->width, decoded->height);
  const std::span<const std::uint8_t> all(decoded->planes);
  // The three planes lie one after another in one buffer: U starts after sizes[0] bytes and V
  // after sizes[0] + sizes[1].
  const auto y = all.subspan(0, sizes[0]), u = all.subspan(sizes[0], sizes[1]),
             v = all.subspan(sizes[0] + sizes[1], sizes[2]);
  if (to == picture_request::raw) return yuv420p_message(type, index, stream, w, h, {y, u, v});
  pictures::raw_picture raw;
  raw.width = decoded->width;
  raw.height = decoded->height;
  raw.layout = pictures::raw_layout::yuv420p;
  raw.planes = {y, u, v};
  return jpeg_message(raw, type, index, stream);
}

orvane::ws::shared_message picture_codecs::jpeg_message(const pictures::raw_picture& raw, fbs::MessageType type,
                                                        std::int8_t index, orvane::ws::stream_id stream) {
  if (!encoder_) encoder_ = std::make_unique<pictures::jpeg_encoder>();
  // The quality is read for each picture, so a change applies from the next one on.
  const auto jpeg = encoder_->encode(raw, jpeg_quality());
  return picture_message(type, index, jpeg.size(), stream, [&](flatbuffers::FlatBufferBuilder& b) {
    const auto plane = b.CreateVector(jpeg.data(), jpeg.size());
    return fbs::CreateImage(b, fbs::ImageFormat_jpeg, static_cast<std::uint16_t>(raw.width),
                            static_cast<std::uint16_t>(raw.height), plane);
  });
}

void picture_codecs::video_lost() {
  // Without a decoder no frame has been decoded yet, so there is nothing to give up.
  if (h264_decoder_) h264_decoder_->lost();
}

// Keeps the decoder in step with a frame whose picture nobody will get: the result is dropped, but
// later frames may refer to it. Frames that are not H.264 are passed over.
void picture_codecs::decode_only(const orvane::ws::shared_message& frame) {
  flatbuffers::Verifier verifier(frame.data(), frame.size(), 64, 100'000'000);
  if (!fbs::VerifyMessageBuffer(verifier)) throw pictures::picture_error("The message is damaged");
  const auto* image = image_of(*fbs::GetMessage(frame.data()));
  if (!image || image->format() != fbs::ImageFormat_h264) return;
  if (!h264_decoder_) h264_decoder_ = std::make_unique<orvane::video::h264_decoder>();
  // The cached picture no longer matches where the decoder stands, so the next from_h264() call
  // has to decode.
  decoded_from_ = {};
  h264_decoder_->decode(bytes_of(image->plane_0()), image->key_frame());
}

// Checks the message, then picks a path by the wanted form and the picture's own. H.264 output is
// tested first, so to_h264() decides which sources it accepts; after that come H.264 sources, then
// raw to JPEG, and last JPEG to raw. Throws when the picture cannot be converted.
orvane::ws::shared_message picture_codecs::convert(const orvane::ws::shared_message& picture, fbs::MessageType type,
                                                   picture_request to, bool keyframe, bool low) {
  const auto stream = picture.stream();
  // Comes before any field is read, since FlatBuffers accessors follow the offsets in the buffer
  // unchecked. The limits are 64 levels of nesting and 100,000,000 tables.
  flatbuffers::Verifier verifier(picture.data(), picture.size(), 64, 100'000'000);
  if (!fbs::VerifyMessageBuffer(verifier)) throw pictures::picture_error("The message is damaged");
  const auto& message = *fbs::GetMessage(picture.data());
  const auto* image = image_of(message);
  if (!image) throw pictures::picture_error("The message holds no picture");
  const auto index = camera_index_of(message);
  if (const auto delay = extra_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (to == picture_request::h264) return to_h264(picture, type, keyframe, low);
  if (image->format() == fbs::ImageFormat_h264) return from_h264(picture, *image, type, index, to);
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
    // Packed RGB uses the first plane only; the absent ones become empty spans.
    raw.planes = {bytes_of(image->plane_0()), bytes_of(image->plane_1()), bytes_of(image->plane_2())};
    return jpeg_message(raw, type, index, stream);
  }
  // Whatever gets this far is decoded as JPEG. Raw pictures stay out because offer() must not be
  // given the form a message already has.
  if (!decoder_) decoder_ = std::make_unique<pictures::jpeg_decoder>();
  const auto decoded = decoder_->decode(bytes_of(image->plane_0()));
  // Equal sizes also mean that the casts to 16 bits below lose nothing.
  if (decoded.width != image->width() || decoded.height != image->height())
    throw pictures::picture_error("The JPEG is " + std::to_string(decoded.width) + "x" +
                                  std::to_string(decoded.height) + " where its message says " +
                                  std::to_string(image->width()) + "x" + std::to_string(image->height()));
  // These point into `decoded`, which lives until yuv420p_message() has copied them.
  const auto planes = decoded.planes();
  return yuv420p_message(type, index, stream, static_cast<std::uint16_t>(decoded.width),
                         static_cast<std::uint16_t>(decoded.height), {planes[0], planes[1], planes[2]});
}

}  // namespace orvane::gui::backend
