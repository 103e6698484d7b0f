#pragma once
// Small helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::bench {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The q-quantile (0..1) of `v`, reordering it; 0 when empty.
inline double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The picture benchmarks' command line: --frames N and --repeat R. Returns
// the exit status to end with (0 for --help, 2 for a mistake, after the
// usage line naming `program`), or -1 to go on.
inline int read_frames_and_repeat(int argc, char** argv, const char* program, unsigned& frames, int& repeat) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      frames = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else {
      std::printf("usage: %s [--frames N] [--repeat R]\n", program);
      return a == "--help" ? 0 : 2;
    }
  }
  return -1;
}

// Runs a shell command with its output thrown away; its exit status.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Best of `repeat` wall times of `work`, in seconds.
template <typename F>
double best_seconds(int repeat, F&& work) {
  double best = 1e30;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = now_ns();
    work();
    best = std::min(best, static_cast<double>(now_ns() - t0) / 1e9);
  }
  return best;
}

}  // namespace orvane::bench
