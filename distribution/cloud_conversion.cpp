/*
 * Rebuilds a lidar cloud message in another form, and reads or names the form a cloud has. A
 * conversion verifies the message, brings either encoding into one plain vector of points, thins
 * and packs that as asked, and builds a new message for the same stream. Because both encodings
 * meet in that vector, thinning needs only one path. A process-wide delay can hold up each
 * conversion.
 */
#include "distribution/cloud_conversion.hpp"

#include "clouds/cloud_packing.hpp"
#include "fbs/orvane_generated.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {
// Atomic, so it can change while conversions run on other threads; 0 skips the sleep.
std::atomic<std::int64_t> extra_delay_ms{0};
}  // namespace

std::string form_name(const cloud_request& form) {
  std::string name = form.compressed ? "compressed" : "points";
  if (form.voxel_size > 0) {
    char voxel[32];
    // %g keeps six significant digits, so the float nearest 0.2 prints as 0.2 and not 0.200000003.
    std::snprintf(voxel, sizeof voxel, "/voxel=%g", static_cast<double>(form.voxel_size));
    name += voxel;
  }
  return name;
}

void slow_cloud_packing(std::chrono::milliseconds delay) { extra_delay_ms = delay.count(); }

cloud_request cloud_form_of(const orvane::ws::shared_message& cloud) {
  const auto* lidar = fbs::GetMessage(cloud.data())->message_as_LidarPointCloud();
  // A message of another type gets the default form, where cloud_in_form throws.
  if (!lidar) return {};
  return {lidar->encoding() == fbs::PointEncoding_compressed, lidar->voxel_size()};
}

orvane::ws::shared_message cloud_in_form(const orvane::ws::shared_message& cloud, const cloud_request& form) {
  // The accessors below follow offsets without checking bounds, so this must come first.
  flatbuffers::Verifier verifier(cloud.data(), cloud.size(), 64, 100'000'000);
  if (!fbs::VerifyMessageBuffer(verifier)) throw std::runtime_error("The message is damaged");
  const auto* lidar = fbs::GetMessage(cloud.data())->message_as_LidarPointCloud();
  if (!lidar) throw std::runtime_error("The message holds no lidar cloud");
  if (const auto delay = extra_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  std::vector<orvane::clouds::point> points;
  if (lidar->encoding() == fbs::PointEncoding_compressed) {
    // A cloud without its vector, in either encoding, leaves `points` empty and goes on as a cloud
    // of no points.
    if (const auto* packed = lidar->packed_points()) points = orvane::clouds::unpack({packed->data(), packed->size()});
  } else if (const auto* given = lidar->points()) {
    points.reserve(given->size());
    for (const auto* p : *given)
      points.push_back({p->position().x(), p->position().y(), p->position().z(), p->intensity()});
  }
  if (form.voxel_size > 0) points = orvane::clouds::thin(points, form.voxel_size);
  // A cloud thinned before (one played back) stays as thin as it was.
  const float voxel = std::max(form.voxel_size, lidar->voxel_size());

  std::vector<std::uint8_t> packed;
  if (form.compressed) packed = orvane::clouds::pack(points);
  // Only a starting size; the builder grows when it falls short.
  flatbuffers::FlatBufferBuilder builder(form.compressed ? packed.size() + 256 : points.size() * 16 + 256);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> packed_offset;
  flatbuffers::Offset<flatbuffers::Vector<const fbs::LidarPoint*>> points_offset;
  // FlatBuffers cannot build a vector inside an open table, so it is made before the cloud's
  // table. The offset not set here stays 0, and its field is left out.
  if (form.compressed) {
    packed_offset = builder.CreateVector(packed);
  } else {
    fbs::LidarPoint* out = nullptr;
    // `out` points into the builder's own memory, so it must be filled before the builder is used
    // again.
    points_offset = builder.CreateUninitializedVectorOfStructs(points.size(), &out);
    for (const auto& p : points) *out++ = fbs::LidarPoint(fbs::Position(p.x, p.y, p.z), p.intensity);
  }
  const auto body = fbs::CreateLidarPointCloud(builder, lidar->lidar_index(), points_offset,
                                               form.compressed ? fbs::PointEncoding_compressed : fbs::PointEncoding_points,
                                               packed_offset, voxel);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_LidarPointCloud, body.Union()));
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  // Read before the move below empties `buffer`; the bytes stay where they are, kept alive by the
  // message.
  const auto* data = buffer->data();
  const auto size = buffer->size();
  return {std::move(buffer), data, size, cloud.stream()};
}

}  // namespace orvane::gui::backend
