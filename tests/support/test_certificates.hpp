#pragma once
// Certificates a test makes for itself with the openssl command: a
// certificate authority of its own, and server certificates it signed for
// 127.0.0.1, ::1 and localhost, each with its key. Clients trust the
// authority (ca), never the system's store.

#include "support/shell.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvane::test {

struct test_certificates {
  std::filesystem::path ca;                 // the authority's certificate
  std::filesystem::path cert, key;          // a server certificate, CN "orvane test server"
  std::filesystem::path second_cert, second_key;  // another, CN "orvane second server"
  std::filesystem::path self_signed_cert, self_signed_key;  // signed by nobody but itself

  // Makes them all in `folder` (created); throws with openssl's words.
  static test_certificates make(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto at = [&](const char* name) { return folder / name; };
    test_certificates made{at("ca.pem"),          at("server.pem"),      at("server.key"), at("second.pem"),
                           at("second.key"),      at("self_signed.pem"), at("self_signed.key")};
    const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run(made, "openssl req -x509" + curve + " -days 2 -subj '/CN=orvane test authority' -keyout " +
                  quoted(at("ca.key")) + " -out " + quoted(made.ca));
    const auto sign = [&](const std::filesystem::path& cert, const std::filesystem::path& key, const char* name) {
      const auto request = folder / (cert.stem().string() + ".csr");
      const auto extensions = folder / (cert.stem().string() + ".ext");
      run(made, "printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > " +
                    quoted(extensions));
      run(made, "openssl req -new" + curve + " -subj '/CN=" + name + "' -keyout " + quoted(key) + " -out " +
                    quoted(request));
      run(made, "openssl x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(made.ca) + " -CAkey " +
                    quoted(at("ca.key")) + " -CAcreateserial -extfile " + quoted(extensions) + " -out " +
                    quoted(cert));
    };
    sign(made.cert, made.key, "orvane test server");
    sign(made.second_cert, made.second_key, "orvane second server");
    run(made, "openssl req -x509" + curve + " -days 2 -subj '/CN=orvane self-signed' -addext " +
                  "'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout " + quoted(made.self_signed_key) + " -out " +
                  quoted(made.self_signed_cert));
    return made;
  }

  // The base64 SHA-256 of a certificate's public key, as Chromium's
  // --ignore-certificate-errors-spki-list takes it.
  static std::string spki_hash(const std::filesystem::path& cert) {
    const auto result = run_command("openssl x509 -in " + quoted(cert) +
                                    " -noout -pubkey | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                                    "-binary | openssl enc -base64");
    if (result.status != 0) throw std::runtime_error("openssl: " + result.output);
    auto hash = result.output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
  }

  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

 private:
  static void run(const test_certificates&, const std::string& command) {
    const auto result = run_command(command);
    if (result.status != 0) throw std::runtime_error("openssl: " + command + ": " + result.output);
  }
};

}  // namespace orvane::test
