// Decoding speed of the localization inputs, each against reading the same
// file's bytes in the same run:
//  - NCOM: packets per second through the NCOM decoder, fed byte by byte;
//  - GNSS logs: messages per second (RMC sentences and UBX HNR-PVT messages,
//    alternating) framed and parsed by the GNSS message reader.
//
//   bench_localization [--packets N] [--messages N] [--repeat N]

#include "bench_support.hpp"
#include "providers/localization/gnss_message_reader.hpp"
#include "providers/localization/ncom_decoder.hpp"

#include <boost/log/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace orvane::gui::backend;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> ncom_packet(int i) {
  std::vector<std::uint8_t> p(72, 0);
  p[0] = 0xE7;
  // Ten milliseconds a packet, starting over after 6000 packets, so the value stays below 60000
  // and fits the two bytes it is split into, low byte first.
  const auto ms = static_cast<std::uint16_t>((i * 10) % 60000);
  p[1] = static_cast<std::uint8_t>(ms);
  p[2] = static_cast<std::uint8_t>(ms >> 8);
  p[21] = 4;
  // Radians, moving by 1e-7 degrees a packet so that successive packets differ; a million packets
  // cover 0.1 degrees.
  const double latitude = (48.1 + i * 1e-7) * M_PI / 180, longitude = 11.5 * M_PI / 180;
  std::memcpy(&p[23], &latitude, 8);  // the benchmark runs on little-endian hosts
  std::memcpy(&p[31], &longitude, 8);
  p[52] = 0x10, p[53] = 0x20, p[54] = 0x05;
  p[62] = i % 10 == 0 ? 0 : 16;
  if (p[62] == 0) p[63] = 0x2A, p[64] = 0x50, p[65] = 0xFE;
  // The value sits above a lowest bit of 1: -36 | 1 is -35, stored as 0xDD.
  if (p[62] == 16) p[70] = static_cast<std::uint8_t>((-18 * 2) | 1);
  // Has to come after all the fields: it sums bytes 1 to 70 modulo 256, leaving out the leading
  // 0xE7 and the sum's own byte.
  std::uint8_t sum = 0;
  for (int k = 1; k < 71; ++k) sum = static_cast<std::uint8_t>(sum + p[k]);
  p[71] = sum;
  return p;
}

std::string rmc_line(int i) {
  char line[128];
  // i counts hundredths of a second: 123456 gives 00:20:34.56, printed as 002034.56. The
  // latitude's last four digits follow i and start over every 10000.
  const int n = std::snprintf(line, sizeof line, "$GNRMC,%02d%02d%02d.%02d,A,4807.%04d,N,01131.0000,E,19.4,0.0,160626,,,A",
                              (i / 360000) % 24, (i / 6000) % 60, (i / 100) % 60, i % 100, i % 10000);
  unsigned sum = 0;
  // XOR of the characters between '$' and '*', both left out. The next snprintf then starts at
  // line[n], over the terminating zero; the body is 63 characters, so the tail fits in the 128.
  for (int k = 1; k < n; ++k) sum ^= static_cast<unsigned char>(line[k]);
  std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "*%02X\r\n", sum);
  return line;
}

std::vector<std::uint8_t> ubx_message(int i) {
  std::vector<std::uint8_t> m(80, 0);
  m[0] = 0xB5, m[1] = 0x62, m[2] = 0x28, m[4] = 72;
  std::uint8_t* p = &m[6];
  p[4] = 0xEA, p[5] = 0x07, p[6] = 6, p[7] = 16, p[8] = 10, p[9] = 20, p[10] = static_cast<std::uint8_t>(i % 60);
  p[11] = 0x07, p[16] = 3, p[17] = 0x01;
  // Units of 1e-7 degrees: 115000000 is 11.5 and 481000000 is 48.1, the same place as in
  // ncom_packet.
  const std::int32_t lon = 115000000, lat = 481000000 + i;
  std::memcpy(p + 20, &lon, 4);
  std::memcpy(p + 24, &lat, 4);
  std::uint8_t a = 0, b = 0;
  // Two running sums modulo 256 over bytes 2 to 77, so without the two sync bytes and the checksum
  // itself. b must add the a already updated for this byte, which makes the result depend on the
  // order of the bytes.
  for (std::size_t k = 2; k < 78; ++k) a = static_cast<std::uint8_t>(a + m[k]), b = static_cast<std::uint8_t>(b + a);
  m[78] = a, m[79] = b;
  return m;
}

// Seconds to read the whole file in 1 MiB blocks; `total` gets its size.
double read_bytes(const fs::path& path, std::size_t& total) {
  const auto t0 = orvane::bench::now_ns();
  // Allocated inside the timed part and as large as the block in ncom_decoding, so the two timings
  // share this cost.
  std::vector<char> block(1 << 20);
  total = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) total += n;
  std::fclose(f);
  return static_cast<double>(orvane::bench::now_ns() - t0) / 1e9;
}

void ncom_decoding(int packets, int repeat) {
  const auto path = fs::temp_directory_path() / "orvane-bench.ncom";
  {
    // The enclosing braces destroy the stream, and so flush and close the file, before the first
    // read.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < packets; ++i) {
      const auto p = ncom_packet(i);
      out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  double best_read = 1e9, best_decode = 1e9;
  std::size_t bytes = 0, decoded = 0;
  // Summing the latitudes and printing the sum keeps the decoded values in use. It runs on over
  // all repeats, unlike decoded, which restarts in each pass.
  double checksum = 0;
  for (int r = 0; r < repeat; ++r) {
    best_read = std::min(best_read, read_bytes(path, bytes));
    const auto t0 = orvane::bench::now_ns();
    // A fresh decoder each pass, created inside the timed part, so no pass depends on the state
    // another left in it.
    ncom_decoder decoder;
    std::vector<char> block(1 << 20);
    decoded = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) {
      for (std::size_t i = 0; i < n; ++i) {
        if (decoder.feed(static_cast<std::uint8_t>(block[i])) != 1) continue;
        ++decoded;
        if (const auto lat = decoder.latitude()) checksum += *lat;
      }
    }
    std::fclose(f);
    best_decode = std::min(best_decode, static_cast<double>(orvane::bench::now_ns() - t0) / 1e9);
  }
  std::printf("ncom: %zu packets, %.1f MB; decode %.0f packets/s (%.1f MB/s); read bytes %.1f MB/s; "
              "decode/read %.3f (checksum %.1f)\n",
              decoded, static_cast<double>(bytes) / 1e6, static_cast<double>(decoded) / best_decode,
              static_cast<double>(bytes) / 1e6 / best_decode, static_cast<double>(bytes) / 1e6 / best_read,
              best_read / best_decode, checksum);
  fs::remove(path);
}

void gnss_parsing(int messages, int repeat) {
  const auto path = fs::temp_directory_path() / "orvane-bench-gnss.log";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < messages; ++i) {
      // Alternating text lines and binary messages make the reader switch between the two framings
      // at each message.
      if (i % 2 == 0) {
        out << rmc_line(i);
      } else {
        const auto m = ubx_message(i);
        out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
      }
    }
  }
  double best_read = 1e9, best_parse = 1e9;
  std::size_t bytes = 0, fixes = 0, read_messages = 0;
  double checksum = 0;
  for (int r = 0; r < repeat; ++r) {
    best_read = std::min(best_read, read_bytes(path, bytes));
    const auto t0 = orvane::bench::now_ns();
    interrupt_event interrupt;
    interruptible_reader in(path, interrupt);
    gnss_message_reader reader(in, true, true);
    gnss_fix fix;
    fixes = 0;
    while (reader.next(fix)) {
      ++fixes;
      checksum += fix.latitude;
    }
    // Messages and fixes are counted apart, and the rate printed below uses the messages.
    read_messages = reader.messages();
    best_parse = std::min(best_parse, static_cast<double>(orvane::bench::now_ns() - t0) / 1e9);
  }
  std::printf("gnss log: %zu messages (%zu fixes), %.1f MB; parse %.0f messages/s (%.1f MB/s); read bytes %.1f MB/s; "
              "parse/read %.3f (checksum %.1f)\n",
              read_messages, fixes, static_cast<double>(bytes) / 1e6,
              static_cast<double>(read_messages) / best_parse, static_cast<double>(bytes) / 1e6 / best_parse,
              static_cast<double>(bytes) / 1e6 / best_read, best_read / best_parse, checksum);
  fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  int packets = 1'000'000, messages = 1'000'000, repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--packets" && i + 1 < argc) {
      packets = std::stoi(argv[++i]);
    } else if (arg == "--messages" && i + 1 < argc) {
      messages = std::stoi(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      // With no pass at all the best times would stay at 1e9, so 0 and negative values become 1.
      repeat = std::max(1, std::stoi(argv[++i]));
    } else {
      std::printf("usage: %s [--packets N] [--messages N] [--repeat N]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  boost::log::core::get()->set_logging_enabled(false);
  ncom_decoding(packets, repeat);
  gnss_parsing(messages, repeat);
  return 0;
}
