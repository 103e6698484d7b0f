// A packed lidar cloud, as a client (the probe, a GUI) receives one:
// unpacked, and what unpacks packs again to the same points.
#include "clouds/cloud_packing.hpp"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto points = orvane::clouds::unpack({data, size}, 1'000'000);
    if (points.size() != orvane::clouds::packed_point_count({data, size})) std::abort();
    // Any step may be stored; the points the server's step can hold pack again.
    try {
      const auto again = orvane::clouds::unpack(orvane::clouds::pack(points));
      if (again.size() != points.size()) std::abort();
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (again[i].intensity != points[i].intensity) std::abort();
        if (std::fabs(again[i].x - points[i].x) > 0.0051f * (1 + std::fabs(points[i].x) * 1e-4f)) std::abort();
      }
    } catch (const orvane::clouds::cloud_error&) {
    }
  } catch (const orvane::clouds::cloud_error&) {
  }
  return 0;
}
