#pragma once
// One client's WebSocket connection: it ties the pieces to its socket, on
// its strand. The HTTP exchange (http_exchange.hpp) reads the request,
// serves files and answers the upgrade; from then on a read loop hands the
// bytes to the frame reader (frame_reader.hpp), which hands each complete
// message to on_message, and a writer takes from the outbox (outbox.hpp:
// the client's streams, their bounds, what goes next) every frame ready at
// once, made by the frame writer (frame_writer.hpp) into one gathered
// write. Pongs, pings and the close frame go between messages. One write is
// asked for at a time. A message protocol (message_protocol.hpp), chosen at
// the handshake, plugs in above and sends through send(); it sees neither
// frames nor lanes.
//
// The writer starts a message only once the socket's unsent bytes have
// fallen below unsent_low_water, so what goes out is chosen as late as
// possible.

#include "ws/message_protocol.hpp"
#include "ws/outbox.hpp"
#include "ws/server.hpp"
#include "ws/shared_message.hpp"
#include "ws/subscriber.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::ws {

class connection : public subscriber {
 public:
  // Unsent bytes the kernel may hold for a client (TCP_NOTSENT_LOWAT): what
  // is past them still waits in the outbox, where the newest can be chosen.
  static constexpr int unsent_low_water = 128 * 1024;
  // Largest message a client may send. Clients send subscriptions and
  // Config; a Config with the calibration of dozens of sensors is a few KiB.
  // A longer message closes the connection with code 1009.
  static constexpr std::size_t max_client_message = 64 * 1024;
  // A client from which nothing arrives for this long is dropped. A ping
  // goes out when half of it has passed; a live client answers it, however
  // quiet it is otherwise.
  static constexpr std::chrono::seconds idle_timeout{20};
  // After its close frame the server reads on, and throws away, for at most
  // this long before it closes the socket, so that a client still sending
  // gets the close frame instead of a reset.
  static constexpr std::chrono::seconds close_linger{2};

  connection();
  ~connection() override;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Starts the connection on `socket`, whose executor must be this
  // connection's strand. `self` must refer to this object; every pending
  // operation holds a strong reference made from it. Called once.
  void run(std::weak_ptr<connection> self, const std::string& server_name,
           boost::asio::ip::tcp::socket socket);

  // Queues `message` as one WebSocket message (a reference, no copy), in
  // the outbox, whose bounds may supersede an older message of its stream.
  // Callable from any thread, before run() too. Throws
  // std::overflow_error("The send queue is full") for a reply when 64
  // replies are already waiting; nothing is queued then. A client that takes
  // nothing for outbox::stalled_limit while messages wait is dropped.
  void send(shared_message message) override;
  // The same for bytes the caller keeps: they are copied once.
  void send(const std::uint8_t* data, std::size_t size) { send(shared_message::copy_of(data, size)); }

  // Drops the socket, the strand and the listener's hooks. Called by the
  // server once its I/O threads have stopped and before its I/O context
  // goes: a provider may still hold this connection then, and nothing of
  // the context (the listener included) may outlive it. Later sends only
  // queue.
  void release_io();

  // Messages waiting to be written, the one being written included.
  std::size_t queued_messages() { return outbox_.queued_messages(); }
  // Takes the message the writer would take next off the queue, or returns
  // an empty one (null data) when none waits. Meant for a connection that
  // was never run, where it shows what providers sent it.
  shared_message take_unsent() { return outbox_.take_unsent(); }
  // What this client's link does now.
  link_figures figures();
  // The client's number, given when its handshake was admitted (0 before).
  unsigned client_number() const { return number_.load(std::memory_order_acquire); }
  // Once the handshake was admitted: what the client may do, by its token's
  // role, and view at most when its origin may only watch (none before).
  role granted() const { return client_number() != 0 ? granted_ : role::none; }
  // Why the client may not do what needs `needed`, for its answer and
  // records: its origin (named), or its role. Names no token.
  std::string refusal(role needed) const;
  // True once the connection has ended.
  bool is_closed() const { return closed_; }
  // Runs `work` on the connection's strand, unless release_io() came first
  // (then `work` is dropped). Callable from any thread.
  void post_to_strand(std::function<void()> work) { post(std::move(work)); }

  // Plain HTTP requests (not WebSocket upgrades) on this connection's socket
  // are answered from `files`, 404 for other paths, and the socket closed.
  // Without files every such request gets 404. Set before run().
  void serve_http_files(std::shared_ptr<const http_files> files) { files_ = std::move(files); }
  // Who may steer, by the request's Origin: a refused one gets 403 at the
  // handshake; one that may only watch is told by may_steer(). Without it
  // every client steers. Set before run().
  void judge_origins(std::shared_ptr<const origin_policy> origins) { origins_ = std::move(origins); }
  // The access tokens: a handshake without a valid one gets 401. Without
  // them every client has the control role. Set before run().
  void check_tokens(std::shared_ptr<access_control> access) { access_ = std::move(access); }
  // The socket speaks only TLS, with `context`: the handshake first, then
  // every byte encrypted for this client. Set before run().
  void use_tls(std::shared_ptr<boost::asio::ssl::context> context) { tls_ = std::move(context); }

  // Asked when a WebSocket handshake is requested, with what to call once
  // that is decided: true when the client has one of the server's client
  // slots (at once, or once one frees while it waits), false to refuse it
  // (HTTP 503). `decided` may be called from any thread, once. Without it
  // every client is taken. Set before run().
  std::function<void(std::function<void(bool taken)> decided)> admit;
  // Asked before a file of a served folder is sent: a place among the
  // downloads, held while the returned pointer is, or null when none is
  // free (HTTP 503). Without it every download goes. Set before run().
  std::function<std::shared_ptr<void>()> download_place;
  // Called by the destructor with whether a client slot was taken; the
  // listener uses it to accept again.
  std::function<void(bool admitted)> on_closed;

 protected:
  // Given the subprotocols the client offers in its handshake, the one this
  // connection speaks (named in the answer), or empty for none; called once,
  // on the strand, before on_open.
  virtual std::string choose_subprotocol(const std::vector<std::string>& /*offered*/) { return {}; }
  // What a protocol object does not take (see speak) comes here.
  virtual void on_open() {}
  virtual void on_message(const std::uint8_t* /*data*/, std::size_t /*size*/) {}
  // Called once when the connection ends after its handshake (on the strand)
  // or, for one still open, by release_io(). Nothing more is read then.
  virtual void on_close() {}

  // Called from choose_subprotocol: from then on `protocol` takes the
  // connection's opening, messages and end instead of on_open, on_message
  // and on_close. It lives as long as the connection.
  void speak(std::unique_ptr<message_protocol> protocol) { protocol_ = std::move(protocol); }

  // During on_message: true when the message came as text.
  bool message_is_text() const { return message_text_; }

  // Outgoing messages are the frames they are made as (binary, or text:
  // shared_message::text) when true, every one a text frame when false.
  bool binary = false;

 private:
  struct socket_holder;

  // Runs `work` on the strand unless release_io() came first.
  void post(std::function<void()> work);
  void on_upgraded(transport* stream);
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
  // On the strand: claims the writer unless a write is under way (which
  // takes what waits when it ends), and writes.
  void do_write();
  // The writer is claimed: writes what waits, once the socket can take it.
  void start_write();
  // Waits until the socket takes more (its unsent bytes are below the low
  // water mark), then writes what is ready.
  void write_when_ready();
  void on_write(const boost::system::error_code& ec);
  void closed();
  void drop_stalled();

  std::weak_ptr<connection> self_;
  std::string server_name_;
  std::unique_ptr<socket_holder> socket_;
  // The strand, until release_io(); posting to it holds executor_mutex_.
  std::mutex executor_mutex_;
  boost::asio::any_io_executor executor_;
  outbox outbox_;
  // The rest is the strand's.
  // Since the client last sent anything, and whether a ping went out since.
  std::chrono::steady_clock::time_point last_heard_{};
  bool ping_sent_ = false;
  // Set once a close frame is due: no message goes out any more.
  bool closing_ = false;
  bool lingering_ = false;
  // Bytes written since the socket's unsent bytes were last looked at.
  std::size_t unchecked_bytes_ = 0;
  std::chrono::steady_clock::time_point write_started_{};
  // When the kernel's count of the link was last read for the outbox.
  std::chrono::steady_clock::time_point delivery_read_{};
  std::atomic<unsigned> number_{0};
  // Set before number_, read only after it.
  std::string label_;
  role granted_ = role::control;
  standing standing_ = standing::steer;
  std::string origin_;
  std::atomic<bool> closed_{false};
  bool admitted_ = false;
  bool message_text_ = false;
  std::shared_ptr<const http_files> files_;
  std::shared_ptr<const origin_policy> origins_;
  std::shared_ptr<access_control> access_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<message_protocol> protocol_;
};

}  // namespace orvane::ws
