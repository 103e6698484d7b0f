// How long a snapshot of a full ring holds up the streams it records: a
// ring of N small messages (1,000,000 by default), fed by a thread that
// records 50,000 messages a second and times each call, while a snapshot
// is taken. A provider's thread records into the ring, so the longest call
// during the snapshot is what the slowest stream waited; the longest call
// over as long a time without a snapshot is the baseline.
//   Goal: no call takes longer than 5 ms during the snapshot.
//
//   bench_snapshot [--messages N]

#include "recording/snapshot_recorder.hpp"

#include <boost/log/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct feeder {
  orvane::recording::snapshot_recorder& ring;
  std::uint64_t& log_time;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64, 7);

  void record_one() {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(bytes);
    const auto* data = owner->data();
    ring.record(0, log_time, log_time, std::move(owner), data, bytes.size());
    log_time += 1000;
  }
  // The longest record() call while `busy` holds, at 50,000 messages a
  // second (every stream of a busy server together).
  double longest_ms(const std::atomic<bool>& busy) {
    double longest = 0;
    auto due = clock_type::now();
    while (busy) {
      due += std::chrono::microseconds(20);
      while (clock_type::now() < due) {
      }
      const auto start = clock_type::now();
      record_one();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    return longest;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 1'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--messages" && i + 1 < argc) {
      messages = std::stoul(argv[++i]);
    } else {
      std::printf("usage: %s [--messages N]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  boost::log::core::get()->set_logging_enabled(false);
  char dir_template[] = "/tmp/bench-snapshot-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  orvane::recording::snapshot_settings settings;
  settings.recording.schema_name = "raw";
  settings.recording.schema_encoding = "none";
  settings.recording.message_encoding = "raw";
  settings.recording.topics = {"/raw"};
  settings.folder = dir.string();
  settings.span = std::chrono::seconds(3600);
  settings.max_bytes = 4ull << 30;
  settings.after = std::chrono::seconds(1);
  double baseline = 0, during = 0, snapshot_ms = 0;
  {
    orvane::recording::snapshot_recorder ring(settings);
    std::uint64_t log_time = 1'000'000'000;
    feeder feed{ring, log_time};
    for (std::size_t i = 0; i < messages; ++i) feed.record_one();
    std::printf("a ring of %llu messages\n", static_cast<unsigned long long>(ring.figures().messages));

    // The same time with and without a snapshot, the snapshot's first.
    std::atomic<bool> busy{true};
    const auto start = clock_type::now();
    std::thread taker([&] {
      ring.snapshot("bench", "bench");
      snapshot_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
      busy = false;
    });
    during = feed.longest_ms(busy);
    taker.join();
    busy = true;
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(snapshot_ms));
      busy = false;
    });
    baseline = feed.longest_ms(busy);
    timer.join();
  }
  std::filesystem::remove_all(dir);
  const bool met = during <= 5;
  std::printf("the snapshot started in %.1f ms\n", snapshot_ms);
  std::printf("longest record() call: %.3f ms without a snapshot, %.3f ms during it (%.1f times); goal <= 5 ms: %s\n",
              baseline, during, baseline > 0 ? during / baseline : 0.0, met ? "met" : "MISSED");
  return met ? 0 : 2;
}
