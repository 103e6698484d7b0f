#include "ws/connection.hpp"

#include "logging/rate_limited_log.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/trivial.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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
// Superseding is what a slow link is for: counted, and told now and then.
orvane::gui::backend::rate_limited_log& supersede_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Superseded messages", std::chrono::seconds(10), 1);
  return log;
}
// Bytes written between two looks at the socket's unsent bytes: small
// messages go out back to back, and a choice is never made more than this
// early.
constexpr std::size_t write_check_bytes = connection::unsent_low_water / 4;
// The `link` parameter of a request target ("/?link=abc"), when it is 1 to
// 32 letters, digits, '-' or '_'; empty otherwise.
std::string link_label(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return {};
  auto rest = target.substr(query + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const auto item = rest.substr(0, end);
    if (item.starts_with("link=")) {
      const auto value = item.substr(5);
      const bool valid = !value.empty() && value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      return valid ? std::string(value) : std::string();
    }
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return {};
}
// Clients are numbered from 1 in the order they are admitted.
std::atomic<unsigned> last_client_number{0};
}  // namespace

struct connection::stream_holder {
  explicit stream_holder(net::ip::tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer{read_buffer_limit};
  http::request<http::string_body> request;
};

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
  if (!websocket::is_upgrade(stream_->request)) {
    answer_http();
    return;
  }
  if (!admit) {
    accept_upgrade();
    return;
  }
  // The answer waits, holding the connection, until a slot is ours or the
  // wait is over; then it goes on on the connection's own executor.
  admit([self = self_.lock()](bool taken) {
    net::any_io_executor executor;
    {
      std::lock_guard lock(self->send_queue_mutex_);
      executor = self->executor_;
    }
    if (!executor) return;  // released meanwhile
    net::post(executor, [self, taken] {
      if (!self->stream_) return;
      if (taken)
        self->accept_upgrade();
      else
        self->answer_refusal(503, "Too many clients are connected; try again later\n");
    });
  });
}

void connection::accept_upgrade() {
  auto& ws = stream_->ws;
  admitted_ = true;
  label_ = link_label(stream_->request.target());
  number_.store(++last_client_number, std::memory_order_release);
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
    closed();
    return;
  }
  // What the kernel holds unsent is what can no longer be chosen.
  const int low_water = unsent_low_water;
  if (::setsockopt(beast::get_lowest_layer(stream_->ws).socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                   &low_water, sizeof low_water) != 0)
    BOOST_LOG_TRIVIAL(debug) << "TCP_NOTSENT_LOWAT is not available; the kernel keeps what it takes";
  {
    std::lock_guard lock(send_queue_mutex_);
    window_start_ = std::chrono::steady_clock::now();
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
  if (ec == websocket::error::closed) {
    closed();
    return;
  }
  if (ec == net::error::operation_aborted) {
    // Close without blocking this I/O thread on a peer that may not answer;
    // the stream's own timeout bounds the close handshake.
    ws.async_close(websocket::close_reason(websocket::close_code::normal, "OK"),
                   [self = self_.lock()](const boost::system::error_code&) {});
    closed();
    return;
  }
  if (ec == websocket::error::message_too_big) {
    // The stream has sent close code 1009 already.
    peer_log().write(boost::log::trivial::warning, [] {
      return "A client sent a message of more than " + std::to_string(max_client_message) +
             " bytes; closed its connection with code 1009";
    });
    closed();
    return;
  }
  if (ec == beast::error::timeout) {
    peer_log().write(boost::log::trivial::warning, [] {
      return "A client answered no ping for " + std::to_string(idle_timeout.count()) + " s; dropped it";
    });
    closed();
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
    return;
  }
  if (!ec) {
    peer_log().write(boost::log::trivial::warning,
                     [] { return std::string("Websocket connection has been closed in unexpected way."); });
  }
  closed();
}

void connection::closed() {
  if (closed_) return;
  closed_ = true;
  on_close();
}

connection::waiting_message connection::lane::pop() {
  auto taken = std::move(ring[head]);
  ring[head] = {};
  head = (head + 1) % ring.size();
  --size;
  bytes -= taken.message.size();
  return taken;
}

connection::lane& connection::lane_of(stream_id stream) {
  for (auto& l : lanes_) {
    if (l.stream == stream) return l;
  }
  lanes_.emplace_back().stream = stream;
  return lanes_.back();
}

std::size_t connection::trim_waiting_bytes(std::size_t limit) {
  std::size_t superseded = 0;
  while (waiting_bytes_ > limit) {
    lane* largest = nullptr;
    for (auto& l : lanes_) {
      if (l.size > 1 && (!largest || l.bytes > largest->bytes)) largest = &l;
    }
    // Every stream is down to its newest message: those all stay.
    if (!largest) break;
    supersede_oldest(*largest);
    ++superseded;
  }
  return superseded;
}

void connection::supersede_oldest(lane& l) {
  waiting_bytes_ -= l.pop().message.size();
  --waiting_messages_;
  ++l.superseded;
}

void connection::send(shared_message message) {
  const auto now = std::chrono::steady_clock::now();
  const auto stream = message.stream();
  std::size_t superseded = 0;
  {
    std::lock_guard lock(send_queue_mutex_);
    // A client that takes nothing while messages wait for it is dropped.
    if (writing_ && waiting_messages_ > 0 && now - progress_ > stalled_limit && !dropping_ && executor_) {
      dropping_ = true;
      if (auto self = self_.lock()) net::post(executor_, [self = std::move(self)] { self->drop_stalled(); });
    }
    const auto size = message.size();
    // Messages have waited without a break since backlog_since_: past
    // slow_link_after, the link is what holds them back.
    if (backlog_since_ == std::chrono::steady_clock::time_point{}) backlog_since_ = now;
    const bool link_limited = !executor_ || now - backlog_since_ > slow_link_after;
    if (stream == no_stream) {
      if (replies_.size() >= max_waiting_replies) throw std::overflow_error("The send queue is full");
      replies_.push_back({std::move(message), next_order_++, now});
    } else {
      auto& l = lane_of(stream);
      const auto most = link_limited ? max_waiting_per_stream : max_burst_per_stream;
      const auto most_bytes = link_limited ? max_waiting_bytes_per_stream : max_burst_bytes;
      while (l.size >= most || (l.size > 0 && l.bytes + size > most_bytes)) {
        // The oldest goes; the newest always waits.
        supersede_oldest(l);
        ++superseded;
      }
      l.ring[(l.head + l.size++) % l.ring.size()] = {std::move(message), next_order_++, now};
      l.bytes += size;
    }
    ++waiting_messages_;
    waiting_bytes_ += size;
    superseded += trim_waiting_bytes(link_limited ? max_waiting_bytes : max_burst_bytes);
    // A write in flight picks the new message up when it completes. Posting
    // under the lock keeps release_io() from dropping the strand meanwhile.
    if (!writing_ && executor_) {
      if (auto self = self_.lock()) net::post(executor_, [self = std::move(self)] { self->do_write(); });
    }
  }
  if (superseded > 0) {
    supersede_log().write(boost::log::trivial::warning, [&] {
      return "Client " + std::to_string(client_number()) + " reads slower than its streams come: an older message of " +
             stream_name(stream) + " was superseded by a newer one";
    });
  }
}

bool connection::take_next(shared_message& next) {
  bool found = !replies_.empty();
  std::uint64_t oldest = found ? replies_.front().order : 0;
  lane* from = nullptr;
  for (auto& l : lanes_) {
    if (l.size > 0 && (!found || l.front().order < oldest)) {
      found = true;
      oldest = l.front().order;
      from = &l;
    }
  }
  if (!found) return false;
  writing_stream_ = from ? from->stream : no_stream;
  if (from) {
    next = from->pop().message;
  } else {
    next = std::move(replies_.front().message);
    replies_.pop_front();
  }
  --waiting_messages_;
  waiting_bytes_ -= next.size();
  return true;
}

void connection::drop_stalled() {
  peer_log().write(boost::log::trivial::warning, [] {
    return "A client took no message for " + std::to_string(stalled_limit.count()) +
           " s while messages waited for it; dropped it";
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
  closed();
}

std::size_t connection::queued_messages() {
  std::lock_guard lock(send_queue_mutex_);
  return waiting_messages_ + (in_flight_.data() ? 1 : 0);
}

shared_message connection::take_unsent() {
  std::lock_guard lock(send_queue_mutex_);
  shared_message next;
  if (!writing_) take_next(next);
  return next;
}

link_figures connection::figures() {
  const auto now = std::chrono::steady_clock::now();
  link_figures result;
  result.client = client_number();
  if (result.client != 0) result.label = label_;
  std::vector<std::pair<stream_id, link_figures::stream>> streams;
  {
    std::lock_guard lock(send_queue_mutex_);
    result.bytes_sent = bytes_sent_;
    // A window long past shows what it held over all the time since.
    const double window = std::chrono::duration<double>(now - window_start_).count();
    result.bytes_per_second = window > 2.0 ? static_cast<double>(window_bytes_) / window : bytes_per_second_;
    for (const auto& l : lanes_) {
      link_figures::stream s;
      s.sent = l.sent;
      s.superseded = l.superseded;
      s.waiting = l.size;
      s.writing = writing_stream_ == l.stream && in_flight_.data();
      if (l.size > 0) s.oldest_waiting_seconds = std::chrono::duration<double>(now - l.ring[l.head].queued).count();
      streams.emplace_back(l.stream, s);
    }
  }
  for (auto& [id, s] : streams) {
    s.name = stream_name(id);
    result.streams.push_back(std::move(s));
  }
  return result;
}

void connection::do_write() {
  {
    std::lock_guard lock(send_queue_mutex_);
    if (writing_ || !stream_ || closed_) return;
    writing_ = true;
    progress_ = std::chrono::steady_clock::now();
  }
  write_when_ready();
}

void connection::write_when_ready() {
  auto& socket = beast::get_lowest_layer(stream_->ws).socket();
  if (!stream_->ws.is_open()) {
    std::lock_guard lock(send_queue_mutex_);
    writing_ = false;
    return;
  }
  if (unchecked_bytes_ >= write_check_bytes) {
    pollfd ready{socket.native_handle(), POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
      // More than the low water mark is unsent: choose once it has gone.
      socket.async_wait(net::socket_base::wait_write, [self = self_.lock()](const boost::system::error_code& ec) {
        self->unchecked_bytes_ = 0;
        if (ec) {
          std::lock_guard lock(self->send_queue_mutex_);
          self->writing_ = false;
          return;
        }
        self->write_when_ready();
      });
      return;
    }
    unchecked_bytes_ = 0;
  }
  {
    std::lock_guard lock(send_queue_mutex_);
    if (!take_next(in_flight_)) {
      // The writer has caught up: whatever the link is, it kept up so far.
      writing_ = false;
      backlog_since_ = {};
      return;
    }
  }
  // in_flight_ keeps its bytes until the write completes.
  stream_->ws.async_write(net::buffer(in_flight_.data(), in_flight_.size()),
                          [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                            self->on_write(ec, bytes);
                          });
}

void connection::on_write(const boost::system::error_code& ec, std::size_t /*bytes*/) {
  const auto now = std::chrono::steady_clock::now();
  shared_message done;
  {
    std::lock_guard lock(send_queue_mutex_);
    done = std::move(in_flight_);
    in_flight_ = {};
    const auto size = done.size();
    unchecked_bytes_ += size;
    if (writing_stream_ != no_stream && !ec) ++lane_of(writing_stream_).sent;
    writing_stream_ = no_stream;
    if (!ec) {
      bytes_sent_ += size;
      window_bytes_ += size;
      const auto window = now - window_start_;
      if (window >= std::chrono::seconds(1)) {
        bytes_per_second_ = static_cast<double>(window_bytes_) / std::chrono::duration<double>(window).count();
        window_bytes_ = 0;
        window_start_ = now;
      }
    }
    progress_ = now;
  }
  if (ec) {
    {
      std::lock_guard lock(send_queue_mutex_);
      writing_ = false;
    }
    if (ec != websocket::error::closed)
      peer_log().write(boost::log::trivial::error, [&] { return "Failed to send a websocket message: " + ec.message(); });
    return;
  }
  write_when_ready();
}

}  // namespace orvane::ws
