// TLS on the server's port: the certificate and its key taken or refused
// with the file named, the protocol versions shown to openssl's own client,
// plain HTTP answered in plain words, the streams over wss, and SIGHUP
// serving a new certificate to the next client while the connected ones
// stay.

#include "support/server_process.hpp"
#include "support/shell.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"
#include "ws/tls.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

struct scratch {
  scratch() : path(std::filesystem::temp_directory_path() / ("orvane_tls_" + std::to_string(::getpid()))) {}
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::filesystem::path path;
};

const scratch& folder() {
  static const scratch made;
  return made;
}

const test_certificates& certificates() {
  static const auto made = test_certificates::make(folder().path / "certificates");
  return made;
}

void copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string what_load_says(const std::filesystem::path& cert, const std::filesystem::path& key) {
  try {
    return "took " + orvane::ws::tls_credentials::load(cert, key)->describe();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(TlsCredentials, APairIsTakenAndWhatCannotServeIsRefusedNamingTheFile) {
  const auto& made = certificates();
  const auto garbage = folder().path / "garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const auto missing = folder().path / "missing.pem";
  struct row {
    std::filesystem::path cert, key;
    std::string says;
  };
  const row rows[] = {
      {made.cert, made.key, "took CN = orvane test server, valid until"},
      {made.self_signed_cert, made.self_signed_key, "took CN = orvane self-signed"},
      {missing, made.key, "TLS: cannot use the certificate " + missing.string()},
      {garbage, made.key, "TLS: cannot use the certificate " + garbage.string()},
      {made.cert, missing, "TLS: cannot use the private key " + missing.string()},
      {made.cert, made.cert, "TLS: cannot use the private key " + made.cert.string()},
      // A key that is not the certificate's.
      {made.cert, made.second_key, "TLS: cannot use the private key " + made.second_key.string()},
  };
  for (const auto& r : rows) {
    const auto said = what_load_says(r.cert, r.key);
    EXPECT_NE(said.find(r.says), std::string::npos) << r.cert << " + " << r.key << ": " << said;
  }
}

TEST(TlsCredentials, AReloadTakesNewFilesAndKeepsTheCurrentPairWhenTheyCannotServe) {
  const auto& made = certificates();
  const auto dir = folder().path / "reload";
  std::filesystem::create_directories(dir);
  copy_over(made.cert, dir / "cert.pem");
  copy_over(made.key, dir / "key.pem");
  const auto tls = orvane::ws::tls_credentials::load(dir / "cert.pem", dir / "key.pem");
  const auto first = tls->current();

  // The certificate changed without its key: the pair does not match.
  copy_over(made.second_cert, dir / "cert.pem");
  EXPECT_FALSE(tls->reload());
  EXPECT_EQ(tls->current(), first);
  EXPECT_NE(tls->describe().find("orvane test server"), std::string::npos);

  copy_over(made.second_key, dir / "key.pem");
  EXPECT_TRUE(tls->reload());
  EXPECT_NE(tls->current(), first);
  EXPECT_NE(tls->describe().find("orvane second server"), std::string::npos) << tls->describe();
}

TEST(TlsServer, ThePortSpeaksOnlyTlsAndSighupServesANewCertificateToTheNextClient) {
  const auto& made = certificates();
  const auto dir = folder().path / "server";
  std::filesystem::create_directories(dir);
  const auto cert = dir / "cert.pem", key = dir / "key.pem";
  copy_over(made.cert, cert);
  copy_over(made.key, key);
  unsigned short port = 0;
  const auto server = server_process::start_listening(
      {"--radar_input", ORVANE_SOURCE_DIR "/demo/radar_front.csv", "--replay_duration", "5", "--tls_cert",
       cert.string(), "--tls_key", key.string()},
      port);
  ASSERT_TRUE(server->wait_for_output("Serving TLS only (https://, wss://) with the certificate CN = orvane test server"))
      << server->output();
  const auto address = "127.0.0.1:" + std::to_string(port);
  const auto s_client = [&](const std::string& options) {
    return run_command("echo | timeout 20 openssl s_client -connect " + address + " -CAfile " +
                       test_certificates::quoted(made.ca) + " " + options);
  };

  // openssl's client: the version, the certificate, its check against our
  // authority; TLS 1.1 and older are refused.
  struct version_row {
    std::string options, shows;
    bool served;
  };
  const version_row versions[] = {
      {"-tls1_3", "New, TLSv1.3, Cipher is TLS_", true},
      {"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-", true},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "New, TLSv1.1", false},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", "New, TLSv1,", false},
  };
  for (const auto& v : versions) {
    const auto shown = s_client(v.options);
    EXPECT_EQ(shown.output.find(v.shows) != std::string::npos, v.served) << v.options << ":\n" << shown.output;
    if (!v.served) continue;
    EXPECT_NE(shown.output.find("subject=CN = orvane test server"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("Verify return code: 0 (ok)"), std::string::npos) << shown.output;
  }

  // https: a request inside TLS is answered; one in the clear gets a plain
  // 400 that says what to use, and the server goes on.
  const auto https = run_command("printf 'GET /status HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
                                 "timeout 20 openssl s_client -quiet -verify_return_error -connect " +
                                 address + " -CAfile " + test_certificates::quoted(made.ca));
  EXPECT_NE(https.output.find("HTTP/1.1 200 OK"), std::string::npos) << https.output;
  EXPECT_NE(https.output.find("\"client_limit\":32"), std::string::npos) << https.output;
  const auto plain = http_exchange(port, "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << plain;
  EXPECT_NE(plain.find("This port speaks TLS only: use https:// or wss://"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("client_limit"), std::string::npos) << "nothing of the server's goes out in the clear";
  EXPECT_THROW(ws_client(port, 3s), std::runtime_error) << "a plain WebSocket client is not served";

  // A client that does not trust the certificate does not connect.
  EXPECT_THROW(ws_client(port, tls_trust{made.self_signed_cert.string()}, 5s), std::runtime_error);
  // One that checks it against another name does not either.
  EXPECT_THROW(ws_client(port, tls_trust{made.ca.string(), "vehicle.example"}, 5s), std::runtime_error);

  // Damaged handshakes cost only their own connection: a record that
  // claims more than it holds, one of the wrong type, bytes of nothing.
  const std::string damaged[] = {std::string("\x16\x03\x01\x40\x00\x01\x00", 7),
                                 std::string("\x17\x03\x03\x00\x05hello", 10), std::string(600, '\xff'),
                                 std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9)};
  for (const auto& bytes : damaged) EXPECT_EQ(http_exchange(port, bytes).find("client_limit"), std::string::npos);

  // The streams over wss.
  ws_client first(port, tls_trust{made.ca.string()}, 10s);
  EXPECT_EQ(first.peer_subject(), "/CN=orvane test server");
  first.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  ASSERT_TRUE(first.next_of(fbs::MessageType_RadarPointCloud, 10s)) << server->output();

  // SIGHUP with new files: the next client gets the new certificate, and
  // the first keeps its connection and its streams.
  copy_over(made.second_cert, cert);
  copy_over(made.second_key, key);
  server->signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_output("SIGHUP: new clients get the certificate CN = orvane second server"))
      << server->output();
  ws_client second(port, tls_trust{made.ca.string()}, 10s);
  EXPECT_EQ(second.peer_subject(), "/CN=orvane second server");
  first.collect(std::chrono::milliseconds(200));
  EXPECT_TRUE(first.next_of(fbs::MessageType_RadarPointCloud, 10s)) << "the first client lost its stream";
  EXPECT_FALSE(first.ended());

  // Files that cannot serve are not taken: the current pair stays.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  server->signal(SIGHUP);
  ASSERT_TRUE(server->wait_for_output("SIGHUP: kept the current certificate")) << server->output();
  ws_client third(port, tls_trust{made.ca.string()}, 10s);
  EXPECT_EQ(third.peer_subject(), "/CN=orvane second server");
  EXPECT_TRUE(server->running());
  // The clients that refused the certificate are in the record.
  EXPECT_TRUE(server->wait_for_output("A TLS handshake failed")) << server->output();
}

TEST(TlsServer, CertificateMistakesStopTheStartWithTheFileNamed) {
  const auto& made = certificates();
  struct row {
    std::vector<std::string> args;
    std::string says;
  };
  const row rows[] = {
      {{"--tls_cert", made.cert.string()}, "--tls_cert and --tls_key go together: give both, or neither"},
      {{"--tls_key", made.key.string()}, "--tls_cert and --tls_key go together: give both, or neither"},
      {{"--tls_cert", made.cert.string(), "--tls_key", made.second_key.string()}, "TLS: cannot use the private key"},
      {{"--tls_cert", (folder().path / "none.pem").string(), "--tls_key", made.key.string()},
       "TLS: cannot use the certificate"},
  };
  for (const auto& r : rows) {
    const auto [status, output] = run_to_exit(r.args, {}, 20s);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(r.says), std::string::npos) << output;
  }
}

namespace {

// A WebSocket client over OpenSSL itself, blocking, that sees every TLS
// message the server sends: for what no library client lets a test do.
class raw_tls_client {
 public:
  raw_tls_client(unsigned short port, const std::filesystem::path& ca) : context_(::SSL_CTX_new(::TLS_client_method())) {
    ::SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    ::SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
    ::SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
    ssl_ = ::SSL_new(context_);
    ::SSL_set_fd(ssl_, fd_);
    ::SSL_set_msg_callback(ssl_, &raw_tls_client::on_tls_message);
    ::SSL_set_msg_callback_arg(ssl_, this);
    if (::SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) answer += static_cast<char>(read_byte());
    if (answer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + answer);
  }
  ~raw_tls_client() {
    ::SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ::SSL_CTX_free(context_);
  }
  raw_tls_client(const raw_tls_client&) = delete;
  raw_tls_client& operator=(const raw_tls_client&) = delete;

  // One masked client frame (the mask is zero, so the payload is as given).
  void send_frame(std::uint8_t opcode, const std::uint8_t* data, std::size_t size) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    frame += static_cast<char>(0x80 | size);  // short payloads only
    frame.append(4, '\0');
    frame.append(reinterpret_cast<const char*>(data), size);
    write(frame);
  }
  // The next frame's opcode and payload; throws when TLS fails.
  std::pair<int, std::vector<std::uint8_t>> next_frame() {
    const auto first = read_byte();
    std::uint64_t size = read_byte() & 0x7f;
    if (size >= 126) {
      const int bytes = size == 126 ? 2 : 8;
      size = 0;
      for (int i = 0; i < bytes; ++i) size = size << 8 | read_byte();
    }
    std::vector<std::uint8_t> payload(size);
    for (auto& byte : payload) byte = read_byte();
    return {first & 0x0f, std::move(payload)};
  }
  // Asks the server to update its keys as ours are updated.
  void update_keys() {
    if (::SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 || ::SSL_do_handshake(ssl_) != 1)
      throw std::runtime_error("key update failed");
  }
  int key_updates_received() const { return key_updates_; }

 private:
  static void on_tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE)
      ++static_cast<raw_tls_client*>(arg)->key_updates_;
  }
  void write(const std::string& bytes) {
    if (::SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
      throw std::runtime_error("TLS write failed");
  }
  std::uint8_t read_byte() {
    std::uint8_t byte = 0;
    if (::SSL_read(ssl_, &byte, 1) != 1) {
      char reason[256] = "";
      ::ERR_error_string_n(::ERR_get_error(), reason, sizeof reason);
      throw std::runtime_error(std::string("TLS read failed: ") + reason);
    }
    return byte;
  }

  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int key_updates_ = 0;
};

}  // namespace

TEST(TlsServer, AKeyUpdateTheClientAsksForIsAnsweredInStepWithTheStream) {
  const auto& made = certificates();
  unsigned short port = 0;
  const auto server = server_process::start_listening(
      {"--radar_input", ORVANE_SOURCE_DIR "/demo/radar_front.csv", "--replay_duration", "5", "--tls_cert",
       made.cert.string(), "--tls_key", made.key.string()},
      port);
  raw_tls_client client(port, made.ca);
  const auto subscribe = subscription(fbs::MessageType_RadarPointCloud, 0);
  client.send_frame(0x2, subscribe.GetBufferPointer(), subscribe.GetSize());
  const auto radar_messages = [&](int wanted) {
    int seen = 0;
    while (seen < wanted) {
      const auto [opcode, payload] = client.next_frame();
      if (opcode != 0x2) continue;
      flatbuffers::Verifier verifier(payload.data(), payload.size());
      ASSERT_TRUE(fbs::VerifyMessageBuffer(verifier));
      if (fbs::GetMessage(payload.data())->message_type() == fbs::MessageType_RadarPointCloud) ++seen;
    }
  };
  radar_messages(3);
  EXPECT_EQ(client.key_updates_received(), 0);
  // The server reads the update, and its own goes out before its next
  // record: every record after it opens with the new key.
  client.update_keys();
  const std::uint8_t ping[] = {'k', 'u'};
  client.send_frame(0x9, ping, sizeof ping);
  radar_messages(10);
  EXPECT_EQ(client.key_updates_received(), 1);
  EXPECT_TRUE(server->running());
}
