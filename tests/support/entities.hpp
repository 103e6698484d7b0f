#pragma once
// Entities datagrams and CSV recordings for tests.

#include "support/fake_radar.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::test {

struct test_entity {
  float x = 0, y = 0, velocity = 0;
  std::uint8_t entity_class = 0;
};

// A 1464-byte datagram holding `entities`; `count` < 0 writes their number.
inline std::vector<std::uint8_t> entities_datagram(const std::vector<test_entity>& entities, std::uint16_t type = 1001,
                                                   std::uint16_t version = 1, int count = -1) {
  std::vector<std::uint8_t> d(1464, 0);
  put_be16(d.data(), type);
  put_be16(d.data() + 2, version);
  put_be16(d.data() + 16, static_cast<std::uint16_t>(count < 0 ? entities.size() : count));
  for (std::size_t i = 0; i < entities.size() && 20 + 16 * i + 16 <= d.size(); ++i) {
    auto* r = d.data() + 20 + 16 * i;
    put_be_float(r, entities[i].x);
    put_be_float(r + 4, entities[i].y);
    put_be_float(r + 8, entities[i].velocity);
    r[12] = entities[i].entity_class;
  }
  return d;
}

inline const std::string entities_csv_header =
    "Frame,Class,X Position (m),Y Position (m),Z Position (m),Velocity (m/s)\n";

// Frames `first` to `first + count - 1`, each with one entity whose x is the
// frame number.
inline void write_entities_csv(const std::string& path, int count, int first = 0) {
  std::ofstream out(path);
  out << entities_csv_header;
  for (int frame = first; frame < first + count; ++frame) out << frame << ",3," << frame << ",-1,0.5,2\n";
}

}  // namespace orvane::test
