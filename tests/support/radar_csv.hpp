#pragma once
// Small radar CSV recordings for tests.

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
