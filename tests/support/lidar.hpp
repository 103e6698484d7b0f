#pragma once
// Velodyne and Pandar64 packets for tests.

#include "support/gnss.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

struct velodyne_return {
  int block = 0, record = 0;
  std::uint16_t distance = 0;  // raw units (2 mm)
  std::uint8_t reflectivity = 0;
};

// A 1206-byte data packet whose block n has azimuth `first_azimuth + n * gap`
// (hundredths of a degree, wrapped) and the given returns.
inline std::vector<std::uint8_t> velodyne_packet(int first_azimuth, int gap, const std::vector<velodyne_return>& returns,
                                                 std::uint8_t return_mode = 0x37, std::uint8_t product = 0x22) {
  std::vector<std::uint8_t> p(1206, 0);
  for (int n = 0; n < 12; ++n) {
    auto* block = &p[static_cast<std::size_t>(n) * 100];
    block[0] = 0xFF;
    block[1] = 0xEE;
    put_le16(block + 2, static_cast<std::uint16_t>((first_azimuth + n * gap) % 36000));
  }
  for (const auto& r : returns) {
    auto* record = &p[static_cast<std::size_t>(r.block) * 100 + 4 + 3 * static_cast<std::size_t>(r.record)];
    put_le16(record, r.distance);
    record[2] = r.reflectivity;
  }
  p[1204] = return_mode;
  p[1205] = product;
  return p;
}

// Data packets of a sensor turning at 10 Hz, without returns: packet i holds
// firing periods from i * P on (P = 12 blocks, or 6 pairs in dual return),
// each `block_us` long, with the azimuths and timestamps that follows from.
// A VLP-16 fires for 110.592 us a block, a VLP-32C 55.296, an HDL-32E 46.08.
inline std::vector<std::vector<std::uint8_t>> velodyne_stream(std::size_t packets, double block_us,
                                                              std::uint8_t product, bool dual,
                                                              double first_azimuth = 0) {
  std::vector<std::vector<std::uint8_t>> stream;
  const std::size_t periods = dual ? 6 : 12;
  const double step = 0.36 * block_us;  // hundredths of a degree a block at 10 Hz
  for (std::size_t i = 0; i < packets; ++i) {
    auto p = velodyne_packet(0, 0, {}, dual ? 0x39 : 0x37, product);
    for (int n = 0; n < 12; ++n) {
      const double period = static_cast<double>(i * periods + static_cast<std::size_t>(dual ? n / 2 : n));
      const auto azimuth = static_cast<long>(std::lround(first_azimuth + period * step)) % 36000;
      put_le16(&p[static_cast<std::size_t>(n) * 100 + 2], static_cast<std::uint16_t>(azimuth));
    }
    put_le32(&p[1200], static_cast<std::uint32_t>(std::lround(1000 + static_cast<double>(i * periods) * block_us)));
    stream.push_back(std::move(p));
  }
  return stream;
}

// A 512-byte position packet carrying `sentence` at byte 206.
inline std::vector<std::uint8_t> velodyne_position_packet(const std::string& sentence) {
  std::vector<std::uint8_t> p(512, 0);
  for (std::size_t i = 0; i < sentence.size() && 206 + i < p.size(); ++i) p[206 + i] = static_cast<std::uint8_t>(sentence[i]);
  return p;
}

struct pandar_return {
  int block = 0, channel = 0;  // channel 0 is the top beam
  std::uint16_t distance = 0;  // raw units (4 mm)
  std::uint8_t reflectivity = 0;
};

// A Pandar64 point cloud packet (1194 bytes, or 1198 with a sequence number)
// whose block b has azimuth `first_azimuth + b * gap`, stamped with
// 2026-06-16 10:20:`second` UTC plus `microseconds`.
inline std::vector<std::uint8_t> pandar_packet(int first_azimuth, int gap, const std::vector<pandar_return>& returns,
                                               std::uint8_t second = 30, std::uint32_t microseconds = 0,
                                               bool with_sequence = false) {
  std::vector<std::uint8_t> p(with_sequence ? 1198 : 1194, 0);
  p[0] = 0xEE, p[1] = 0xFF, p[2] = 64, p[3] = 6, p[5] = 4;
  for (int b = 0; b < 6; ++b)
    put_le16(&p[8 + 194 * static_cast<std::size_t>(b)], static_cast<std::uint16_t>((first_azimuth + b * gap) % 36000));
  for (const auto& r : returns) {
    auto* record = &p[8 + 194 * static_cast<std::size_t>(r.block) + 2 + 3 * static_cast<std::size_t>(r.channel)];
    put_le16(record, r.distance);
    record[2] = r.reflectivity;
  }
  put_le16(&p[1180], 600);
  put_le32(&p[1182], microseconds);
  p[1186] = 0x37;
  p[1187] = 0x42;
  const std::uint8_t date[6] = {26, 6, 16, 10, 20, second};
  for (int i = 0; i < 6; ++i) p[1188 + static_cast<std::size_t>(i)] = date[i];
  return p;
}

}  // namespace orvane::test
