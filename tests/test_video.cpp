// H.264 encoding of camera pictures, checked with an independent decoder:
// Debian's ffmpeg decodes what the encoder writes (the tests skip, saying
// why, without it). Real recordings come from ../shared/data, decoded by
// the project's own WebM reader; a generated panning scene of an odd size
// stands beside them.
#include "fixtures/scenes.hpp"
#include "providers/camera/webm_video_provider.hpp"
#include "video/h264_decoder.hpp"
#include "video/h264_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::video::h264_encoder;
using orvane::video::h264_settings;
using orvane::video::video_error;
using orvane::video::yuv420p_view;

namespace {

// The macro must be a string literal, because it is joined to the path by literal concatenation.
const fs::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";

// Owns its samples. Both dimensions may be odd, in which case the chroma planes round up.
struct frame {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // Y, U, V tightly packed

  // The spans point into bytes, so the frame must outlive the view and bytes must not change
  // meanwhile. For 321x241 the luma takes 77361 bytes and each chroma plane 161 * 121 = 19481;
  // bytes must hold all three, as subspan does not check.
  yuv420p_view view() const {
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
    const std::span<const std::uint8_t> all(bytes);
    return {width, height, all.subspan(0, luma), all.subspan(luma, chroma), all.subspan(luma + chroma, chroma)};
  }
  // The luma of the even part the stream carries.
  std::vector<std::uint8_t> even_luma() const {
    std::vector<std::uint8_t> out;
    // Clearing the lowest bit rounds down to even: 321x241 keeps the first 320 bytes of the first
    // 240 rows, 76800 in all. The step from row to row stays the full width.
    for (unsigned y = 0; y < (height & ~1u); ++y)
      out.insert(out.end(), bytes.begin() + std::ptrdiff_t{y} * width,
                 bytes.begin() + std::ptrdiff_t{y} * width + (width & ~1u));
    return out;
  }
};

std::vector<frame> frames_of_webm(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<frame> out;
  orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                    [&](const orvane::gui::backend::webm_picture& p) {
                                      // Returning only drops this picture; the reader still goes
                                      // through the rest of the file.
                                      if (out.size() >= limit) return;
                                      frame f{p.width, p.height, {}};
                                      // Each plane is copied as one run, which relies on rows
                                      // without padding between them.
                                      const std::size_t luma = std::size_t{p.width} * p.height;
                                      const std::size_t chroma = std::size_t{p.chroma_width} * p.chroma_height;
                                      f.bytes.insert(f.bytes.end(), p.y, p.y + luma);
                                      f.bytes.insert(f.bytes.end(), p.u, p.u + chroma);
                                      f.bytes.insert(f.bytes.end(), p.v, p.v + chroma);
                                      out.push_back(std::move(f));
                                    });
  return out;
}

// A photograph-like scene panning two pixels a picture, `count` pictures.
std::vector<frame> panning_scene(unsigned width, unsigned height, unsigned count) {
  // The extra columns keep the last picture inside the scene: for 321 wide and 50 pictures the
  // scene is 421 wide, and picture 49 takes columns 98 to 418.
  const unsigned wide = width + 2 * count;
  const auto base = orvane::test::yuv420p_of(orvane::test::rgb_scene(wide, height), wide, height);
  const std::size_t wide_chroma_width = (wide + 1) / 2, chroma_height = (height + 1) / 2;
  const std::size_t chroma_width = (width + 1) / 2;
  const std::uint8_t* u = base.data() + std::size_t{wide} * height;
  const std::uint8_t* v = u + wide_chroma_width * chroma_height;
  std::vector<frame> out;
  for (unsigned i = 0; i < count; ++i) {
    frame f{width, height, {}};
    for (unsigned y = 0; y < height; ++y) {
      const auto* row = base.data() + std::size_t{y} * wide + 2 * i;
      f.bytes.insert(f.bytes.end(), row, row + width);
    }
    for (const auto* plane : {u, v})
      for (std::size_t y = 0; y < chroma_height; ++y) {
        // Chroma has half the resolution, so it moves one sample while the luma moves two. An odd
        // luma step would need half a chroma sample and shift the colours against the picture.
        const auto* row = plane + y * wide_chroma_width + i;
        f.bytes.insert(f.bytes.end(), row, row + chroma_width);
      }
    out.push_back(std::move(f));
  }
  return out;
}

// Both tools are needed, since ffmpeg_decode takes the pictures from one and their size from the
// other.
bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0; }

// A file that does not exist reads as an empty string, so a decoder run that wrote no output ends
// up as zero pictures.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What ffmpeg makes of an Annex B stream.
struct decoded {
  // What std::system returned, so 0 means that ffmpeg ran and exited without an error.
  int status = -1;
  std::string errors;  // everything ffmpeg said at -v error
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> yuv;
  // Counts whole pictures: at 320x240 each takes 115200 bytes, and a partial one at the end is
  // rounded away. An unknown size gives 0 instead of a division by zero.
  std::size_t frames() const { return width && height ? yuv.size() / (std::size_t{width} * height * 3 / 2) : 0; }
  // Skips i whole pictures, chroma included: at 320x240 picture 2 starts at byte 230400. The index
  // must be below frames(), as subspan does not check.
  std::span<const std::uint8_t> luma(std::size_t i) const {
    const std::size_t size = std::size_t{width} * height;
    return std::span(yuv).subspan(i * size * 3 / 2, size);
  }
};

// A folder of its own for each decoder run, deleted with all its files when the object goes out of
// scope.
class scratch_folder {
 public:
  scratch_folder() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/test-video-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~scratch_folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Passes the stream through files: ffmpeg writes the raw pictures, ffprobe reports the size, and
// both are read back before the folder is removed on return.
decoded ffmpeg_decode(std::span<const std::uint8_t> stream) {
  scratch_folder dir;
  const auto in = dir.path() / "in.h264", out = dir.path() / "out.yuv", errors = dir.path() / "errors.txt",
             size = dir.path() / "size.txt";
  // The temporary stream closes at the end of this statement, which flushes the file before ffmpeg
  // opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                            static_cast<std::streamsize>(stream.size()));
  decoded d;
  // With -xerror a decoding error ends ffmpeg with a failure status instead of being passed over,
  // and passthrough keeps it from duplicating or dropping pictures to even out the timing, so the
  // output can be counted against the input.
  d.status = std::system(("ffmpeg -nostdin -v error -xerror -f h264 -i " + in.string() +
                          " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + out.string() + " 2>" + errors.string())
                             .c_str());
  d.errors = read_text(errors);
  std::system(("ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
               in.string() + " >" + size.string() + " 2>>" + errors.string())
                  .c_str());
  // If ffprobe printed no size, both fields stay 0 and frames() gives 0.
  std::sscanf(read_text(size).c_str(), "%u,%u", &d.width, &d.height);
  // ffprobe appended to the same file, so only the part beyond what was already read is added.
  d.errors += read_text(errors).substr(d.errors.size());
  const auto yuv = read_text(out);
  d.yuv.assign(yuv.begin(), yuv.end());
  return d;
}

// The NAL unit types of an access unit, in order; empty when it does not
// consist of start-code-prefixed NAL units only.
std::vector<int> nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  std::size_t i = 0;
  // Five bytes are the long start code and one header byte, so the checks up to au[3] stay in
  // range.
  if (au.size() < 5 || !(au[0] == 0 && au[1] == 0 && (au[2] == 1 || (au[2] == 0 && au[3] == 1)))) return {};
  while (i + 3 < au.size()) {
    // This finds both start code forms, as the four-byte one matches from its second byte. H.264
    // escapes this pattern inside a NAL unit, so a match is a real boundary.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The low five bits of the header byte are the type: 0x65 gives 5, an IDR slice.
      types.push_back(au[i + 3] & 0x1f);
      i += 3;
    } else {
      ++i;
    }
  }
  return types;
}

// The three vectors run in parallel, one entry a picture. The bytes from starts[k] to the end are
// the stream as cut at picture k.
struct encoded_stream {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> starts;  // of each access unit in bytes
  std::vector<bool> keyframes;
  std::vector<std::vector<int>> nals;
};

// Needs a time for each frame. The indices in forced ask for a keyframe, and an index listed twice
// counts once.
encoded_stream encode_all(h264_encoder& encoder, const std::vector<frame>& frames,
                          const std::vector<std::chrono::nanoseconds>& times, const std::vector<std::size_t>& forced) {
  encoded_stream s;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto au = encoder.encode(frames[i].view(), times[i], std::ranges::count(forced, i) > 0);
    s.starts.push_back(s.bytes.size());
    s.bytes.insert(s.bytes.end(), au.bytes.begin(), au.bytes.end());
    s.keyframes.push_back(au.keyframe);
    s.nals.push_back(nal_types(au.bytes));
  }
  return s;
}

std::vector<std::chrono::nanoseconds> every(std::chrono::nanoseconds step, std::size_t count) {
  std::vector<std::chrono::nanoseconds> times;
  for (std::size_t i = 0; i < count; ++i) times.push_back(step * static_cast<long>(i));
  return times;
}

struct quality_case {
  const char* name;
  fs::path recording;  // empty: the generated panning scene
  // Both the limit on reading and the exact count required, so a recording must hold at least this
  // many pictures.
  unsigned frames;
};

class H264Quality : public testing::TestWithParam<quality_case> {};

// At the default bitrate every picture comes back, of the size the stream
// says, with no decoder complaint, and close to what was given: 38 dB of
// luma PSNR on average, no picture below 33 dB.
TEST_P(H264Quality, FfmpegDecodesEveryPictureAt38DbOnAverage) {
  const auto& c = GetParam();
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe (Debian's ffmpeg package) are not installed";
  std::vector<frame> frames;
  if (c.recording.empty()) {
    frames = panning_scene(321, 241, c.frames);
  } else {
    if (!fs::exists(c.recording)) GTEST_SKIP() << "no shared recording at " << c.recording;
    frames = frames_of_webm(c.recording, c.frames);
  }
  // Fatal, because the lines below read frames[0].
  ASSERT_EQ(frames.size(), c.frames);
  h264_encoder encoder({.width = frames[0].width, .height = frames[0].height});
  EXPECT_EQ(encoder.encoded_width(), frames[0].width & ~1u);
  EXPECT_EQ(encoder.encoded_height(), frames[0].height & ~1u);
  const auto stream = encode_all(encoder, frames, every(40ms, frames.size()), {});

  const auto d = ffmpeg_decode(stream.bytes);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.errors, "");
  ASSERT_EQ(d.width, encoder.encoded_width());
  ASSERT_EQ(d.height, encoder.encoded_height());
  // frames() rounds a partial picture away, so a truncated output shows up only here. The size
  // checks before it must be fatal: a width of 0 would divide by zero.
  ASSERT_EQ(d.yuv.size() % (std::size_t{d.width} * d.height * 3 / 2), 0u);
  ASSERT_EQ(d.frames(), frames.size());
  double sum = 0, worst = INFINITY;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double p = orvane::test::psnr(frames[i].even_luma(), d.luma(i));
    sum += p;
    worst = std::min(worst, p);
  }
  const double mean = sum / static_cast<double>(frames.size());
  std::printf("%s: %ux%u at %u bit/s, %.0f bytes a picture, luma PSNR mean %.1f dB, worst %.1f dB\n", c.name,
              frames[0].width, frames[0].height, encoder.bitrate(),
              static_cast<double>(stream.bytes.size()) / static_cast<double>(frames.size()), mean, worst);
  EXPECT_GE(mean, 38.0);
  EXPECT_GE(worst, 33.0);
}

// The last argument names each test after its case, and GoogleTest accepts only unique names of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Pictures, H264Quality,
    testing::Values(quality_case{"bear", shared_data / "webm/bear-vp9.webm", 50},
                    quality_case{"bunny", shared_data / "webm/bbb_480p_vp9_opus_1second.webm", 24},
                    quality_case{"panning_odd_size", {}, 50}),
    [](const auto& test) { return std::string(test.param.name); });

// Keyframes: the first picture, a forced one at once, one at least every
// interval (also across a gap in the timestamps and when they run back),
// each an IDR with its SPS and PPS first; the other pictures hold no IDR.
// The stream cut at any keyframe decodes from there.
TEST(H264Keyframes, ComeWhenDueAndStartADecodableStream) {
  const unsigned count = 75;
  const auto frames = panning_scene(321, 241, count);
  // 25 pictures a second with a keyframe interval of 1 s; a gap of 3 s after
  // picture 50 and a run back to 0 at picture 65.
  auto times = every(40ms, count);
  // Picture 50 stays at 2 s and picture 51 moves from 2.04 s to 5.04 s.
  for (unsigned i = 51; i < count; ++i) times[i] += 3s;
  // Pictures 65 to 74 repeat the times of pictures 0 to 9, which the shift above left alone, so
  // the last one is at 360 ms.
  for (unsigned i = 65; i < count; ++i) times[i] = times[i - 65];
  // 13 and 14 are neighbours, so a request straight after a keyframe must be honoured too.
  const std::vector<std::size_t> forced{13, 14, 40};
  h264_encoder first({.width = 321, .height = 241, .keyframe_interval = 1});
  h264_encoder encoder(std::move(first));  // what the encoder holds moves with it
  const auto s = encode_all(encoder, frames, times, forced);

  std::vector<std::size_t> keyframes;
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_FALSE(s.nals[i].empty()) << "not NAL units with start codes";
    const bool has_idr = std::ranges::count(s.nals[i], 5) > 0;
    EXPECT_EQ(s.keyframes[i], has_idr);
    if (s.keyframes[i]) {
      keyframes.push_back(i);
      // A missing type gives the end iterator, so the one comparison below catches a missing SPS
      // or PPS as well as a wrong order.
      const auto sps = std::ranges::find(s.nals[i], 7), pps = std::ranges::find(s.nals[i], 8),
                 idr = std::ranges::find(s.nals[i], 5);
      EXPECT_TRUE(sps < pps && pps < idr) << "SPS, PPS and IDR out of order or missing";
    }
  }
  for (std::size_t i : {0, 13, 14, 40, 51, 65}) EXPECT_TRUE(s.keyframes[i]) << "picture " << i;
  // Measures to the picture before the next keyframe, the last one that went without. From 40 to
  // 51 that is 2 s - 1.6 s = 0.4 s; measured to picture 51 itself, the gap would make it 3.44 s.
  // Pairs where the time runs back, as from 51 to 65, have no meaningful distance and are left
  // out.
  for (std::size_t k = 0; k + 1 < keyframes.size(); ++k)
    if (times[keyframes[k + 1]] > times[keyframes[k]]) {
      EXPECT_LE(times[keyframes[k + 1] - 1] - times[keyframes[k]], 1s) << "after the keyframe of " << keyframes[k];
    }
  EXPECT_LE(times.back() - times[keyframes.back()], 1s);
  // Six keyframes are required above; the bound leaves room for those the interval adds, but not
  // for one every few pictures.
  EXPECT_LT(keyframes.size(), 15u) << "keyframes where none was due";

  // Skips only here, so that the checks on the NAL units run without ffmpeg too.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe (Debian's ffmpeg package) are not installed";
  for (const std::size_t k : keyframes) {
    SCOPED_TRACE("cut at picture " + std::to_string(k));
    // Runs from the keyframe to the end of the whole stream, so a cut at picture 65 must give 75 -
    // 65 = 10 pictures.
    const auto d = ffmpeg_decode(std::span(s.bytes).subspan(s.starts[k]));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.width, 320u);
    EXPECT_EQ(d.height, 240u);
    EXPECT_EQ(d.frames(), count - k);
  }
}

struct bad_settings_case {
  const char* name;
  h264_settings settings;
  // Only a part of the error text; the test looks for it anywhere in what().
  const char* message;
};

class H264BadSettings : public testing::TestWithParam<bad_settings_case> {};

TEST_P(H264BadSettings, ThrowVideoError) {
  const auto& c = GetParam();
  // EXPECT_THROW would check only the type, and the text matters here: it shows that the intended
  // limit refused the settings and not another one.
  try {
    h264_encoder encoder(c.settings);
    FAIL() << "no error";
  } catch (const video_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// Some cases isolate one limit. 8200x16 is only 513 macroblocks, far below the 36864 of 4096x2304,
// which is accepted, so its width must be what is refused. 3840x2160 has 32400, also below that,
// so there the frame rate must be the cause.
INSTANTIATE_TEST_SUITE_P(
    Settings, H264BadSettings,
    testing::Values(
        bad_settings_case{"zero", {.width = 0, .height = 0}, "a picture of 0x0 is too small"},
        bad_settings_case{"one_column", {.width = 1, .height = 480}, "a picture of 1x480 is too small"},
        bad_settings_case{"below_a_macroblock", {.width = 640, .height = 15}, "a picture of 640x15 is too small (at least 16x16)"},
        bad_settings_case{"too_many_macroblocks", {.width = 7680, .height = 4320}, "above what H.264 level 5.2 allows"},
        bad_settings_case{"too_wide", {.width = 8200, .height = 16}, "above what H.264 level 5.2 allows"},
        bad_settings_case{"too_many_a_second", {.width = 3840, .height = 2160, .frame_rate = 120},
                          "pictures a second is above what H.264 level 5.2 allows"},
        bad_settings_case{"no_frame_rate", {.width = 640, .height = 480, .frame_rate = 0}, "frame rate"},
        bad_settings_case{"no_keyframe_interval", {.width = 640, .height = 480, .keyframe_interval = 0},
                          "keyframe interval"},
        bad_settings_case{"bitrate", {.width = 640, .height = 480, .bitrate = 300'000'000}, "bitrate"}),
    [](const auto& test) { return std::string(test.param.name); });

// The largest and smallest sizes allowed are encoded; pictures that do not
// fit the encoder are refused, and the encoder goes on.
TEST(H264Encoder, EncodesTheBoundsAndRefusesPicturesThatDoNotFit) {
  for (const auto& [w, h] : {std::pair{16u, 16u}, std::pair{17u, 33u}, std::pair{8192u, 16u}, std::pair{4096u, 2304u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    h264_encoder encoder({.width = w, .height = h});
    // A flat grey picture with chroma rounded up: 17x33 needs 561 + 2 * 9 * 17 = 867 bytes.
    const frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h + 2 * std::size_t{(w + 1) / 2} * ((h + 1) / 2), 90)};
    const auto au = encoder.encode(f.view(), 0ns);
    EXPECT_TRUE(au.keyframe);
    EXPECT_FALSE(nal_types(au.bytes).empty());
  }

  h264_encoder encoder({.width = 64, .height = 48});
  const frame good{64, 48, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 128)};
  // 48x64 needs the same 4608 bytes as 64x48, so the dimensions alone give the mismatch away.
  const frame other_size{48, 64, good.bytes};
  auto short_planes = good.view();
  // Only V is short, 767 bytes instead of 768, so a check of the luma or U length would not
  // notice.
  short_planes.v = short_planes.v.first(short_planes.v.size() - 1);
  EXPECT_THROW(encoder.encode(other_size.view(), 0ms), video_error);
  EXPECT_THROW(encoder.encode(short_planes, 0ms), video_error);
  // Still a keyframe, so the refused pictures did not count as the first one.
  EXPECT_TRUE(encoder.encode(good.view(), 0ms).keyframe);
  EXPECT_FALSE(encoder.encode(good.view(), 40ms).keyframe);
  h264_encoder moved(std::move(encoder));
  EXPECT_THROW(encoder.encode(good.view(), 80ms), video_error);  // NOLINT: used after the move on purpose
  // A delta frame shows that the moved encoder continues the stream instead of starting a new one.
  EXPECT_FALSE(moved.encode(good.view(), 80ms).keyframe);
}

// OpenH264's own decoder, as playback uses it, reads what the encoder made:
// from the first keyframe on each picture comes back at its size and near
// its luma; a delta frame before any keyframe, and after a unit that does
// not decode or one lost, gives nothing until the next keyframe.
TEST(H264Decoder, DecodesFromAKeyframeAndWaitsForOneAfterAnError) {
  const auto pictures = panning_scene(96, 64, 12);
  h264_encoder encoder({.width = 96, .height = 64, .bitrate = 2'000'000});
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<bool> keys;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Forcing picture 6 gives the decoder a second, known place to start again.
    const auto au = encoder.encode(pictures[i].view(), std::chrono::milliseconds(40 * static_cast<long>(i)), i == 6);
    units.emplace_back(au.bytes.begin(), au.bytes.end());
    keys.push_back(au.keyframe);
  }
  ASSERT_TRUE(keys[0]);
  ASSERT_TRUE(keys[6]);
  orvane::video::h264_decoder decoder;
  EXPECT_FALSE(decoder.decode(units[1], false)) << "a delta frame before any keyframe";
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto picture = decoder.decode(units[i], keys[i]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 96u);
    EXPECT_EQ(picture->height, 64u);
    ASSERT_EQ(picture->planes.size(), 96u * 64 * 3 / 2);
    double error = 0;
    // The luma comes first in both buffers, and 96x64 is even, so nothing is cropped and the
    // positions match. The bytes are promoted to int before the subtraction, so a negative
    // difference does not wrap.
    for (std::size_t p = 0; p < 96u * 64; ++p) error += std::abs(picture->planes[p] - pictures[i].bytes[p]);
    EXPECT_LT(error / (96 * 64), 4) << "the mean luma difference";
  }
  // Units 4 and 5 are intact; it is the call alone that makes the decoder hold them back until
  // unit 6.
  decoder.lost();
  EXPECT_FALSE(decoder.decode(units[4], false)) << "after a lost unit";
  EXPECT_FALSE(decoder.decode(units[5], false));
  EXPECT_TRUE(decoder.decode(units[6], true)) << "the next keyframe";
  const std::vector<std::uint8_t> garbage = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0x00, 0x13};
  // This comes right after a decoded keyframe on purpose: a decoder waiting for one gives nothing
  // for a delta frame instead of throwing.
  EXPECT_THROW(decoder.decode(garbage, false), video_error);
  // Unit 7 directly follows unit 6 in the stream, so only the failed unit between them can be the
  // reason it gives nothing.
  EXPECT_FALSE(decoder.decode(units[7], false)) << "after a unit that did not decode";
}

}  // namespace
