#pragma once
// An immutable outgoing message, held once however many clients send it, and
// the streams messages belong to.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::ws {

// Names the stream a message belongs to ("radar/0"). A client keeps each
// stream's waiting messages apart and may let a newer message of a stream
// supersede an older one; messages of no stream (replies to the client) are
// never superseded.
using stream_id = std::uint32_t;
inline constexpr stream_id no_stream = 0;

// A new stream called `name`, with an id never given before. Ids are never
// reused; a process makes a bounded number of them. Callable from any thread.
stream_id new_stream(const std::string& name);
// The name `id` was made with; empty for no_stream or an unknown id.
std::string stream_name(stream_id id);

// What a message of a video stream is to a decoder: a frame it can start
// at (a keyframe), or one that needs the frames before it since the last
// keyframe. A client's outbox never lets a delta frame go out after a gap:
// it skips to the next keyframe instead (outbox.hpp).
enum class video_frame : std::uint8_t { none = 0, key, delta };

// Which of a stream's two video encodings a frame is, for a client that
// takes the one its link carries: its outbox lets only that one through,
// and moves to the other at one of its keyframes. `only` for every other
// message (one encoding, or not video).
enum class video_layer : std::uint8_t { only = 0, full, low };

// Each queue keeps a reference, and the bytes live until the last write is
// done. The header of the WebSocket frame that carries it (one binary frame,
// unmasked, as a server sends) is made once, beside the bytes: every client
// writes the same header and payload. A message may also carry a few bytes
// of its own before the shared ones (a client's subscription id, say): the
// frame's payload is then the prefix and the bytes, still with no copy of
// the bytes.
class shared_message {
 public:
  shared_message() = default;
  // `data` and `size` describe bytes that `owner` keeps alive.
  shared_message(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
                 stream_id stream = no_stream)
      : owner_(std::move(owner)), data_(data), size_(size), stream_(stream) {
    make_header();
  }
  // A message holding its own copy of the bytes.
  static shared_message copy_of(const std::uint8_t* data, std::size_t size, stream_id stream = no_stream);
  // A text message (one text frame) holding `text`.
  static shared_message text(std::string text, stream_id stream = no_stream);

  // Longest prefix a message carries.
  static constexpr std::size_t max_prefix = 16;
  // The same bytes after `prefix` (at most max_prefix bytes; longer throws
  // std::length_error), in one frame of the same kind.
  shared_message with_prefix(const std::uint8_t* prefix, std::size_t size) const;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  stream_id stream() const { return stream_; }
  // What keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // The frame header: 2, 4 or 10 bytes.
  const std::uint8_t* header() const { return header_; }
  std::size_t header_size() const { return header_size_; }
  // What goes between the header and the bytes; usually nothing.
  const std::uint8_t* prefix() const { return prefix_; }
  std::size_t prefix_size() const { return prefix_size_; }
  // True for a text frame.
  bool is_text() const { return (header_[0] & 0x0F) == 0x1; }

  // What the message is to a video decoder; none for every other message.
  video_frame video() const { return video_; }
  // The same bytes, marked as a video frame: a keyframe or a delta frame.
  shared_message as_video(bool key_frame) const& {
    auto copy = *this;
    copy.video_ = key_frame ? video_frame::key : video_frame::delta;
    return copy;
  }
  shared_message as_video(bool key_frame) && {
    video_ = key_frame ? video_frame::key : video_frame::delta;
    return std::move(*this);
  }

  // Of a video frame: its layer, for a client that chooses by its link.
  video_layer layer() const { return layer_; }
  shared_message with_layer(video_layer layer) const& {
    auto copy = *this;
    copy.layer_ = layer;
    return copy;
  }
  shared_message with_layer(video_layer layer) && {
    layer_ = layer;
    return std::move(*this);
  }

  // The same bytes, as a message of `stream`.
  shared_message of_stream(stream_id stream) const& {
    auto copy = *this;
    copy.stream_ = stream;
    return copy;
  }
  shared_message of_stream(stream_id stream) && {
    stream_ = stream;
    return std::move(*this);
  }

 private:
  void make_header(std::uint8_t opcode = 0x2);

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  stream_id stream_ = no_stream;
  video_frame video_ = video_frame::none;
  video_layer layer_ = video_layer::only;
  std::uint8_t header_size_ = 0;
  std::uint8_t prefix_size_ = 0;
  std::uint8_t header_[10] = {};
  std::uint8_t prefix_[max_prefix] = {};
};

}  // namespace orvane::ws
