#include "ws/connection.hpp"

#include "logging/rate_limited_log.hpp"
#include "ws/frame_reader.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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
#include <array>
#include <chrono>
#include <limits>
#include <optional>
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
// Most the HTTP request's read buffer may hold: its header (8 KiB at most)
// and a body.
constexpr std::size_t read_buffer_limit = connection::max_client_message + 16 * 1024;
// Time for writing an HTTP answer (the viewer's files) to a slow peer.
constexpr std::chrono::seconds answer_timeout{30};
// Asio's transfer_all gives the kernel 64 KiB a system call, so a 1 MiB
// message took 17 of them, each after a wake-up. This gives it all that is
// left, and it takes what the socket's buffer and low water mark allow.
std::size_t whole_writes(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}
// How often the idle timeout is looked at.
constexpr std::chrono::seconds idle_check_period{1};
// One control frame, unmasked, as a server sends it.
std::string control_frame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(size);
  frame.append(reinterpret_cast<const char*>(payload), size);
  return frame;
}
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

struct connection::stream_holder final : frame_reader::handler {
  stream_holder(connection& of, net::ip::tcp::socket accepted)
      : owner(of), ws(std::move(accepted)), frames(max_client_message) {}
  // The socket, wherever it is now.
  net::ip::tcp::socket& tcp() { return socket ? *socket : ws.next_layer().socket(); }

  void on_message(const std::uint8_t* data, std::size_t size) override { owner.on_message(data, size); }
  void on_ping(const std::uint8_t* payload, std::size_t size) override { owner.queue_pong(payload, size); }

  connection& owner;
  // The request and the handshake.
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buffer{read_buffer_limit};
  http::request<http::string_body> request;
  // After the handshake: the socket the frames go over, what reads them,
  // and the timer of the idle timeout and the close's linger.
  std::optional<net::ip::tcp::socket> socket;
  frame_reader frames;
  std::array<std::uint8_t, 16 * 1024> incoming{};
  std::optional<net::steady_timer> timer;
  // The buffers of one gathered write, kept from write to write.
  std::vector<net::const_buffer> buffers;
  std::vector<std::array<std::uint8_t, 10>> text_headers;
};

connection::connection() = default;

connection::~connection() {
  if (on_closed) on_closed(admitted_);
}

void connection::run(std::weak_ptr<connection> self, const std::string& server_name,
                     net::ip::tcp::socket socket) {
  self_ = std::move(self);
  server_name_ = server_name;
  stream_ = std::make_unique<stream_holder>(*this, std::move(socket));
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
  // Beast answers the upgrade only; the frames are this connection's.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [name = server_name_](websocket::response_type& res) {
        res.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + name);
      }));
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
                      self->stream_->tcp().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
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
  auto& holder = *stream_;
  holder.socket.emplace(holder.ws.next_layer().release_socket());
  // What the kernel holds unsent is what can no longer be chosen.
  const int low_water = unsent_low_water;
  if (::setsockopt(holder.socket->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water) != 0)
    BOOST_LOG_TRIVIAL(debug) << "TCP_NOTSENT_LOWAT is not available; the kernel keeps what it takes";
  {
    std::lock_guard lock(send_queue_mutex_);
    window_start_ = std::chrono::steady_clock::now();
  }
  last_heard_ = std::chrono::steady_clock::now();
  holder.timer.emplace(holder.socket->get_executor());
  watch_idle();
  on_open();
  do_read();
  // Messages queued while the handshake ran go out now.
  do_write();
}

void connection::do_read() {
  auto& holder = *stream_;
  holder.socket->async_read_some(net::buffer(holder.incoming),
                                 [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                                   self->on_read(ec, bytes);
                                 });
}

void connection::on_read(const boost::system::error_code& ec, std::size_t bytes) {
  if (!stream_) return;
  auto& holder = *stream_;
  if (lingering_) {
    // After a fault: thrown away until the peer closes or the linger ends.
    if (ec) {
      end();
      return;
    }
    do_read();
    return;
  }
  if (ec) {
    if (ec != net::error::operation_aborted && !closed_)
      peer_log().write(boost::log::trivial::error,
                       [&] { return "Failed to read a websocket message: " + ec.message(); });
    end();
    return;
  }
  last_heard_ = std::chrono::steady_clock::now();
  ping_sent_ = false;
  holder.frames.feed(holder.incoming.data(), bytes, holder);
  if (!stream_) return;
  if (holder.frames.ended()) {
    begin_close();
    return;
  }
  do_read();
}

void connection::begin_close() {
  auto& holder = *stream_;
  const auto& frames = holder.frames;
  const auto code = frames.close_code();
  if (!frames.closed_by_peer()) {
    peer_log().write(boost::log::trivial::warning, [&] {
      if (code == frame_reader::message_too_big)
        return "A client sent a message of more than " + std::to_string(max_client_message) +
               " bytes; closed its connection with code 1009";
      return "A client sent " + frames.problem() + "; closed its connection with code " + std::to_string(code);
    });
  }
  closing_ = true;
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  close_frame_ = control_frame(0x8, payload, sizeof payload);
  pong_.clear();
  closed();
  // After the peer's close nothing more is read; after a fault the peer may
  // still be sending, and what it sends is read and thrown away meanwhile,
  // so that it gets the close frame rather than a reset.
  if (!frames.closed_by_peer()) {
    lingering_ = true;
    do_read();
  }
  holder.timer->expires_after(close_linger);
  holder.timer->async_wait([self = self_.lock()](const boost::system::error_code& ec) {
    if (!ec) self->end();
  });
  do_write();
}

void connection::end() {
  if (stream_) {
    boost::system::error_code ignored;
    stream_->tcp().close(ignored);
    if (stream_->timer) stream_->timer->cancel();
  }
  closed();
}

void connection::watch_idle() {
  auto& timer = *stream_->timer;
  timer.expires_after(idle_check_period);
  timer.async_wait([self = self_.lock()](const boost::system::error_code& ec) {
    if (ec || !self->stream_ || self->closing_ || self->closed_) return;
    const auto quiet = std::chrono::steady_clock::now() - self->last_heard_;
    if (quiet >= idle_timeout) {
      peer_log().write(boost::log::trivial::warning, [] {
        return "A client answered no ping for " + std::to_string(idle_timeout.count()) + " s; dropped it";
      });
      self->end();
      return;
    }
    if (quiet >= idle_timeout / 2 && !self->ping_sent_) {
      self->ping_sent_ = true;
      self->ping_ = control_frame(0x9, nullptr, 0);
      self->do_write();
    }
    self->watch_idle();
  });
}

void connection::queue_pong(const std::uint8_t* payload, std::size_t size) {
  // Only the latest ping needs its answer.
  pong_ = control_frame(0xA, payload, size);
  do_write();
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
    // The link holds the messages back when what waits would take it more
    // than slow_link_backlog to carry; before its rate is known, when they
    // have waited without a break for slow_link_after.
    if (backlog_since_ == std::chrono::steady_clock::time_point{}) backlog_since_ = now;
    const bool link_limited =
        !executor_ || now - backlog_since_ > slow_link_after ||
        (drain_rate_ > 0 && static_cast<double>(waiting_bytes_ + size) >
                                drain_rate_ * std::chrono::duration<double>(slow_link_backlog).count());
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
  end();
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
  return waiting_messages_ + in_flight_.size();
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
      s.writing = std::any_of(in_flight_.begin(), in_flight_.end(),
                              [&](const shared_message& m) { return m.stream() == l.stream; });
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
    if (writing_ || !stream_ || !stream_->socket || close_written_) return;
    writing_ = true;
    progress_ = std::chrono::steady_clock::now();
  }
  write_when_ready();
}

void connection::write_when_ready() {
  auto& holder = *stream_;
  auto& socket = *holder.socket;
  const auto stop_writing = [this] {
    std::lock_guard lock(send_queue_mutex_);
    writing_ = false;
  };
  if (!socket.is_open()) {
    stop_writing();
    return;
  }
  // With the lock held: the writer has caught up, so whatever the link is,
  // it kept up so far.
  const auto caught_up = [this] {
    writing_ = false;
    backlog_since_ = {};
  };
  const bool control_waiting = !pong_.empty() || !ping_.empty() || !close_frame_.empty();
  if (unchecked_bytes_ >= write_check_bytes && !control_waiting) {
    {
      // Nothing to choose: the next message finds the socket as it is then.
      std::lock_guard lock(send_queue_mutex_);
      if (waiting_messages_ == 0) {
        caught_up();
        return;
      }
    }
    pollfd ready{socket.native_handle(), POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
      // More than the low water mark is unsent: choose once it has gone.
      const auto waited_from = std::chrono::steady_clock::now();
      socket.async_wait(net::socket_base::wait_write, [self = self_.lock(),
                                                       waited_from](const boost::system::error_code& ec) {
        self->drain_time_ += std::chrono::steady_clock::now() - waited_from;
        self->unchecked_bytes_ = 0;
        if (ec || !self->stream_) {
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
  // Control frames first, between messages; after the close frame, nothing.
  if (!close_frame_.empty()) close_written_ = true;
  control_in_flight_ = pong_ + ping_ + close_frame_;
  pong_.clear(), ping_.clear(), close_frame_.clear();
  const bool closing = closing_;
  {
    std::lock_guard lock(send_queue_mutex_);
    const auto bound = std::min(static_cast<double>(max_gather_bytes),
                                bytes_per_second_ * std::chrono::duration<double>(max_gather_time).count());
    std::size_t bytes = 0;
    shared_message next;
    while (!closing && (bytes == 0 || static_cast<double>(bytes) < bound) && in_flight_.size() < max_gather_messages &&
           take_next(next)) {
      bytes += next.size();
      in_flight_.push_back(std::move(next));
    }
    if (in_flight_.empty() && control_in_flight_.empty()) {
      caught_up();
      return;
    }
  }
  auto& buffers = holder.buffers;
  buffers.clear();
  if (!control_in_flight_.empty()) buffers.emplace_back(control_in_flight_.data(), control_in_flight_.size());
  holder.text_headers.resize(in_flight_.size());
  for (std::size_t i = 0; i < in_flight_.size(); ++i) {
    const auto& m = in_flight_[i];
    if (binary) {
      buffers.emplace_back(m.header(), m.header_size());
    } else {
      auto& header = holder.text_headers[i];
      std::copy_n(m.header(), m.header_size(), header.begin());
      header[0] = 0x81;  // a final text frame
      buffers.emplace_back(header.data(), m.header_size());
    }
    buffers.emplace_back(m.data(), m.size());
  }
  // in_flight_ keeps its bytes until the write completes.
  write_started_ = std::chrono::steady_clock::now();
  net::async_write(socket, buffers, whole_writes,
                   [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                     self->on_write(ec, bytes);
                   });
}

void connection::measure_drain(std::chrono::steady_clock::time_point now, std::size_t bytes) {
  drain_time_ += now - write_started_;
  drain_bytes_ += bytes;
  if (drain_window_start_ == std::chrono::steady_clock::time_point{}) drain_window_start_ = now;
  if (drain_time_ < drain_measure && now - drain_window_start_ < std::chrono::seconds(1)) return;
  // A link that took everything at once drains faster than anything measurable.
  const double seconds = std::max(std::chrono::duration<double>(drain_time_).count(), 1e-6);
  const double rate = static_cast<double>(drain_bytes_) / seconds;
  drain_rate_ = drain_rate_ > 0 ? (drain_rate_ + rate) / 2 : rate;
  drain_bytes_ = 0;
  drain_time_ = {};
  drain_window_start_ = now;
}

void connection::on_write(const boost::system::error_code& ec, std::size_t /*bytes*/) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<shared_message> done;
  {
    std::lock_guard lock(send_queue_mutex_);
    done.swap(in_flight_);
    std::size_t batch_bytes = 0;
    for (const auto& m : done) {
      const auto size = m.size();
      batch_bytes += size + m.header_size();
      unchecked_bytes_ += size + m.header_size();
      if (ec) continue;
      if (m.stream() != no_stream) ++lane_of(m.stream()).sent;
      bytes_sent_ += size;
      window_bytes_ += size;
    }
    if (!ec) measure_drain(now, batch_bytes);
    const auto window = now - window_start_;
    if (!ec && window >= std::chrono::seconds(1)) {
      bytes_per_second_ = static_cast<double>(window_bytes_) / std::chrono::duration<double>(window).count();
      window_bytes_ = 0;
      window_start_ = now;
    }
    progress_ = now;
    if (ec) writing_ = false;
  }
  // The messages are let go here, with no lock held; the vector's room is kept.
  done.clear();
  {
    std::lock_guard lock(send_queue_mutex_);
    if (in_flight_.empty()) in_flight_.swap(done);
  }
  control_in_flight_.clear();
  if (ec) {
    if (ec != net::error::operation_aborted && !closing_)
      peer_log().write(boost::log::trivial::error, [&] { return "Failed to send a websocket message: " + ec.message(); });
    return;
  }
  if (close_written_) {
    // After the peer's close the socket closes now; after a fault the peer
    // is told no more will come, and the linger reads until it closes.
    if (!lingering_) {
      end();
      return;
    }
    boost::system::error_code ignored;
    stream_->socket->shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  write_when_ready();
}

}  // namespace orvane::ws
