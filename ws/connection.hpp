#pragma once
// One client's WebSocket connection. Beast reads the HTTP request, serves
// files and answers the upgrade; from then on the connection reads and
// writes the WebSocket frames on the socket itself: a read loop hands each
// complete message to on_message (frame_reader.hpp checks the frames), and
// the outgoing messages, kept apart by stream, go out on the connection's
// strand, every frame ready at once in one gathered write. Pongs, pings and
// the close frame go through the same writer, between messages.
//
// What waits for a client, by stream. While the client's link is what
// holds the messages back (they have waited without a break for
// slow_link_after), each stream keeps at most max_waiting_per_stream
// messages and max_waiting_bytes_per_stream bytes, and all streams together
// max_waiting_bytes: a newer message supersedes the oldest waiting one of
// its stream (past the client's bound, of the stream holding the most
// bytes), never a stream's newest. A shorter backlog is a hiccup of the
// server's or the client's: the looser burst bounds hold then, so a client
// that keeps up loses nothing to it. Messages of no stream
// (replies) are never superseded. The writer takes next the message that has
// waited longest among the streams' oldest, so a small stream's message waits
// behind what of the others came before it: with the big streams kept to one
// or two messages, that is at most one message of each. It starts a message
// only once the socket's unsent bytes have fallen below unsent_low_water, so
// what goes out is chosen as late as possible.

#include "ws/server.hpp"
#include "ws/shared_message.hpp"
#include "ws/subscriber.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  };
  unsigned client = 0;                   // the client's number, from 1
  // What the client called its link: the `link` parameter of its WebSocket
  // request ("/?link=..."), 1 to 32 letters, digits, '-' or '_'; empty
  // without one. A page finds its own figures by it.
  std::string label;
  std::uint64_t bytes_sent = 0;          // message bytes written to the socket
  double bytes_per_second = 0;           // over the last second or so
  std::vector<stream> streams;           // every stream it has been sent
};

class connection : public subscriber {
 public:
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
  // Replies waiting for a client that reads none of them; send() refuses more.
  static constexpr std::size_t max_waiting_replies = 64;
  // Unsent bytes the kernel may hold for a client (TCP_NOTSENT_LOWAT): what
  // is past them still waits here, where the newest can be chosen.
  static constexpr int unsent_low_water = 128 * 1024;
  // Largest message a client may send. Clients send subscriptions and
  // Config; a Config with the calibration of dozens of sensors is a few KiB.
  // A longer message closes the connection with code 1009.
  static constexpr std::size_t max_client_message = 64 * 1024;
  // Time a peer has to send its request in full, and to finish the
  // WebSocket handshake.
  static constexpr std::chrono::seconds request_timeout{5};
  // A client from which nothing arrives for this long is dropped. A ping
  // goes out when half of it has passed; a live client answers it, however
  // quiet it is otherwise.
  static constexpr std::chrono::seconds idle_timeout{20};
  // After its close frame the server reads on, and throws away, for at most
  // this long before it closes the socket, so that a client still sending
  // gets the close frame instead of a reset.
  static constexpr std::chrono::seconds close_linger{2};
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
  // it (it reads nothing) is dropped, with a record. One that reads, however
  // slowly, is kept.
  static constexpr std::chrono::seconds stalled_limit{15};

  connection();
  ~connection() override;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Starts the connection on `socket`, whose executor must be this
  // connection's strand. `self` must refer to this object; every pending
  // operation holds a strong reference made from it. Called once.
  void run(std::weak_ptr<connection> self, const std::string& server_name,
           boost::asio::ip::tcp::socket socket);

  // Queues `message` as one WebSocket message (a reference, no copy) and
  // asks the strand to write it; may supersede an older message of its
  // stream (see above). Callable from any thread, before run() too. Throws
  // std::overflow_error("The send queue is full") for a reply when 64
  // replies are already waiting; nothing is queued then.
  void send(shared_message message) override;
  // The same for bytes the caller keeps: they are copied once.
  void send(const std::uint8_t* data, std::size_t size) { send(shared_message::copy_of(data, size)); }

  // Drops the stream, the strand and the listener's hooks. Called by the
  // server once its I/O threads have stopped and before its I/O context
  // goes: a provider may still hold this connection then, and nothing of
  // the context (the listener included) may outlive it. Later sends only
  // queue.
  void release_io();

  // Messages waiting to be written, the one being written included.
  std::size_t queued_messages();
  // Takes the message the writer would take next off the queue, or returns
  // an empty one (null data) when none waits. Meant for a connection that
  // was never run, where it shows what providers sent it.
  shared_message take_unsent();
  // What this client's link does now.
  link_figures figures();
  // The client's number, given when its handshake was admitted (0 before).
  unsigned client_number() const { return number_.load(std::memory_order_acquire); }
  // True once the connection has ended.
  bool is_closed() const { return closed_; }

  // Plain HTTP requests (not WebSocket upgrades) on this connection's socket
  // are answered from `files`, 404 for other paths, and the socket closed.
  // Without files every such request gets 404. Set before run().
  void serve_http_files(std::shared_ptr<const http_files> files) { files_ = std::move(files); }

  // Asked when a WebSocket handshake is requested, with what to call once
  // that is decided: true when the client has one of the server's client
  // slots (at once, or once one frees while it waits), false to refuse it
  // (HTTP 503). `decided` may be called from any thread, once. Without it
  // every client is taken. Set before run().
  std::function<void(std::function<void(bool taken)> decided)> admit;
  // Called by the destructor with whether a client slot was taken; the
  // listener uses it to accept again.
  std::function<void(bool admitted)> on_closed;

 protected:
  virtual void on_open() {}
  virtual void on_message(const std::uint8_t* data, std::size_t size) = 0;
  // Called once when the connection ends after its handshake (on the strand)
  // or, for one still open, by release_io(). Nothing more is read then.
  virtual void on_close() {}

  // Outgoing messages are binary frames when true, text frames when false.
  bool binary = false;

 private:
  struct stream_holder;
  struct waiting_message {
    shared_message message;
    std::uint64_t order;  // when it was queued, in this connection's count
    std::chrono::steady_clock::time_point queued;
  };
  // One stream's waiting messages, oldest first: a ring that never allocates.
  struct lane {
    stream_id stream = no_stream;
    std::array<waiting_message, max_burst_per_stream> ring{};
    std::size_t head = 0, size = 0, bytes = 0;
    std::uint64_t superseded = 0, sent = 0;
    waiting_message& front() { return ring[head]; }
    waiting_message pop();
  };

  void on_run();
  void on_request(const boost::system::error_code& ec);
  // Answers an admitted WebSocket upgrade.
  void accept_upgrade();
  void answer_http();
  void on_handshake(const boost::system::error_code& ec);
  void do_read();
  void on_read(const boost::system::error_code& ec, std::size_t bytes);
  // The frames ended (the peer's close, or a fault): answers with a close
  // frame, and reads on only to throw away, within close_linger, after a fault.
  void begin_close();
  // Closes the socket; the connection has ended.
  void end();
  // Every second: a ping when the client has been quiet for half the idle
  // timeout, and the end when for all of it.
  void watch_idle();
  void queue_pong(const std::uint8_t* payload, std::size_t size);
  void do_write();
  // Waits until the socket takes more (its unsent bytes are below the low
  // water mark), then writes what is ready.
  void write_when_ready();
  void on_write(const boost::system::error_code& ec, std::size_t bytes);
  // With send_queue_mutex_ held: the lane of `stream`, made on first use.
  lane& lane_of(stream_id stream);
  // With send_queue_mutex_ held: drops the oldest message of `l` for a newer one.
  void supersede_oldest(lane& l);
  // With send_queue_mutex_ held: supersedes the oldest message of the lane
  // holding most bytes until the waiting bytes fit `limit`; returns how many.
  std::size_t trim_waiting_bytes(std::size_t limit);
  // With send_queue_mutex_ held: takes the message waiting longest among
  // the replies and the streams' oldest; false when none waits.
  bool take_next(shared_message& next);
  void closed();
  void answer_refusal(unsigned status, const std::string& text);
  // Writes `response` (closing, with the Server header) within `timeout`,
  // then ends the sending side.
  void send_answer(std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response,
                   std::chrono::seconds timeout);
  void drop_stalled();
  // With send_queue_mutex_ held, on the strand: a write of `bytes` that
  // began at write_started_ completed at `now`.
  void measure_drain(std::chrono::steady_clock::time_point now, std::size_t bytes);

  std::weak_ptr<connection> self_;
  std::string server_name_;
  std::unique_ptr<stream_holder> stream_;
  boost::asio::any_io_executor executor_;
  std::mutex send_queue_mutex_;
  std::vector<lane> lanes_;
  std::deque<waiting_message> replies_;
  std::size_t waiting_messages_ = 0, waiting_bytes_ = 0;
  std::uint64_t next_order_ = 0;
  // The messages being written (under the lock), and the control frames
  // with them (on the strand).
  std::vector<shared_message> in_flight_;
  std::string control_in_flight_;
  // Control frames to go out next (on the strand): the answer to the latest
  // ping, a ping of ours, the close frame. Nothing goes after the close frame.
  std::string pong_, ping_, close_frame_;
  bool close_written_ = false;
  // Since the client last sent anything, and whether a ping went out since.
  std::chrono::steady_clock::time_point last_heard_{};
  bool ping_sent_ = false;
  // Set once a close frame is due: no message goes out any more.
  bool closing_ = false;
  bool lingering_ = false;
  // Bytes written since the socket's unsent bytes were last looked at (strand).
  std::size_t unchecked_bytes_ = 0;
  // Since when messages have waited without the writer once running out of
  // them (under the lock); none while it has. A connection that is not
  // running counts as one on a slow link.
  std::chrono::steady_clock::time_point backlog_since_{};
  // The link's drain rate (under the lock; 0 until measured), and what the
  // measure so far holds: bytes written and the time spent writing them or
  // waiting for the socket (the time kept on the strand).
  double drain_rate_ = 0;
  std::uint64_t drain_bytes_ = 0;
  std::chrono::steady_clock::duration drain_time_{};
  std::chrono::steady_clock::time_point drain_window_start_{}, write_started_{};
  bool writing_ = false;
  // When a message last went out, or the writer last began to wait for it.
  std::chrono::steady_clock::time_point progress_{};
  bool dropping_ = false;
  std::uint64_t bytes_sent_ = 0;
  // For the rate: bytes written since window_start_, and the last rate.
  std::uint64_t window_bytes_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  double bytes_per_second_ = 0;
  std::atomic<unsigned> number_{0};
  // Set before number_, read only after it.
  std::string label_;
  std::atomic<bool> closed_{false};
  bool admitted_ = false;
  std::shared_ptr<const http_files> files_;
};

}  // namespace orvane::ws
