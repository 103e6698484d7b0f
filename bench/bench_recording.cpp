// The recording path: a mix of messages like the demo's (radar, lidar,
// camera, freespace, entities, positions) written through the MCAP writer
// with zstd chunks, and uncompressed, against writing the same bytes with
// plain write(2), one message a call, in the same run. Reports MB/s of
// message bytes and the ratios to plain write(2), and the file sizes.
//
//   bench_recording [--megabytes N (default 400)] [--folder DIR (default /tmp)]

#include "recording/mcap_writer.hpp"
#include "bench_support.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct sample {
  std::uint16_t channel;
  std::vector<std::uint8_t> bytes;
};

// One second of the demo's streams, with contents shaped like the real ones:
// float coordinates of points on rings, pictures with gradients and noise.
std::vector<sample> one_second(unsigned seed) {
  std::vector<sample> all;
  const auto floats = [&](std::size_t count, double scale) {
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const float v = static_cast<float>(scale * std::sin(0.01 * static_cast<double>(i + seed)) +
                                         0.001 * static_cast<double>((i * 2654435761u + seed) % 1000));
      std::memcpy(out.data() + 4 * i, &v, 4);
    }
    return out;
  };
  unsigned pictures = 0;
  const auto picture = [&](std::size_t size) {
    std::vector<std::uint8_t> out(size);
    const auto noise = seed + 7919 * ++pictures;  // no two pictures alike
    for (std::size_t i = 0; i < size; ++i)
      out[i] = static_cast<std::uint8_t>((i % 640) / 3 + (((i * 2654435761u + noise) * 2246822519u) >> 26));
    return out;
  };
  for (int frame = 0; frame < 25; ++frame) all.push_back({6, picture(345'600)});  // 640x360 yuv420p
  for (int frame = 0; frame < 10; ++frame) {
    all.push_back({1, floats(250, 40)});
    all.push_back({2, floats(250, 40)});
    all.push_back({3, floats(2'500, 20)});
    all.push_back({4, floats(10'000, 20)});
    all.push_back({5, floats(10'000, 20)});
    all.push_back({7, picture(86'400)});
  }
  for (int fix = 0; fix < 20; ++fix) all.push_back({8, floats(16, 50)});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  double megabytes = 400;
  std::string folder = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--megabytes")) megabytes = std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--folder")) folder = argv[i + 1];
  }
  const auto second = one_second(7);
  std::size_t per_second = 0;
  for (const auto& s : second) per_second += s.bytes.size();
  const auto seconds = static_cast<int>(std::ceil(megabytes * 1e6 / static_cast<double>(per_second)));
  const double total_mb = static_cast<double>(per_second) * seconds / 1e6;
  const auto path = folder + "/orvane-bench-recording";

  const auto plain = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int s = 0; s < seconds; ++s)
      for (const auto& m : second)
        if (::write(fd, m.bytes.data(), m.bytes.size()) != static_cast<ssize_t>(m.bytes.size())) std::perror("write");
    ::close(fd);
  };
  const auto recorded = [&](bool compress) {
    orvane::recording::mcap_writer writer(path, {.compress = compress});
    const auto schema = writer.add_schema("orvane.fbs.Message", "flatbuffer", std::vector<std::uint8_t>(6000, 1));
    for (int c = 1; c <= 8; ++c) writer.add_channel(schema, "stream/" + std::to_string(c), "flatbuffer");
    std::uint64_t t = 1'700'000'000'000'000'000ull;
    for (int s = 0; s < seconds; ++s) {
      for (const auto& m : second) {
        t += 1'000'000'000ull / second.size();
        writer.write(m.channel, t, t, m.bytes.data(), m.bytes.size());
      }
    }
    writer.close();
  };
  struct result {
    const char* name;
    double mb_s;
    double file_mb;
  };
  const auto measure = [&](const char* name, auto&& run) {
    const auto start = orvane::bench::now_ns();
    run();
    ::sync();
    const double elapsed = static_cast<double>(orvane::bench::now_ns() - start) / 1e9;
    const double size = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
    return result{name, total_mb / elapsed, size};
  };
  std::printf("%.0f MB of messages (%d s of the demo's streams)\n", total_mb, seconds);
  // Alternating, twice each, so drift of the machine touches every path alike.
  std::vector<result> results;
  for (int round = 0; round < 2; ++round) {
    results.push_back(measure("write(2)", plain));
    results.push_back(measure("mcap zstd", [&] { recorded(true); }));
    results.push_back(measure("mcap plain", [&] { recorded(false); }));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& base = results[i - i % 3];
    std::printf("%-11s %8.1f MB/s  file %7.1f MB  (%.2f of write(2)'s speed, %.2f of its size)\n", results[i].name,
                results[i].mb_s, results[i].file_mb, results[i].mb_s / base.mb_s, results[i].file_mb / base.file_mb);
  }
}
