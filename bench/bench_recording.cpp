// The recording path: a mix of messages like the demo's (radar, lidar,
// camera, freespace, entities, positions) written through the MCAP writer
// with zstd chunks, and uncompressed, against writing the same bytes with
// plain write(2), one message a call, in the same run. Reports MB/s of
// message bytes and the ratios to plain write(2), and the file sizes.
//
// Then playback: a recording of --playback_megabytes of messages read back
// as the server plays it (one pass over the file for every stream, each
// message copied out), against reading the file's bytes with read(2), and
// against the way of earlier builds (a pass per stream, each on a thread of
// its own), all from a cold page cache. Reports messages/s and MB/s of
// message bytes, the ratio to read(2)'s MB/s of file bytes, and the CPU time
// spent per GB of messages.
//
//   bench_recording [--megabytes N (default 400)] [--playback_megabytes N (default 1000)]
//                   [--folder DIR (default /tmp)]

#include "bench_support.hpp"
#include "recording/mcap_writer.hpp"
#include "recording/recording_set.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <sys/resource.h>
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

// `seconds` repeats of `second` on 8 channels, a message every so often.
void write_recording(const std::string& path, const std::vector<sample>& second, int seconds, bool compress) {
  orvane::recording::mcap_writer writer(path, {.compress = compress, .replace_existing = true});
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
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Drops the file's pages from the page cache, so the next read is from disk.
void forget_cached(const std::string& path) {
  ::sync();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void playback(std::vector<sample> second, double megabytes, const std::string& folder) {
  // Cameras send encoded pictures, which do not compress: the recording is
  // about as large as its messages.
  std::uint64_t state = 88172645463325252ull;
  for (auto& s : second) {
    if (s.bytes.size() < 80'000) continue;
    for (auto& b : s.bytes) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      b = static_cast<std::uint8_t>(state);
    }
  }
  std::size_t per_second = 0;
  for (const auto& s : second) per_second += s.bytes.size();
  const auto seconds = static_cast<int>(std::ceil(megabytes * 1e6 / static_cast<double>(per_second)));
  const auto path = folder + "/orvane-bench-playback.mcap";
  write_recording(path, second, seconds, true);
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::printf("\nplayback: %.0f MB of messages in a %.0f MB recording (%d s of the demo's streams)\n",
              static_cast<double>(per_second) * seconds / 1e6, file_mb, seconds);

  const auto plain = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    return total;
  };
  struct totals {
    std::atomic<std::uint64_t> messages = 0, bytes = 0;
  };
  const auto count = [](totals& into) {
    return [&into](std::size_t, std::uint64_t, const std::uint8_t* data, std::size_t size) {
      std::vector<std::uint8_t> copy(data, data + size);  // as playback copies each message
      into.messages.fetch_add(1, std::memory_order_relaxed);
      into.bytes.fetch_add(copy.size(), std::memory_order_relaxed);
      return true;
    };
  };
  const auto report_problem = [](const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); };
  // As the server plays a recording: one pass for all of its streams.
  const auto one_pass = [&](totals& into) {
    const orvane::recording::recording_set recording({path});
    std::vector<std::string> topics;
    for (const auto& channel : recording.channels()) topics.push_back(channel.topic);
    recording.messages(topics, "orvane.fbs.Message", "flatbuffer", 0, count(into), report_problem);
  };
  // As earlier builds did: a reader thread per stream, all at once, each
  // reading every chunk.
  const auto pass_per_stream = [&](totals& into) {
    const orvane::recording::recording_set recording({path});
    std::vector<std::thread> readers;
    for (const auto& channel : recording.channels())
      readers.emplace_back([&, topic = channel.topic] {
        recording.messages({topic}, "orvane.fbs.Message", "flatbuffer", 0, count(into), report_problem);
      });
    for (auto& r : readers) r.join();
  };
  for (int round = 0; round < 2; ++round) {
    forget_cached(path);
    const auto start = orvane::bench::now_ns();
    const auto file_bytes = plain();
    const double read_mb_s =
        static_cast<double>(file_bytes) / 1e6 / (static_cast<double>(orvane::bench::now_ns() - start) / 1e9);
    std::printf("read(2)            %8.1f MB/s of file bytes\n", read_mb_s);
    for (const auto& [name, play] : {std::pair{"playback", std::function<void(totals&)>(one_pass)},
                                     std::pair{"pass per stream", std::function<void(totals&)>(pass_per_stream)}}) {
      forget_cached(path);
      totals got;
      const auto begin = orvane::bench::now_ns();
      const double cpu_before = cpu_seconds();
      play(got);
      const double cpu = cpu_seconds() - cpu_before;
      const double play_s = static_cast<double>(orvane::bench::now_ns() - begin) / 1e9;
      const auto messages = got.messages.load(), message_bytes = got.bytes.load();
      const double play_mb_s = static_cast<double>(message_bytes) / 1e6 / play_s;
      std::printf("%-18s %8.0f messages/s, %8.1f MB/s of message bytes (%.2f of read(2)'s MB/s; "
                  "%.0f times the demo's rate); CPU %.2f s per GB of messages\n",
                  name, static_cast<double>(messages) / play_s, play_mb_s, play_mb_s / read_mb_s,
                  static_cast<double>(message_bytes) / static_cast<double>(per_second) / play_s,
                  cpu / (static_cast<double>(message_bytes) / 1e9));
    }
  }
  std::filesystem::remove(path);
}

int main(int argc, char** argv) {
  double megabytes = 400, playback_megabytes = 1000;
  std::string folder = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--megabytes")) megabytes = std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--playback_megabytes")) playback_megabytes = std::stod(argv[i + 1]);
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
  const auto recorded = [&](bool compress) { write_recording(path, second, seconds, compress); };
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
  if (playback_megabytes > 0) playback(second, playback_megabytes, folder);
}
