#pragma once
// The server's certificate and key, for a port that speaks only TLS (https,
// and wss for both protocols). TLS 1.2 and 1.3 only, with the cipher list of
// Mozilla's "intermediate" server configuration. Each connection takes the
// context current when it is accepted and keeps it; reload() makes a new one
// from the same files (the service's SIGHUP), so the next client gets the
// new certificate while the connected ones go on with theirs. The files are
// read only by load() and reload(), never on an I/O thread.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace orvane::ws {

class tls_credentials {
 public:
  // Reads the PEM certificate chain at `cert_path` and the PEM private key
  // at `key_path`. Throws std::runtime_error naming the file and OpenSSL's
  // reason when either cannot be read or used, or the key is not the
  // certificate's.
  static std::shared_ptr<tls_credentials> load(std::string cert_path, std::string key_path);

  // The context new connections get. Callable from any thread.
  std::shared_ptr<boost::asio::ssl::context> current() const;
  // Reads both files again and, when they make a context, serves it to the
  // connections accepted from now on; otherwise keeps the current one.
  // Writes a record either way, and returns whether the new one took.
  bool reload();
  // The current certificate, for records: its subject and when it expires.
  std::string describe() const;

 private:
  tls_credentials(std::string cert_path, std::string key_path);
  // A context made from the files; throws as load() does.
  std::shared_ptr<boost::asio::ssl::context> make() const;

  const std::string cert_path_, key_path_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace orvane::ws
