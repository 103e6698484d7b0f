// Fan-out of one provider to many WebSocket clients inside the process: one
// shared buffer per message, a slow client costing the others nothing, and
// clients coming and going while messages flow.
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "support/ws_client.hpp"
#include "fixtures/ws_frames.hpp"
#include "ws/listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;
namespace net = boost::asio;

namespace {

// A listener on 127.0.0.1 whose connections all join one provider.
class fanout_server {
 public:
  fanout_server()
      : listener_(std::make_shared<orvane::ws::listener>(
            "test", ioc_, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [this] {
              auto c = std::make_shared<fbs_connection>();
              provider.add_subscriber(c);
              std::lock_guard lock(mutex_);
              accepted_.push_back(c);
              return c;
            })) {
    listener_->run();
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  ~fanout_server() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    listener_->shutdown();
  }

  unsigned short port() const { return listener_->port(); }

  // Waits until `n` connections were accepted in all; the newest last.
  std::shared_ptr<fbs_connection> accepted(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (accepted_.size() >= n) return accepted_[n - 1].lock();
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  // A message of `size` plane bytes, all equal to `fill`.
  void send(std::size_t size, std::uint8_t fill) {
    flatbuffers::FlatBufferBuilder builder(size + 256);
    std::uint8_t* bytes = nullptr;
    const auto plane = builder.CreateUninitializedVector<std::uint8_t>(size, &bytes);
    std::memset(bytes, fill, size);
    const auto image = fbs::CreateImage(builder, fbs::ImageFormat_rgb888, 0, 0, plane);
    builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_CameraFrame,
                                      fbs::CreateCameraFrame(builder, 0, image).Union()));
    provider.send(builder, fbs::MessageType_CameraFrame);
  }

  dummy_data_provider provider;

 private:
  net::io_context ioc_{2};
  std::shared_ptr<orvane::ws::listener> listener_;
  std::thread threads_[2];
  std::mutex mutex_;
  std::vector<std::weak_ptr<fbs_connection>> accepted_;
};

// Reads a raw WebSocket connection on its own thread, counting messages and
// keeping nothing of them.
class counting_reader {
 public:
  explicit counting_reader(unsigned short port) : fd_(raw_ws_connect(port, leftover_)) {
    thread_ = std::thread([this] { read(); });
  }
  ~counting_reader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::size_t messages() const { return messages_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void read() {
    std::vector<std::uint8_t> buffer(256 * 1024);
    const auto count = [this](const std::uint8_t*, std::size_t size) {
      ++messages_;
      bytes_ += size;
    };
    frames_.feed(reinterpret_cast<const std::uint8_t*>(leftover_.data()), leftover_.size(), count);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      frames_.feed(buffer.data(), static_cast<std::size_t>(n), count);
    }
  }

  std::string leftover_;
  int fd_;
  ws_frame_reader frames_;
  std::atomic<std::size_t> messages_{0}, bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;  // freed memory is held back in quarantine
#else
constexpr bool sanitized = false;
#endif

struct quiet_logs {
  quiet_logs() { boost::log::core::get()->set_logging_enabled(false); }
  ~quiet_logs() { boost::log::core::get()->set_logging_enabled(true); }
};

}  // namespace

// Two clients see byte-identical messages, and a client that goes away in
// the middle of a large write takes nothing with it.
TEST(FanOut, SharedMessagesOutliveAClientThatLeavesMidWrite) {
  quiet_logs quiet;
  fanout_server server;
  ws_client a(server.port()), b(server.port());
  std::string leftover;
  const int leaving = raw_ws_connect(server.port(), leftover);
  const int small = 4096;
  ::setsockopt(leaving, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(server.accepted(3));
  constexpr int messages = 12;
  for (int i = 0; i < messages; ++i) {
    server.send(1 << 20, static_cast<std::uint8_t>(i));
    if (i == 4) {
      // Reset the connection while its writes of 1 MiB are in flight.
      const linger reset{1, 0};
      ::setsockopt(leaving, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(leaving);
    }
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < messages; ++i) {
    const auto from_a = a.next_of(fbs::MessageType_CameraFrame);
    const auto from_b = b.next_of(fbs::MessageType_CameraFrame);
    ASSERT_TRUE(from_a && from_b) << i;
    EXPECT_EQ(from_a->bytes, from_b->bytes);
    const auto* plane = from_a->message()->message_as_CameraFrame()->image()->plane_0();
    ASSERT_EQ(plane->size(), 1u << 20);
    EXPECT_EQ(plane->Get(12345), i);
  }
}

// Eight readers keep up while a ninth client never reads: they get every
// message, its queue stays at the stream's bound, and memory stays bounded.
TEST(FanOut, ASlowClientCostsTheOthersNothing) {
  quiet_logs quiet;
  fanout_server server;
  std::vector<std::unique_ptr<counting_reader>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(std::make_unique<counting_reader>(server.port()));
  std::string leftover;
  const int stalled = raw_ws_connect(server.port(), leftover);
  const auto stalled_connection = server.accepted(9);
  ASSERT_TRUE(stalled_connection);

  const auto resident_before = resident_kib();
  constexpr std::size_t messages = 600, size = 64 * 1024;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < messages; ++i) {
    std::this_thread::sleep_until(start + i * 4ms);  // 250 a second
    server.send(size, static_cast<std::uint8_t>(i));
  }
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& r : readers) all = all && r->messages() == messages;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& r : readers) EXPECT_EQ(r->messages(), messages);
  // It keeps its stream's newest few (as many as fit the stream's byte
  // bound), and the rest were superseded.
  const auto kept = orvane::ws::outbox::max_waiting_bytes_per_stream / (size + 1024);  // a message's table too
  EXPECT_GE(stalled_connection->queued_messages(), kept);
  EXPECT_LE(stalled_connection->queued_messages(), kept + 1);
  const auto figures = stalled_connection->figures();
  ASSERT_EQ(figures.streams.size(), 1u);
  EXPECT_GT(figures.streams[0].superseded, messages / 2);
  // At most the bound's worth of messages stays alive, not one per message.
  if (!sanitized) {
    EXPECT_LT(resident_kib() - resident_before, 24u * 1024) << "KiB";
  }
  ::close(stalled);
}

// Clients connect and leave all the time while a provider sends; the one
// that stays receives throughout (and the sanitizers stay quiet).
TEST(FanOut, ClientsComingAndGoingWhileMessagesFlow) {
  quiet_logs quiet;
  fanout_server server;
  counting_reader steady(server.port());
  ASSERT_TRUE(server.accepted(1));
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (std::uint8_t i = 0; !stop; ++i) {
      server.send(16 * 1024, i);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> visits{0};
  std::vector<std::thread> visitors;
  for (int v = 0; v < 4; ++v) {
    visitors.emplace_back([&, v] {
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < until) {
        try {
          if (v % 2) {
            ws_client client(server.port());
            client.next(20ms);
          } else {
            std::string leftover;
            const int fd = raw_ws_connect(server.port(), leftover);
            std::this_thread::sleep_for(5ms);
            ::close(fd);
          }
          ++visits;
        } catch (const std::exception&) {
          // The listener may be at its limit for a moment.
        }
      }
    });
  }
  for (auto& t : visitors) t.join();
  stop = true;
  producer.join();
  EXPECT_GT(visits, 20);
  EXPECT_GT(steady.messages(), 200u);
}

// A provider may still hold a client's connection when the server stops
// (its thread is in the middle of a fan-out). The listener must not live on
// in that connection: it would be destroyed after its I/O context, and its
// timer and acceptor with it.
TEST(FanOut, AConnectionHeldPastShutdownLetsGoOfTheListener) {
  quiet_logs quiet;
  std::mutex mutex;
  std::shared_ptr<fbs_connection> held;
  std::weak_ptr<orvane::ws::listener> weak_listener;
  {
    net::io_context ioc;
    auto listener = std::make_shared<orvane::ws::listener>(
        "test", ioc, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [&] {
          auto c = std::make_shared<fbs_connection>();
          std::lock_guard lock(mutex);
          held = c;
          return c;
        });
    listener->run();
    std::thread io([&] { ioc.run(); });
    {
      const counting_reader client(listener->port());  // its handshake is admitted
      for (int i = 0; i < 500 && listener->clients() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(listener->clients(), 1);
      ioc.stop();
      io.join();
    }
    listener->shutdown();
    weak_listener = listener;
  }  // the I/O context goes, and with it the handlers that held the listener
  std::lock_guard lock(mutex);
  ASSERT_TRUE(held);
  EXPECT_TRUE(weak_listener.expired()) << "the connection still holds the listener";
  held.reset();
}
