/*
 * Builds OpenSSL server contexts from a certificate file and a key file, and replaces the one in
 * use while holders of the old one carry on. load() and reload() both go through make(), which
 * returns a fully configured context or throws. The mutex guards only the current_ pointer, so a
 * context is complete before it is published there. current() hands out a shared_ptr copy, which
 * keeps a replaced context alive until its last holder lets go.
 */
#include "ws/tls.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <utility>

namespace orvane::ws {

namespace ssl = boost::asio::ssl;

namespace {

// Mozilla's Server Side TLS recommendations, "intermediate" configuration
// (version 5.7, https://ssl-config.mozilla.org/): TLS 1.2 with these suites,
// TLS 1.3 with its three, the client's preference, DHE with the named
// ffdhe2048 group.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// OpenSSL's reasons for the last failure, oldest first, and the queue emptied.
std::string openssl_reasons() {
  std::string text;
  // ERR_get_error takes the oldest entry off this thread's queue and returns 0 once it is empty,
  // which ends the loop.
  while (const auto code = ::ERR_get_error()) {
    char reason[256];
    ::ERR_error_string_n(code, reason, sizeof reason);
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text.empty() ? std::string("no reason given") : text;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + orvane::gui::backend::log_text(path) + ": " + openssl_reasons());
}

}  // namespace

tls_credentials::tls_credentials(std::string cert_path, std::string key_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

std::shared_ptr<tls_credentials> tls_credentials::load(std::string cert_path, std::string key_path) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  std::shared_ptr<tls_credentials> made(new tls_credentials(std::move(cert_path), std::move(key_path)));
  // No lock is needed, as no other thread can have the object yet. If make() throws, the caller
  // gets no object at all.
  made->current_ = made->make();
  return made;
}

// The error queue is cleared first so that a failure reports only this attempt's reasons, not
// leftovers from earlier calls on the thread.
std::shared_ptr<ssl::context> tls_credentials::make() const {
  ::ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  auto* native = context->native_handle();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ::SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (::SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1 || ::SSL_CTX_set_ciphersuites(native, tls13_suites) != 1)
    throw std::runtime_error("TLS: the cipher list was not taken: " + openssl_reasons());
  ::SSL_CTX_set_dh_auto(native, 1);
  if (::SSL_CTX_use_certificate_chain_file(native, cert_path_.c_str()) != 1)
    fail("TLS: cannot use the certificate", cert_path_);
  if (::SSL_CTX_use_PrivateKey_file(native, key_path_.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("TLS: cannot use the private key", key_path_);
  // Compares the key with the certificate, so both must be loaded by now.
  if (::SSL_CTX_check_private_key(native) != 1) fail("TLS: the private key is not the certificate's:", key_path_);
  return context;
}

std::shared_ptr<ssl::context> tls_credentials::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool tls_credentials::reload() {
  std::shared_ptr<ssl::context> fresh;
  try {
    // Runs before the lock is taken, so current() never waits for file reading.
    fresh = make();
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "SIGHUP: kept the current certificate, since the new one cannot be used: " << e.what();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    current_ = std::move(fresh);
  }
  // describe() locks the mutex through current(), so the block above must have released it:
  // std::mutex is not recursive.
  BOOST_LOG_TRIVIAL(info) << "SIGHUP: new clients get the certificate " << describe()
                          << "; connected ones keep theirs";
  return true;
}

std::string tls_credentials::describe() const {
  // Keeps the context alive while the certificate, a pointer borrowed from it, is read.
  const auto context = current();
  const X509* certificate = ::SSL_CTX_get0_certificate(context->native_handle());
  if (!certificate) return "(none)";
  std::unique_ptr<BIO, decltype(&::BIO_free)> out(::BIO_new(::BIO_s_mem()), &::BIO_free);
  if (!out) return "(unknown)";
  ::X509_NAME_print_ex(out.get(), ::X509_get_subject_name(certificate), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  ::BIO_puts(out.get(), ", valid until ");
  ::ASN1_TIME_print(out.get(), ::X509_get0_notAfter(certificate));
  char* data = nullptr;
  // The bytes belong to the BIO and have no terminating zero, so they are copied by size before it
  // is freed.
  const auto size = ::BIO_get_mem_data(out.get(), &data);
  return orvane::gui::backend::log_text(std::string(data, static_cast<std::size_t>(size)), 300);
}

}  // namespace orvane::ws
