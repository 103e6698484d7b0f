#pragma once
// What a client's bytes go over once its request is read: its TCP socket,
// or a TLS stream over it. Each client's bytes are encrypted for it alone.
// What looks at the link itself (its unsent bytes, waiting until it takes
// more, its figures, closing) uses socket(). One read and one write may be
// under way at once, both on the connection's strand, which is the
// socket's executor.
//
// Over TLS, reads go through the TLS stream, and writes are encrypted here:
// a gathered write is packed into full records (a frame's header shares
// its payload's first record) and goes to the socket in a few large writes
// rather than one system call per 16 KiB record. Whatever TLS itself has to
// send meanwhile (the answer to a peer's key update) goes out ahead of the
// next write's records, in order.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::ws {

using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class transport {
 public:
  using write_handler = std::function<void(const boost::system::error_code&, std::size_t)>;
  // Plaintext encrypted before each write to the socket, at most.
  static constexpr std::size_t encrypt_step = 256 * 1024;
  // Largest plaintext of one TLS record.
  static constexpr std::size_t record_size = 16 * 1024;

  explicit transport(boost::asio::ip::tcp::socket plain);
  // `secured` has done its handshake, and nothing it wrote waits unsent.
  explicit transport(tls_stream secured);
  transport(transport&&) noexcept;
  transport& operator=(transport&&) = delete;
  ~transport();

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
  // All of `buffers` (which, and whose bytes, stay until `done` runs), then `done` with
  // the plaintext bytes written or the error. `condition` is what the plain
  // socket's write asks of the kernel at each step (boost::asio::async_write).
  template <class Condition>
  void async_write(const std::vector<boost::asio::const_buffer>& buffers, Condition condition, write_handler done) {
    if (secured_)
      write_encrypted(buffers, std::move(done));
    else
      boost::asio::async_write(*plain_, buffers, condition, std::move(done));
  }

 private:
  struct encrypter;
  void write_encrypted(const std::vector<boost::asio::const_buffer>& buffers, write_handler done);
  void encrypt_and_send();

  // Before the stream, whose TLS writes into it until it goes.
  std::unique_ptr<encrypter> encrypter_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<tls_stream> secured_;
};

}  // namespace orvane::ws
