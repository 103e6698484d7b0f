/*
 * Runs a blocking test client on top of asynchronous Beast streams, plain or TLS. The constructor
 * drives the TCP connect, the TLS handshake if wanted and the WebSocket upgrade on the calling
 * thread, then hands the io_context to one I/O thread. From then on the stream is touched on that
 * thread alone: sends and closes are posted to it, and the read loop fills an inbox that callers
 * empty under `mutex_`. Closing or dropping joins the thread; queued messages can still be taken
 * afterwards. The free functions at the end build the FlatBuffers requests to send.
 */
#include "support/ws_client.hpp"

#include "probe/probe_streams.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace orvane::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

using plain_websocket = websocket::stream<beast::tcp_stream>;
using secured_websocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ws_client::impl {
  explicit impl(const tls_trust* trust) : ws(make(ioc, tls, trust)) {}
  static std::variant<plain_websocket, secured_websocket> make(net::io_context& ioc, net::ssl::context& tls,
                                                               const tls_trust* trust) {
    // The index picks the alternative: 0 without `trust`, 1 with it. Later code tells the two
    // apart by the stream's type, not by a flag.
    if (!trust) return std::variant<plain_websocket, secured_websocket>(std::in_place_index<0>, ioc);
    // Throws when the file cannot be loaded, so a bad `ca` fails before any connection is tried.
    tls.load_verify_file(trust->ca);
    tls.set_verify_mode(net::ssl::verify_peer);
    return std::variant<plain_websocket, secured_websocket>(std::in_place_index<1>, ioc, tls);
  }
  // Calls `work` with the WebSocket stream, whichever it is.
  template <class Work>
  decltype(auto) with(Work&& action) {
    // The visitor is compiled for both stream types, so callers pass generic lambdas and put
    // TLS-only code under `if constexpr`.
    return std::visit(std::forward<Work>(action), ws);
  }
  // The TCP layer under either stream, for what bypasses WebSocket and TLS: the connect deadline
  // and the abrupt socket close.
  beast::tcp_stream& tcp() {
    return std::visit([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); }, ws);
  }

  // `ioc` and `tls` must stay declared before `ws`: members are initialized in this order, and
  // make() uses both to build the stream.
  net::io_context ioc;
  net::ssl::context tls{net::ssl::context::tls_client};
  std::variant<plain_websocket, secured_websocket> ws;
  // Holds the message being read; used by the read loop alone, which has one read under way at a
  // time.
  beast::flat_buffer buffer;
  // Keeps the I/O thread alive after the server ends the connection, so
  // that sends and the close still run (and fail) there.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

ws_client::ws_client(unsigned short port, std::chrono::milliseconds timeout, const std::string& address)
    : ws_client(port, "", "", timeout, address) {}

// Passing the address selects the private constructor; with four arguments this one would delegate
// to itself.
ws_client::ws_client(unsigned short port, const std::string& origin, const std::string& host,
                     std::chrono::milliseconds timeout)
    : ws_client(port, origin, host, timeout, "127.0.0.1") {}

ws_client::ws_client(unsigned short port, const std::string& origin, const std::string& host,
                     const std::string& target, const std::string& authorization, std::chrono::milliseconds timeout)
    : ws_client(port, origin, host, timeout, "127.0.0.1", target, authorization) {}

// `trust` is needed only until construction ends, so a temporary will do.
ws_client::ws_client(unsigned short port, const tls_trust& trust, std::chrono::milliseconds timeout)
    : ws_client(port, "", "", timeout, "127.0.0.1", "/", "", &trust) {}

ws_client::ws_client(unsigned short port, const std::string& origin, const std::string& host,
                     std::chrono::milliseconds timeout, const std::string& address, const std::string& target,
                     const std::string& authorization, const tls_trust* trust)
    : impl_(std::make_unique<impl>(trust)) {
  const auto host_header = (host.empty() ? address : host) + ":" + std::to_string(port);
  auto& tcp = impl_->tcp();
  // One deadline for the whole chain: connect, TLS handshake and upgrade share `timeout`, as no
  // step renews it.
  tcp.expires_after(timeout);
  bool done = false;
  beast::error_code result;
  websocket::response_type response;
  impl_->with([&](auto& ws) {
    // The strings are captured by value because the stream keeps the decorator after the
    // constructor's arguments are gone.
    ws.set_option(websocket::stream_base::decorator([origin, authorization](websocket::request_type& request) {
      if (!origin.empty()) request.set(beast::http::field::origin, origin);
      if (!authorization.empty()) request.set(beast::http::field::authorization, authorization);
    }));
    // What runs later holds the stream by pointer and copies `upgrade`:
    // this lambda, and its parameter, are gone by then.
    auto* stream = &ws;
    const auto upgrade = [&, stream] {
      stream->async_handshake(response, host_header, target, [&](beast::error_code hec) {
        result = hec;
        done = true;
      });
    };
    const net::ip::tcp::endpoint server(net::ip::make_address(address), port);
    tcp.async_connect(server, [&, stream, upgrade](beast::error_code ec) {
      // A failing step records its error and starts nothing further, so the context runs out of
      // work and run() returns.
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      if constexpr (std::is_same_v<std::decay_t<decltype(*stream)>, secured_websocket>) {
        auto& secured = stream->next_layer();
        // Must be set before the handshake: the chain is checked against the loaded authority, and
        // this callback matches the certificate to `server_name`.
        secured.set_verify_callback(net::ssl::host_name_verification(trust->server_name));
        ::SSL_set_tlsext_host_name(secured.native_handle(), trust->server_name.c_str());
        secured.async_handshake(net::ssl::stream_base::client, [&, stream, upgrade](beast::error_code tec) {
          if (tec) {
            result = tec;
            done = true;
            return;
          }
          // The call returns a counted reference, hence the free below. The subject is cut to fit
          // 255 characters and the terminator.
          if (X509* shown = ::SSL_get1_peer_certificate(stream->next_layer().native_handle())) {
            char subject[256];
            ::X509_NAME_oneline(::X509_get_subject_name(shown), subject, sizeof subject);
            peer_subject_ = subject;
            ::X509_free(shown);
          }
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  });
  // Blocks until the last handler has run, which is what lets the handlers capture this
  // constructor's locals by reference.
  impl_->ioc.run();
  if (!done || result) throw std::runtime_error("WebSocket connect failed: " + result.message());
  // The connect deadline would otherwise still apply to later reads and writes; the WebSocket
  // stream's own timeouts take over.
  tcp.expires_never();
  impl_->with([](auto& ws) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // 64 MiB, or 67,108,864 bytes. A larger message fails the read, which ends the read loop.
    ws.read_message_max(64 * 1024 * 1024);
  });
  server_header_ = std::string(response[beast::http::field::server]);
  // run() left the context stopped; without a restart the I/O thread's run() would return at once.
  impl_->ioc.restart();
  impl_->work.emplace(impl_->ioc.get_executor());
  // The first read starts before the thread does, so no two threads use the stream at once.
  on_read_loop();
  io_thread_ = std::thread([this] { impl_->ioc.run(); });
}

ws_client::~ws_client() {
  close();
  if (io_thread_.joinable()) io_thread_.join();
}

// Each completed read queues its message and starts the next read. The handler still holds
// `mutex_` then, which cannot deadlock: Asio does not call a completion handler from inside the
// call that starts the operation.
void ws_client::on_read_loop() {
  impl_->with([this](auto& ws) {
    ws.async_read(impl_->buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      // Any read error counts as the end, including those that close() and drop() cause. Waiters
      // are woken so that next() need not sit out its timeout.
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      const auto data = impl_->buffer.cdata();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      inbox_.push_back(received{{bytes, bytes + data.size()}, std::chrono::steady_clock::now()});
      // Reads append to the buffer; uncleared, the next message would arrive with this one in
      // front of it.
      impl_->buffer.clear();
      cv_.notify_all();
      on_read_loop();
    });
  });
}

// Blocks until the write completes, which also keeps one thread's sends from overlapping, as Beast
// allows one write at a time. After close() or drop() nothing runs the posted work, so the call
// throws after 10 s.
void ws_client::send_bytes(const std::uint8_t* data, std::size_t size, bool binary) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto result = done->get_future();
  std::vector<std::uint8_t> copy(data, data + size);
  net::post(impl_->ioc, [this, done, binary, copy = std::move(copy)]() mutable {
    // The write needs its bytes until it completes, so the handler shares ownership of them. The
    // promise is shared too, as the handler may outlive a timed-out wait.
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(copy));
    impl_->with([&](auto& ws) {
      ws.binary(binary);
      ws.async_write(net::buffer(*owned), [done, owned](beast::error_code ec, std::size_t) { done->set_value(ec); });
    });
  });
  if (result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("WebSocket send timed out");
  if (const auto ec = result.get()) throw std::runtime_error("WebSocket send failed: " + ec.message());
}

std::optional<received> ws_client::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Messages queued before the connection ended are still handed out; nothing is returned early
  // only when the inbox is empty and the end has come.
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; }) || inbox_.empty()) return std::nullopt;
  auto message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

std::optional<received> ws_client::next_of(orvane::fbs::MessageType type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Skipped messages use up the same budget: if one arrives 1200 ms into a 5000 ms timeout, the
    // next wait gets at most 3800 ms. Under a whole millisecond left counts as none, so a zero
    // `timeout` returns nothing even with a match queued.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->message()->message_type() == type) return message;
  }
}

// Sleeps the full duration, even if the connection ends, then empties the inbox. That includes
// messages queued before the call and not yet taken.
std::vector<received> ws_client::collect(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  std::lock_guard lock(mutex_);
  std::vector<received> all(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return all;
}

// Does nothing once the thread is joined, so it may follow drop() or an earlier close(), as it
// does in the destructor.
void ws_client::close() {
  if (!io_thread_.joinable()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  net::post(impl_->ioc, [this, done] {
    impl_->with([&](auto& ws) {
      // A close handshake on a connection already over is skipped, and the waiting caller is
      // released at once.
      if (!ws.is_open() || ended()) {
        done->set_value();
        return;
      }
      ws.async_close(websocket::close_code::normal, [done](beast::error_code) { done->set_value(); });
    });
  });
  // Waits at most 5 s for the handshake; a server that does not answer is cut off by the socket
  // close below.
  result.wait_for(5s);
  // The read loop ends with the close; then the context runs out of work.
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->tcp().socket().close(ignored);
  });
  // Released after the socket close is posted; the other way round, run() could return before that
  // work is queued.
  impl_->work.reset();
  io_thread_.join();
}

void ws_client::drop() {
  if (!io_thread_.joinable()) return;
  // Closing the socket makes the pending read fail, which sets `ended_` and lets run() return once
  // the guard is gone.
  net::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->tcp().socket().close(ignored);
  });
  impl_->work.reset();
  io_thread_.join();
}

// Takes `mutex_`, so it must not be called with that lock held.
bool ws_client::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Subscriptions are made by the probe's table of streams, one row a kind.
flatbuffers::FlatBufferBuilder subscription(orvane::fbs::MessageType type, std::int8_t index) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder builder;
  const auto* kind = orvane::probe::find_stream_kind(type);
  // A type without a row in the table becomes a Config with default fields; the message's type
  // below switches along with it, since the tag must match the payload.
  const auto payload = kind ? kind->subscription(builder, index, {}) : fbs::CreateConfig(builder).Union();
  builder.Finish(fbs::CreateMessage(builder, kind ? type : fbs::MessageType_Config, payload));
  return builder;
}

// `type` must have a row in the probe's table: unlike subscription(), there is no fallback to
// Config.
flatbuffers::FlatBufferBuilder picture_subscription(orvane::fbs::MessageType type, std::int8_t index,
                                                   orvane::fbs::ImageFormat format, orvane::fbs::VideoLayer layer) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder builder;
  orvane::probe::subscription_form form;
  // Built before the subscription that refers to it, because FlatBuffers cannot start one table
  // inside another; `form` carries only its offset, valid in this builder.
  form.image = fbs::CreateImage(builder, format, 0, 0, 0, 0, 0, false, layer);
  builder.Finish(fbs::CreateMessage(
      builder, type, orvane::probe::find_stream_kind(type)->subscription(builder, index, form)));
  return builder;
}

flatbuffers::FlatBufferBuilder cloud_subscription(std::int8_t index, bool compressed, float voxel_size) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder builder;
  const orvane::probe::subscription_form form{.image = {}, .compressed = compressed, .voxel_size = voxel_size};
  builder.Finish(fbs::CreateMessage(
      builder, fbs::MessageType_LidarPointCloud,
      orvane::probe::find_stream_kind(fbs::MessageType_LidarPointCloud)->subscription(builder, index, form)));
  return builder;
}

flatbuffers::FlatBufferBuilder config_request(bool pause, orvane::fbs::RadarRange range) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder builder;
  const auto config = fbs::CreateConfig(builder, 0, false, range, 0, 0, 0, pause);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, config.Union()));
  return builder;
}

// An empty `start` or `rate` is left out of the buffer, so it reads as not given rather than as 0.
// For example, a start of 2.5 with no rate sends the position alone, beside `pause`.
flatbuffers::FlatBufferBuilder playback_request(bool pause, flatbuffers::Optional<double> start,
                                                flatbuffers::Optional<float> rate) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder builder;
  const auto config = fbs::CreateConfig(builder, 0, false, fbs::RadarRange_unknown_range, 0, 0, 0, pause, start, rate);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, config.Union()));
  return builder;
}

}  // namespace orvane::test
