#pragma once
// One client's WebSocket connection: handshake, a read loop handing each
// complete message to on_message, and a bounded queue of outgoing messages
// written one at a time on the connection's strand.

#include "ws/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::ws {

// An immutable message, held once however many connections send it: each
// queue keeps a reference, and the bytes live until the last write is done.
class shared_message {
 public:
  shared_message() = default;
  // `data` and `size` describe bytes that `owner` keeps alive.
  shared_message(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A message holding its own copy of the bytes.
  static shared_message copy_of(const std::uint8_t* data, std::size_t size);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // What keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class connection {
 public:
  // Most messages a connection holds for writing; send() refuses more.
  static constexpr std::size_t max_queued_messages = 64;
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
  // A client whose send queue stays full this long (it reads nothing, or
  // far too little) is dropped, with a record.
  static constexpr std::chrono::seconds stalled_limit{15};

  connection();
  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Starts the connection on `socket`, whose executor must be this
  // connection's strand. `self` must refer to this object; every pending
  // operation holds a strong reference made from it. Called once.
  void run(std::weak_ptr<connection> self, const std::string& server_name,
           boost::asio::ip::tcp::socket socket);

  // Queues `message` as one WebSocket message (a reference, no copy) and
  // asks the strand to write it. Callable from any thread after run().
  // Throws std::overflow_error("The send queue is full") when 64 messages are
  // already waiting; nothing is queued then. A connection that is no socket
  // (the server's own recorder) overrides it to take the messages itself.
  virtual void send(shared_message message);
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
  // Takes the oldest waiting message off the queue, or returns an empty one
  // (null data) when none waits. Meant for a connection that was never run,
  // where it shows what providers sent it.
  shared_message take_unsent();

  // Plain HTTP requests (not WebSocket upgrades) on this connection's socket
  // are answered from `files`, 404 for other paths, and the socket closed.
  // Without files every such request gets 404. Set before run().
  void serve_http_files(std::shared_ptr<const http_files> files) { files_ = std::move(files); }

  // Asked when a WebSocket handshake is requested: true takes one of the
  // server's client slots, false refuses the client (HTTP 503). Without it
  // every client is taken. Set before run().
  std::function<bool()> admit;
  // Called by the destructor with whether a client slot was taken; the
  // listener uses it to accept again.
  std::function<void(bool admitted)> on_closed;

  // When true, Beast splits each outgoing message into frames of its write
  // buffer size (4 KiB). Off by default: each message is one frame. Set before run().
  void set_auto_fragment(bool enabled) { auto_fragment_ = enabled; }

 protected:
  virtual void on_open() {}
  virtual void on_message(const std::uint8_t* data, std::size_t size) = 0;

  // Outgoing messages are binary frames when true, text frames when false.
  bool binary = false;

 private:
  struct stream_holder;

  void on_run();
  void on_request(const boost::system::error_code& ec);
  void answer_http();
  void on_handshake(const boost::system::error_code& ec);
  void do_read();
  void on_read(const boost::system::error_code& ec, std::size_t bytes);
  void do_write();
  void pop_front();  // with send_queue_mutex_ held
  void on_write(const boost::system::error_code& ec, std::size_t bytes);
  void answer_refusal(unsigned status, const std::string& text);
  // Writes `response` (closing, with the Server header) within `timeout`,
  // then ends the sending side.
  void send_answer(std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response,
                   std::chrono::seconds timeout);
  void drop_stalled();

  std::weak_ptr<connection> self_;
  std::string server_name_;
  std::unique_ptr<stream_holder> stream_;
  boost::asio::any_io_executor executor_;
  // A ring of references: queuing never allocates.
  std::array<shared_message, max_queued_messages> send_queue_;
  std::size_t queue_head_ = 0, queue_size_ = 0;
  std::mutex send_queue_mutex_;
  bool writing_ = false;
  // When the queue was first found full, and not emptied since.
  std::chrono::steady_clock::time_point full_since_{};
  bool dropping_ = false;
  bool admitted_ = false;
  bool auto_fragment_ = false;
  std::shared_ptr<const http_files> files_;
};

}  // namespace orvane::ws
