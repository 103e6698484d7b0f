#pragma once
// Small radar CSV recordings for tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::test {

inline const std::string radar_csv_header =
    "Frame,X Position (m),Y Position (m),Z Position (m),Velocity (m/s),SNR (dB)\n";

// Frames `first` to `first + count - 1`, each with one point whose x is the
// frame number, so a receiver can tell the frames apart.
inline void write_radar_csv(const std::filesystem::path& path, int count, int first = 0, float y = 0) {
  std::ofstream out(path);
  out << radar_csv_header;
  for (int frame = first; frame < first + count; ++frame)
    out << frame << "," << frame << "," << y << ",0.5,1.0,10\n";
}

// Radar frames of 300 points each, of varied values, so they fill a disk in
// seconds even compressed.
inline void write_busy_radar_csv(const std::filesystem::path& path) {
  std::ofstream out(path);
  out << radar_csv_header;
  std::uint32_t lcg = 1;
  for (int frame = 0; frame < 600; ++frame) {
    for (int p = 0; p < 300; ++p) {
      lcg = lcg * 1664525u + 1013904223u;
      out << frame << "," << (lcg % 10000) / 100.0 << "," << ((lcg >> 8) % 4000) / 100.0 - 20 << ","
          << ((lcg >> 16) % 300) / 100.0 << ",-1.5," << (lcg >> 24) % 40 << "\n";
    }
  }
}

// A fresh folder under the temporary directory, removed on destruction.
struct temp_dir {
  temp_dir() {
    char name[] = "/tmp/orvane-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

}  // namespace orvane::test
