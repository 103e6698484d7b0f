/*
 * Builds the same cloud on every call, because the noise generator starts from a constant seed
 * each time. Points are ordered by firing, 64 in a row at one azimuth.
 */
#pragma once
// A Pandar64-like turn for the benchmarks: 64 rows by 700 firings (44,800
// points), over walls 5 to 60 m away.

#include "clouds/cloud_packing.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace orvane::bench {

inline std::vector<orvane::clouds::point> street_turn() {
  std::vector<orvane::clouds::point> cloud;
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 0.02);
  for (int f = 0; f < 700; ++f) {
    const double azimuth = 2 * std::numbers::pi * f / 700;
    for (int l = 0; l < 64; ++l) {
      // Evenly spaced rows, from -25 degrees at l = 0 to 15 at l = 63.
      const double elevation = (-25 + 40.0 * l / 63) * std::numbers::pi / 180;
      const double range = 5 + 55 * std::fabs(std::sin(3 * azimuth)) + noise(random);
      // The last value wraps at 256: l = 63, f = 699 gives 888, stored as 120.
      cloud.push_back({static_cast<float>(range * std::cos(elevation) * std::cos(azimuth)),
                       static_cast<float>(range * std::cos(elevation) * std::sin(azimuth)),
                       static_cast<float>(range * std::sin(elevation)), static_cast<std::uint8_t>(l * 3 + f)});
    }
  }
  return cloud;
}

}  // namespace orvane::bench
