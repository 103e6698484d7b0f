// Writes a small WebM file of synthetic video for the demo and the tests: a
// road-like gradient with a box driving across, encoded with libvpx (VP8 or
// VP9) and muxed as one video track.
//
//   orvane_make_webm OUT.webm [--codec vp8|vp9] [--width W] [--height H] [--frames N] [--fps F]
//                    [--bit-depth 8|10] [--audio] [--codec-id ID] [--key-every N] [--damage-frame K]
//
// --bit-depth 10 encodes VP9 profile 2; --audio adds an Opus-labelled track
// whose blocks (filler bytes) sit beside the video's; --codec-id writes
// another codec id on the video track (for files a player must refuse).
// --key-every N makes every Nth frame a key frame; --damage-frame K cuts
// frame K's data short, as a damaged copy would have it.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// EBML: an element is its id, its size as an 8-byte variable-length integer,
// then its payload.
bytes element(std::uint32_t id, const bytes& payload) {
  // Writes the id high byte first, leaving out leading zero bytes only: 0xA3 takes one byte,
  // 0x1F43B675 four. Once a byte is out, later zero bytes are kept, because they belong to the id.
  bytes out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (const auto b = static_cast<std::uint8_t>(id >> shift); b || !out.empty()) out.push_back(b);
  // 0x01 is the length marker of an 8-byte size; the seven bytes after it hold the value. A
  // payload of 300 bytes gives 01 00 00 00 00 00 01 2C. The fixed width spares choosing a size
  // length for each element.
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Stores the value big-endian in as few bytes as it needs: 320 becomes 01 40. The test for shift 0
// makes a value of zero still take one byte instead of an empty payload.
bytes uint_element(std::uint32_t id, std::uint64_t value) {
  bytes payload;
  for (int shift = 56; shift >= 0; shift -= 8)
    if (const auto b = static_cast<std::uint8_t>(value >> shift); b || !payload.empty() || shift == 0) payload.push_back(b);
  return element(id, payload);
}

bytes string_element(std::uint32_t id, const std::string& text) { return element(id, bytes(text.begin(), text.end())); }

// Builds the result in a new buffer, so a caller may assign it to a variable that is also one of
// the parts, as is done with `clusters`, `cluster` and `tracks`.
bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct options {
  std::string out, codec = "vp8", codec_id;
  unsigned width = 320, height = 240, frames = 50, fps = 25, bit_depth = 8;
  unsigned key_every = 0;                  // 0: only the first frame is a key frame
  int damage_frame = -1;                   // this frame's data cut to its first 3 bytes
  bool audio = false;
};

// A 10-bit picture: the same scene with every sample scaled by four.
void draw_high(vpx_image_t& image, unsigned frame, const options& o) {
  // The stride counts bytes, so the row offset is added to the byte pointer before the cast; only
  // then does x count 16-bit samples.
  const auto sample = [&](int plane, unsigned x, unsigned y) -> std::uint16_t& {
    return reinterpret_cast<std::uint16_t*>(image.planes[plane] + static_cast<std::size_t>(y) *
                                                                      static_cast<std::size_t>(image.stride[plane]))[x];
  };
  // The box moves four pixels a frame and wraps before it would cross the right edge. At width 320
  // the box is 53 wide and the modulus 267, so frame 66 has left at 264 and frame 67 at 1.
  const unsigned box = o.width / 6, left = (frame * 4) % (o.width - box), top = o.height / 2 - box / 2;
  for (unsigned y = 0; y < o.height; ++y)
    for (unsigned x = 0; x < o.width; ++x) {
      const bool in_box = x >= left && x < left + box && y >= top && y < top + box;
      sample(VPX_PLANE_Y, x, y) = static_cast<std::uint16_t>(4 * (in_box ? 235 : y < o.height / 2 ? 180 : 60 + y / 4));
    }
  // 4:2:0 chroma has half the size each way, rounded up for odd dimensions. 440 and 560 are four
  // times the 110 and 140 that `draw` uses.
  for (int p : {VPX_PLANE_U, VPX_PLANE_V})
    for (unsigned y = 0; y < (o.height + 1) / 2; ++y)
      for (unsigned x = 0; x < (o.width + 1) / 2; ++x) sample(p, x, y) = p == VPX_PLANE_U ? 440 : 560;
}

// Paints the whole background first and then the box over it, so nothing of the previous frame's
// box remains in the reused image. The box position must be worked out as in `draw_high` for both
// depths to show the same scene.
void draw(vpx_image_t& image, unsigned frame, const options& o) {
  for (unsigned y = 0; y < o.height; ++y) {
    auto* row = image.planes[VPX_PLANE_Y] + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride[VPX_PLANE_Y]);
    for (unsigned x = 0; x < o.width; ++x) row[x] = static_cast<std::uint8_t>(y < o.height / 2 ? 180 : 60 + y / 4);
  }
  const unsigned box = o.width / 6, left = (frame * 4) % (o.width - box), top = o.height / 2 - box / 2;
  for (unsigned y = top; y < top + box; ++y)
    std::memset(image.planes[VPX_PLANE_Y] + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride[VPX_PLANE_Y]) + left, 235, box);
  for (int p : {VPX_PLANE_U, VPX_PLANE_V}) {
    const unsigned h = (o.height + 1) / 2, w = (o.width + 1) / 2;
    for (unsigned y = 0; y < h; ++y)
      std::memset(image.planes[p] + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride[p]), p == VPX_PLANE_U ? 110 : 140, w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it. A missing value counts as 0, which the check
    // after the loop refuses for sizes, frames, rate and bit depth, but which is valid for
    // --key-every and --damage-frame.
    const auto number = [&] { return i + 1 < argc ? static_cast<unsigned>(std::stoul(argv[++i])) : 0u; };
    if (a == "--codec" && i + 1 < argc) o.codec = argv[++i];
    else if (a == "--width") o.width = number();
    else if (a == "--height") o.height = number();
    else if (a == "--frames") o.frames = number();
    else if (a == "--fps") o.fps = number();
    else if (a == "--bit-depth") o.bit_depth = number();
    else if (a == "--audio") o.audio = true;
    else if (a == "--key-every") o.key_every = number();
    else if (a == "--damage-frame") o.damage_frame = static_cast<int>(number());
    else if (a == "--codec-id" && i + 1 < argc) o.codec_id = argv[++i];
    else if (o.out.empty() && a[0] != '-') o.out = a;
    else {
      std::cerr << "usage: orvane_make_webm OUT.webm [--codec vp8|vp9] [--width W] [--height H] [--frames N] [--fps F]"
                   " [--bit-depth 8|10] [--audio] [--codec-id ID] [--key-every N] [--damage-frame K]\n";
      return 2;
    }
  }
  // The minimum width of 8 also keeps the box at least one pixel wide and the modulus in the
  // drawing code above zero. Once the codec name has passed here, anything other than "vp8" can be
  // taken as VP9.
  if (o.out.empty() || (o.codec != "vp8" && o.codec != "vp9") || o.width < 8 || o.height < 8 || !o.fps || !o.frames ||
      (o.bit_depth != 8 && o.bit_depth != 10) || (o.bit_depth == 10 && o.codec != "vp9")) {
    std::cerr << "orvane_make_webm: bad arguments\n";
    return 2;
  }
  vpx_codec_iface_t* iface = o.codec == "vp8" ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t config;
  if (vpx_codec_enc_config_default(iface, &config, 0) != VPX_CODEC_OK) return 1;
  config.g_w = o.width;
  config.g_h = o.height;
  // One tick is one frame, so the frame number serves directly as the timestamp given to the
  // encoder and read back from its packets.
  config.g_timebase = {1, static_cast<int>(o.fps)};
  config.rc_target_bitrate = 300;
  config.g_lag_in_frames = 0;
  const bool high = o.bit_depth == 10;
  if (high) {
    // High bit depth is a build option of libvpx, so it is asked for before the configuration
    // relies on it.
    if (!(vpx_codec_get_caps(iface) & VPX_CODEC_CAP_HIGHBITDEPTH)) {
      std::cerr << "orvane_make_webm: this libvpx cannot encode 10-bit video\n";
      return 1;
    }
    config.g_profile = 2;
    config.g_bit_depth = VPX_BITS_10;
    config.g_input_bit_depth = 10;
  }
  vpx_codec_ctx_t encoder;
  if (vpx_codec_enc_init(&encoder, iface, &config, high ? VPX_CODEC_USE_HIGHBITDEPTH : 0) != VPX_CODEC_OK) {
    std::cerr << "orvane_make_webm: encoder: " << vpx_codec_error(&encoder) << "\n";
    return 1;
  }
  vpx_image_t image;
  vpx_img_alloc(&image, high ? VPX_IMG_FMT_I42016 : VPX_IMG_FMT_I420, o.width, o.height, 1);
  // The 16-bit format only says how samples are stored; this gives the depth actually used in
  // them.
  if (high) image.bit_depth = 10;

  // One cluster a second; blocks carry milliseconds relative to it.
  bytes clusters, cluster;
  std::uint64_t cluster_start = 0;
  // Wraps the gathered blocks in a cluster with its start time. It does nothing when no blocks are
  // waiting, as on the first packet, and must run once more after the last packet.
  const auto flush = [&] {
    if (!cluster.empty()) clusters = concat({clusters, element(0x1F43B675, concat({uint_element(0xE7, cluster_start), cluster}))});
    cluster.clear();
  };
  const auto add_packets = [&] {
    // The encoder owns the packet data only until its next call, so packets are drained and copied
    // into blocks after each encode.
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder, &iterator)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto ms = static_cast<std::uint64_t>(packet->data.frame.pts) * 1000 / o.fps;
      // At 25 fps frame 25 falls at 1000 ms and opens a new cluster. The relative time therefore
      // stays below 1000 and fits the signed 16 bits of a block.
      if (cluster.empty() || ms - cluster_start >= 1000) {
        flush();
        cluster_start = ms;
      }
      const auto relative = static_cast<std::int16_t>(ms - cluster_start);
      if (o.audio) {
        bytes sound = {0x82, static_cast<std::uint8_t>(relative >> 8), static_cast<std::uint8_t>(relative), 0x80};
        sound.resize(sound.size() + 40, 0xA5);
        cluster = concat({cluster, element(0xA3, sound)});
      }
      // A block starts with its track number (0x81 is track 1 as a one-byte variable-length
      // integer), then the relative time, high byte first, then the flags. Frame 12 at 25 fps is
      // 480 ms, written 01 E0.
      bytes block = {0x81, static_cast<std::uint8_t>(relative >> 8), static_cast<std::uint8_t>(relative),
                     static_cast<std::uint8_t>((packet->data.frame.flags & VPX_FRAME_IS_KEY) ? 0x80 : 0x00)};
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      // Timestamps start at 0, so the default of -1 matches no frame.
      const bool damaged = packet->data.frame.pts == o.damage_frame;
      block.insert(block.end(), data, data + (damaged ? std::min<std::size_t>(3, packet->data.frame.sz) : packet->data.frame.sz));
      cluster = concat({cluster, element(0xA3, block)});
    }
  };
  for (unsigned frame = 0; frame < o.frames; ++frame) {
    if (high)
      draw_high(image, frame, o);
    else
      draw(image, frame, o);
    // Testing key_every first avoids a modulo by zero. With 10, key frames are forced at 0, 10, 20
    // and so on.
    if (vpx_codec_encode(&encoder, &image, frame, 1, frame == 0 || (o.key_every && frame % o.key_every == 0) ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_GOOD_QUALITY) !=
        VPX_CODEC_OK) {
      std::cerr << "orvane_make_webm: encode: " << vpx_codec_error(&encoder) << "\n";
      return 1;
    }
    add_packets();
  }
  // A null image tells the encoder that the input has ended; packets it still holds are collected
  // next, before the last cluster is closed.
  vpx_codec_encode(&encoder, nullptr, o.frames, 1, 0, VPX_DL_GOOD_QUALITY);
  add_packets();
  flush();
  vpx_img_free(&image);
  vpx_codec_destroy(&encoder);

  // The limits of 4 and 8 match what `element` writes: ids of up to four bytes and sizes of eight.
  const bytes header = element(0x1A45DFA3, concat({uint_element(0x4286, 1), uint_element(0x42F7, 1),
                                                   uint_element(0x42F2, 4), uint_element(0x42F3, 8),
                                                   string_element(0x4282, "webm"), uint_element(0x4287, 2),
                                                   uint_element(0x4285, 2)}));
  // The scale is in nanoseconds per tick; 1000000 makes the cluster and block times milliseconds,
  // as `add_packets` computes them.
  const bytes info = element(0x1549A966, concat({uint_element(0x2AD7B1, 1000000), string_element(0x4D80, "orvane"),
                                                 string_element(0x5741, "orvane_make_webm")}));
  const bytes video = element(0xE0, concat({uint_element(0xB0, o.width), uint_element(0xBA, o.height)}));
  // An id given by the user replaces only the label; the frames stay encoded with the chosen
  // codec.
  const auto codec_id = !o.codec_id.empty() ? o.codec_id : o.codec == "vp8" ? "V_VP8" : "V_VP9";
  bytes tracks = element(0xAE, concat({uint_element(0xD7, 1), uint_element(0x73C5, 1), uint_element(0x83, 1),
                                       string_element(0x86, codec_id), video}));
  if (o.audio) {
    // 48 kHz (a 4-byte float), two channels.
    const bytes audio = element(0xE1, concat({element(0xB5, {0x47, 0x3B, 0x80, 0x00}), uint_element(0x9F, 2)}));
    // Track number 2 must agree with the 0x82 that starts the sound blocks.
    tracks = concat({tracks, element(0xAE, concat({uint_element(0xD7, 2), uint_element(0x73C5, 2),
                                                   uint_element(0x83, 2), string_element(0x86, "A_OPUS"), audio}))});
  }
  // Sizes precede payloads, so the segment is put together in memory once all clusters are
  // complete.
  const bytes segment = element(0x18538067, concat({info, element(0x1654AE6B, tracks), clusters}));
  std::ofstream out(o.out, std::ios::binary);
  const auto file = concat({header, segment});
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // A file that could not be opened leaves the stream failed, and the exit code is then 1; bad
  // arguments give 2.
  return out ? 0 : 1;
}
