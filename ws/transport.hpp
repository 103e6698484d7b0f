#pragma once
// What a client's bytes go over once its request is read: its TCP socket,
// or a TLS stream over it. Reads and writes go through the TLS stream when
// there is one, so each client's bytes are encrypted for it alone; what
// looks at the link itself (its unsent bytes, waiting until it takes more,
// its figures, closing) uses socket(). One read and one write may be under
// way at once, on the connection's strand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <optional>
#include <utility>

namespace orvane::ws {

using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class transport {
 public:
  explicit transport(boost::asio::ip::tcp::socket plain) : plain_(std::move(plain)) {}
  explicit transport(tls_stream secured) : secured_(std::move(secured)) {}

  bool encrypted() const { return secured_.has_value(); }
  boost::asio::ip::tcp::socket& socket() {
    return secured_ ? boost::beast::get_lowest_layer(*secured_).socket() : *plain_;
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (secured_)
      secured_->async_read_some(buffers, std::forward<Handler>(handler));
    else
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  // All of `buffers`, as boost::asio::async_write does.
  template <class ConstBuffers, class Condition, class Handler>
  void async_write(const ConstBuffers& buffers, Condition condition, Handler&& handler) {
    if (secured_)
      boost::asio::async_write(*secured_, buffers, condition, std::forward<Handler>(handler));
    else
      boost::asio::async_write(*plain_, buffers, condition, std::forward<Handler>(handler));
  }

 private:
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<tls_stream> secured_;
};

}  // namespace orvane::ws
