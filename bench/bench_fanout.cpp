// Fan-out throughput and latency: one producer sends every message to N
// clients on loopback, through
//   ws      - orvane::ws::connection::send (the real WebSocket path),
//   holder  - ConnectionsHolder::send over the same connections (provider layer),
//   tcp     - the same queue-per-client design over plain TCP with a length
//             prefix: the baseline.
// Flat out, the producer retries when a client's queue is full; at a fixed
// rate it sends on a schedule and counts what the queues refused.
//
//   bench_fanout [--quick] [--seconds S]

#include "bench/bench_support.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "ws/listener.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/core.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using orvane::bench::now_ns;
using orvane::bench::percentile;

// What the clients measured.
struct receipts {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<std::uint64_t> bytes{0}, messages{0};
  void record(const std::uint8_t* stamp_at, std::size_t size) {
    std::int64_t sent = 0;
    std::memcpy(&sent, stamp_at, sizeof sent);
    const double ms = static_cast<double>(now_ns() - sent) / 1e6;
    bytes += size;
    ++messages;
    std::lock_guard lock(mutex);
    latencies_ms.push_back(ms);
  }
};

// Where the timestamp sits in a payload: ws and tcp carry raw bytes; the
// holder path carries a FlatBuffers message whose byte vector holds it.
struct payload {
  flatbuffers::FlatBufferBuilder builder;
  std::size_t stamp_offset = 0;
};

payload make_payload(std::size_t size) {
  payload p{flatbuffers::FlatBufferBuilder(size + 256), 0};
  std::uint8_t* bytes = nullptr;
  const auto plane = p.builder.CreateUninitializedVector<std::uint8_t>(size, &bytes);
  std::memset(bytes, 0x5a, size);
  const auto image = orvane::fbs::CreateImage(p.builder, orvane::fbs::ImageFormat_rgb888, 0, 0, plane);
  const auto frame = orvane::fbs::CreateCameraFrame(p.builder, 0, image);
  p.builder.Finish(orvane::fbs::CreateMessage(p.builder, orvane::fbs::MessageType_CameraFrame, frame.Union()));
  const auto* message = orvane::fbs::GetMessage(p.builder.GetBufferPointer());
  p.stamp_offset = static_cast<std::size_t>(
      message->message_as_CameraFrame()->image()->plane_0()->data() - p.builder.GetBufferPointer());
  return p;
}

void stamp(payload& p) {
  const auto t = now_ns();
  std::memcpy(p.builder.GetBufferPointer() + p.stamp_offset, &t, sizeof t);
}

// ---- plain TCP baseline: a strand, a bounded queue, one write at a time.
class tcp_session : public std::enable_shared_from_this<tcp_session> {
 public:
  explicit tcp_session(tcp::socket socket) : socket_(std::move(socket)) {}
  void send(const std::uint8_t* data, std::size_t size) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= 64) throw std::overflow_error("The send queue is full");
      std::vector<std::uint8_t> framed(size + 4);
      const auto n = static_cast<std::uint32_t>(size);
      std::memcpy(framed.data(), &n, 4);
      std::memcpy(framed.data() + 4, data, size);
      queue_.push_back(std::move(framed));
      start = !writing_;
    }
    if (start) net::post(socket_.get_executor(), [self = shared_from_this()] { self->do_write(); });
  }

 private:
  void do_write() {
    std::lock_guard lock(mutex_);
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    net::async_write(socket_, net::buffer(queue_.front()), [self = shared_from_this()](auto ec, std::size_t) {
      {
        std::lock_guard guard(self->mutex_);
        self->writing_ = false;
        self->queue_.pop_front();
      }
      if (!ec) self->do_write();
    });
  }
  tcp::socket socket_;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> queue_;
  bool writing_ = false;
};

// ---- the server side of the WebSocket paths.
class bench_connection : public orvane::gui::backend::fbs_connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

struct result {
  double seconds = 0, mb_per_s = 0, msgs_per_s = 0, p50 = 0, p99 = 0;
  std::uint64_t refused = 0;
};

enum class path { ws, holder, tcp };

result run(path kind, int clients, std::size_t size, double rate, double seconds, bool auto_fragment) {
  net::io_context server_ioc(2);
  std::mutex accepted_mutex;
  std::vector<std::shared_ptr<bench_connection>> ws_connections;
  std::vector<std::shared_ptr<tcp_session>> tcp_sessions;
  std::shared_ptr<orvane::ws::listener> listener;
  tcp::acceptor tcp_acceptor(server_ioc);
  unsigned short port = 0;
  std::function<void()> accept;

  if (kind == path::tcp) {
    tcp_acceptor.open(tcp::v4());
    tcp_acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    tcp_acceptor.listen();
    port = tcp_acceptor.local_endpoint().port();
    accept = [&] {
      tcp_acceptor.async_accept(net::make_strand(server_ioc), [&](auto ec, tcp::socket s) {
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        std::lock_guard lock(accepted_mutex);
        tcp_sessions.push_back(std::make_shared<tcp_session>(std::move(s)));
        accept();
      });
    };
    accept();
  } else {
    listener = std::make_shared<orvane::ws::listener>(
        "bench", server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [&] {
          auto c = std::make_shared<bench_connection>();
          c->set_auto_fragment(auto_fragment);
          std::lock_guard lock(accepted_mutex);
          ws_connections.push_back(c);
          return c;
        });
    port = listener->port();
    listener->run();
  }
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_ioc.run(); });

  // Clients: one I/O thread reading every connection.
  net::io_context client_ioc(1);
  receipts got;
  const std::size_t stamp_at = kind == path::holder ? make_payload(size).stamp_offset : 0;
  std::list<websocket::stream<tcp::socket>> ws_clients;
  std::list<tcp::socket> tcp_clients;
  std::list<beast::flat_buffer> buffers;
  std::list<std::vector<std::uint8_t>> tcp_buffers;
  std::function<void(websocket::stream<tcp::socket>&, beast::flat_buffer&)> ws_read =
      [&](websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer) {
        ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
          if (ec) return;
          got.record(static_cast<const std::uint8_t*>(buffer.cdata().data()) + stamp_at, buffer.size());
          buffer.clear();
          ws_read(ws, buffer);
        });
      };
  std::function<void(tcp::socket&, std::vector<std::uint8_t>&)> tcp_read = [&](tcp::socket& s,
                                                                                 std::vector<std::uint8_t>& buf) {
    buf.resize(4);
    net::async_read(s, net::buffer(buf), [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      std::uint32_t n = 0;
      std::memcpy(&n, buf.data(), 4);
      buf.resize(n);
      net::async_read(s, net::buffer(buf), [&, n](beast::error_code ec2, std::size_t) {
        if (ec2) return;
        got.record(buf.data(), n);
        tcp_read(s, buf);
      });
    });
  };
  for (int i = 0; i < clients; ++i) {
    if (kind == path::tcp) {
      auto& s = tcp_clients.emplace_back(client_ioc);
      s.connect({net::ip::make_address("127.0.0.1"), port});
      tcp_read(s, tcp_buffers.emplace_back());
    } else {
      auto& ws = ws_clients.emplace_back(client_ioc);
      ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
      ws.handshake("127.0.0.1", "/");
      ws.read_message_max(64 * 1024 * 1024);
      ws_read(ws, buffers.emplace_back(1u << 30));
    }
  }
  std::thread client_thread([&] { client_ioc.run(); });
  for (;;) {
    {
      std::lock_guard lock(accepted_mutex);
      if (static_cast<int>(ws_connections.size() + tcp_sessions.size()) == clients) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // handshakes complete

  orvane::gui::backend::dummy_data_provider holder;
  for (auto& c : ws_connections) holder.add_connection(c);

  auto message = make_payload(size);
  const auto* raw = kind == path::holder ? message.builder.GetBufferPointer()
                                         : message.builder.GetBufferPointer() + message.stamp_offset;
  const auto raw_size = kind == path::holder ? message.builder.GetSize() : size;

  result r;
  const auto start = steady::now();
  const auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
  const auto interval = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
  std::uint64_t sent = 0;
  const auto send_one = [&](std::size_t i, bool retry) {
    for (;;) {
      try {
        if (kind == path::tcp)
          tcp_sessions[i]->send(raw, raw_size);
        else
          ws_connections[i]->send(raw, raw_size);
        return;
      } catch (const std::overflow_error&) {
        if (!retry) {
          ++r.refused;
          return;
        }
        std::this_thread::sleep_for(20us);
      }
    }
  };
  while (steady::now() < end) {
    if (rate > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<steady::duration>(interval * sent));
    stamp(message);
    if (kind == path::holder) {
      if (rate > 0) {
        holder.send(message.builder, orvane::fbs::MessageType_CameraFrame);
      } else {
        // Flat out: wait for room in every queue, then fan out once.
        for (auto& c : ws_connections)
          while (c->queued_messages() >= orvane::ws::connection::max_queued_messages) std::this_thread::sleep_for(20us);
        holder.send(message.builder, orvane::fbs::MessageType_CameraFrame);
      }
    } else {
      for (std::size_t i = 0; i < static_cast<std::size_t>(clients); ++i) send_one(i, rate <= 0);
    }
    ++sent;
  }
  // Let the queues drain.
  const auto expected = sent * static_cast<std::uint64_t>(clients) - r.refused;
  const auto drain_deadline = steady::now() + 20s;
  while (got.messages < expected && steady::now() < drain_deadline) std::this_thread::sleep_for(1ms);
  r.seconds = std::chrono::duration<double>(steady::now() - start).count();

  r.mb_per_s = static_cast<double>(got.bytes) / 1e6 / r.seconds;
  r.msgs_per_s = static_cast<double>(got.messages) / r.seconds;
  {
    std::lock_guard lock(got.mutex);
    r.p50 = percentile(got.latencies_ms, 0.5);
    r.p99 = percentile(got.latencies_ms, 0.99);
  }
  if (kind == path::holder && rate > 0) r.refused = sent * static_cast<std::uint64_t>(clients) - got.messages;

  client_ioc.stop();
  client_thread.join();
  server_ioc.stop();
  for (auto& t : server_threads) t.join();
  if (listener) listener->shutdown();
  return r;
}

const char* name_of(path p) { return p == path::ws ? "ws" : p == path::holder ? "holder" : "tcp"; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else {
      std::printf("usage: %s [--quick] [--seconds S]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  // The server's connection log records would swamp the figures.
  boost::log::core::get()->set_logging_enabled(false);

  std::printf("%-7s %-5s %7s %4s %8s %10s %10s %9s %9s %8s\n", "path", "frag", "size", "n", "rate", "MB/s",
              "msg/s", "p50 ms", "p99 ms", "refused");
  const auto report = [](path p, bool frag, std::size_t size, int n, double rate, const result& r) {
    std::printf("%-7s %-5s %7zu %4d %8s %10.1f %10.0f %9.2f %9.2f %8llu\n", name_of(p), frag ? "on" : "off", size, n,
                rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "max", r.mb_per_s, r.msgs_per_s, r.p50,
                r.p99, static_cast<unsigned long long>(r.refused));
    std::fflush(stdout);
  };

  const std::vector<int> counts = quick ? std::vector<int>{32} : std::vector<int>{1, 8, 32};
  const std::vector<std::size_t> sizes = {1024, 64 * 1024, 1024 * 1024};
  for (int n : counts) {
    for (std::size_t size : sizes) {
      const auto base = run(path::tcp, n, size, 0, seconds, false);
      report(path::tcp, false, size, n, 0, base);
      for (bool frag : {false, true}) {
        const auto ws = run(path::ws, n, size, 0, seconds, frag);
        report(path::ws, frag, size, n, 0, ws);
        std::printf("        ratio ws/tcp %.2f\n", ws.mb_per_s / base.mb_per_s);
      }
      const auto holder = run(path::holder, n, size, 0, seconds, false);
      report(path::holder, false, size, n, 0, holder);
    }
  }
  // A fixed rate: 300 messages of 64 KiB a second to each of 32 clients.
  const double rate = 300;
  const auto base = run(path::tcp, 32, 64 * 1024, rate, seconds, false);
  report(path::tcp, false, 64 * 1024, 32, rate, base);
  for (bool frag : {false, true}) report(path::ws, frag, 64 * 1024, 32, rate, run(path::ws, 32, 64 * 1024, rate, seconds, frag));
  report(path::holder, false, 64 * 1024, 32, rate, run(path::holder, 32, 64 * 1024, rate, seconds, false));
  return 0;
}
