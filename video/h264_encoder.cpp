#include "video/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace orvane::video {

namespace {

// H.264 level 5.2, the highest OpenH264 writes: macroblocks a picture and a
// second, and the longest side a picture of that many macroblocks may have.
constexpr std::size_t max_macroblocks = 36864;
constexpr double max_macroblocks_a_second = 2073600;
constexpr unsigned min_side = 16;
constexpr unsigned max_side = 8192;
constexpr double max_frame_rate = 240;
constexpr unsigned max_bitrate = 240'000'000;  // level 5.2's, baseline

std::size_t macroblocks(unsigned width, unsigned height) {
  return std::size_t{(width + 15) / 16} * ((height + 15) / 16);
}

std::string size_text(unsigned width, unsigned height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// OpenH264's encoder and the messages it reported, kept on the heap so the
// trace callback's context stays where it is when the encoder moves.
struct h264_encoder::openh264 {
  ISVCEncoder* encoder = nullptr;
  bool initialised = false;
  std::string last_error;

  static void trace(void* context, int level, const char* message) {
    if (level <= WELS_LOG_ERROR && message) static_cast<openh264*>(context)->last_error = message;
  }

  // `what`, with what OpenH264 said last, if anything.
  std::string failure(const std::string& what) const {
    std::string text = what;
    if (!last_error.empty()) {
      std::string said = last_error;
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      text += ": " + said;
    }
    return text;
  }

  ~openh264() {
    if (!encoder) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

unsigned default_h264_bitrate(unsigned width, unsigned height, double frame_rate) {
  // 6 Mbit/s for 1280x720 at 25 pictures a second, in proportion to pixels a second.
  const double rate = 6e6 * static_cast<double>(width) * static_cast<double>(height) * frame_rate / (1280.0 * 720 * 25);
  return static_cast<unsigned>(std::clamp(rate, 150'000.0, static_cast<double>(max_bitrate)));
}

h264_encoder::h264_encoder(const h264_settings& settings)
    : width_(settings.width),
      height_(settings.height),
      encoded_width_(settings.width & ~1u),
      encoded_height_(settings.height & ~1u) {
  const auto size = size_text(width_, height_);
  // OpenH264 fails on pictures of less than a macroblock a side.
  if (encoded_width_ < min_side || encoded_height_ < min_side)
    throw video_error("H.264 encoder: a picture of " + size + " is too small (at least 16x16)");
  if (width_ > max_side || height_ > max_side || macroblocks(encoded_width_, encoded_height_) > max_macroblocks)
    throw video_error("H.264 encoder: a picture of " + size +
                      " is above what H.264 level 5.2 allows (36864 macroblocks, 8192 pixels a side)");
  if (!(settings.frame_rate > 0 && settings.frame_rate <= max_frame_rate))
    throw video_error("H.264 encoder: the frame rate " + std::to_string(settings.frame_rate) +
                      " is outside 0 to 240");
  if (static_cast<double>(macroblocks(encoded_width_, encoded_height_)) * settings.frame_rate >
      max_macroblocks_a_second)
    throw video_error("H.264 encoder: " + size + " at " + std::to_string(settings.frame_rate) +
                      " pictures a second is above what H.264 level 5.2 allows");
  if (!(settings.keyframe_interval > 0 && settings.keyframe_interval <= 3600))
    throw video_error("H.264 encoder: the keyframe interval " + std::to_string(settings.keyframe_interval) +
                      " s is outside 0 to 3600 s");
  if (settings.bitrate > max_bitrate)
    throw video_error("H.264 encoder: the bitrate " + std::to_string(settings.bitrate) +
                      " bit/s is above H.264 level 5.2's 240000000");
  bitrate_ = settings.bitrate ? settings.bitrate : default_h264_bitrate(width_, height_, settings.frame_rate);
  keyframe_interval_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(settings.keyframe_interval));

  codec_ = std::make_unique<openh264>();
  if (WelsCreateSVCEncoder(&codec_->encoder) != 0 || !codec_->encoder)
    throw video_error("H.264 encoder: OpenH264 could not make an encoder");
  // Its messages go to the exception texts, never to the process's output.
  WelsTraceCallback callback = &openh264::trace;
  void* context = codec_.get();
  int log_level = WELS_LOG_ERROR;
  codec_->encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
  codec_->encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
  codec_->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log_level);

  SEncParamExt p;
  codec_->encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(encoded_width_);
  p.iPicHeight = static_cast<int>(encoded_height_);
  p.iTargetBitrate = static_cast<int>(bitrate_);
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(settings.frame_rate);
  p.bEnableFrameSkip = false;  // every picture is sent; a burst only costs bits
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.iComplexityMode = LOW_COMPLEXITY;  // medium and high measured no smaller, and slower
  p.uiIntraPeriod = 0;  // keyframes come from encode(), by timestamp
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline
  p.iMultipleThreadIdc = 1;
  p.bEnableFrameCroppingFlag = true;
  p.bEnableLongTermReference = false;
  p.bEnableDenoise = false;
  p.bEnableSceneChangeDetect = true;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;  // the lowest that fits, chosen by OpenH264
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (codec_->encoder->InitializeExt(&p) != cmResultSuccess)
    throw video_error(codec_->failure("H.264 encoder: OpenH264 refused " + size + " at " +
                                      std::to_string(bitrate_) + " bit/s"));
  codec_->initialised = true;
  int format = videoFormatI420;
  codec_->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
}

h264_encoder::~h264_encoder() = default;
h264_encoder::h264_encoder(h264_encoder&&) noexcept = default;
h264_encoder& h264_encoder::operator=(h264_encoder&&) noexcept = default;

h264_access_unit h264_encoder::encode(const yuv420p_view& picture, std::chrono::nanoseconds timestamp,
                                      bool force_keyframe) {
  if (!codec_) throw video_error("H.264 encoder: used after it was moved from");
  if (picture.width != width_ || picture.height != height_)
    throw video_error("H.264 encoder: a picture of " + size_text(picture.width, picture.height) +
                      " given to the encoder of " + size_text(width_, height_));
  const std::size_t luma = std::size_t{width_} * height_;
  const std::size_t chroma_width = (width_ + 1) / 2;
  const std::size_t chroma = chroma_width * ((height_ + 1) / 2);
  if (picture.y.size() < luma || picture.u.size() < chroma || picture.v.size() < chroma)
    throw video_error("H.264 encoder: the planes of a " + size_text(width_, height_) +
                      " picture are shorter than its size needs");

  const bool keyframe = force_keyframe || !last_keyframe_ || timestamp < *last_keyframe_ ||
                        timestamp - *last_keyframe_ >= keyframe_interval_;
  if (keyframe) {
    last_keyframe_.reset();  // should encoding fail, the next picture is a keyframe again
    codec_->encoder->ForceIntraFrame(true);
  }

  // An odd size loses its last column or row through the plane's stride.
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(encoded_width_);
  source.iPicHeight = static_cast<int>(encoded_height_);
  source.iStride[0] = static_cast<int>(width_);
  source.iStride[1] = source.iStride[2] = static_cast<int>(chroma_width);
  // OpenH264 only reads the planes.
  source.pData[0] = const_cast<unsigned char*>(picture.y.data());
  source.pData[1] = const_cast<unsigned char*>(picture.u.data());
  source.pData[2] = const_cast<unsigned char*>(picture.v.data());
  source.uiTimeStamp = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timestamp).count());

  SFrameBSInfo info{};
  codec_->last_error.clear();
  if (codec_->encoder->EncodeFrame(&source, &info) != cmResultSuccess)
    throw video_error(codec_->failure("H.264 encoder: OpenH264 failed to encode a " + size_text(width_, height_) +
                                      " picture"));

  bytes_.clear();
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t length = 0;
    for (int n = 0; n < layer.iNalCount; ++n) length += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    bytes_.insert(bytes_.end(), layer.pBsBuf, layer.pBsBuf + length);
  }
  // The encoder may also start an IDR by itself, at a change of scene.
  const bool idr = info.eFrameType == videoFrameTypeIDR;
  if (idr) last_keyframe_ = timestamp;
  return {bytes_, idr};
}

}  // namespace orvane::video
