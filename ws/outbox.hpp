#pragma once
// What waits for one client, by stream, and which of it goes out next. No
// socket here: the connection feeds it messages from any thread, and its
// writer (one at a time, on the connection's strand) takes the next frames
// and tells what became of them.
//
// While the client's link is what holds the messages back, each stream
// keeps at most max_waiting_per_stream messages and
// max_waiting_bytes_per_stream bytes, and all streams together
// max_waiting_bytes: a newer message supersedes the oldest waiting one of
// its stream (past the client's bound, of the stream holding the most
// bytes), never a stream's newest. A shorter backlog is a hiccup of the
// server's or the client's: the looser burst bounds hold then, so a client
// that keeps up loses nothing to it. Messages of no stream (replies) are
// never superseded. The writer takes next the message that has waited
// longest among the streams' oldest, so a small stream's message waits
// behind what of the others came before it: with the big streams kept to
// one or two messages, that is at most one message of each.
//
// A video stream (messages marked as video frames) is never broken: a delta
// frame needs every frame since its keyframe. Its lane starts waiting for a
// keyframe, and drops delta frames until one comes. A waiting video frame is
// superseded only by a keyframe, which then takes the place of everything
// of its stream that waits. When a delta frame must go for the bounds (it
// is refused, or the oldest of a lane trimmed), the lane's frames after it
// are dropped up to the next keyframe, and push() asks for one.
//
// A video stream may come in two layers (frames marked full or low): the
// outbox lets one through, and moves to the other only at one of that
// layer's keyframes, so what goes stays one decodable stream. It starts at
// the full layer, or the low one when its link is already known slow. It
// moves down when the full one lost a frame, or when the link holds the
// messages back and its drain rate does not carry what the client is
// offered; and up when the link carries the full layer beside everything
// else with a quarter to spare, by both its drain rate and the kernel's
// count of what the peer acknowledged (delivered()): a socket buffer with
// room takes writes at once, so the drain rate alone overstates a link
// that is not full. It never moves twice within min_layer_hold (its first
// move, from a guess, may come after first_layer_hold); it waits
// first_up_hold after a move down, twice as long each time a move up did
// not last.

#include "ws/shared_message.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::ws {

// What one client's link does, for the health endpoints.
struct link_figures {
  struct stream {
    std::string name;                    // as given to new_stream()
    std::uint64_t sent = 0;              // messages written whole
    std::uint64_t superseded = 0;        // older messages dropped for newer ones
    std::size_t waiting = 0;             // messages waiting now, not yet started
    bool writing = false;                // one of its messages is being written
    double oldest_waiting_seconds = 0;   // age of the oldest of them (0 when none)
    // Video: frames dropped to reach a keyframe, and keyframes asked for.
    std::uint64_t skipped_for_keyframe = 0;
    std::uint64_t keyframes_asked = 0;
    // Of a stream in two layers: the one the client gets (only for one of
    // a single layer), and how often it moved.
    video_layer layer = video_layer::only;
    std::uint64_t layer_switches = 0;
  };
  unsigned client = 0;                   // the client's number, from 1
  // What the client called its link: the `link` parameter of its WebSocket
  // request ("/?link=..."), 1 to 32 letters, digits, '-' or '_'; empty
  // without one. A page finds its own figures by it.
  std::string label;
  std::uint64_t bytes_sent = 0;          // message bytes written to the socket
  double bytes_per_second = 0;           // over the last second or so
  // What the link carries while it is busy, by the kernel's count of the
  // bytes the peer acknowledged (0 until measured).
  double link_bytes_per_second = 0;
  std::vector<stream> streams;           // every stream it has been sent
};

class outbox {
 public:
  using clock = std::chrono::steady_clock;

  // Bounds while the link holds the messages back. A stream keeps enough
  // for its small messages to ride out a big one on a slow link (10 radar
  // frames a second behind a 0.35 s picture at 1 MB/s), but a picture
  // stream only its newest one or two. Measured with bench_slow_link.
  static constexpr std::size_t max_waiting_per_stream = 8;
  static constexpr std::size_t max_waiting_bytes_per_stream = 256 * 1024;
  static constexpr std::size_t max_waiting_bytes = 2 * 1024 * 1024;
  // Bounds while the link keeps up: about a second of the demo's streams.
  static constexpr std::size_t max_burst_per_stream = 64;
  static constexpr std::size_t max_burst_bytes = 8 * 1024 * 1024;
  // A client whose waiting bytes would take its link longer than this to
  // carry, at the rate the link really drains (the bytes written over the
  // time spent writing them or waiting for the socket to take them), is on
  // a slow link now. A scheduler hiccup adds no such time, so a client that
  // keeps up is never judged slow for one: its link drains far faster.
  static constexpr std::chrono::milliseconds slow_link_backlog{300};
  // The drain rate is measured over this much writing time (or a second,
  // whichever comes first), and weighs the last measure as much as all before.
  static constexpr std::chrono::milliseconds drain_measure{100};
  // Before the rate is first measured, a client whose messages have waited
  // this long without a break (the writer never ran out of them) is on a
  // slow link.
  static constexpr std::chrono::milliseconds slow_link_after{1000};
  // Replies waiting for a client that reads none of them; push() refuses more.
  static constexpr std::size_t max_waiting_replies = 64;
  // One gathered write takes ready frames while they hold fewer bytes than
  // the link carried in max_gather_time at its last measured rate, and than
  // max_gather_bytes, and are fewer than max_gather_messages; the first
  // always goes. What a write holds can no longer be superseded, so on a
  // slow link each message goes alone, as ever; on a fast one many go in
  // one system call. Measured with bench_fanout and bench_slow_link.
  static constexpr std::chrono::milliseconds max_gather_time{20};
  static constexpr std::size_t max_gather_bytes = 512 * 1024;
  static constexpr std::size_t max_gather_messages = 64;
  // A client that takes no message for this long while messages wait for
  // it (it reads nothing) is stalled. One that reads, however slowly, is not.
  static constexpr std::chrono::seconds stalled_limit{15};
  // A lane that waits for a keyframe asks for one at most this often.
  static constexpr std::chrono::seconds keyframe_ask_interval{1};
  // Moves between video layers (see above).
  static constexpr std::chrono::seconds min_layer_hold{3};
  // The first layer is a guess, made before the link is known: it may be
  // mended sooner.
  static constexpr std::chrono::seconds first_layer_hold{1};
  static constexpr std::chrono::seconds first_up_hold{5};
  static constexpr std::chrono::seconds max_up_hold{40};
  // A move down this soon after a move up doubles the wait before the next.
  static constexpr std::chrono::seconds failed_up_within{10};

  // What push() asks of its caller.
  struct pushed {
    bool wake_writer = false;      // the writer was claimed for it: start a write
    bool stalled = false;          // the client is stalled (said once)
    std::size_t superseded = 0;    // older messages dropped for this one
    // A video stream waits for a keyframe: ask its source for one
    // (at most once every keyframe_ask_interval per stream).
    bool want_keyframe = false;
  };

  outbox() = default;
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // Queues `message` (a reference, no copy), superseding as said above.
  // From any thread. Throws std::overflow_error("The send queue is full")
  // for a reply when max_waiting_replies already wait; nothing is queued
  // then. While attached, a push that finds no writer claims it for the
  // caller, so at most one write is ever asked for at a time.
  pushed push(shared_message message, clock::time_point now = clock::now());

  // The connection writes from now on (attach) or never again (detach). A
  // detached outbox holds its messages to the slow-link bounds.
  void attach(clock::time_point now = clock::now());
  void detach();

  // The writer, on the connection's strand. claim_writer() is false when a
  // write is asked for or under way already; release_writer() gives it up
  // without writing.
  bool claim_writer(clock::time_point now = clock::now());
  void release_writer();
  // With nothing waiting the writer has caught up: it is given up, and
  // this returns true.
  bool release_if_caught_up();
  // Moves the next messages to go into the write being made (in_flight()),
  // as many as the gather bounds let go at once; none when `closing`.
  // When nothing is in flight then and `control` is false, the writer has
  // caught up and is given up, and this returns false.
  bool gather(bool closing, bool control);
  // What gather() chose; read by the writer only, until written().
  const std::vector<shared_message>& in_flight() const { return in_flight_; }
  // The socket made the writer wait this long before it took more.
  void waited(clock::duration how_long);
  // The write of in_flight() that began at `started` ended at `now`, whole
  // or (`failed`) not; the messages are let go outside the lock. A failed
  // write gives up the writer. Returns the bytes of frames it held.
  std::size_t written(bool failed, clock::time_point started, clock::time_point now = clock::now());
  // The kernel's count of the link (see link_rate): bytes the peer has
  // acknowledged in all, and the time the connection has been busy in all.
  // From the writer, as often as it likes; a second's worth makes a measure.
  void delivered(std::uint64_t bytes_acked, clock::duration busy, clock::time_point now = clock::now());

  // Messages waiting to be written, those being written included.
  std::size_t queued_messages();
  // Takes the message a writer would take next, or returns an empty one
  // (null data) when none waits or a write is under way. Meant for an
  // outbox no connection writes, where it shows what was sent to it.
  shared_message take_unsent();
  // The link's figures; `client` and `label` are left to the caller.
  link_figures figures(clock::time_point now = clock::now());

 private:
  struct waiting_message {
    shared_message message;
    std::uint64_t order;  // when it was queued, in this outbox's count
    clock::time_point queued;
  };
  // Bytes a second over windows of a second or so.
  struct byte_rate {
    std::uint64_t bytes = 0;
    clock::time_point start{};
    double per_second = 0;
    void add(std::size_t size, clock::time_point now);
  };
  // One stream's waiting messages, oldest first: a ring that never allocates.
  struct lane {
    stream_id stream = no_stream;
    std::array<waiting_message, max_burst_per_stream> ring{};
    std::size_t head = 0, size = 0, bytes = 0;
    std::uint64_t superseded = 0, sent = 0;
    // Video: delta frames are dropped until a keyframe comes.
    bool awaiting_key = true;
    clock::time_point key_asked{};
    std::uint64_t skipped_for_keyframe = 0, keyframes_asked = 0;
    // Video in two layers: the one let through, the one to move to at its
    // next keyframe (the same when staying), and what each offers.
    video_layer layer = video_layer::only, target = video_layer::only;
    clock::time_point moved{}, moved_up{};
    clock::duration up_hold = first_up_hold;
    std::uint64_t layer_switches = 0, skipped_seen = 0;
    std::array<byte_rate, 2> layer_rates{};  // full, low
    waiting_message& front() { return ring[head]; }
    waiting_message pop();
  };

  // All with mutex_ held.
  lane& lane_of(stream_id stream);
  // Drops the oldest message of `l` for a newer one; of a video lane, also
  // the delta frames that needed it, up to its next keyframe.
  void supersede_oldest(lane& l, clock::time_point now, pushed& result);
  // Drops every waiting message of `l`.
  void supersede_all(lane& l);
  // A video lane lost a frame: it waits for a keyframe, and asks for one.
  void await_keyframe(lane& l, clock::time_point now, pushed& result);
  // A frame of a stream in two layers: whether it is of the layer `l` lets
  // through (after moving to it, at its keyframe, when that is the target).
  bool take_layer(lane& l, const shared_message& frame, bool link_limited, clock::time_point now, pushed& result);
  // Sets the layer `l` should move to, by what the link carries; `held_back`
  // when the link holds the client's messages back now.
  void choose_layer(lane& l, bool held_back, clock::time_point now);
  // Supersedes the oldest message of the lane holding most bytes until the
  // waiting bytes fit `limit`; returns how many.
  std::size_t trim_waiting_bytes(std::size_t limit, clock::time_point now, pushed& result);
  // The writer ran out of messages: it is given up, and the backlog is over.
  void caught_up();
  // Takes the message waiting longest among the replies and the streams'
  // oldest; false when none waits.
  bool take_next(shared_message& next);
  // Counts `bytes` written over the time from `started` to `now`.
  void measure_drain(clock::time_point started, clock::time_point now, std::size_t bytes);

  std::mutex mutex_;
  bool attached_ = false;
  std::vector<lane> lanes_;
  std::deque<waiting_message> replies_;
  std::size_t waiting_messages_ = 0, waiting_bytes_ = 0;
  std::uint64_t next_order_ = 0;
  std::vector<shared_message> in_flight_;
  // A write is asked for or under way.
  bool writing_ = false;
  // Since when messages have waited without the writer once running out of
  // them; none while it has.
  clock::time_point backlog_since_{};
  // The link's drain rate (0 until measured), and what the measure so far
  // holds: bytes written and the time spent writing them or waiting for the
  // socket.
  double drain_rate_ = 0;
  // What the link carries while busy, by the kernel's count (0 until
  // measured): the bytes the peer acknowledged over the time data was in
  // flight. The drain rate counts bytes that a socket buffer with room took
  // at once as if the link had carried them; this does not. A move up to
  // the full layer needs both to carry it.
  double link_rate_ = 0;
  std::uint64_t acked_from_ = 0;
  clock::duration busy_from_{};
  clock::time_point delivery_from_{};
  std::uint64_t drain_bytes_ = 0;
  clock::duration drain_time_{};
  clock::time_point drain_window_start_{};
  // When a message last went out, or the writer last began to wait for it.
  clock::time_point progress_{};
  bool stalled_said_ = false;
  std::uint64_t bytes_sent_ = 0;
  // For the rate: bytes written since window_start_, and the last rate.
  std::uint64_t window_bytes_ = 0;
  clock::time_point window_start_{};
  double bytes_per_second_ = 0;
  // What the client is offered (of a stream in two layers, the layer it
  // gets), superseded messages included.
  byte_rate offered_;
};

}  // namespace orvane::ws
