// Packing lidar clouds: clouds a second on one core, for a cloud of 45,000
// points (a Pandar64's at 10 Hz, as the server sends it), against building
// the same cloud's message as the lidars send it, in the same run; and the
// packed bytes against the raw cloud's, on the real captures of
// ../shared/data when they are there.
//   Goal: at least 300 clouds a second packed (a Pandar64 at 10 Hz then costs
//   at most 3 % of a core), and at most 1/4 of the raw bytes.
//
//   bench_clouds [--repeat N]

#include "bench_support.hpp"
#include "street_turn.hpp"
#include "clouds/cloud_packing.hpp"
#include "distribution/cloud_conversion.hpp"
#include "fixtures/real_lidar_clouds.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using orvane::clouds::point;

// The cloud's message as a lidar sends it.
orvane::ws::shared_message raw_message(const std::vector<point>& cloud) {
  flatbuffers::FlatBufferBuilder builder(cloud.size() * 16 + 256);
  orvane::fbs::LidarPoint* out = nullptr;
  const auto points = builder.CreateUninitializedVectorOfStructs(cloud.size(), &out);
  for (const auto& p : cloud) *out++ = orvane::fbs::LidarPoint(orvane::fbs::Position(p.x, p.y, p.z), p.intensity);
  const auto body = orvane::fbs::CreateLidarPointCloud(builder, 1, points);
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_LidarPointCloud, body.Union()));
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  const auto* data = buffer->data();
  const auto size = buffer->size();
  return {std::move(buffer), data, size};
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::stoi(argv[++i]);
    } else {
      std::printf("usage: %s [--repeat N]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  const auto cloud = orvane::bench::street_turn();
  const auto raw = raw_message(cloud);
  constexpr int rounds = 100;
  std::size_t sink = 0;
  const double baseline = orvane::bench::best_seconds(repeat, [&] {
    for (int i = 0; i < rounds; ++i) sink += raw_message(cloud).size();
  }) / rounds;
  const double packing = orvane::bench::best_seconds(repeat, [&] {
    for (int i = 0; i < rounds; ++i) sink += orvane::clouds::pack(cloud).size();
  }) / rounds;
  using orvane::gui::backend::cloud_request;
  const double form = orvane::bench::best_seconds(repeat, [&] {
    for (int i = 0; i < rounds; ++i) sink += orvane::gui::backend::cloud_in_form(raw, cloud_request{true, 0}).size();
  }) / rounds;
  const double thinned = orvane::bench::best_seconds(repeat, [&] {
    for (int i = 0; i < rounds; ++i) sink += orvane::gui::backend::cloud_in_form(raw, cloud_request{true, 0.2f}).size();
  }) / rounds;
  const double unpacking = [&] {
    const auto packed = orvane::clouds::pack(cloud);
    return orvane::bench::best_seconds(repeat, [&] {
             for (int i = 0; i < rounds; ++i) sink += orvane::clouds::unpack(packed).size();
           }) / rounds;
  }();
  std::printf("a cloud of %zu points, %zu bytes as sent (one core, best of %d):\n", cloud.size(), raw.size(), repeat);
  const auto row = [&](const char* what, double seconds) {
    std::printf("  %-38s %8.0f clouds/s  %6.2f ms  %5.2f x the message as sent\n", what, 1 / seconds, seconds * 1e3,
                seconds / baseline);
  };
  row("the message as sent (baseline)", baseline);
  row("packed", packing);
  row("packed message, from the one as sent", form);
  row("thinned to 0.2 m and packed, likewise", thinned);
  row("unpacked", unpacking);
  const double packed_ratio = static_cast<double>(orvane::clouds::pack(cloud).size()) / static_cast<double>(raw.size());
  std::printf("  packed bytes: %.3f of the message as sent\n", packed_ratio);
  bool met = 1 / form >= 300 && packed_ratio <= 0.25;

  const std::filesystem::path shared = ORVANE_SOURCE_DIR "/../shared/data";
  const std::pair<const char*, std::vector<point> (*)(const std::filesystem::path&)> captures[] = {
      {"velodyne/velodyne_vlp16.pcap", orvane::test::velodyne_capture_cloud},
      {"hesai/pandar64_dual_return.pcap", orvane::test::pandar_capture_cloud}};
  for (const auto& [file, read] : captures) {
    if (!std::filesystem::exists(shared / file)) {
      std::printf("  %s: skipped, no shared recordings at %s\n", file, shared.c_str());
      continue;
    }
    auto real = read(shared / file);
    // The server sends a quarter of a Pandar64's points; the ratio is the same for all of them.
    const double ratio =
        static_cast<double>(orvane::clouds::pack(real).size()) / static_cast<double>(raw_message(real).size());
    const auto thin = orvane::clouds::thin(real, 0.2f);
    std::printf("  %s: %zu points, packed %.3f of the raw bytes; thinned to 0.2 m, %zu points, packed %.3f\n", file,
                real.size(), ratio, thin.size(),
                static_cast<double>(orvane::clouds::pack(thin).size()) / static_cast<double>(raw_message(real).size()));
    met = met && ratio <= 0.25;
  }
  std::printf("goals: >= 300 packed clouds a second, <= 0.25 of the bytes: %s\n", met ? "met" : "MISSED");
  return sink == 0 ? 1 : met ? 0 : 2;
}
