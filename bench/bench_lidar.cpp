// Decoding speed of lidar captures, against the sensors' real-time point
// rates (VLP-16 about 300,000 points/s; Pandar64 about 1,150,000 points/s in
// single return) and against reading the same capture's records with
// libpcap in the same run.
//
//   bench_lidar [--seconds S] [--repeat N]
//
// The captures are synthetic: every record of every packet holds a return,
// so each packet yields its full count of points.

#include "bench_support.hpp"
#include "fixtures/bytes.hpp"
#include "fixtures/pcap_file.hpp"
#include "providers/capture/offline_capture.hpp"
#include "providers/lidar/pandar_sdk.hpp"
#include "providers/lidar/velodyne_decoder.hpp"
#include "providers/lidar/velodyne_lidar_provider.hpp"

#include <boost/log/core.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvane::gui::backend;
namespace fs = std::filesystem;

namespace {

// VLP-16 at 10 Hz: 0.4 degrees a block, 754 packets a second.
std::size_t write_velodyne(const fs::path& path, double seconds) {
  orvane::test::pcap_file out(path);
  const auto packets = static_cast<std::size_t>(seconds * 754);
  for (std::size_t i = 0; i < packets; ++i) {
    // 1206 bytes are 12 blocks of 100 plus 6 trailing bytes; the last two are set below and the
    // other four stay zero.
    std::vector<std::uint8_t> p(1206, 0);
    for (int n = 0; n < 12; ++n) {
      auto* block = &p[static_cast<std::size_t>(n) * 100];
      block[0] = 0xFF, block[1] = 0xEE;
      // The angle runs on across packets in hundredths of a degree. Packet 75 starts with block
      // 900, and 900 * 40 = 36000 wraps to 0, so a turn takes 75 packets, about a tenth of a
      // second.
      orvane::test::put_le16(block + 2, static_cast<std::uint16_t>( static_cast<unsigned>((i * 12 + static_cast<std::size_t>(n)) * 40 % 36000)));
      // Each record takes 3 bytes after the 4-byte block header, distance first; the last one, k =
      // 31, fills bytes 97 to 99 with distance 1000 + 31 * 37 = 2147. The comma keeps both writes
      // inside the loop.
      for (int k = 0; k < 32; ++k) orvane::test::put_le16(block + 4 + 3 * k, static_cast<std::uint16_t>(1000u + static_cast<unsigned>(k) * 37)), block[6 + 3 * k] = 50;
    }
    p[1204] = 0x37, p[1205] = 0x22;
    out.udp_at(static_cast<double>(i) / 754, p);
  }
  return packets;
}

// Pandar64 at 10 Hz in single return: 0.2 degrees a block, 3000 packets a second.
std::size_t write_pandar(const fs::path& path, double seconds) {
  orvane::test::pcap_file out(path);
  const auto packets = static_cast<std::size_t>(seconds * 3000);
  for (std::size_t i = 0; i < packets; ++i) {
    // 1194 bytes are an 8-byte header, 6 blocks of 194 and a 22-byte tail, whose last six bytes
    // hold the date.
    std::vector<std::uint8_t> p(1194, 0);
    p[0] = 0xEE, p[1] = 0xFF, p[2] = 64, p[3] = 6, p[5] = 4;
    for (int b = 0; b < 6; ++b) {
      auto* block = &p[8 + 194 * static_cast<std::size_t>(b)];
      // 1800 blocks make a turn, so the angle is back at 0 every 300 packets: 300 * 6 * 20 =
      // 36000.
      orvane::test::put_le16(block, static_cast<std::uint16_t>((i * 6 + static_cast<std::size_t>(b)) * 20 % 36000));
      for (int c = 0; c < 64; ++c) orvane::test::put_le16(block + 2 + 3 * c, static_cast<std::uint16_t>(2000u + static_cast<unsigned>(c) * 11)), block[4 + 3 * c] = 90;
    }
    const std::uint8_t date[6] = {26, 6, 16, 10, 20, 30};
    std::memcpy(&p[1188], date, 6);
    out.udp_at(static_cast<double>(i) / 3000, p);
  }
  return packets;
}

struct timing {
  double seconds = 1e9;
  std::size_t count = 0;
};

// Keeps the fastest run, the one least disturbed by other load, with the count that same run
// returned. The first run replaces the 1e9 s start value, which needs repeat to be at least 1;
// main sees to that.
template <typename F>
timing best_of(int repeat, F run) {
  timing best;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = orvane::bench::now_ns();
    const auto count = run();
    const double s = static_cast<double>(orvane::bench::now_ns() - t0) / 1e9;
    if (s < best.seconds) best = {s, count};
  }
  return best;
}

// Both passes open the file and filter records by payload size inside the timed part, so the main
// difference is the call to decode. decode/read is a ratio of speeds: reading in 0.1 s and
// decoding in 0.4 s prints 0.250.
void report(const char* name, const fs::path& path, std::size_t payload, double real_time_points, int repeat,
            const std::function<std::size_t(const std::uint8_t*)>& decode) {
  const auto read = best_of(repeat, [&] {
    offline_capture capture(path.string(), "cannot open");
    offline_capture::record record;
    std::size_t bytes = 0;
    while (capture.next(record))
      if (offline_capture::payload(record, payload)) bytes += record.stored;
    return bytes;
  });
  const auto decoded = best_of(repeat, [&] {
    offline_capture capture(path.string(), "cannot open");
    offline_capture::record record;
    std::size_t points = 0;
    while (capture.next(record))
      if (const auto* p = offline_capture::payload(record, payload)) points += decode(p);
    return points;
  });
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  const double points_per_s = static_cast<double>(decoded.count) / decoded.seconds;
  std::printf("%s: %.1f MB, %zu points; decode %.0f points/s = %.1f x real time (%.0f points/s); "
              "read records %.1f MB/s; decode/read %.3f\n",
              name, mb, decoded.count, points_per_s, points_per_s / real_time_points, real_time_points,
              mb / read.seconds, read.seconds / decoded.seconds);
}

template <typename F>
void run_alone(F section) {
  // The child inherits a copy of the stdout buffer; text still in it at the fork would be printed
  // by both processes.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    section();
    // _exit does not flush stdio, so without this the report would be lost when stdout is a pipe
    // or a file.
    std::fflush(stdout);
    ::_exit(0);
  }
  // Waiting keeps the sections from running at the same time, and main from removing the captures
  // while a child reads them.
  if (child > 0) ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else {
      std::printf("usage: %s [--seconds S (of sensor data, default 20)] [--repeat N]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  boost::log::core::get()->set_logging_enabled(false);
  const auto velodyne_path = fs::temp_directory_path() / "orvane-bench-vlp16.pcap";
  const auto pandar_path = fs::temp_directory_path() / "orvane-bench-pandar64.pcap";
  write_velodyne(velodyne_path, seconds);
  write_pandar(pandar_path, seconds);

  // Each decoder runs in a process of its own, so that what one leaves in
  // the allocator does not change what the other costs.
  run_alone([&] {
    // The provider's work per packet: decode, and turn finished frames into message points.
    velodyne_lidar_provider::lidar_packet_decoder decoder;
    // Lives outside the callback so its storage can be reused from frame to frame. Counting with
    // points.size() relies on lidar_points_of replacing the contents, not appending.
    std::vector<orvane::fbs::LidarPoint> points;
    report("velodyne vlp-16", velodyne_path, 1206, 300'000, repeat, [&](const std::uint8_t* p) {
      decoder.ProcessHDLPacket(p, 1206);
      std::size_t n = 0;
      // The reference is to the decoder's own queue, so pop_front really removes the frame; with a
      // copy the next packet would count it again. A packet that finishes no frame adds 0.
      for (auto& frames = decoder.GetFrames(); !frames.empty(); frames.pop_front()) {
        lidar_points_of(frames.front(), points);
        n += points.size();
      }
      return n;
    });
  });
  run_alone([&] {
    orvane::pandar::pandar64_decoder decoder;
    report("pandar64", pandar_path, 1194, 1'150'000, repeat, [&](const std::uint8_t* p) {
      decoder.add_packet(p, 1194);
      double t = 0;
      const auto cloud = decoder.take_finished(t);
      return cloud ? cloud->points.size() : std::size_t{0};
    });
  });
  fs::remove(velodyne_path);
  fs::remove(pandar_path);
  return 0;
}
