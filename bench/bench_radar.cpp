// Live radar costs.
//
// Packets: packets per second through orvane_handle_possible_radar_point_cloud_packet
// for 60-point version-2 frames (one packet completes each frame), against
// memcpy of the same bytes into a receive buffer, in the same run.
//
// Messages: building a 1000-point cloud's message with the points written
// straight into it, against copying them into a vector first (the earlier
// way), in the same run.
//
// Latency: a fake radar on loopback sends 20 frames a second (three packets,
// 125 points) to a radar_pointcloud_udp_provider serving N WebSocket clients;
// for each client, receipt time - the time the frame's last packet was sent.
// Baseline: the same clients, the same message size and rate, sent straight
// through the provider layer (data_provider::send) with no UDP or
// reassembly.
//
//   bench_radar [--seconds S] [--clients N]

#include "bench_support.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "providers/radar/radar_udp_provider.hpp"
#include "radar_api/orvane_radar_api.h"
#include "ws/listener.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/core.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

// Stores the high byte first, so 0x1234 becomes 0x12 0x34 on any host. The caller must leave two
// writable bytes at p.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Built from two put16 calls with the upper half first, which keeps the whole word big-endian.
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// A version-2 packet of `count` points starting at point `first` of a frame
// of `expected` points. Every point's x is the frame index.
std::vector<std::uint8_t> packet(std::uint32_t frame, std::uint16_t expected, std::uint16_t count) {
  // A 24-byte header, then 24 bytes (six 32-bit floats) a point: 60 points make 1464 bytes, which
  // fits a 1500-byte Ethernet MTU with its UDP and IPv4 headers. The vector starts zeroed, so
  // header bytes 8 to 15, which are not written below, go out as zero.
  std::vector<std::uint8_t> p(24 + 24 * std::size_t{count});
  put16(p.data(), 1);
  put16(p.data() + 2, 2);
  put32(p.data() + 4, frame);
  put16(p.data() + 16, 0);
  put16(p.data() + 18, expected);
  put16(p.data() + 20, count);
  put16(p.data() + 22, 2);
  for (std::size_t i = 0; i < count; ++i) {
    // The latency clients read the frame index back from x. A float holds integers exactly up to
    // 2^24, far above the frame counts used here.
    const float values[6] = {static_cast<float>(frame), 1.5f, 0.25f, -2, 12, -1};
    for (int k = 0; k < 6; ++k) {
      std::uint32_t bits;
      // memcpy takes the float's bit pattern without breaking aliasing rules; put32 then gives it
      // the same byte order as the header.
      std::memcpy(&bits, &values[k], 4);
      put32(p.data() + 24 + 24 * i + 4 * static_cast<std::size_t>(k), bits);
    }
  }
  return p;
}

// Packets are built before timing starts, so the loops pay for patching the frame index and for
// the handler, not for construction.
void packet_rate(double seconds) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t f = 1; f <= 1024; ++f) packets.push_back(packet(f, 60, 60));
  auto context = std::make_unique<orvane_radar_point_cloud_api_context>();
  // Static, so the callback below can use it without a capture; a lambda with captures would not
  // convert to a plain function pointer. Adding to it also keeps the measured work from being
  // optimised away.
  static std::atomic<std::uint64_t> sink{0};
  orvane_init_radar_point_cloud_api_context(
      [](const orvane_radar_point_cloud* cloud, orvane_radar_point_cloud_api_context*) {
        sink += cloud->num_points_received;
      },
      nullptr, context.get());

  // Both loops walk the same packets in the same order; the frame index grows
  // across rounds so no frame is ever late.
  const auto run = [&](auto&& handle) {
    std::uint64_t count = 0;
    const auto end = steady::now() + std::chrono::duration<double>(seconds);
    std::uint32_t frame = 0;
    // The clock is read once a round of 1024 packets, which keeps its cost out of the per-packet
    // figure.
    while (steady::now() < end) {
      for (auto& p : packets) {
        // Overwrites the index in the header alone; the points keep the x they were built with,
        // which does not matter here because the callback looks at the point count. The counter
        // restarts at 1 in each call of run, so a context that has already seen one run would get
        // old indices in a second.
        put32(p.data() + 4, ++frame);
        handle(p);
      }
      count += packets.size();
    }
    return static_cast<double>(count) / seconds;
  };
  std::uint8_t buffer[ORVANE__RADAR_RECEIVE_BUFFER_SIZE];
  // Reading back the last copied byte forces the memcpy to happen. The packets must fit the
  // receive buffer, so a larger point count above has to be checked against its size.
  const double baseline = run([&](const std::vector<std::uint8_t>& p) {
    std::memcpy(buffer, p.data(), p.size());
    sink += buffer[p.size() - 1];
  });
  const double handled = run([&](const std::vector<std::uint8_t>& p) {
    // A nonzero result stops the bench, since a rate that counted refused packets would mean
    // nothing.
    if (orvane_handle_possible_radar_point_cloud_packet(context.get(), 1, p.data(), p.size()) != 0) std::abort();
  });
  std::printf("packets (60-point v2 frames): memcpy %.2f M/s, core %.2f M/s (%.3f of memcpy)\n", baseline / 1e6,
              handled / 1e6, handled / baseline);
}

// Building one cloud's message: the points copied into a vector first and
// then into the builder (as the provider did before), against written
// straight into the message (finish_radar_cloud_message), in the same run.
void message_building(double seconds) {
  orvane_radar_point_cloud cloud{};
  cloud.num_points_received = 1000;
  cloud.radar_mode = 1;
  for (std::uint16_t i = 0; i < cloud.num_points_received; ++i) {
    auto& p = cloud.points[i];
    p.x = static_cast<float>(i) * 0.1f;
    p.y = -p.x;
    p.z = 0.5f;
    p.radar_relative_radial_velocity = 1;
    p.ground_relative_radial_velocity = 2;
    p.signal_to_noise_ratio = static_cast<float>(i % 20);  // a quarter below 4.5
  }
  // The ratios run from 0 to 19, so 0 to 4 fall below this: 5 in 20, or 250 of the 1000 points,
  // are dropped and 750 are written. Both ways get the same threshold and so do the same
  // filtering.
  const float threshold = 4.5f;
  volatile std::size_t sink = 0;
  const auto run = [&](auto&& build) {
    std::uint64_t count = 0;
    const auto end = steady::now() + std::chrono::duration<double>(seconds);
    while (steady::now() < end) {
      for (int i = 0; i < 100; ++i) {
        // A new builder for each message, so both ways pay for the allocation. It starts with room
        // for all the points, which keeps regrowth of the buffer out of the comparison.
        flatbuffers::FlatBufferBuilder builder(1024 + cloud.num_points_received * sizeof(orvane::fbs::RadarPoint));
        build(builder);
        sink = sink + builder.GetSize();
      }
      count += 100;
    }
    return static_cast<double>(count) / seconds;
  };
  const double copied = run([&](flatbuffers::FlatBufferBuilder& builder) {
    std::vector<orvane::fbs::RadarPoint> points;
    points.reserve(cloud.num_points_received);
    for (std::uint16_t i = 0; i < cloud.num_points_received; ++i) {
      const auto& p = cloud.points[i];
      if (p.signal_to_noise_ratio < threshold) continue;
      points.emplace_back(orvane::fbs::Position(p.x, p.y, p.z), p.radar_relative_radial_velocity,
                          p.ground_relative_radial_velocity, p.signal_to_noise_ratio);
    }
    // FlatBuffers cannot start a vector inside an open table, so the points are written first,
    // then the cloud that refers to them, then the message around it.
    const auto message = orvane::fbs::CreateRadarPointCloud(builder, 0, orvane::fbs::RadarRange_short_range,
                                                            builder.CreateVectorOfStructs(points));
    builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_RadarPointCloud, message.Union()));
  });
  const double direct = run([&](flatbuffers::FlatBufferBuilder& builder) {
    orvane::gui::backend::finish_radar_cloud_message(builder, cloud, 0, threshold);
  });
  std::printf("messages of 1000-point clouds: copied first %.0f k/s, written straight %.0f k/s (%.2f of copied first)\n",
              copied / 1e3, direct / 1e3, direct / copied);
}

// The least a connection needs to be subscribed to a provider: the clients send no messages after
// the handshake, so incoming ones are ignored.
class bench_connection : public orvane::gui::backend::fbs_connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

// N WebSocket clients reading on one thread; each message's first point's x
// names the frame whose send time is in `sent_ns`.
class clients {
 public:
  // Connects and shakes hands with blocking calls, so the listener's threads must already be
  // running. sent_ns is kept by reference and must outlive this object.
  clients(std::uint16_t port, int n, std::vector<std::atomic<std::int64_t>>& sent_ns) : sent_ns_(sent_ns) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
      ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
      ws->next_layer().set_option(tcp::no_delay(true));
      ws->handshake("127.0.0.1", "/");
      streams_.push_back(std::move(ws));
      buffers_.emplace_back();
    }
    // Reads start once all the buffers exist: growing buffers_ later would move a buffer that a
    // pending read still refers to. They are also queued before the thread starts, because run()
    // returns at once when there is no work.
    for (std::size_t i = 0; i < streams_.size(); ++i) read(i);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Reads stay pending while the server is quiet, so the context is stopped first or join would
  // wait on them. The join has to finish before the streams and buffers go away.
  ~clients() {
    ioc_.stop();
    thread_.join();
  }
  // Hands over the samples and leaves the list empty, which keeps the baseline's samples apart
  // from the radar path's.
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(latencies_ms_, {});
  }

 private:
  // Keeps one read outstanding per stream by calling itself from the handler. An error ends that
  // client's chain, and its remaining frames then show up as a shortfall in the printed counts.
  void read(std::size_t i) {
    streams_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Taken before parsing and locking, so this message's own handling is not counted. Time
      // spent waiting behind other clients' handlers on the shared thread is.
      const auto at = now_ns();
      const auto* cloud =
          orvane::fbs::GetMessage(buffers_[i].cdata().data())->message_as_RadarPointCloud();
      // Relies on the message being a radar cloud with at least one point.
      const auto frame = static_cast<std::size_t>(cloud->points()->Get(0)->position().x());
      if (frame < sent_ns_.size()) {
        std::lock_guard lock(mutex_);
        latencies_ms_.push_back(static_cast<double>(at - sent_ns_[frame].load()) / 1e6);
      }
      // Without this the next message would be appended after the old one, and the old one would
      // be decoded again from the front.
      buffers_[i].clear();
      read(i);
    });
  }

  net::io_context ioc_;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams_;
  std::vector<beast::flat_buffer> buffers_;
  // Atomic because the sending thread stores the times while the reading thread loads them.
  std::vector<std::atomic<std::int64_t>>& sent_ns_;
  std::mutex mutex_;
  std::vector<double> latencies_ms_;
  std::thread thread_;
};

void latency(double seconds, int n) {
  net::io_context server_ioc(2);
  std::vector<std::shared_ptr<bench_connection>> server_side;
  std::mutex mutex;
  // Port 0 lets the system pick a free one, read back with port(). The factory runs on the
  // server's threads, hence the lock, and server_side keeps the connections so both providers can
  // subscribe them.
  auto listener = std::make_shared<orvane::ws::listener>(
      "bench", server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [&] {
        auto c = std::make_shared<bench_connection>();
        std::lock_guard lock(mutex);
        server_side.push_back(c);
        return c;
      });
  listener->run();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_ioc.run(); });

  const int frames = static_cast<int>(seconds * 20);
  // Frames count from 1, so slot 0 stays unused: 5 seconds give 100 frames and 101 slots. Both
  // runs reuse the slots.
  std::vector<std::atomic<std::int64_t>> sent_ns(static_cast<std::size_t>(frames) + 1);
  std::vector<double> radar_ms, baseline_ms;
  {
    clients readers(listener->port(), n, sent_ns);
    // A client's handshake may return before its connection is in server_side. Once all n are
    // there no more arrive, so the loops below read the list without the lock.
    while (true) {
      std::lock_guard lock(mutex);
      if (server_side.size() == static_cast<std::size_t>(n)) break;
    }

    // Baseline: a prebuilt message of the radar's size through the provider layer.
    {
      orvane::gui::backend::dummy_data_provider holder;
      for (auto& c : server_side) holder.add_subscriber(c);
      auto due = steady::now();
      for (int f = 1; f <= frames; ++f) {
        std::vector<orvane::fbs::RadarPoint> points(
            125, orvane::fbs::RadarPoint(orvane::fbs::Position(static_cast<float>(f), 1.5f, 0.25f), -2, -1, 12));
        flatbuffers::FlatBufferBuilder builder(1024 + points.size() * sizeof(orvane::fbs::RadarPoint));
        builder.Finish(orvane::fbs::CreateMessage(
            builder, orvane::fbs::MessageType_RadarPointCloud,
            orvane::fbs::CreateRadarPointCloud(builder, 0, orvane::fbs::RadarRange_long_range,
                                               builder.CreateVectorOfStructs(points))
                .Union()));
        // Stored after the message is built and before it is sent, so building is not counted and
        // a reader finds the time in place.
        sent_ns[static_cast<std::size_t>(f)] = now_ns();
        holder.send(builder, orvane::fbs::MessageType_RadarPointCloud);
        // Sleeping until a fixed schedule, not for a fixed time, keeps the rate at 20 a second
        // however long the sending takes.
        std::this_thread::sleep_until(due += 50ms);
      }
      // Lets messages still in flight arrive before the samples are taken; a straggler would
      // otherwise be counted with the radar run, against overwritten send times.
      std::this_thread::sleep_for(200ms);
      baseline_ms = readers.take();
    }

    // The radar path: UDP, the core's reassembly, the provider's conversion.
    std::uint16_t radar_port = 0;
    {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t length = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
      // The provider takes its port as a number up front, so the probe socket asks the system for
      // a free one and is closed again to release it.
      radar_port = ntohs(a.sin_port);
      ::close(fd);
    }
    orvane::gui::backend::radar_pointcloud_udp_provider provider(std::to_string(radar_port), 0, false, 0, 0);
    for (auto& c : server_side) provider.add_subscriber(c);
    provider.start();
    // Gives the provider time to get its socket ready, as datagrams sent to an unbound port are
    // lost.
    std::this_thread::sleep_for(200ms);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(radar_port);
    auto due = steady::now();
    for (int f = 1; f <= frames; ++f) {
      const auto frame = static_cast<std::uint32_t>(f);
      // 60 + 60 + 5 = 125 points, the same as a baseline message, so the third packet completes
      // the frame.
      const auto a = packet(frame, 125, 60), b = packet(frame, 125, 60), c = packet(frame, 125, 5);
      ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Stamped between the second and third packets: the figure covers sending the last one,
      // reassembly, conversion and delivery, but not the first two sends.
      sent_ns[static_cast<std::size_t>(f)] = now_ns();
      ::sendto(fd, c.data(), c.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_until(due += 50ms);
    }
    ::close(fd);
    std::this_thread::sleep_for(200ms);
    radar_ms = readers.take();
  }
  // With the defaults 100 frames to 32 clients make 3200 samples; a lower printed count means
  // frames were lost or arrived too late.
  const auto expected = static_cast<std::size_t>(frames) * static_cast<std::size_t>(n);
  std::printf("latency, %d clients at 20 frames/s: provider layer p50 %.3f ms p99 %.3f ms (%zu of %zu); "
              "radar UDP p50 %.3f ms p99 %.3f ms (%zu of %zu); p50 ratio %.2f, p99 ratio %.2f\n",
              n, percentile(baseline_ms, 0.5), percentile(baseline_ms, 0.99), baseline_ms.size(), expected,
              percentile(radar_ms, 0.5), percentile(radar_ms, 0.99), radar_ms.size(), expected,
              percentile(radar_ms, 0.5) / percentile(baseline_ms, 0.5),
              percentile(radar_ms, 0.99) / percentile(baseline_ms, 0.99));
  // The threads are joined before this function's locals go away, since the listener's factory
  // refers to mutex and server_side.
  server_ioc.stop();
  for (auto& t : threads) t.join();
  listener->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int n = 32;
  // A flag without its value falls through to the usage text and exit status 1, as does an unknown
  // argument; --help prints the same text with status 0.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--clients" && i + 1 < argc) {
      n = std::stoi(argv[++i]);
    } else {
      std::printf("usage: %s [--seconds S (default 5)] [--clients N (default 32)]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  boost::log::core::get()->set_logging_enabled(false);
  // Capped at 2 seconds a loop. By default the four throughput loops take about 8 seconds, while
  // each of the two latency runs takes the full 5.
  packet_rate(std::min(seconds, 2.0));
  message_building(std::min(seconds, 2.0));
  latency(seconds, n);
  return 0;
}
