#include "ws/connection.hpp"

#include "logging/rate_limited_log.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/trivial.hpp>

#include <chrono>
#include <stdexcept>

namespace orvane::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// What peers cause, any number of them, as often as they like.
orvane::gui::backend::rate_limited_log& peer_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Connection records", std::chrono::seconds(1), 20);
  return log;
}
// Most the read buffer may hold: a request's header (8 KiB at most) or one
// client message. The stream refuses longer messages first.
constexpr std::size_t read_buffer_limit = connection::max_client_message + 16 * 1024;
// Time for writing an HTTP answer (the viewer's files) to a slow peer.
constexpr std::chrono::seconds answer_timeout{30};
// A read buffer larger than this is given back after each message.
constexpr std::size_t kept_read_buffer = 4096;
}  // namespace

struct connection::stream_holder {
  explicit stream_holder(net::ip::tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer{read_buffer_limit};
  http::request<http::string_body> request;
};

shared_message shared_message::copy_of(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  const auto* start = bytes->data();
  return {std::move(bytes), start, size};
}

connection::connection() = default;

connection::~connection() {
  if (on_closed) on_closed(admitted_);
}

void connection::run(std::weak_ptr<connection> self, const std::string& server_name,
                     net::ip::tcp::socket socket) {
  self_ = std::move(self);
  server_name_ = server_name;
  stream_ = std::make_unique<stream_holder>(std::move(socket));
  {
    std::lock_guard lock(send_queue_mutex_);
    executor_ = stream_->ws.get_executor();
  }
  net::post(executor_, [self = self_.lock()] { self->on_run(); });
}

void connection::on_run() {
  // The request comes first: a WebSocket upgrade, or a plain HTTP request.
  auto& tcp = stream_->ws.next_layer();
  tcp.expires_after(request_timeout);
  http::async_read(tcp, stream_->read_buffer, stream_->request,
                   [self = self_.lock()](const boost::system::error_code& ec, std::size_t) { self->on_request(ec); });
}

void connection::on_request(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream && stream_->read_buffer.size() == 0) {
    // A port scan, or a check that the port is open.
    BOOST_LOG_TRIVIAL(debug) << "A peer connected and closed without a request";
    return;
  }
  if (ec == http::error::header_limit) {
    answer_refusal(431, "Request header fields too large\n");
    return;
  }
  if (ec) {
    peer_log().write(boost::log::trivial::error,
                     [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
    return;
  }
  auto& ws = stream_->ws;
  if (!websocket::is_upgrade(stream_->request)) {
    answer_http();
    return;
  }
  if (admit && !admit()) {
    answer_refusal(503, "Too many clients are connected; try again later\n");
    return;
  }
  admitted_ = true;
  ws.next_layer().expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request_timeout;
  timeouts.idle_timeout = idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(max_client_message);
  ws.set_option(websocket::stream_base::decorator(
      [name = server_name_](websocket::response_type& res) {
        res.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + name);
      }));
  ws.binary(binary);
  ws.auto_fragment(auto_fragment_);
  // Frames come only after our answer; nothing read so far belongs to them.
  stream_->read_buffer.clear();
  ws.async_accept(stream_->request, [self = self_.lock()](const boost::system::error_code& accept_ec) {
    self->on_handshake(accept_ec);
  });
}

void connection::answer_refusal(unsigned status, const std::string& text) {
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  response->body() = text;
  peer_log().write(boost::log::trivial::warning,
                   [&] { return "Refused a connection with HTTP " + std::to_string(status) + ": " + text.substr(0, text.size() - 1); });
  send_answer(std::move(response), request_timeout);
}

void connection::send_answer(std::shared_ptr<http::response<http::string_body>> response,
                             std::chrono::seconds timeout) {
  response->keep_alive(false);
  response->set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + server_name_);
  response->prepare_payload();
  auto& tcp = stream_->ws.next_layer();
  tcp.expires_after(timeout);
  http::async_write(tcp, *response,
                    [self = self_.lock(), response](const boost::system::error_code& write_ec, std::size_t) {
                      if (write_ec)
                        peer_log().write(boost::log::trivial::warning,
                                         [&] { return "Failed to answer an HTTP request: " + write_ec.message(); });
                      boost::system::error_code ignored;
                      self->stream_->ws.next_layer().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
                    });
}

void connection::answer_http() {
  const auto& request = stream_->request;
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(request.version());
  response->set(http::field::cache_control, "no-cache");
  response->set("X-Content-Type-Options", "nosniff");
  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  const http_file* file = nullptr;
  if (files_) {
    const auto found = files_->find(path);
    if (found != files_->end()) file = &found->second;
  }
  if (request.method() != http::verb::get) {
    response->result(http::status::method_not_allowed);
    response->set(http::field::allow, "GET");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Only GET requests and WebSocket connections are served here.\n";
  } else if (!file) {
    response->result(http::status::not_found);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not found\n";
  } else {
    response->result(http::status::ok);
    response->set(http::field::content_type, file->content_type);
    if (file->make)
      response->body() = file->make();
    else
      response->body() = file->body;
  }
  BOOST_LOG_TRIVIAL(debug) << "HTTP " << request.method_string() << " " << request.target() << ": "
                           << response->result_int();
  send_answer(std::move(response), answer_timeout);
}

void connection::on_handshake(const boost::system::error_code& ec) {
  if (ec) {
    peer_log().write(boost::log::trivial::error,
                     [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
    return;
  }
  on_open();
  do_read();
  // Messages queued while the handshake ran go out now.
  do_write();
}

void connection::do_read() {
  stream_->ws.async_read(stream_->read_buffer,
                         [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                           self->on_read(ec, bytes);
                         });
}

void connection::on_read(const boost::system::error_code& ec, std::size_t /*bytes*/) {
  auto& ws = stream_->ws;
  if (ec == websocket::error::closed) return;
  if (ec == net::error::operation_aborted) {
    // Close without blocking this I/O thread on a peer that may not answer;
    // the stream's own timeout bounds the close handshake.
    ws.async_close(websocket::close_reason(websocket::close_code::normal, "OK"),
                   [self = self_.lock()](const boost::system::error_code&) {});
    return;
  }
  if (ec == websocket::error::message_too_big) {
    // The stream has sent close code 1009 already.
    peer_log().write(boost::log::trivial::warning, [] {
      return "A client sent a message of more than " + std::to_string(max_client_message) +
             " bytes; closed its connection with code 1009";
    });
    return;
  }
  if (ec == beast::error::timeout) {
    peer_log().write(boost::log::trivial::warning, [] {
      return "A client answered no ping for " + std::to_string(idle_timeout.count()) + " s; dropped it";
    });
    return;
  }
  if (ec) {
    peer_log().write(boost::log::trivial::error, [&] { return "Failed to read a websocket message: " + ec.message(); });
  } else {
    auto data = stream_->read_buffer.cdata();
    on_message(static_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (ws.is_open()) {
    stream_->read_buffer.clear();
    if (stream_->read_buffer.capacity() > kept_read_buffer) stream_->read_buffer.shrink_to_fit();
    do_read();
  } else if (!ec) {
    peer_log().write(boost::log::trivial::warning,
                     [] { return std::string("Websocket connection has been closed in unexpected way."); });
  }
}

void connection::send(shared_message message) {
  std::lock_guard lock(send_queue_mutex_);
  if (queue_size_ >= max_queued_messages) {
    const auto now = std::chrono::steady_clock::now();
    if (full_since_ == std::chrono::steady_clock::time_point{}) {
      full_since_ = now;
    } else if (now - full_since_ > stalled_limit && !dropping_ && executor_) {
      dropping_ = true;
      if (auto self = self_.lock()) net::post(executor_, [self = std::move(self)] { self->drop_stalled(); });
    }
    throw std::overflow_error("The send queue is full");
  }
  send_queue_[(queue_head_ + queue_size_++) % max_queued_messages] = std::move(message);
  // A write in flight picks the new message up when it completes. Posting
  // under the lock keeps release_io() from dropping the strand meanwhile.
  if (writing_ || !executor_) return;
  if (auto self = self_.lock()) net::post(executor_, [self = std::move(self)] { self->do_write(); });
}

void connection::drop_stalled() {
  peer_log().write(boost::log::trivial::warning, [] {
    return "A client read nothing while its send queue stayed full for " + std::to_string(stalled_limit.count()) +
           " s; dropped it";
  });
  if (!stream_) return;
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream_->ws).socket().close(ignored);
}

void connection::release_io() {
  net::any_io_executor executor;
  {
    std::lock_guard lock(send_queue_mutex_);
    executor = std::move(executor_);
    executor_ = {};
  }
  stream_.reset();
  // Both hold the listener, which must go before the I/O context does.
  on_closed = nullptr;
  admit = nullptr;
}

std::size_t connection::queued_messages() {
  std::lock_guard lock(send_queue_mutex_);
  return queue_size_;
}

shared_message connection::take_unsent() {
  std::lock_guard lock(send_queue_mutex_);
  if (queue_size_ == 0 || writing_) return {};
  auto message = std::move(send_queue_[queue_head_]);
  pop_front();
  return message;
}

void connection::pop_front() {
  send_queue_[queue_head_] = {};
  queue_head_ = (queue_head_ + 1) % max_queued_messages;
  --queue_size_;
  full_since_ = {};
}

void connection::do_write() {
  std::lock_guard lock(send_queue_mutex_);
  if (writing_ || !stream_ || !stream_->ws.is_open() || queue_size_ == 0) return;
  writing_ = true;
  try {
    // The slot keeps its reference until the write completes.
    const auto& front = send_queue_[queue_head_];
    stream_->ws.async_write(net::buffer(front.data(), front.size()),
                            [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                              self->on_write(ec, bytes);
                            });
  } catch (...) {
    writing_ = false;
    pop_front();
    throw;
  }
}

void connection::on_write(const boost::system::error_code& ec, std::size_t /*bytes*/) {
  {
    std::lock_guard lock(send_queue_mutex_);
    writing_ = false;
    pop_front();
  }
  if (ec == websocket::error::closed) return;
  if (ec) peer_log().write(boost::log::trivial::error, [&] { return "Failed to send a websocket message: " + ec.message(); });
  if (stream_->ws.is_open()) do_write();
}

}  // namespace orvane::ws
