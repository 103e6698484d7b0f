#include "ws/transport.hpp"

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane::ws {

namespace net = boost::asio;

namespace {

// A BIO that appends what TLS writes to a vector, however much it is.
int append_write(BIO* bio, const char* data, int size) {
  auto* into = static_cast<std::vector<std::uint8_t>*>(::BIO_get_data(bio));
  if (!into || size < 0) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);  // the same type: one memmove
  into->insert(into->end(), bytes, bytes + size);
  return size;
}

long append_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: {
      const auto* into = static_cast<const std::vector<std::uint8_t>*>(::BIO_get_data(bio));
      return into ? static_cast<long>(into->size()) : 0;
    }
    default:
      return 0;
  }
}

int append_create(BIO* bio) {
  ::BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* append_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane sealed records");
    if (made) {
      ::BIO_meth_set_write(made, append_write);
      ::BIO_meth_set_ctrl(made, append_ctrl);
      ::BIO_meth_set_create(made, append_create);
    }
    return made;
  }();
  return method;
}

}  // namespace

// One gathered write at a time: where it is in its buffers, the record
// being filled, and the records made but not yet written.
struct transport::encrypter {
  // The TLS stream's own buffer pair stays for reading; what TLS writes
  // from now on is appended to `sealed`, which is swapped with `sending`
  // (no copy) for each write to the socket.
  BIO* out = nullptr;
  std::vector<std::uint8_t> sealed;
  // The caller's, which stay until the write's end.
  const std::vector<net::const_buffer>* buffers = nullptr;
  std::size_t index = 0, offset = 0, total = 0;
  // Plaintext not yet taken from the buffers.
  std::size_t remaining = 0;
  std::array<std::uint8_t, record_size> staging{};
  std::size_t staged = 0;
  std::vector<std::uint8_t> sending;
  write_handler done;
};

transport::transport(net::ip::tcp::socket plain) : plain_(std::move(plain)) {}

transport::transport(tls_stream secured) : encrypter_(std::make_unique<encrypter>()), secured_(std::move(secured)) {
  if (const auto* method = append_method()) encrypter_->out = ::BIO_new(method);
  if (encrypter_->out) {
    ::BIO_set_data(encrypter_->out, &encrypter_->sealed);
    ::SSL_set0_wbio(secured_->native_handle(), encrypter_->out);  // owned by the SSL now
  }
}

transport::transport(transport&&) noexcept = default;
transport::~transport() = default;

void transport::write_encrypted(const std::vector<net::const_buffer>& buffers, write_handler done) {
  auto& e = *encrypter_;
  e.buffers = &buffers;
  e.index = e.offset = e.total = 0;
  e.remaining = 0;
  for (const auto& buffer : buffers) e.remaining += buffer.size();
  e.staged = 0;
  e.done = std::move(done);
  if (!e.out) {
    auto handler = std::move(e.done);
    handler(net::error::no_memory, 0);
    return;
  }
  encrypt_and_send();
}

// Encrypts about encrypt_step of plaintext into full records (but for the
// write's last one), then sends them, with whatever TLS queued before, in
// one write; goes on once that is written.
void transport::encrypt_and_send() {
  auto& e = *encrypter_;
  SSL* ssl = secured_->native_handle();
  boost::system::error_code failed;
  // The stream asks for partial writes: SSL_write returns after each
  // record, and is called until all of it is sealed.
  const auto seal = [&](const std::uint8_t* data, std::size_t size) {
    e.total += size;
    while (!failed && size > 0) {
      ::ERR_clear_error();
      const int written = ::SSL_write(ssl, data, static_cast<int>(size));
      if (written <= 0) {
        failed = boost::system::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
        if (!failed) failed = net::ssl::error::stream_truncated;
        return;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  };
  std::size_t step = 0;
  // Less than a record left goes with this step rather than a write of its own.
  while (!failed && e.index < e.buffers->size() && (step < encrypt_step || e.remaining < record_size)) {
    const auto& buffer = (*e.buffers)[e.index];
    const auto* data = static_cast<const std::uint8_t*>(buffer.data()) + e.offset;
    const auto left = buffer.size() - e.offset;
    std::size_t taken = 0;
    if (e.staged == 0 && left >= record_size) {
      // Whole records straight from the message's bytes.
      taken = std::min(left / record_size, std::max<std::size_t>(1, (encrypt_step - step) / record_size)) * record_size;
      seal(data, taken);
    } else {
      // A small piece, or what begins or ends a record: packed.
      taken = std::min(record_size - e.staged, left);
      std::memcpy(e.staging.data() + e.staged, data, taken);
      e.staged += taken;
    }
    step += taken;
    e.remaining -= taken;
    e.offset += taken;
    if (e.offset == buffer.size()) {
      ++e.index;
      e.offset = 0;
    }
    if (e.staged == record_size || (e.staged > 0 && e.index == e.buffers->size())) {
      seal(e.staging.data(), e.staged);
      e.staged = 0;
    }
  }
  e.sending.swap(e.sealed);
  e.sealed.clear();
  if (failed) {
    auto handler = std::move(e.done);
    handler(failed, 0);
    return;
  }
  const bool last = e.index == e.buffers->size();
  net::async_write(socket(), net::buffer(e.sending), [this, last](const boost::system::error_code& ec, std::size_t) {
    auto& state = *encrypter_;
    if (ec || last) {
      auto handler = std::move(state.done);
      handler(ec, ec ? 0 : state.total);
      return;
    }
    encrypt_and_send();
  });
}

}  // namespace orvane::ws
