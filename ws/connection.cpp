#include "ws/connection.hpp"

#include "ws/frame_reader.hpp"
#include "ws/frame_writer.hpp"
#include "ws/http_exchange.hpp"
#include "impl/peer_log.hpp"      // private to this folder
#include "impl/tcp_delivery.hpp"  // private to this folder
#include "ws/keyframe_asks.hpp"
#include "logging/log_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace orvane::ws {

namespace net = boost::asio;

namespace {

// Asio's transfer_all gives the kernel 64 KiB a system call, so a 1 MiB
// message took 17 of them, each after a wake-up. This gives it all that is
// left, and it takes what the socket's buffer and low water mark allow.
std::size_t whole_writes(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}
// How often the idle timeout is looked at.
constexpr std::chrono::seconds idle_check_period{1};
// Superseding is what a slow link is for: counted, and told now and then.
orvane::gui::backend::rate_limited_log& supersede_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Superseded messages", std::chrono::seconds(10), 1);
  return log;
}
// Bytes written between two looks at the socket's unsent bytes: small
// messages go out back to back, and a choice is never made more than this
// early.
constexpr std::size_t write_check_bytes = connection::unsent_low_water / 4;
// A peer that went without a close frame (a tab closed, a process ended, a
// probe done): an ordinary end, not a fault of the server or its link.
bool peer_went(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe;
}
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

struct connection::socket_holder final : frame_reader::handler {
  explicit socket_holder(connection& of) : owner(of), frames(max_client_message) {}

  void on_message(const std::uint8_t* data, std::size_t size) override {
    owner.message_text_ = frames.message_is_text();
    if (owner.protocol_)
      owner.protocol_->on_message(data, size, owner.message_text_);
    else
      owner.on_message(data, size);
  }
  void on_ping(const std::uint8_t* payload, std::size_t size) override { owner.queue_pong(payload, size); }

  connection& owner;
  // Until the upgrade is answered.
  std::unique_ptr<http_exchange> exchange;
  // After it: the socket the frames go over, what reads and makes them, and
  // the timer of the idle timeout and the close's linger.
  std::optional<transport> stream;
  frame_reader frames;
  frame_writer writer;
  std::array<std::uint8_t, 16 * 1024> incoming{};
  std::optional<net::steady_timer> timer;
};

connection::connection() = default;

connection::~connection() {
  if (on_closed) on_closed(admitted_);
}

void connection::post(std::function<void()> work) {
  std::lock_guard lock(executor_mutex_);
  if (executor_) net::post(executor_, std::move(work));
}

std::string connection::refusal(role needed) const {
  if (standing_ != standing::steer)
    return "this page's origin " + orvane::gui::backend::log_text(origin_, 256) +
           " may watch the streams, not steer the server (--allow_origin)";
  return std::string("this client's role is ") + role_name(granted()) + ", and this needs " + role_name(needed);
}

void connection::run(std::weak_ptr<connection> self, const std::string& server_name, net::ip::tcp::socket socket) {
  self_ = std::move(self);
  server_name_ = server_name;
  {
    std::lock_guard lock(executor_mutex_);
    executor_ = socket.get_executor();
  }
  socket_ = std::make_unique<socket_holder>(*this);
  http_exchange::hooks hooks;
  hooks.server_name = server_name_;
  hooks.files = files_;
  hooks.origins = origins_;
  hooks.access = access_;
  hooks.admit = admit;
  hooks.download_place = download_place;
  hooks.post = [this](std::function<void()> work) { post(std::move(work)); };
  hooks.admitted = [this](std::string_view target, standing judged, role given, std::string_view origin) {
    admitted_ = true;
    label_ = link_label(target);
    standing_ = judged;
    granted_ = given;
    origin_ = origin;
    number_.store(++last_client_number, std::memory_order_release);
  };
  hooks.choose_subprotocol = [this](const std::vector<std::string>& offered) { return choose_subprotocol(offered); };
  hooks.upgraded = [this](transport* upgraded) { on_upgraded(upgraded); };
  socket_->exchange = std::make_unique<http_exchange>(std::move(socket), std::move(hooks), std::move(tls_));
  post([self = self_.lock()] {
    if (self->socket_) self->socket_->exchange->run(self);
  });
}

void connection::on_upgraded(transport* upgraded) {
  if (!upgraded) {
    closed();
    return;
  }
  auto& holder = *socket_;
  holder.stream.emplace(std::move(*upgraded));
  // The exchange is done with, once its own handler has returned.
  post([self = self_.lock()] {
    if (self->socket_) self->socket_->exchange.reset();
  });
  // What the kernel holds unsent is what can no longer be chosen.
  const int low_water = unsent_low_water;
  if (::setsockopt(holder.stream->socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water) != 0)
    BOOST_LOG_TRIVIAL(debug) << "TCP_NOTSENT_LOWAT is not available; the kernel keeps what it takes";
  outbox_.attach();
  last_heard_ = std::chrono::steady_clock::now();
  holder.timer.emplace(holder.stream->socket().get_executor());
  watch_idle();
  if (protocol_)
    protocol_->on_open();
  else
    on_open();
  do_read();
  // Messages queued while the handshake ran go out now.
  do_write();
}

void connection::do_read() {
  auto& holder = *socket_;
  holder.stream->async_read_some(net::buffer(holder.incoming),
                                 [self = self_.lock()](const boost::system::error_code& ec, std::size_t bytes) {
                                   self->on_read(ec, bytes);
                                 });
}

void connection::on_read(const boost::system::error_code& ec, std::size_t bytes) {
  if (!socket_) return;
  auto& holder = *socket_;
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
    if (ec != net::error::operation_aborted && !closed_) {
      if (peer_went(ec))
        gone_log().write(boost::log::trivial::info,
                         [&] { return "A client closed its connection without a close frame: " + ec.message(); });
      else
        peer_log().write(boost::log::trivial::error,
                         [&] { return "Failed to read a websocket message: " + ec.message(); });
    }
    end();
    return;
  }
  last_heard_ = std::chrono::steady_clock::now();
  ping_sent_ = false;
  holder.frames.feed(holder.incoming.data(), bytes, holder);
  if (!socket_) return;
  if (holder.frames.ended()) {
    begin_close();
    return;
  }
  do_read();
}

void connection::begin_close() {
  auto& holder = *socket_;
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
  holder.writer.close(code);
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
  if (socket_) {
    boost::system::error_code ignored;
    if (socket_->stream) socket_->stream->socket().close(ignored);
    if (socket_->exchange) socket_->exchange->close();
    if (socket_->timer) socket_->timer->cancel();
  }
  closed();
}

void connection::watch_idle() {
  auto& timer = *socket_->timer;
  timer.expires_after(idle_check_period);
  timer.async_wait([self = self_.lock()](const boost::system::error_code& ec) {
    if (ec || !self->socket_ || self->closing_ || self->closed_) return;
    const auto quiet = std::chrono::steady_clock::now() - self->last_heard_;
    if (quiet >= idle_timeout) {
      peer_log().write(boost::log::trivial::warning, [] {
        return "A client sent nothing for " + std::to_string(idle_timeout.count()) + " s and answered no ping for " +
               std::to_string((idle_timeout - idle_timeout / 2).count()) + " s; dropped it";
      });
      self->end();
      return;
    }
    if (quiet >= idle_timeout / 2 && !self->ping_sent_) {
      self->ping_sent_ = true;
      self->socket_->writer.ping();
      self->do_write();
    }
    self->watch_idle();
  });
}

void connection::queue_pong(const std::uint8_t* payload, std::size_t size) {
  socket_->writer.pong(payload, size);
  do_write();
}

void connection::closed() {
  if (closed_) return;
  closed_ = true;
  if (protocol_)
    protocol_->on_close();
  else
    on_close();
}

void connection::send(shared_message message) {
  const auto stream = message.stream();
  const auto pushed = outbox_.push(std::move(message));
  if (pushed.stalled) post([self = self_.lock()] { self->drop_stalled(); });
  if (pushed.wake_writer) post([self = self_.lock()] { self->start_write(); });
  if (pushed.want_keyframe) ask_keyframe(stream);
  if (pushed.superseded > 0) {
    supersede_log().write(boost::log::trivial::warning, [&] {
      return "Client " + std::to_string(client_number()) + " reads slower than its streams come: an older message of " +
             stream_name(stream) + " was superseded by a newer one";
    });
  }
}

void connection::drop_stalled() {
  peer_log().write(boost::log::trivial::warning, [] {
    return "A client took no message for " + std::to_string(outbox::stalled_limit.count()) +
           " s while messages waited for it; dropped it";
  });
  if (!socket_) return;
  end();
}

void connection::release_io() {
  outbox_.detach();
  {
    std::lock_guard lock(executor_mutex_);
    executor_ = {};
  }
  socket_.reset();
  // Both hold the listener, which must go before the I/O context does.
  on_closed = nullptr;
  admit = nullptr;
  download_place = nullptr;
  closed();
}

link_figures connection::figures() {
  auto result = outbox_.figures();
  result.client = client_number();
  if (result.client != 0) result.label = label_;
  return result;
}

void connection::do_write() {
  if (outbox_.claim_writer()) start_write();
}

void connection::start_write() {
  if (!socket_ || !socket_->stream || socket_->writer.close_written()) {
    outbox_.release_writer();
    return;
  }
  write_when_ready();
}

void connection::write_when_ready() {
  auto& holder = *socket_;
  auto& socket = holder.stream->socket();
  if (!socket.is_open()) {
    outbox_.release_writer();
    return;
  }
  const bool control_waiting = holder.writer.control_waiting();
  if (unchecked_bytes_ >= write_check_bytes && !control_waiting) {
    // Nothing to choose: the next message finds the socket as it is then.
    if (outbox_.release_if_caught_up()) return;
    pollfd ready{socket.native_handle(), POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
      // More than the low water mark is unsent: choose once it has gone.
      const auto waited_from = std::chrono::steady_clock::now();
      socket.async_wait(net::socket_base::wait_write,
                        [self = self_.lock(), waited_from](const boost::system::error_code& ec) {
                          self->outbox_.waited(std::chrono::steady_clock::now() - waited_from);
                          self->unchecked_bytes_ = 0;
                          if (ec || !self->socket_) {
                            self->outbox_.release_writer();
                            return;
                          }
                          self->write_when_ready();
                        });
      return;
    }
    unchecked_bytes_ = 0;
  }
  // Control frames first, between messages; after the close frame, nothing.
  if (!outbox_.gather(closing_, control_waiting)) return;
  const auto& buffers = holder.writer.frames(outbox_.in_flight(), binary);
  // The outbox keeps the messages' bytes until the write completes.
  write_started_ = std::chrono::steady_clock::now();
  holder.stream->async_write(buffers, whole_writes, [self = self_.lock()](const boost::system::error_code& ec, std::size_t) {
    self->on_write(ec);
  });
}

void connection::on_write(const boost::system::error_code& ec) {
  unchecked_bytes_ += outbox_.written(static_cast<bool>(ec), write_started_);
  socket_->writer.written();
  if (ec) {
    if (ec != net::error::operation_aborted && !closing_) {
      if (peer_went(ec))
        gone_log().write(boost::log::trivial::info,
                         [&] { return "A client went while a message was sent to it: " + ec.message(); });
      else
        peer_log().write(boost::log::trivial::error,
                         [&] { return "Failed to send a websocket message: " + ec.message(); });
    }
    return;
  }
  // The kernel's count of what the link carries, a few times a second.
  if (const auto now = std::chrono::steady_clock::now(); now - delivery_read_ >= std::chrono::milliseconds(250)) {
    delivery_read_ = now;
    if (const auto delivery = impl::read_tcp_delivery(socket_->stream->socket().native_handle()))
      outbox_.delivered(delivery->bytes_acked, delivery->busy, now);
  }
  if (socket_->writer.close_written()) {
    // After the peer's close the socket closes now; after a fault the peer
    // is told no more will come, and the linger reads until it closes.
    if (!lingering_) {
      end();
      return;
    }
    boost::system::error_code ignored;
    socket_->stream->socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  write_when_ready();
}

}  // namespace orvane::ws
