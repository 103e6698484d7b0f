#pragma once
// A GUI client for tests: connects over a real WebSocket, sends
// subscriptions and Config requests, and collects what the server sends.

#include "fbs/orvane_generated.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

struct received {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  const orvane::fbs::Message* message() const { return orvane::fbs::GetMessage(bytes.data()); }
};

// What a client over TLS trusts: the authority that signed the server's
// certificate, and the name it checks the certificate against.
struct tls_trust {
  std::string ca;
  std::string server_name = "127.0.0.1";
};

class ws_client {
 public:
  // Connects and completes the handshake; throws on failure or timeout.
  // Connects to `address` (numeric IPv4 or IPv6) at `port`.
  explicit ws_client(unsigned short port, std::chrono::milliseconds timeout = 5s,
                     const std::string& address = "127.0.0.1");
  // The same as a browser page would: with an Origin header (none when
  // empty) and `host` as the Host header's host (the address when empty),
  // the port after it.
  ws_client(unsigned short port, const std::string& origin, const std::string& host,
            std::chrono::milliseconds timeout = 5s);
  // The same asking for `target` ("/?token=..."), with an Authorization
  // header when `authorization` is not empty.
  ws_client(unsigned short port, const std::string& origin, const std::string& host, const std::string& target,
            const std::string& authorization, std::chrono::milliseconds timeout = 5s);
  // Over TLS (wss://), trusting `trust`; throws when the handshake or the
  // certificate's check fails.
  ws_client(unsigned short port, const tls_trust& trust, std::chrono::milliseconds timeout = 5s);
  ~ws_client();
  ws_client(const ws_client&) = delete;
  ws_client& operator=(const ws_client&) = delete;

  // The Server header of the handshake response.
  const std::string& server_header() const { return server_header_; }
  // Over TLS: the subject of the certificate the server showed ("CN = ...").
  const std::string& peer_subject() const { return peer_subject_; }

  void send(const flatbuffers::FlatBufferBuilder& builder) { send_bytes(builder.GetBufferPointer(), builder.GetSize()); }
  void send_bytes(const std::uint8_t* data, std::size_t size, bool binary = true);

  // The next message received, or nothing after `timeout`.
  std::optional<received> next(std::chrono::milliseconds timeout = 5s);
  // The next message of `type`, dropping others on the way.
  std::optional<received> next_of(orvane::fbs::MessageType type, std::chrono::milliseconds timeout = 5s);
  // Everything received within `duration`.
  std::vector<received> collect(std::chrono::milliseconds duration);
  // Closes with the WebSocket close handshake.
  void close();
  // Ends the TCP connection without a close frame, as a process that dies
  // or a tab that is closed does.
  void drop();
  // True once the server ended the connection.
  bool ended();

 private:
  ws_client(unsigned short port, const std::string& origin, const std::string& host,
            std::chrono::milliseconds timeout, const std::string& address, const std::string& target = "/",
            const std::string& authorization = "", const tls_trust* trust = nullptr);
  struct impl;
  void on_read_loop();

  std::unique_ptr<impl> impl_;
  std::string server_header_;
  std::string peer_subject_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<received> inbox_;
  bool ended_ = false;
  std::thread io_thread_;
};

// Message builders for what a client sends.
flatbuffers::FlatBufferBuilder subscription(orvane::fbs::MessageType type, std::int8_t index = 0);
// A CameraFrame or FreespaceFrame subscription asking for pictures of
// `format` (of h264, in `layer`).
flatbuffers::FlatBufferBuilder picture_subscription(orvane::fbs::MessageType type, std::int8_t index,
                                                   orvane::fbs::ImageFormat format,
                                                   orvane::fbs::VideoLayer layer = orvane::fbs::VideoLayer_by_link);
// A LidarPointCloud subscription asking for packed clouds, thinned to `voxel_size`.
flatbuffers::FlatBufferBuilder cloud_subscription(std::int8_t index, bool compressed, float voxel_size = 0);
flatbuffers::FlatBufferBuilder config_request(bool pause, orvane::fbs::RadarRange range = orvane::fbs::RadarRange_unknown_range);
// A Config that moves the recording played back: to `start` seconds, at
// `rate`, each when given.
flatbuffers::FlatBufferBuilder playback_request(bool pause, flatbuffers::Optional<double> start,
                                                flatbuffers::Optional<float> rate);

}  // namespace orvane::test
