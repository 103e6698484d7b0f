#include "providers/camera/webm_video_provider.hpp"

#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"
#include "providers/camera/picture_message.hpp"

#include <boost/log/trivial.hpp>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <webm/callback.h>
#include <webm/istream_reader.h>
#include <webm/webm_parser.h>

#include <webm/buffer_reader.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

namespace {
// The status a callback returns to make the parser stop.
constexpr std::int32_t stop_parsing = 1;

rate_limited_log& damaged_frames_log() {
  static auto& log = *new rate_limited_log("WebM: damaged video frames", std::chrono::seconds(1), 5);
  return log;
}
}  // namespace

// Whether an element claims more bytes than an input of `input_size` holds.
// Segments and clusters are never judged: their children are read one by
// one, so a recording cut short still plays up to where it ends.
bool runs_past_end(const webm::ElementMetadata& metadata, std::uint64_t input_size) {
  if (metadata.id == webm::Id::kSegment || metadata.id == webm::Id::kCluster) return false;
  if (metadata.size == webm::kUnknownElementSize || metadata.position == webm::kUnknownElementPosition ||
      metadata.header_size == webm::kUnknownHeaderSize)
    return false;
  const auto end = metadata.position + metadata.header_size;
  return end > input_size || metadata.size > input_size - end;
}

// What the decoder asks of its user: whether to go on, whether a frame is
// still due (it waits for it), and where its tightly packed picture goes.
struct webm_decoder_hooks {
  std::string name;          // the file, for records
  std::uint64_t input_size;  // bytes in the file or buffer
  std::function<bool()> running;
  std::function<bool(double seconds)> frame_due;
  std::function<void(const webm_picture&)> deliver;
  // Each frame that decoded, as the file holds it, at its time (late or
  // not, so that the frames after it stay decodable); may be empty.
  std::function<void(const webm_frame&)> deliver_frame;
  // A frame that did not decode, or that was skipped after one to reach
  // the next key frame: no client gets it in any form. May be empty.
  std::function<void()> frame_lost;
};

// Parser callbacks that decode the video track with libvpx.
class webm_decoder : public webm::Callback {
 public:
  explicit webm_decoder(webm_decoder_hooks hooks) : hooks_(std::move(hooks)) {}
  ~webm_decoder() override {
    if (decoder_ready_) vpx_codec_destroy(&decoder_);
  }
  webm_decoder(const webm_decoder&) = delete;
  webm_decoder& operator=(const webm_decoder&) = delete;

  // An element that claims more bytes than the input holds is refused
  // before the parser sizes a buffer for it.
  webm::Status OnElementBegin(const webm::ElementMetadata& metadata, webm::Action* action) override {
    *action = webm::Action::kRead;
    if (runs_past_end(metadata, hooks_.input_size))
      throw std::runtime_error("Damaged video file: an element of " + std::to_string(metadata.size) +
                               " bytes at offset " + std::to_string(metadata.position) + " runs past its end");
    return status();
  }

  webm::Status OnInfo(const webm::ElementMetadata&, const webm::Info& info) override {
    timecode_scale_ = info.timecode_scale.value();
    return status();
  }

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& track) override {
    if (track.track_type.value() != webm::TrackType::kVideo) return status();
    video_track_ = static_cast<std::int64_t>(track.track_number.value());
    const auto& video = track.video.value();
    const auto& codec = track.codec_id.value();
    vpx_codec_iface_t* decoder = nullptr;
    if (codec == "V_VP8")
      decoder = vpx_codec_vp8_dx();
    else if (codec == "V_VP9")
      decoder = vpx_codec_vp9_dx();
    else
      throw std::invalid_argument("Unsupported codec: " + codec);
    codec_ = decoder;
    codec_format_ = codec == "V_VP8" ? orvane::fbs::ImageFormat_vp8 : orvane::fbs::ImageFormat_vp9;
    track_width_ = static_cast<unsigned>(video.pixel_width.value());
    track_height_ = static_cast<unsigned>(video.pixel_height.value());
    waiting_for_key_frame_ = false;
    vpx_codec_dec_cfg_t config{};
    config.threads = std::max(1u, std::thread::hardware_concurrency());
    config.w = static_cast<unsigned>(video.pixel_width.value());
    config.h = static_cast<unsigned>(video.pixel_height.value());
    if (decoder_ready_) vpx_codec_destroy(&decoder_);
    decoder_ready_ = vpx_codec_dec_init(&decoder_, decoder, &config, 0) == VPX_CODEC_OK;
    if (!decoder_ready_) throw std::runtime_error("Failed to initialize video codec: 1");
    return status();
  }

  webm::Status OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                              webm::Action* action) override {
    cluster_timecode_ = cluster.timecode.value();
    *action = webm::Action::kRead;
    return status();
  }

  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& block,
                                  webm::Action* action) override {
    return on_block(block, action);
  }
  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block, webm::Action* action) override {
    return on_block(block, action);
  }

  webm::Status OnFrame(const webm::FrameMetadata& metadata, webm::Reader* reader,
                       std::uint64_t* bytes_remaining) override {
    // The buffer grows with the bytes actually read, so a damaged size field
    // cannot make it claim more memory than the file holds.
    constexpr std::uint64_t chunk = 1 << 20;
    if (*bytes_remaining == metadata.size) frame_.clear();
    std::uint64_t read = 0;
    while (*bytes_remaining > 0) {
      const auto offset = frame_.size();
      const auto wanted = static_cast<std::size_t>(std::min(*bytes_remaining, chunk));
      frame_.resize(offset + wanted);
      const auto s = reader->Read(wanted, frame_.data() + offset, &read);
      frame_.resize(offset + static_cast<std::size_t>(read));
      *bytes_remaining -= read;
      if (!s.completed_ok() && (!s.ok() || read == 0)) return s;
    }
    if (!decoder_ready_) return status();  // a frame before any video track entry
    const double t = static_cast<double>(timecode_scale_ * frame_timecode_) / 1e9;
    // After a frame that failed, the pictures that refer to it would be
    // wrong: playback goes on from the next key frame.
    if (waiting_for_key_frame_) {
      vpx_codec_stream_info_t info{};
      info.sz = sizeof info;
      if (vpx_codec_peek_stream_info(codec_, frame_.data(), static_cast<unsigned>(frame_.size()), &info) !=
              VPX_CODEC_OK ||
          !info.is_kf) {
        ++frames_skipped_;
        if (hooks_.frame_lost) hooks_.frame_lost();
        return status();
      }
      waiting_for_key_frame_ = false;
      damaged_frames_log().write(boost::log::trivial::warning, [&] {
        return "Video " + log_text(hooks_.name) + ": playing on from the key frame at " + std::to_string(t) + " s; " +
               std::to_string(frames_skipped_) + " frames skipped";
      });
    }
    if (vpx_codec_decode(&decoder_, frame_.data(), static_cast<unsigned>(frame_.size()), nullptr, 0) !=
        VPX_CODEC_OK) {
      const char* detail = vpx_codec_error_detail(&decoder_);
      const std::string why = detail                      ? detail
                              : vpx_codec_error(&decoder_) ? vpx_codec_error(&decoder_)
                                                           : "unspecified error";
      damaged_frames_log().write(boost::log::trivial::error, [&] {
        return "Video " + log_text(hooks_.name) + ": failed to decode the frame at " + std::to_string(t) + " s (" +
               log_text(why) + "); skipping to the next key frame";
      });
      waiting_for_key_frame_ = true;
      frames_skipped_ = 1;
      if (hooks_.frame_lost) hooks_.frame_lost();
      return status();
    }
    const bool due = hooks_.frame_due(t);
    if (hooks_.deliver_frame) {
      vpx_codec_stream_info_t info{};
      info.sz = sizeof info;
      const bool key = vpx_codec_peek_stream_info(codec_, frame_.data(), static_cast<unsigned>(frame_.size()), &info) ==
                           VPX_CODEC_OK &&
                       info.is_kf;
      hooks_.deliver_frame({codec_format_, key, track_width_, track_height_, frame_.data(), frame_.size()});
    }
    if (!due) {
      drain();
      return status();
    }
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* picture = vpx_codec_get_frame(&decoder_, &iterator);
    if (!picture) return status();
    send(*picture);
    while (vpx_codec_get_frame(&decoder_, &iterator))
      BOOST_LOG_TRIVIAL(warning) << "Extra images in a single video frame not supported. Skipping.";
    return status();
  }

 private:
  webm::Status status() { return webm::Status(hooks_.running() ? 0 : stop_parsing); }

  webm::Status on_block(const webm::Block& block, webm::Action* action) {
    if (static_cast<std::int64_t>(block.track_number) == video_track_) {
      frame_timecode_ = static_cast<std::int64_t>(cluster_timecode_) + block.timecode;
      *action = webm::Action::kRead;
    } else {
      *action = webm::Action::kSkip;
    }
    return status();
  }

  // Pictures of a frame that is dropped as late are fetched and thrown away.
  // Their format is still checked, so a file we cannot show is reported
  // however late its pictures come.
  void drain() {
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_image_t* picture = vpx_codec_get_frame(&decoder_, &iterator)) check_format(*picture);
  }

  static void check_format(const vpx_image_t& picture) {
    if (picture.fmt != VPX_IMG_FMT_I420 && picture.fmt != VPX_IMG_FMT_YV12)
      throw std::runtime_error("Unsupported image format: " + std::to_string(static_cast<int>(picture.fmt)));
  }

  // A plane's rows, tightly packed: the decoder's memory when its stride is
  // the row width, else a copy in the picture buffer.
  const std::uint8_t* plane(const vpx_image_t& picture, int p, unsigned width, unsigned height, std::size_t& offset) {
    const auto* data = picture.planes[p];
    const auto stride = static_cast<unsigned>(picture.stride[p]);
    if (stride == width) return data;
    const auto start = offset;
    for (unsigned row = 0; row < height; ++row) std::copy_n(data + std::size_t{row} * stride, width, &picture_[offset + row * width]);
    offset += std::size_t{width} * height;
    return &picture_[start];
  }

  void send(const vpx_image_t& picture) {
    check_format(picture);
    const unsigned width = picture.d_w, height = picture.d_h;
    const unsigned chroma_width = picture.x_chroma_shift ? (width + 1) >> picture.x_chroma_shift : width;
    const unsigned chroma_height = picture.y_chroma_shift ? (height + 1) >> picture.y_chroma_shift : height;
    const std::size_t luma = std::size_t{width} * height, chroma = std::size_t{chroma_width} * chroma_height;
    if (picture_.size() < luma + 2 * chroma) picture_.resize(luma + 2 * chroma);
    std::size_t offset = 0;
    const auto* y = plane(picture, VPX_PLANE_Y, width, height, offset);
    const auto* u = plane(picture, VPX_PLANE_U, chroma_width, chroma_height, offset);
    const auto* v = plane(picture, VPX_PLANE_V, chroma_width, chroma_height, offset);

    hooks_.deliver({width, height, chroma_width, chroma_height, y, u, v});
  }

  const webm_decoder_hooks hooks_;
  std::int64_t video_track_ = -1;
  std::uint64_t timecode_scale_ = 1000000;
  std::uint64_t cluster_timecode_ = 0;
  std::int64_t frame_timecode_ = 0;
  vpx_codec_ctx_t decoder_{};
  vpx_codec_iface_t* codec_ = nullptr;
  orvane::fbs::ImageFormat codec_format_ = orvane::fbs::ImageFormat_vp8;
  unsigned track_width_ = 0, track_height_ = 0;
  bool decoder_ready_ = false;
  bool waiting_for_key_frame_ = false;
  std::uint64_t frames_skipped_ = 0;
  std::vector<std::uint8_t> frame_, picture_;
};

namespace {

// libwebm's readers assert that every read and skip asks for at least one
// byte, and its block parser asks for none on some damaged blocks: without
// this, such a file would abort the process. Nothing asked for is nothing
// done.
class zero_safe_reader final : public webm::Reader {
 public:
  explicit zero_safe_reader(webm::Reader& inner) : inner_(inner) {}

  webm::Status Read(std::size_t num_to_read, std::uint8_t* buffer, std::uint64_t* num_actually_read) override {
    if (num_to_read > 0) return inner_.Read(num_to_read, buffer, num_actually_read);
    *num_actually_read = 0;
    return webm::Status(webm::Status::kOkCompleted);
  }
  webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) override {
    if (num_to_skip > 0) return inner_.Skip(num_to_skip, num_actually_skipped);
    *num_actually_skipped = 0;
    return webm::Status(webm::Status::kOkCompleted);
  }
  std::uint64_t Position() const override { return inner_.Position(); }

 private:
  webm::Reader& inner_;
};

// Feeds `reader` through the parser; a status other than the normal ends is
// logged.
void parse(webm::Reader& reader, webm_decoder_hooks hooks) {
  webm_decoder decoder(std::move(hooks));
  webm::WebmParser parser;
  zero_safe_reader safe(reader);
  const auto status = parser.Feed(&decoder, &safe);
  if (status.code != 0 && status.code != -1 && status.code != stop_parsing)
    BOOST_LOG_TRIVIAL(error) << "Reading a video file completed with status code: " << status.code;
}

}  // namespace

namespace {
// The codec of the first video track that `reader` (of `size` bytes) holds
// before its clusters; clusters are skipped, and an element that claims
// more bytes than the input holds ends the search, as it ends playback.
std::optional<orvane::fbs::ImageFormat> codec_of(webm::Reader& reader, std::uint64_t size) {
  struct finder final : webm::Callback {
    std::uint64_t input_size = 0;
    std::optional<orvane::fbs::ImageFormat> codec;
    webm::Status OnElementBegin(const webm::ElementMetadata& metadata, webm::Action* action) override {
      *action = metadata.id == webm::Id::kCluster ? webm::Action::kSkip : webm::Action::kRead;
      return webm::Status(runs_past_end(metadata, input_size) ? stop_parsing : webm::Status::kOkCompleted);
    }
    webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& track) override {
      if (track.track_type.value() != webm::TrackType::kVideo) return webm::Status(webm::Status::kOkCompleted);
      if (track.codec_id.value() == "V_VP8") codec = orvane::fbs::ImageFormat_vp8;
      if (track.codec_id.value() == "V_VP9") codec = orvane::fbs::ImageFormat_vp9;
      return webm::Status(stop_parsing);
    }
  };
  finder callback;
  callback.input_size = size;
  zero_safe_reader safe(reader);
  webm::WebmParser parser;
  parser.Feed(&callback, &safe);
  return callback.codec;
}
}  // namespace

std::optional<orvane::fbs::ImageFormat> webm_codec(const std::string& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(file.tellg());
    file.seekg(0);
    webm::IstreamReader reader(std::move(file));
    return codec_of(reader, size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<orvane::fbs::ImageFormat> webm_codec(const std::uint8_t* data, std::size_t size) {
  try {
    webm::BufferReader reader(std::vector<std::uint8_t>(data, data + size));
    return codec_of(reader, size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void decode_webm(const std::uint8_t* data, std::size_t size, const std::function<void(const webm_picture&)>& deliver,
                 const std::function<void(const webm_frame&)>& frames) {
  webm::BufferReader reader(std::vector<std::uint8_t>(data, data + size));
  parse(reader, {"in memory", size, [] { return true; }, [](double) { return true; }, deliver, frames, {}});
}

webm_video_provider::webm_video_provider(std::string path, std::int8_t index,
                                         const std::chrono::system_clock::time_point& start,
                                         orvane::fbs::MessageType kind, bool paused, double time_offset_seconds)
    : path_(std::move(path)),
      index_(index),
      kind_(kind),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, "WebM " + path_),
      reader_(clock_, [this](const auto& run_start) { read_from_file(run_start); }) {
  if (kind != orvane::fbs::MessageType_CameraFrame && kind != orvane::fbs::MessageType_FreespaceFrame)
    throw std::invalid_argument("webm_video_provider: Unexpected message type");
  BOOST_LOG_TRIVIAL(debug) << "Providing video stream from file: " << log_text(path_);
}

webm_video_provider::~webm_video_provider() {
  stop();
  BOOST_LOG_TRIVIAL(debug) << "Stop providing video stream from file: " << log_text(path_);
}

void webm_video_provider::on_start() { reader_.restart(first_start_); }

void webm_video_provider::on_stop() {
  reader_.stop();
  data_provider::on_stop();
}

void webm_video_provider::restart(const std::chrono::system_clock::time_point& start) {
  BOOST_LOG_TRIVIAL(debug) << "Stop providing video stream from file: " << log_text(path_);
  BOOST_LOG_TRIVIAL(debug) << "Providing video stream from file: " << log_text(path_);
  reader_.restart(start);
}

void webm_video_provider::send_picture(const webm_picture& p) {
  const std::size_t luma = std::size_t{p.width} * p.height;
  const std::size_t chroma = std::size_t{p.chroma_width} * p.chroma_height;
  flatbuffers::FlatBufferBuilder builder(luma + 2 * chroma + 256);
  finish_picture_message(builder, kind_, index_, orvane::fbs::ImageFormat_yuv420p, p.width, p.height,
                         {{p.y, luma}, {p.u, chroma}, {p.v, chroma}});
  send(builder, kind_);
}

void webm_video_provider::send_frame(const webm_frame& f) {
  const auto form = f.codec == orvane::fbs::ImageFormat_vp8 ? picture_request::vp8 : picture_request::vp9;
  if (!wants(form)) return;
  flatbuffers::FlatBufferBuilder builder(f.size + 256);
  finish_picture_message(builder, kind_, index_, f.codec, f.width, f.height, {{f.data, f.size}}, f.key_frame);
  send(builder, kind_);
}

void webm_video_provider::read_from_file(std::chrono::system_clock::time_point start) {
  try {
    const auto run = reader_.begin_run(start);
    if (!run) return;
    std::ifstream file(path_, std::ios::binary);
    // The parser reports an unreadable file as an empty one; say why instead.
    if (!file) throw std::runtime_error("Failed to open video file: " + path_);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(file.tellg());
    file.seekg(0);
    webm::IstreamReader reader(std::move(file));
    parse(reader, {path_, size, [this, run] { return clock_.is_running(run); },
                   [this, run](double seconds) { return clock_.wait_for_frame(run, seconds); },
                   [this](const webm_picture& p) { send_picture(p); },
                   [this](const webm_frame& f) { send_frame(f); },
                   [this] { counters().refused("video frame not decodable"); }});
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << log_text(e.what());
  }
}

}  // namespace orvane::gui::backend
