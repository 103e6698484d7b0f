// The Foxglove conversions on one core, against building the native message
// of the same data, in the same run:
//   - a lidar cloud of 45,000 points (a Pandar64's at 10 Hz) to
//     foxglove.PointCloud, against building its LidarPointCloud;
//   - a camera picture's JPEG (1280 x 720) to foxglove.CompressedImage,
//     against building its CameraFrame;
//   - and what each further Foxglove client costs: framing one converted
//     message for a client, for the cloud and for a message of 1 KiB (the
//     bytes are shared, so the two cost the same).
//   Goal: each conversion at most 1.5 times its native message's cost, and a
//   client's framing of the cloud at most 2 times that of the small message.
//
//   bench_foxglove [--repeat N]

#include "bench_support.hpp"
#include "street_turn.hpp"
#include "fbs/orvane_generated.h"
#include "foxglove/conversion.hpp"
#include "foxglove/session.hpp"
#include "pictures/jpeg_codec.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace fbs = orvane::fbs;
namespace fg = orvane::foxglove;

namespace {

// The cloud's message as a lidar provider builds it.
flatbuffers::DetachedBuffer native_cloud(const std::vector<orvane::clouds::point>& cloud) {
  flatbuffers::FlatBufferBuilder builder(cloud.size() * 16 + 256);
  fbs::LidarPoint* out = nullptr;
  const auto points = builder.CreateUninitializedVectorOfStructs(cloud.size(), &out);
  for (const auto& p : cloud) *out++ = fbs::LidarPoint(fbs::Position(p.x, p.y, p.z), p.intensity);
  const auto body = fbs::CreateLidarPointCloud(builder, 1, points);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_LidarPointCloud, body.Union()));
  return builder.Release();
}

// A picture's message with its JPEG, as the picture converter builds it.
flatbuffers::DetachedBuffer native_picture(const std::vector<std::uint8_t>& jpeg) {
  flatbuffers::FlatBufferBuilder builder(jpeg.size() + 256);
  const auto plane = builder.CreateVector(jpeg.data(), jpeg.size());
  const auto image = fbs::CreateImage(builder, fbs::ImageFormat_jpeg, 1280, 720, plane);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(builder, 0, image).Union()));
  return builder.Release();
}

std::vector<std::uint8_t> camera_jpeg() {
  const unsigned w = 1280, h = 720;
  const auto sizes = orvane::pictures::yuv420p_plane_sizes(w, h);
  std::vector<std::uint8_t> y(sizes[0]), u(sizes[1], 128), v(sizes[2], 120);
  std::mt19937 random(5);
  for (unsigned r = 0; r < h; ++r)
    for (unsigned c = 0; c < w; ++c) y[r * w + c] = static_cast<std::uint8_t>((r / 8 + c / 8) * 7 + random() % 24);
  orvane::pictures::raw_picture raw;
  raw.width = w;
  raw.height = h;
  raw.planes = {y, u, v};
  orvane::pictures::jpeg_encoder encoder;
  const auto jpeg = encoder.encode(raw, 80);
  return {jpeg.begin(), jpeg.end()};
}

volatile std::size_t sink_bytes = 0;

}  // namespace

int main(int argc, char** argv) {
  int repeat = 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--repeat") repeat = std::atoi(argv[i + 1]);
  constexpr int rounds = 40;
  const auto cloud = orvane::bench::street_turn();
  const auto jpeg = camera_jpeg();
  const auto cloud_message = native_cloud(cloud);
  const auto picture_message = native_picture(jpeg);
  const auto& cloud_native = *fbs::GetMessage(cloud_message.data());
  const auto& picture_native = *fbs::GetMessage(picture_message.data());
  constexpr std::uint64_t time = 1'700'000'000'000'000'000;

  const auto per = [&](auto&& work) { return orvane::bench::best_seconds(repeat, [&] {
                                             for (int r = 0; r < rounds; ++r) work();
                                           }) / rounds; };
  const double cloud_build = per([&] { sink_bytes = sink_bytes + native_cloud(cloud).size(); });
  const double cloud_convert = per([&] { sink_bytes = sink_bytes + fg::convert(cloud_native, time, "lidar/0").size(); });
  const double picture_build = per([&] { sink_bytes = sink_bytes + native_picture(jpeg).size(); });
  const double picture_convert =
      per([&] { sink_bytes = sink_bytes + fg::convert(picture_native, time, "camera/0").size(); });

  // A client's share: framing one converted message for it.
  std::vector<orvane::ws::shared_message> sent;
  sent.reserve(1024);
  fg::session client("bench", fg::server_offer{}, {{1, "lidar/0", fg::schema_kind::point_cloud}}, {},
                     orvane::ws::new_stream("bench time"),
                     {[&](orvane::ws::shared_message m) { sent.push_back(std::move(m)); }, [](const fg::channel&) {},
                      [](const fg::channel&) {}});
  const std::string subscribe = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})";
  client.on_message(reinterpret_cast<const std::uint8_t*>(subscribe.data()), subscribe.size(), true);
  const auto converted = fg::convert(cloud_native, time, "lidar/0");
  const orvane::ws::shared_message big(converted.owner(), converted.data(), converted.size(),
                                       orvane::ws::new_stream("bench cloud"));
  const std::vector<std::uint8_t> kib(1024, 7);
  const auto small = orvane::ws::shared_message::copy_of(kib.data(), kib.size(), big.stream());
  constexpr int clients = 512;
  const auto framing = [&](const orvane::ws::shared_message& m) {
    return orvane::bench::best_seconds(repeat, [&] {
             for (int c = 0; c < clients; ++c) client.deliver(1, m, {time + static_cast<std::uint64_t>(c), 0, 0});
             sent.clear();
           }) / clients;
  };
  const double frame_big = framing(big), frame_small = framing(small);

  const double cloud_ratio = cloud_convert / cloud_build, picture_ratio = picture_convert / picture_build,
               framing_ratio = frame_big / frame_small;
  std::printf("%-34s %12s %12s %8s\n", "", "native us", "foxglove us", "ratio");
  std::printf("%-34s %12.1f %12.1f %8.2f\n", "45,000-point cloud (PointCloud)", cloud_build * 1e6, cloud_convert * 1e6,
              cloud_ratio);
  std::printf("%-34s %12.1f %12.1f %8.2f   (JPEG of %zu bytes)\n", "1280x720 picture (CompressedImage)",
              picture_build * 1e6, picture_convert * 1e6, picture_ratio, jpeg.size());
  std::printf("%-34s %12.3f %12.3f %8.2f   (a %zu-byte cloud against 1 KiB)\n", "a client's framing, us",
              frame_small * 1e6, frame_big * 1e6, framing_ratio, converted.size());
  const bool met = cloud_ratio <= 1.5 && picture_ratio <= 1.5 && framing_ratio <= 2;
  std::printf("goals (conversions at most 1.5x native, framing at most 2x): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
