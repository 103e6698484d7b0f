// Packed and thinned lidar clouds: every position back within 1 cm and every
// intensity exact, over synthetic clouds of each lidar's shape and the real
// captures; damaged packed clouds refused; thinning one point per voxel.

#include "clouds/cloud_packing.hpp"
#include "distribution/cloud_conversion.hpp"
#include "fixtures/real_lidar_clouds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using orvane::clouds::point;
using namespace std::chrono_literals;

namespace {

// The path is joined by string literal concatenation, so ORVANE_SOURCE_DIR has to be a macro
// holding a literal. RealCaptures is skipped when the recordings are not in this folder beside the
// source tree.
const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";

// A spinning lidar's turn: `lasers` rows from -`spread` to +`spread` degrees,
// `returns` returns a firing (the second a little farther), over a street of
// walls 5 to 60 m away.
std::vector<point> spinning(int lasers, double spread, int firings, int returns) {
  std::vector<point> cloud;
  // The seed comes from the shape, so spinning(16, 15, 1800, 1) is seeded with 17800 on each run
  // and a failing cloud can be made again.
  std::mt19937 random(static_cast<unsigned>(lasers * 1000 + firings));
  std::uniform_real_distribution<double> noise(-0.02, 0.02);
  for (int f = 0; f < firings; ++f) {
    const double azimuth = 2 * std::numbers::pi * f / firings;
    for (int r = 0; r < returns; ++r) {
      for (int l = 0; l < lasers; ++l) {
        // The first laser points at -spread and the last at +spread: 16 lasers over 15 degrees
        // stand 30 / 15 = 2 degrees apart. The max keeps a single laser from dividing by zero.
        const double elevation = (-spread + 2 * spread * l / std::max(1, lasers - 1)) * std::numbers::pi / 180;
        // The sine takes the wall from 5 to 60 m and back six times a turn. A second return lies
        // 0.4 m behind the first, and the noise moves each point by up to 2 cm, so neighbours are
        // close but not equal.
        const double range = 5 + 55 * std::fabs(std::sin(3 * azimuth)) + r * 0.4 + noise(random);
        // Points are stored by firing, then return, then laser. The intensity differs between
        // neighbouring lasers and firings, so a cloud that came back reordered would fail the
        // intensity check: laser 3 of firing 250 gets (21 + 250) % 256 = 15.
        cloud.push_back({static_cast<float>(range * std::cos(elevation) * std::cos(azimuth)),
                         static_cast<float>(range * std::cos(elevation) * std::sin(azimuth)),
                         static_cast<float>(range * std::sin(elevation)), static_cast<std::uint8_t>((l * 7 + f) % 256)});
      }
    }
  }
  return cloud;
}

// Packs and unpacks one cloud and compares it point by point, so unpacking must keep the order as
// well as the values. A failed ASSERT leaves only this helper; the calling test goes on with its
// next cloud.
void expect_round_trip(const std::vector<point>& cloud, bool lidar_shaped = true) {
  const auto packed = orvane::clouds::pack(cloud);
  EXPECT_EQ(orvane::clouds::packed_point_count(packed), cloud.size());
  const auto back = orvane::clouds::unpack(packed);
  ASSERT_EQ(back.size(), cloud.size());
  double worst = 0;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const auto& a = cloud[i];
    const auto& b = back[i];
    // The error is the distance in space, not per axis, and is taken in double so that the
    // subtraction adds no float rounding. At 100 km neighbouring floats are already about 8 mm
    // apart, which leaves little of the 1 cm.
    worst = std::max(worst, std::hypot(double{a.x} - b.x, double{a.y} - b.y, double{a.z} - b.z));
    ASSERT_EQ(a.intensity, b.intensity) << "point " << i;
  }
  EXPECT_LT(worst, 0.01);
  // 16 bytes a point in a raw cloud; the packed form must hold a quarter of that.
  if (lidar_shaped && cloud.size() > 1000) {
    // The limit comes to 4 bytes a point: the 28,800 points of the single-return VLP-16 cloud must
    // pack into less than 115,200 bytes.
    EXPECT_LT(static_cast<double>(packed.size()), 16.0 * static_cast<double>(cloud.size()) / 4);
  }
}

}  // namespace

TEST(CloudPacking, EveryPositionWithinOneCentimetreAndEveryIntensity) {
  struct cloud_case {
    const char* name;
    std::vector<point> cloud;
    bool lidar_shaped = true;  // random points are not held to the lidars' ratio
  };
  std::mt19937 random(7);
  std::uniform_real_distribution<float> anywhere(-300.f, 300.f);
  std::vector<point> scattered;
  // The cast wraps the intensity at 256, so the 5000 points go through every byte value many
  // times.
  for (int i = 0; i < 5000; ++i)
    scattered.push_back({anywhere(random), anywhere(random), anywhere(random), static_cast<std::uint8_t>(i)});
  // The bound case is the accepted side of the coordinate limit; the refused side, 100'001, is in
  // UnpackablePointsAndDamagedCloudsAreRefused. Change the two together.
  const cloud_case cases[] = {
      {"empty", {}},
      {"one point", {{1.234f, -5.678f, 0.005f, 255}}},
      {"far points at 200 m", {{200.f, 0.f, 0.f, 1}, {-200.f, 200.f, -3.f, 2}, {0.f, -199.995f, 200.f, 3}}},
      {"at the packable bound", {{100'000.f, -100'000.f, 99'999.99f, 0}}},
      {"scattered, no order", scattered, false},
      {"VLP-16", spinning(16, 15, 1800, 1)},
      {"VLP-16 dual return", spinning(16, 15, 1800, 2)},
      {"HDL-32E", spinning(32, 20, 2170, 1)},
      {"VLP-32C dual return", spinning(32, 20, 1800, 2)},
      {"Pandar64", spinning(64, 20, 1800, 1)},
      {"Pandar64 dual return", spinning(64, 20, 700, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_round_trip(c.cloud, c.lidar_shaped);
  }
}

TEST(CloudPacking, RealCaptures) {
  // Each capture is paired with the function that reads its format, as the two lidars' packets
  // need different readers.
  const std::pair<const char*, std::vector<point> (*)(const std::filesystem::path&)> captures[] = {
      {"velodyne/velodyne_vlp16.pcap", orvane::test::velodyne_capture_cloud},
      {"hesai/pandar64_dual_return.pcap", orvane::test::pandar_capture_cloud}};
  for (const auto& [file, read] : captures) {
    SCOPED_TRACE(file);
    const auto path = shared_data / file;
    // The skip returns from the whole test, so when the first capture is absent the second is not
    // tried either.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared recordings at " << shared_data;
    const auto cloud = read(path);
    // This also keeps the size ratio check in force, since expect_round_trip applies it only above
    // 1000 points.
    ASSERT_GT(cloud.size(), 5000u);
    expect_round_trip(cloud);
    std::printf("%s: %zu points, packed to %.3f of the raw bytes\n", file, cloud.size(),
                static_cast<double>(orvane::clouds::pack(cloud).size()) / (16.0 * cloud.size()));
  }
}

// fuzz/make_seeds.py packs clouds from docs/packed_clouds.md alone, in Python,
// with zstd frames of raw blocks: the server's reader takes them.
TEST(CloudPacking, CloudsPackedFromTheDocumentAlone) {
  // A file that cannot be opened reads as no bytes. unpack refuses those, so a missing seed fails
  // the test and does not pass for an empty cloud.
  const auto read = [](const char* name) {
    std::ifstream in(std::string(ORVANE_SOURCE_DIR "/fuzz/corpus/packed_cloud/") + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(orvane::clouds::unpack(read("empty")).empty());
  const auto one = orvane::clouds::unpack(read("one"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].x, 1.5, 1e-6);
  EXPECT_NEAR(one[0].y, -2.25, 1e-6);
  EXPECT_NEAR(one[0].z, 0.3, 1e-6);
  EXPECT_EQ(one[0].intensity, 7);
  const auto ring = orvane::clouds::unpack(read("ring"));
  ASSERT_EQ(ring.size(), 640u);
  EXPECT_NEAR(ring[17].x, 5.5 * std::cos(0.157), 0.006);
  EXPECT_NEAR(ring[17].z, -1.4, 0.006);
  EXPECT_EQ(ring[17].intensity, 9);
}

TEST(CloudPacking, UnpackablePointsAndDamagedCloudsAreRefused) {
  for (const float bad : {std::nanf(""), INFINITY, -INFINITY, 100'001.f}) {
    // The bad value sits in one coordinate of the second point, after a good one: a single such
    // coordinate must refuse the whole cloud.
    const std::vector<point> cloud{{1, 2, 3, 4}, {0, bad, 0, 0}};
    EXPECT_THROW(orvane::clouds::pack(cloud), orvane::clouds::cloud_error) << bad;
  }
  const auto cloud = spinning(16, 15, 200, 1);
  const auto packed = orvane::clouds::pack(cloud);
  // Every cut is refused; no flip reads out of bounds, and one either is
  // refused or gives exactly the points the header promises.
  for (std::size_t size = 0; size < packed.size(); ++size) {
    const std::vector<std::uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THROW(orvane::clouds::unpack(cut), orvane::clouds::cloud_error) << size;
  }
  // Every third byte is tried, with the bit chosen by its offset. As 3 and 8 share no factor, each
  // run of eight flips covers all eight bit positions: 0, 3, 6, 1, 4, 7, 2, 5.
  for (std::size_t at = 0; at < packed.size(); at += 3) {
    auto flipped = packed;
    flipped[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    try {
      // A flip may go unnoticed in the values, so only the count is compared. An exception of
      // another type than cloud_error is not caught and fails the test.
      EXPECT_EQ(orvane::clouds::unpack(flipped).size(), orvane::clouds::packed_point_count(flipped));
    } catch (const orvane::clouds::cloud_error&) {
    }
  }
  auto longer = packed;
  longer.push_back(0);
  EXPECT_THROW(orvane::clouds::unpack(longer), orvane::clouds::cloud_error);
  // The second argument limits how many points are accepted: this cloud has 16 * 200 = 3200, so a
  // limit of 3199 refuses it.
  EXPECT_THROW(orvane::clouds::unpack(packed, cloud.size() - 1), orvane::clouds::cloud_error);
}

TEST(CloudThinning, OnePointPerOccupiedVoxel) {
  struct thin_case {
    const char* name;
    std::vector<point> cloud;
    float voxel;
  };
  const thin_case cases[] = {
      {"empty", {}, 0.2f},
      {"one point", {{0.05f, 0.05f, 0.05f, 9}}, 0.2f},
      {"two in one voxel, one in the next", {{0.01f, 0.01f, 0.01f, 1}, {0.19f, 0.1f, 0.f, 2}, {0.21f, 0.f, 0.f, 3}}, 0.2f},
      {"either side of zero", {{-0.01f, 0.f, 0.f, 1}, {0.01f, 0.f, 0.f, 2}}, 0.5f},
      {"VLP-16 at 0.1 m", spinning(16, 15, 1800, 1), 0.1f},
      {"Pandar64 dual return at 0.5 m", spinning(64, 20, 700, 2), 0.5f},
      {"Pandar64 at the largest voxel", spinning(64, 20, 1800, 1), 10.f},
      {"at the smallest voxel", spinning(16, 15, 300, 2), 0.001f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    using key = std::tuple<long, long, long>;
    // Rounding down, not towards zero, keeps the voxels on either side of zero apart: at 0.5 m,
    // -0.01 falls in voxel -1 and 0.01 in voxel 0.
    const auto voxel_of = [&](const point& p) {
      return key{std::lround(std::floor(double{p.x} / c.voxel)), std::lround(std::floor(double{p.y} / c.voxel)),
                 std::lround(std::floor(double{p.z} / c.voxel))};
    };
    std::map<key, std::size_t> first;  // each voxel's first point
    // emplace leaves an existing key alone, so the lowest index stays. In the three-point case,
    // points 0 and 1 share voxel 0 and point 2 is in voxel 1, which leaves indices 0 and 2.
    for (std::size_t i = 0; i < c.cloud.size(); ++i) first.emplace(voxel_of(c.cloud[i]), i);
    const auto thinned = orvane::clouds::thin(c.cloud, c.voxel);
    // Equal counts, together with no voxel seen twice below, prove that every occupied voxel kept
    // a point.
    ASSERT_EQ(thinned.size(), first.size());
    std::set<key> seen;
    std::size_t previous = 0;
    for (const auto& p : thinned) {
      const auto k = voxel_of(p);
      EXPECT_TRUE(seen.insert(k).second) << "a second point in one voxel";
      // at throws if a thinned point lies in a voxel that no source point occupies, which fails
      // the test.
      const auto& q = c.cloud[first.at(k)];
      EXPECT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z && p.intensity == q.intensity) << "not the voxel's first";
      EXPECT_GE(first.at(k), previous) << "out of order";
      previous = first.at(k);
    }
  }
  // Thinning drops points that are not finite and keeps the rest, whereas pack refuses the whole
  // cloud.
  const std::vector<point> with_bad{{std::nanf(""), 0, 0, 0}, {1, 1, 1, 1}, {INFINITY, 0, 0, 0}};
  EXPECT_EQ(orvane::clouds::thin(with_bad, 1.f).size(), 1u);
}

TEST(CloudThinning, VoxelSizesOutOfRangeAreRefused) {
  for (const float good : {0.f, 0.001f, 0.2f, 10.f}) EXPECT_NO_THROW(orvane::clouds::check_voxel_size(good)) << good;
  // The second value is about -1e-9: the range has no tolerance just below zero, although zero
  // itself is accepted.
  for (const float bad : {-0.1f, -0.f - 1e-9f, 0.0005f, 10.01f, std::nanf(""), INFINITY, -INFINITY}) {
    EXPECT_THROW(orvane::clouds::check_voxel_size(bad), std::invalid_argument) << bad;
    // The cloud is empty here, so the size has to be checked even when there is nothing to thin.
    EXPECT_THROW(orvane::clouds::thin({}, bad), std::invalid_argument) << bad;
  }
}

// A cloud message in each form, from the clouds as sent and from a packed
// one (a recording may hold either): its points, encoding and voxel size.
TEST(CloudForms, EachFormFromEitherEncoding) {
  using orvane::gui::backend::cloud_request;
  const auto cloud = spinning(16, 15, 900, 1);
  // The voxel size is only written into the message as a label; the points are stored as given,
  // without thinning.
  const auto message = [](const std::vector<point>& points, const cloud_request& form) {
    flatbuffers::FlatBufferBuilder b;
    // Only one of the two offsets is set, and the other stays null, which leaves its field out of
    // the message. Both vectors must be finished before the table is begun, as FlatBuffers does
    // not allow nested building.
    flatbuffers::Offset<flatbuffers::Vector<const orvane::fbs::LidarPoint*>> raw;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> packed;
    if (form.compressed) {
      packed = b.CreateVector(orvane::clouds::pack(points));
    } else {
      std::vector<orvane::fbs::LidarPoint> lidar_points;
      for (const auto& p : points) lidar_points.emplace_back(orvane::fbs::Position(p.x, p.y, p.z), p.intensity);
      raw = b.CreateVectorOfStructs(lidar_points);
    }
    b.Finish(orvane::fbs::CreateMessage(
        b, orvane::fbs::MessageType_LidarPointCloud,
        orvane::fbs::CreateLidarPointCloud(b, 3, raw,
                                           form.compressed ? orvane::fbs::PointEncoding_compressed
                                                           : orvane::fbs::PointEncoding_points,
                                           packed, form.voxel_size)
            .Union()));
    auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(b.Release());
    // Pointer and size are read before the move: arguments are evaluated in no fixed order, and a
    // moved-from buffer could no longer be asked. The bytes themselves stay where they are.
    const auto* data = buffer->data();
    const auto size = buffer->size();
    return orvane::ws::shared_message(std::move(buffer), data, size);
  };
  // The expected counts come from thin itself, which OnePointPerOccupiedVoxel checks separately;
  // here only the conversion is under test.
  const auto thinned = orvane::clouds::thin(cloud, 0.5f).size();
  // Thinned after packing, points on a voxel's edge may move across it.
  const auto thinned_packed = orvane::clouds::thin(orvane::clouds::unpack(orvane::clouds::pack(cloud)), 0.5f).size();
  struct form_case {
    const char* name;
    cloud_request from, to;
    std::size_t points;
    float voxel;
  };
  const form_case cases[] = {
      {"as sent to packed", {}, {true, 0}, cloud.size(), 0},
      {"as sent to packed, thinned", {}, {true, 0.5f}, thinned, 0.5f},
      {"as sent to thinned", {}, {false, 0.5f}, thinned, 0.5f},
      {"packed to thinned", {true, 0}, {false, 0.5f}, thinned_packed, 0.5f},
      {"packed to packed, thinned", {true, 0}, {true, 0.5f}, thinned_packed, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = orvane::gui::backend::cloud_in_form(message(cloud, c.from), c.to);
    EXPECT_EQ(orvane::gui::backend::cloud_form_of(converted), (cloud_request{c.to.compressed, c.voxel}));
    const auto* lidar = orvane::fbs::GetMessage(converted.data())->message_as_LidarPointCloud();
    ASSERT_TRUE(lidar);
    EXPECT_EQ(lidar->lidar_index(), 3);
    // A packed cloud has to be unpacked to count its points, which also shows that the converted
    // bytes can be read.
    const auto count = c.to.compressed ? orvane::clouds::unpack({lidar->packed_points()->data(),
                                                                  lidar->packed_points()->size()}).size()
                                       : lidar->points()->size();
    EXPECT_EQ(count, c.points);
  }
  // A cloud thinned before stays as thin as it was.
  const auto repacked = orvane::gui::backend::cloud_in_form(message(cloud, {false, 0.2f}), {true, 0});
  EXPECT_EQ(orvane::gui::backend::cloud_form_of(repacked), (cloud_request{true, 0.2f}));
  // A default-made message holds no cloud, and the conversion must report that by throwing.
  EXPECT_THROW(orvane::gui::backend::cloud_in_form(orvane::ws::shared_message(), {true, 0}), std::runtime_error);
}
