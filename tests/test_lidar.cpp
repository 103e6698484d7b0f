// Lidars inside the process: the Velodyne and Pandar64 decoders against
// hand-computed returns, the calibration file, and the providers' pieces.
#include "providers/capture/offline_capture.hpp"
#include "providers/lidar/pandar_provider.hpp"
#include "providers/lidar/pandar_sdk.hpp"
#include "providers/lidar/velodyne_decoder.hpp"
#include "providers/lidar/velodyne_lidar_provider.hpp"
#include "support/fake_radar.hpp"
#include "support/lidar.hpp"
#include "support/log_capture.hpp"
#include "support/radar_csv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;

namespace {

constexpr double deg = std::numbers::pi / 180;

// One point as a test expects it. The azimuth is a double in hundredths of a degree because a
// firing's share of the block gap is seldom whole. The three trailing corrections default to zero,
// so a laser without calibration needs only the first four values.
struct expected_point {
  double azimuth_hundredths, vertical_deg, range_m;
  std::uint8_t intensity;
  double vertical_offset_m = 0, horizontal_offset_m = 0, rotation_deg = 0;
};

// The sensor-frame point of a return, written out from the format's
// geometry (y forward at azimuth 0, clockwise, x right, z up).
void expect_point(const orvane::velodyne::frame& f, std::size_t i, const expected_point& e) {
  SCOPED_TRACE("point " + std::to_string(i));
  // A failed ASSERT returns from this helper alone, not from the calling test. It is here to keep
  // the reads below inside the vectors. Every caller also checks the point or frame count itself
  // where it matters.
  ASSERT_LT(i, f.x.size());
  // The rotation correction is subtracted: a block azimuth of 9000 with a rotation of 1.5 gives 90
  // - 1.5 = 88.5 degrees. Vertical angles are positive upwards.
  const double alpha = (e.azimuth_hundredths / 100 - e.rotation_deg) * deg, omega = e.vertical_deg * deg;
  // The vertical offset is perpendicular to the beam, so it also shifts the horizontal reach. For
  // 10.1 m at -14 degrees with an offset of 0.02 m: 10.1 * 0.9703 + 0.02 * 0.2419 = 9.805 m. The
  // horizontal offset then moves the point sideways to the beam, in x and y only.
  const double xy = e.range_m * std::cos(omega) - e.vertical_offset_m * std::sin(omega);
  EXPECT_NEAR(f.x[i], xy * std::sin(alpha) - e.horizontal_offset_m * std::cos(alpha), 1e-9);
  EXPECT_NEAR(f.y[i], xy * std::cos(alpha) + e.horizontal_offset_m * std::sin(alpha), 1e-9);
  EXPECT_NEAR(f.z[i], e.range_m * std::sin(omega) + e.vertical_offset_m * std::cos(omega), 1e-9);
  EXPECT_EQ(f.intensity[i], e.intensity);
}

// A packet without returns whose azimuth wraps at its second block: it
// closes the frame in progress.
std::vector<std::uint8_t> closing_packet() { return velodyne_packet(35990, 20, {}); }

void feed(orvane::velodyne::PacketDecoder& decoder, const std::vector<std::uint8_t>& packet) {
  decoder.ProcessHDLPacket(packet.data(), static_cast<unsigned>(packet.size()));
}

// The calibration of one laser, as db_xml() writes it. Tests fill it by position, so the order of
// the fields matters: {0, 1.5, -14, 10, 2, 1} is id 0, rotation 1.5, vertical -14, distance 10,
// vertical offset 2 and horizontal offset 1.
struct px {
  int id;
  double rotation = 0, vertical = 0, distance = 0, vertical_offset = 0, horizontal_offset = 0;
  bool enabled = true;
};

// A db.xml calibration in the vendor's layout (angles in degrees, lengths in cm).
std::string db_xml(const std::vector<px>& lasers, double distance_lsb_cm = 0.2) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE boost_serialization>\n"
      << "<boost_serialization signature=\"serialization::archive\" version=\"4\">\n"
      << "<DB class_id=\"0\" tracking_level=\"1\" version=\"0\" object_id=\"_0\">\n"
      << "<distLSB_>" << distance_lsb_cm << "</distLSB_>\n<enabled_><count>" << lasers.size() << "</count>";
  // The enabled flags form a list of their own, ahead of the points. A flag carries no id, so it
  // belongs to a laser by its position in the vector alone; lasers must therefore be passed in id
  // order.
  for (const auto& l : lasers) out << "<item>" << (l.enabled ? 1 : 0) << "</item>";
  out << "</enabled_>\n<points_ class_id=\"7\" tracking_level=\"0\" version=\"0\"><count>" << lasers.size()
      << "</count><item_version>1</item_version>\n";
  for (const auto& l : lasers)
    out << "<item><px><id_>" << l.id << "</id_><rotCorrection_>" << l.rotation << "</rotCorrection_><vertCorrection_>"
        << l.vertical << "</vertCorrection_><distCorrection_>" << l.distance
        << "</distCorrection_><distCorrectionX_>0</distCorrectionX_><distCorrectionY_>0</distCorrectionY_>"
        << "<vertOffsetCorrection_>" << l.vertical_offset << "</vertOffsetCorrection_><horizOffsetCorrection_>"
        << l.horizontal_offset << "</horizOffsetCorrection_></px></item>\n";
  out << "</points_>\n</DB>\n</boost_serialization>\n";
  return out.str();
}

// Vertical angle by laser number, in degrees. Firing order interleaves two banks: an even laser k
// sits at k - 15 and an odd one at k, so laser 2 is at -13 and laser 3 at +3.
constexpr double vlp16_vertical[16] = {-15, 1, -13, 3, -11, 5, -9, 7, -7, 9, -5, 11, -3, 13, -1, 15};

}  // namespace

TEST(VelodyneDecoder, HandComputedReturns) {
  orvane::velodyne::PacketDecoder decoder;  // VLP-16 design angles until a calibration is set
  feed(decoder, velodyne_packet(0, 20,
                                {{0, 0, 5000, 10},     // laser 0 at the block's azimuth
                                 {1, 1, 2500, 20},     // laser 1, one firing later
                                 {2, 16, 1000, 30},    // laser 0 of the second firing sequence
                                 {3, 31, 1500, 40},    // laser 15 of the second sequence
                                 {11, 5, 3000, 50},    // the last block reuses the previous gap
                                 {4, 7, 0, 60}}));     // no return
  // The azimuths of this packet run from 0 to 220 and never fall, so the turn is still open and
  // nothing may be handed out yet. Only the packet after it brings the wrap.
  EXPECT_TRUE(decoder.GetFrames().empty());
  feed(decoder, closing_packet());
  ASSERT_EQ(decoder.GetFrames().size(), 1u);
  const auto& f = decoder.GetFrames().front();
  // Six returns went in and five points come out, because a distance of zero means no return.
  // Points keep the order of the blocks, and a raw distance counts 2 mm steps: 5000 is 10 m.
  ASSERT_EQ(f.x.size(), 5u);
  // A firing's share of the block's 20 hundredths: its time over 110.592 us.
  expect_point(f, 0, {0, -15, 10.0, 10});
  // Worked through: 2.304 / 110.592 is 1/48, so this point lies at 20 + 20/48 = 20.417 hundredths.
  // Record 16 fires half a block later and lands at 50; record 31 is at 0.8125 of the gap, which
  // makes 76.25.
  expect_point(f, 1, {20 + 20 * 2.304 / 110.592, 1, 5.0, 20});
  expect_point(f, 2, {40 + 20 * 55.296 / 110.592, -15, 2.0, 30});
  expect_point(f, 3, {60 + 20 * (55.296 + 15 * 2.304) / 110.592, 15, 3.0, 40});
  // Block 11 has no block after it to measure a gap from, so the 20 hundredths between blocks 10
  // and 11 serve again: 220 + 20 * 5/48 = 222.08.
  expect_point(f, 4, {220 + 20 * 5 * 2.304 / 110.592, 5, 6.0, 50});
  // The finished frame is taken off the queue, so that the emptiness check below speaks only of
  // the packet fed after it.
  decoder.GetFrames().pop_front();

  // Packets of another length are ignored.
  const std::vector<std::uint8_t> short_packet(1205, 0xFF);
  decoder.ProcessHDLPacket(short_packet.data(), 1205);
  EXPECT_TRUE(decoder.GetFrames().empty());
}

TEST(VelodyneDecoder, CorrectionsFileWithADisabledLaser) {
  temp_dir dir;
  std::vector<px> lasers;
  for (int i = 0; i < 16; ++i) lasers.push_back({i, 0, vlp16_vertical[i]});
  // Laser 0 gets a value in every correction, each different, so that swapped fields or signs
  // would show in the point. Its lengths are centimetres in the file and come out as 0.10, 0.02
  // and 0.01 m.
  lasers[0] = {0, 1.5, -14, 10, 2, 1};
  lasers[1].enabled = false;
  std::ofstream(dir / "db.xml") << db_xml(lasers, 0.4);
  orvane::velodyne::PacketDecoder decoder;
  decoder.SetCorrectionsFile(dir / "db.xml");
  feed(decoder, velodyne_packet(9000, 20, {{0, 0, 2500, 7}, {0, 1, 2500, 8}, {0, 2, 1000, 9}}));
  feed(decoder, closing_packet());
  ASSERT_EQ(decoder.GetFrames().size(), 1u);
  const auto& f = decoder.GetFrames().front();
  ASSERT_EQ(f.x.size(), 2u);  // laser 1 is disabled
  // The file's distance unit of 0.4 cm replaces the built-in 2 mm: 2500 * 0.004 + 0.10 = 10.10 m.
  // Laser 2 below has no corrections, so its 1000 units are plainly 4.0 m.
  expect_point(f, 0, {9000, -14, 2500 * 0.004 + 0.10, 7, 0.02, 0.01, 1.5});
  expect_point(f, 1, {9000 + 20 * 2 * 2.304 / 110.592, -13, 4.0, 9});

  // Two kinds of failure must give the same exception type: a file that opens but whose XML breaks
  // off, and a path where there is no file.
  std::ofstream(dir / "bad.xml") << "<boost_serialization><DB>";
  EXPECT_THROW(decoder.SetCorrectionsFile(dir / "bad.xml"), std::runtime_error);
  EXPECT_THROW(decoder.SetCorrectionsFile(dir / "missing.xml"), std::runtime_error);
}

TEST(VelodyneDecoder, DualReturnAndThirtyTwoLasers) {
  // Dual return: blocks pair up under one azimuth; the gap spans two blocks.
  std::vector<std::uint8_t> dual(1206, 0);
  // Blocks n and n + 1 of a pair carry one azimuth: 0 and 1 are at 1000, 2 and 3 at 1040. Each
  // block starts with its two marker bytes, and everything left at zero counts as no return.
  for (int n = 0; n < 12; ++n) {
    dual[static_cast<std::size_t>(n) * 100] = 0xFF;
    dual[static_cast<std::size_t>(n) * 100 + 1] = 0xEE;
    put_le16(&dual[static_cast<std::size_t>(n) * 100 + 2], static_cast<std::uint16_t>(1000 + (n / 2) * 40));
  }
  put_le16(&dual[1 * 100 + 4], 500);        // block 1, laser 0: the strongest return
  // Records are three bytes each after the four-byte block head, so record 16 starts 48 bytes in.
  // Its point is expected half way through the 40 hundredths between pairs, at 1060; halving a gap
  // taken from the neighbouring block would give 1040, as that gap is zero.
  put_le16(&dual[3 * 100 + 4 + 48], 750);   // block 3, record 16: laser 0, second sequence
  dual[1204] = 0x39;
  orvane::velodyne::PacketDecoder decoder;
  feed(decoder, dual);
  feed(decoder, closing_packet());
  ASSERT_EQ(decoder.GetFrames().size(), 1u);
  expect_point(decoder.GetFrames().front(), 0, {1000, -15, 1.0, 0});
  expect_point(decoder.GetFrames().front(), 1, {1040 + 40 * 0.5, -15, 1.5, 0});

  // 32 lasers: one sequence per block, timed by the product byte.
  temp_dir dir;
  std::vector<px> lasers;
  for (int i = 0; i < 32; ++i) lasers.push_back({i, 0, -30.0 + i});
  std::ofstream(dir / "db32.xml") << db_xml(lasers);
  struct model_case {
    std::uint8_t product;
    double fraction_of_record_10;
  };
  // Record 10 tells the two timings apart. With 0x21 the lasers fire one by one, 10 * 1.152 /
  // 46.08 = 0.25 of the gap; with 0x28 they fire in pairs, so it is in the sixth pair at 5 * 2.304
  // / 55.296 = 0.208.
  for (const auto& m : {model_case{0x21, 10 * 1.152 / 46.08}, model_case{0x28, 5 * 2.304 / 55.296}}) {
    SCOPED_TRACE(int{m.product});
    orvane::velodyne::PacketDecoder d32;
    d32.SetCorrectionsFile(dir / "db32.xml");
    feed(d32, velodyne_packet(2000, 16, {{0, 10, 1000, 1}, {0, 31, 1000, 2}}, 0x37, m.product));
    feed(d32, closing_packet());
    ASSERT_EQ(d32.GetFrames().size(), 1u);
    // The azimuth is 2000 + 16 * 0.25 = 2004 for the first case and 2003.33 for the second. Both
    // expect 2.0 m from 1000 units, since the calibration file says 0.2 cm a step whatever the
    // product byte is.
    expect_point(d32.GetFrames().front(), 0, {2000 + 16 * m.fraction_of_record_10, -20, 2.0, 1});
    EXPECT_NEAR(d32.GetFrames().front().z[1], 2.0 * std::sin(1 * deg), 1e-9);  // laser 31: +1 degree
  }
}

TEST(VelodyneDecoder, FramesEndAtTheWrap) {
  orvane::velodyne::PacketDecoder decoder;
  // Three turns of 10 packets, 360 degrees each, one return per block.
  std::vector<velodyne_return> every_block;
  // One return in each of the 12 blocks makes the count easy to check: 10 packets of 12 blocks at
  // 3 degrees are 360 degrees, hence 120 points a turn. The last block is at 357 degrees, so the
  // next packet's 0 is a wrap.
  for (int n = 0; n < 12; ++n) every_block.push_back({n, 0, 1000, 1});
  for (int turn = 0; turn < 3; ++turn)
    for (int p = 0; p < 10; ++p) feed(decoder, velodyne_packet(p * 3600, 300, every_block));
  // The third turn ends only when the fourth begins.
  ASSERT_EQ(decoder.GetFrames().size(), 2u);
  EXPECT_EQ(decoder.GetFrames()[0].x.size(), 120u);
  EXPECT_EQ(decoder.GetFrames()[1].x.size(), 120u);
  feed(decoder, velodyne_packet(0, 300, every_block));
  EXPECT_EQ(decoder.GetFrames().size(), 3u);
}

namespace {
// The macro has to be a string literal, because it is joined to the text after it by the compiler.
// The recordings lie beside the source tree, not in it, so the tests that read them skip when they
// are absent.
const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";
}

TEST(VelodyneDecoder, RealRecording) {
  const auto path = shared_data / "velodyne/velodyne_vlp16.pcap";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  velodyne_lidar_provider::lidar_packet_decoder decoder;
  offline_capture capture(path.string(), "cannot open");
  offline_capture::record record;
  std::size_t data = 0, position = 0, points = 0;
  while (capture.next(record)) {
    // Payload length alone sorts the datagrams: 1206 bytes is a data packet, 512 a position
    // packet, and a record of any other length is counted nowhere. Only data packets reach the
    // decoder.
    if (const auto* p = offline_capture::payload(record, 1206)) {
      ++data;
      decoder.ProcessHDLPacket(p, 1206);
    } else if (offline_capture::payload(record, 512)) {
      ++position;
    }
  }
  EXPECT_EQ(data, 84u);
  EXPECT_EQ(position, 16u);
  // Plausible points: within range, and within the lasers' +-15 degrees.
  for (const auto& f : decoder.GetFrames()) {
    // Only finished frames are summed. Points after the last wrap stay in the decoder's open turn
    // and are not part of the check on the total.
    points += f.x.size();
    for (std::size_t i = 0; i < f.x.size(); ++i) {
      const double r = std::sqrt(f.x[i] * f.x[i] + f.y[i] * f.y[i] + f.z[i] * f.z[i]);
      ASSERT_GT(r, 0.2);
      ASSERT_LT(r, 131.0);
      // A beam at angle w has |z| = r * sin(w), so this bounds the angle without computing it. The
      // extra 0.01 degree leaves room for rounding at the outermost lasers.
      ASSERT_LE(std::abs(f.z[i]), r * std::sin(15.01 * deg));
    }
  }
  // The recording starts part way through a turn: that part ends at the wrap.
  EXPECT_EQ(decoder.GetFrames().size(), 1u);
  // Its product byte says HDL-32E; its timing says VLP-16.
  EXPECT_EQ(decoder.detected_model(), orvane::velodyne::model::vlp16);
  EXPECT_GT(points, 5000u);
}

TEST(VelodyneCorrections, UnitFileOrEachModelsDefaults) {
  // Without a calibration nothing is written anywhere: the defaults are built in.
  velodyne_lidar_provider::lidar_packet_decoder defaults;
  EXPECT_TRUE(defaults.corrections_path.empty());

  temp_dir dir;
  std::vector<px> lasers;
  // The angles rise evenly, so laser 1 is at 2 * 1 - 15 = -13 here but at +1 in the built-in
  // table. The point checked below therefore shows which of the two was used.
  for (int i = 0; i < 16; ++i) lasers.push_back({i, 0, 2.0 * i - 15});  // not the interleaved default
  std::ofstream(dir / "unit.xml") << db_xml(lasers);
  velodyne_lidar_provider::lidar_packet_decoder unit(dir / "unit.xml");
  // The product byte names a 32-laser model on purpose. A calibration with 16 lasers has to
  // outweigh it, so the point is timed as a VLP-16's: 1000 + 40/48 = 1000.83 hundredths.
  auto packet = velodyne_packet(1000, 40, {{0, 1, 1000, 3}}, 0x37, 0x21);
  feed(unit, packet);
  feed(unit, closing_packet());
  ASSERT_EQ(unit.GetFrames().size(), 1u);
  EXPECT_EQ(unit.detected_model(), orvane::velodyne::model::vlp16);  // 16 lasers: no need to wait
  expect_point(unit.GetFrames().front(), 0, {1000 + 40 * 2.304 / 110.592, -13, 2.0, 3});

  // A well-formed file whose only laser is disabled is refused just like a missing one, since no
  // point could ever come from it.
  std::ofstream(dir / "none.xml") << db_xml({{0, 0, 0, 0, 0, 0, false}});
  for (const char* name : {"missing.xml", "none.xml"}) {
    SCOPED_TRACE(name);
    try {
      velodyne_lidar_provider::lidar_packet_decoder bad(dir / name);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The exception is caught by hand because its text matters as well as its type: it must name
      // the file. The division binds tighter than the plus, so the path is joined before it is
      // appended.
      EXPECT_NE(std::string(e.what()).find("Failed to read the Velodyne corrections file " + dir / name),
                std::string::npos)
          << e.what();
    }
  }
}

namespace {

// Degrees by record number. Even entries climb from -30.67 to -10.67 and odd ones from -9.33 to
// 10.67, so neighbouring records are about 21 degrees apart and a record matched to the wrong
// laser is far off.
constexpr double hdl32e_vertical[32] = {-30.67, -9.33, -29.33, -8.00, -28.00, -6.67, -26.67, -5.33,
                                        -25.33, -4.00, -24.00, -2.67, -22.67, -1.33, -21.33, 0.00,
                                        -20.00, 1.33,  -18.67, 2.67,  -17.33, 4.00,  -16.00, 5.33,
                                        -14.67, 6.67,  -13.33, 8.00,  -12.00, 9.33,  -10.67, 10.67};
constexpr double vlp32c_vertical[32] = {-25,    -1,    -1.667, -15.639, -11.31, 0,     -0.667, -8.843,
                                        -7.254, 0.333, -0.333, -6.148,  -5.333, 1.333, 0.667,  -4,
                                        -4.667, 1.667, 1,      -3.667,  -3.333, 3.333, 2.333,  -2.667,
                                        -3,     7,     4.667,  -2.333,  -2,     15,    10.333, -1.333};
// Each laser's own azimuth correction in degrees, in the same order as the vertical angles.
// expect_point() subtracts it, so record 0 with -1.4 points 1.4 degrees further clockwise than its
// block.
constexpr double vlp32c_rotation[32] = {-1.4, 4.2, -1.4, 1.4, -1.4, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4,
                                        1.4,  -4.2, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4, 4.2, -4.2, 1.4,
                                        -1.4, 1.4, -1.4, 1.4, -1.4, 4.2, -4.2, 1.4, -1.4, 1.4};

// Reads the little-endian azimuth at bytes 2 and 3 of a 100-byte block: 0x10, 0x27 is 10000, or
// 100 degrees. It returns a double so that the gaps computed from it are split into fractions, not
// whole hundredths.
double azimuth_of_block(const std::vector<std::uint8_t>& packet, int n) {
  const auto* p = &packet[static_cast<std::size_t>(n) * 100 + 2];
  return p[0] | p[1] << 8;
}

}  // namespace

// One stream per model and mode, told from the data alone: every record of
// the first block (or pair) against the published angles and timing.
TEST(VelodyneDecoder, EveryModelWithItsPublishedGeometry) {
  using orvane::velodyne::model;
  // The product byte is what the stream claims, block_us is how fast its blocks really follow each
  // other, and expected is the model the decoder must settle on. Where the first two disagree,
  // timing has to win.
  struct model_case {
    const char* name;
    std::uint8_t product;
    double block_us;
    bool dual;
    model expected;
  };
  const model_case cases[] = {
      {"VLP-16", 0x22, 110.592, false, model::vlp16},
      {"VLP-16 dual return", 0x22, 110.592, true, model::vlp16},
      {"VLP-16, early firmware's HDL-32E byte", 0x21, 110.592, false, model::vlp16},
      {"VLP-16 dual return, early firmware", 0x21, 110.592, true, model::vlp16},
      {"HDL-32E", 0x21, 46.08, false, model::hdl32e},
      {"HDL-32E, firmware without factory bytes", 0x00, 46.08, false, model::hdl32e},
      {"HDL-32E dual return", 0x21, 46.08, true, model::hdl32e},
      {"VLP-32C", 0x28, 55.296, false, model::vlp32c},
      {"VLP-32C dual return", 0x28, 55.296, true, model::vlp32c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 300 degrees, every case passes 360 within 80 packets and none gets round a
    // second time, so exactly one frame finishes and it holds the first packet.
    auto stream = velodyne_stream(80, c.block_us, c.product, c.dual, 30000);
    // Returns in the first block (and its pair) only: 1000 + k raw units,
    // reflectivity k, and 2000 + k in the pair's second block.
    for (int b = 0; b < (c.dual ? 2 : 1); ++b)
      for (int k = 0; k < 32; ++k) {
        auto* record = &stream[0][static_cast<std::size_t>(b * 100 + 4 + 3 * k)];
        put_le16(record, static_cast<std::uint16_t>(1000 * (b + 1) + k));
        // The reflectivity names the record and the block it came from: record 5 of the second
        // block has 105. The largest value is 31 + 100 = 131, which still fits a byte.
        record[2] = static_cast<std::uint8_t>(k + 100 * b);
      }
    orvane::velodyne::PacketDecoder decoder;
    for (const auto& p : stream) feed(decoder, p);
    EXPECT_EQ(decoder.detected_model(), c.expected);
    ASSERT_EQ(decoder.GetFrames().size(), 1u);  // the turn wraps within the stream
    const auto& f = decoder.GetFrames().front();
    ASSERT_EQ(f.x.size(), c.dual ? 64u : 32u);

    const double azimuth = azimuth_of_block(stream[0], 0);
    // The gap is read back from the packet, since azimuths there are whole hundredths. In dual
    // return blocks 0 and 1 share an azimuth, so the next one is in block 2. At 300 degrees no
    // wrap can fall between them.
    const double gap = azimuth_of_block(stream[0], c.dual ? 2 : 1) - azimuth;
    // The VLP-32C counts distance in 4 mm steps and the others in 2 mm steps: 1000 units are 4 m
    // or 2 m. A wrongly told model therefore shows in the range as well.
    const double unit = c.expected == model::vlp32c ? 0.004 : 0.002;
    for (int k = 0; k < 32; ++k) {
      SCOPED_TRACE("record " + std::to_string(k));
      double vertical = 0, rotation = 0, firing_us = 0, block_us = 0;
      switch (c.expected) {
        case model::vlp16:
          // The 32 records are two runs through 16 lasers. Record 18 is laser 2 of the second run,
          // fired at 55.296 + 2 * 2.304 = 59.904 us of the block's 110.592.
          vertical = vlp16_vertical[k % 16], firing_us = (k / 16) * 55.296 + (k % 16) * 2.304, block_us = 110.592;
          break;
        case model::hdl32e: vertical = hdl32e_vertical[k], firing_us = k * 1.152, block_us = 46.08; break;
        case model::vlp32c:
          // Two lasers fire at once, so the integer division gives records 10 and 11 the same 5 *
          // 2.304 = 11.52 us. This is also the one model here with a rotation for each laser.
          vertical = vlp32c_vertical[k], rotation = vlp32c_rotation[k], firing_us = (k / 2) * 2.304, block_us = 55.296;
          break;
        case model::unknown: break;
      }
      for (int b = 0; b < (c.dual ? 2 : 1); ++b) {
        // In dual return the two returns of a record stand next to each other in the frame: record
        // 3 gives points 6 and 7. The second of them has raw distance 2003 and reflectivity 103.
        const auto i = static_cast<std::size_t>(c.dual ? 2 * k + b : k);
        expect_point(f, i,
                     {azimuth + gap * firing_us / block_us, vertical, (1000 * (b + 1) + k) * unit,
                      static_cast<std::uint8_t>(k + 100 * b), 0, 0, rotation});
      }
    }
  }
}

// A dual-return VLP-16 over three turns: three clouds, each with both
// returns of every firing of its turn, and no small cloud at a turn's end.
TEST(VelodyneDecoder, DualReturnTurnsGiveOnlyFullClouds) {
  // 904.2 firings of 0.398 degrees a turn, 6 a packet: 453 packets make
  // three turns and the start of a fourth.
  const double step = 0.36 * 110.592;
  auto stream = velodyne_stream(453, 110.592, 0x22, true);
  std::size_t returns_in_three_turns = 0;
  for (std::size_t i = 0; i < stream.size(); ++i)
    for (int n = 0; n < 12; ++n) {
      auto* block = &stream[i][static_cast<std::size_t>(n) * 100];
      // Every record gets a distance, so none is dropped as empty and point counts can be compared
      // with firings. The blocks of a pair differ, 2500 against 3000, so the two returns are never
      // the same.
      for (int k = 0; k < 32; ++k) put_le16(block + 4 + 3 * k, static_cast<std::uint16_t>(n % 2 ? 3000 : 2500));
      // A firing's number is six for each packet before it plus its pair in this one; times the
      // step, that is its angle since the start. Each block before the third wrap adds its 32
      // records, so a whole firing adds 64.
      if (static_cast<double>(i * 6 + static_cast<std::size_t>(n / 2)) * step < 3 * 36000) returns_in_three_turns += 32;
    }
  orvane::velodyne::PacketDecoder decoder;
  for (const auto& p : stream) feed(decoder, p);
  ASSERT_EQ(decoder.GetFrames().size(), 3u);
  std::size_t points = 0;
  for (const auto& f : decoder.GetFrames()) {
    // A turn is 36000 / 39.81 = 904.2 firings of 64 points. The limits admit 904 to 906, while a
    // turn cut short, or a stray cloud of a few points at its end, would fail.
    EXPECT_GE(f.x.size(), 904u * 64);
    EXPECT_LE(f.x.size(), 906u * 64);
    points += f.x.size();
  }
  // Both returns of a firing fall in the same cloud: nothing split off.
  EXPECT_EQ(points % 2, 0u);
  // The 64 allows one firing with both returns to fall on the other side of a wrap, as the decoder
  // works from rounded azimuths and the count above from exact ones.
  EXPECT_NEAR(static_cast<double>(points), static_cast<double>(returns_in_three_turns), 64);
}

TEST(VelodyneProvider, PointConversion) {
  orvane::velodyne::frame f;
  f.x = {1, -4.5};
  f.y = {2, 0};
  f.z = {3, -1};
  f.intensity = {40, 255};
  std::vector<fbs::LidarPoint> points;
  ASSERT_TRUE(lidar_points_of(f, points));
  ASSERT_EQ(points.size(), 2u);
  // The axes change on the way out: x is the sensor's forward y, y is its negated x, and z stays.
  // The point (1, 2, 3) becomes (2, -1, 3), and x = -4.5 becomes y = 4.5.
  EXPECT_EQ(points[0].position().x(), 2.0f);
  EXPECT_EQ(points[0].position().y(), -1.0f);
  EXPECT_EQ(points[0].position().z(), 3.0f);
  EXPECT_EQ(points[0].intensity(), 40);
  EXPECT_EQ(points[1].position().y(), 4.5f);

  log_capture log;
  // One intensity too few makes the frame inconsistent. The vector still holds the two points from
  // above, so finding it empty shows that a refused frame clears old results instead of leaving
  // them to be sent.
  f.intensity.pop_back();
  EXPECT_FALSE(lidar_points_of(f, points));
  EXPECT_TRUE(points.empty());
  EXPECT_NE(log.text().find("Lidar PCAP frame's X, Y, Z and intensity numbers mismatch! Skipping the frame..."),
            std::string::npos);
}

TEST(VelodyneProvider, SourceTexts) {
  struct source_case {
    const char* text;
    bool live;
    std::uint16_t data, position;
  };
  // Only the exact lower-case word, alone or with ports after a colon, means live. "udpx" and
  // "UDP" are file names, and a file source still reports the default ports, which go unused for
  // it.
  const source_case cases[] = {{"udp", true, 2368, 8308},         {"udp:2400", true, 2400, 8308},
                               {"udp:2400:8400", true, 2400, 8400}, {"drive.pcap", false, 2368, 8308},
                               {"udpx", false, 2368, 8308},       {"UDP", false, 2368, 8308}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = parse_velodyne_source(c.text);
    EXPECT_EQ(s.live, c.live);
    EXPECT_EQ(s.data_port, c.data);
    EXPECT_EQ(s.position_port, c.position);
    if (!c.live) {
      EXPECT_EQ(s.path, c.text);
    }
  }
  const auto calibrated = parse_velodyne_source("udp:2400?calibration=/etc/unit db.xml");
  EXPECT_TRUE(calibrated.live);
  EXPECT_EQ(calibrated.data_port, 2400);
  EXPECT_EQ(calibrated.calibration, "/etc/unit db.xml");
  const auto recorded = parse_velodyne_source("drive.pcap?calibration=VLP-32C.xml");
  EXPECT_EQ(recorded.path, "drive.pcap");
  EXPECT_EQ(recorded.calibration, "VLP-32C.xml");
  EXPECT_TRUE(parse_velodyne_source("drive.pcap").calibration.empty());
  EXPECT_THROW(parse_velodyne_source("drive.pcap?calibration="), std::invalid_argument);
  // A named sensor: only its datagrams are read.
  const auto named = parse_velodyne_source("udp:2400:8400/192.168.1.201?calibration=db.xml");
  EXPECT_TRUE(named.live);
  EXPECT_EQ(named.data_port, 2400);
  EXPECT_EQ(named.position_port, 8400);
  ASSERT_TRUE(named.sensor);
  EXPECT_EQ(named.sensor->to_string(), "192.168.1.201");
  EXPECT_EQ(named.calibration, "db.xml");
  EXPECT_EQ(parse_velodyne_source("udp/10.0.0.7").sensor->to_string(), "10.0.0.7");
  EXPECT_FALSE(parse_velodyne_source("udp").sensor);
  // The sensor has to be an IPv4 address in figures: a host name and an IPv6 address are both
  // refused. A text that begins as a live source but goes wrong throws and is not taken for a file
  // name.
  EXPECT_THROW(parse_velodyne_source("udp/lidar.local"), std::invalid_argument);
  EXPECT_THROW(parse_velodyne_source("udp/fe80::1"), std::invalid_argument);
  EXPECT_THROW(parse_velodyne_source("udp:x"), std::invalid_argument);
  EXPECT_THROW(parse_velodyne_source("udp:70000"), std::invalid_argument);
}

TEST(VelodyneProvider, LiveDestructionIsPrompt) {
  // The temporary socket closes at the end of the statement, which leaves its port number free for
  // the provider to bind.
  const auto data_port = udp_socket().port();
  const auto position_port = udp_socket().port();
  log_capture log;
  const auto source = "udp:" + std::to_string(data_port) + ":" + std::to_string(position_port);
  auto provider = std::make_unique<velodyne_lidar_provider>(source, 0, std::chrono::system_clock::now(), false, 0);
  provider->start();
  // The pause lets the provider's threads get as far as waiting for data, so that destruction is
  // timed while they wait and not before they have begun.
  std::this_thread::sleep_for(300ms);
  provider->restart(std::chrono::system_clock::now());
  const auto before = std::chrono::steady_clock::now();
  provider.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The log is read after the provider is gone, because the line about finishing is written while
  // it shuts down.
  const auto text = log.text();
  EXPECT_NE(text.find("Realtime data source (" + source + ") doesn't support restarting"), std::string::npos) << text;
  EXPECT_NE(text.find("Finished reading Velodyne data from UDP."), std::string::npos) << text;
  EXPECT_NE(text.find("Velodyne: UDP port " + std::to_string(data_port) + " receive buffer "), std::string::npos);
}

namespace {

// The point of a Pandar64 return from the design tables: in the sensor's
// frame x = d cos w sin t (right), y = d cos w cos t (forward); the layer
// hands it over turned half a turn (x left, y backwards).
void expect_pandar_point(const orvane::pandar::point& p, double azimuth_deg, double offset_deg, double elevation_deg,
                         double range_m, std::uint8_t reflectivity) {
  // The channel's azimuth offset is added to the block's azimuth, where the Velodyne check
  // subtracts its rotation. Coordinates are floats here, hence the tolerance of 1e-5 and not 1e-9.
  const double theta = (azimuth_deg + offset_deg) * deg, omega = elevation_deg * deg;
  EXPECT_NEAR(p.x, -range_m * std::cos(omega) * std::sin(theta), 1e-5);
  EXPECT_NEAR(p.y, -range_m * std::cos(omega) * std::cos(theta), 1e-5);
  EXPECT_NEAR(p.z, range_m * std::sin(omega), 1e-5);
  EXPECT_FLOAT_EQ(p.intensity, reflectivity / 255.0f);
}

}  // namespace

TEST(PandarDecoder, HandComputedReturnsAndTheWrap) {
  orvane::pandar::pandar64_decoder decoder;
  // Blocks are 0.2 degrees apart from 10 degrees on, so block 2 is at 10.4 and block 5 at 11.0.
  // Distances count 4 mm steps: 2500 is 10 m and 500 is 2 m.
  const auto first = pandar_packet(1000, 20,
                                   {{0, 0, 2500, 100},    // channel 1: top beam
                                    {2, 6, 500, 10},      // channel 7: +1.042 degrees
                                    {5, 63, 1250, 255},   // channel 64: bottom beam
                                    {3, 20, 0, 9}},       // no return
                                   30, 250000);
  ASSERT_TRUE(decoder.add_packet(first.data(), first.size()));
  double timestamp = 0;
  EXPECT_FALSE(decoder.take_finished(timestamp));
  const auto second = pandar_packet(2000, 20, {{0, 17, 100, 1}}, 30, 350000, true);  // with a sequence number
  ASSERT_TRUE(decoder.add_packet(second.data(), second.size()));
  // Block 0 is at 359.8 degrees and block 1 back at 0, which ends the turn. The packet has no
  // returns, so the four points of the cloud come from the two packets before it.
  const auto wrap = pandar_packet(35980, 20, {}, 30, 450000);
  ASSERT_TRUE(decoder.add_packet(wrap.data(), wrap.size()));
  const auto cloud = decoder.take_finished(timestamp);
  ASSERT_TRUE(cloud);
  ASSERT_EQ(cloud->points.size(), 4u);
  // The three packets are stamped .25, .35 and .45 s. The cloud must carry the first of these, the
  // time its turn began, not the time of the packet that closed it.
  EXPECT_DOUBLE_EQ(timestamp, 1781605230.25);  // 2026-06-16 10:20:30.25 UTC, the first packet's
  expect_pandar_point(cloud->points[0], 10.0, -1.042, 14.882, 10.0, 100);
  expect_pandar_point(cloud->points[1], 10.4, 1.042, 1.860, 2.0, 10);
  expect_pandar_point(cloud->points[2], 11.0, -1.042, -24.897, 5.0, 255);
  expect_pandar_point(cloud->points[3], 20.0, -1.042, 0.0, 0.4, 1);  // channel 18
  EXPECT_FALSE(decoder.take_finished(timestamp));

  // Not point cloud packets.
  auto bad = first;
  bad[0] = 0xFF;
  EXPECT_FALSE(decoder.add_packet(bad.data(), bad.size()));
  // The bytes are those of a packet accepted above; only the length passed is wrong, so it is the
  // length check that refuses it.
  EXPECT_FALSE(decoder.add_packet(first.data(), 1193));
}

TEST(PandarDecoder, IntensityClamp) {
  // Scaling to 0..255 cuts the fraction off: 0.5 gives 127.5 and so 127, and 0.999 gives 254.
  // Values outside 0..1 are clamped. NaN needs its own answer, since converting it to an integer
  // is undefined.
  const std::pair<float, int> cases[] = {{0.5f, 127}, {1.5f, 255}, {-0.2f, 0}, {0.0f, 0}, {1.0f, 255},
                                         {std::numeric_limits<float>::quiet_NaN(), 0}, {0.999f, 254}};
  for (const auto& [in, out] : cases) EXPECT_EQ(pandar_intensity(in), out) << in;
}

TEST(PandarProvider, LocalizationPortsAndLifecycle) {
  const auto start = std::chrono::system_clock::now();
  {
    // A recording that cannot be opened must not make the constructor or start() throw. The
    // localization calls are then checked on a provider that has no data at all.
    pandar_provider provider("Pandar64", "/nonexistent.pcap", 0, start, 0, false);
    provider.start();
    EXPECT_NO_THROW(provider.enable_localization(false));
    try {
      provider.enable_localization(true);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Pandar doesn't provide GNSS positioning");
    }
  }
  // A port that is no number, or one too large, is refused in the constructor, before there is any
  // thread or socket to clean up.
  EXPECT_THROW(pandar_provider("Pandar64", "127.0.0.1:port", 0, start, 0, false), std::invalid_argument);
  EXPECT_THROW(pandar_provider("Pandar64", "127.0.0.1:99999999999", 0, start, 0, false), std::invalid_argument);
  const auto port = udp_socket().port();
  auto live = std::make_unique<pandar_provider>("Pandar64", "127.0.0.1:" + std::to_string(port), 1, start, 0, false);
  live->start();
  live->restart(start);  // nothing for a live sensor
  const auto before = std::chrono::steady_clock::now();
  live.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(PandarSdk, OnlyTheNamedSensorIsHeard) {
  const auto port = udp_socket().port();
  // Counted in the SDK's callback while the test polls it, hence atomic. It is declared before the
  // SDK so that it outlives the callback holding a reference to it.
  std::atomic<int> clouds{0};
  orvane::pandar::PandarGeneralSDK sdk("127.0.0.2", port, 0, 0,
                                       [&](std::shared_ptr<orvane::pandar::point_cloud> cloud, double) {
                                         if (cloud && !cloud->points.empty()) ++clouds;
                                       },
                                       nullptr, nullptr, 0, 0, 0, "Pandar64", "", "", "", "", false);
  sdk.Start();
  std::this_thread::sleep_for(200ms);
  const auto turn = pandar_packet(1000, 20, {{0, 0, 2500, 1}});
  const auto wrap = pandar_packet(35990, 20, {{0, 0, 2500, 1}});
  udp_socket other("127.0.0.1"), sensor("127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    other.send_to(turn, "127.0.0.1", port);
    other.send_to(wrap, "127.0.0.1", port);
  }
  // Silence can only be shown by waiting: datagrams from the other address get 300 ms to arrive
  // and be counted before the total is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clouds, 0);
  for (int i = 0; i < 3; ++i) {
    sensor.send_to(turn, "127.0.0.1", port);
    sensor.send_to(wrap, "127.0.0.1", port);
  }
  for (int i = 0; i < 100 && clouds < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clouds, 3);  // one turn per wrap
  sdk.Stop();
}

TEST(PandarSdk, RealRecording) {
  const auto path = shared_data / "hesai/pandar64_dual_return.pcap";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  std::vector<std::pair<std::size_t, double>> clouds;  // points, time
  double farthest = 0;
  {
    orvane::pandar::PandarGeneralSDK sdk(path.string(),
                                         [&](std::shared_ptr<orvane::pandar::point_cloud> cloud, double t) {
                                           clouds.emplace_back(cloud->points.size(), t);
                                           for (const auto& p : cloud->points)
                                             farthest = std::max(farthest, double{std::hypot(p.x, p.y, p.z)});
                                         },
                                         0, 0, 0, "Pandar64", "", "", false, false);
    sdk.Start();
    // Waits up to 5 s for the four clouds but stops as soon as they are there. The short sleep
    // after it gives an unexpected fifth cloud time to show up.
    for (int i = 0; i < 500 && clouds.size() < 4; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
  }
  // 0.4 s of a 10 Hz sensor: four turns, the last still open at the end.
  ASSERT_EQ(clouds.size(), 4u);
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    EXPECT_GT(clouds[i].first, 100000u);
    // The ceiling is 64 channels * 1800 firings a turn * 2 returns = 230,400 points. Two turns
    // merged into one cloud would pass it or break the 0.1 s spacing below.
    EXPECT_LT(clouds[i].first, 64u * 1800 * 2);
    if (i > 0) {
      EXPECT_NEAR(clouds[i].second - clouds[i - 1].second, 0.1, 0.01);
    }
  }
  // The sensor stamps 2020-06-25 12:02:09 (its year byte counts from 1900).
  EXPECT_NEAR(clouds[0].second, 1593086529.977341, 1e-3);
  // A 16-bit distance in 4 mm steps reaches at most 65536 * 0.004 = 262.144 m; the extra metre is
  // margin for rounding. A wrong unit or a misread field would go beyond it.
  EXPECT_LT(farthest, 4 * 65.536 + 1);
}

// Random and mutated packets for a fixed time: no crash, no sanitizer report.
TEST(LidarDecoders, Fuzzed) {
  log_silence quiet;
  // The fixed seed gives the same sequence of packets on each run. How far along it a run gets
  // depends on the machine, because the loop is bounded by time.
  std::mt19937 rng(1234);
  std::vector<velodyne_return> returns;
  for (int n = 0; n < 12; ++n) returns.push_back({n, n * 2, static_cast<std::uint16_t>(1000 + n), 5});
  // The first seed wraps by itself: from 35000 in steps of 100, block 10 reaches 36000. Finished
  // frames therefore turn up even when the packets fed around it are spoiled.
  std::vector<std::vector<std::uint8_t>> velodyne_seeds = {velodyne_packet(35000, 100, returns),
                                                           velodyne_packet(0, 20, returns, 0x39, 0x28)};
  // Streams whose model is told by timing: the first packet is held.
  for (const auto& [block_us, product, dual] : {std::tuple{46.08, 0x21, false}, std::tuple{110.592, 0x21, true},
                                                std::tuple{55.296, 0x31, false}, std::tuple{46.08, 0x00, true}})
    for (auto& p : velodyne_stream(2, block_us, static_cast<std::uint8_t>(product), dual, 35500)) {
      for (int n = 0; n < 12; ++n) put_le16(&p[static_cast<std::size_t>(n) * 100 + 4], 1000);
      velodyne_seeds.push_back(std::move(p));
    }
  const std::vector<std::vector<std::uint8_t>> pandar_seeds = {pandar_packet(35900, 20, {{0, 0, 100, 1}, {5, 63, 9, 9}}),
                                                               pandar_packet(0, 0, {{1, 1, 65535, 255}}, 59, 999999, true)};
  std::optional<orvane::velodyne::PacketDecoder> velodyne{std::in_place};
  orvane::pandar::pandar64_decoder pandar;
  std::size_t iterations = 0, frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 50; ++i, ++iterations) {
      auto v = velodyne_seeds[rng() % velodyne_seeds.size()];
      auto p = pandar_seeds[rng() % pandar_seeds.size()];
      for (auto* packet : {&v, &p}) {
        // One packet in four is random throughout. The rest have one to eight bytes overwritten,
        // which keeps most of the structure and so gets further into the decoders.
        if (rng() % 4 == 0) {
          for (auto& b : *packet) b = static_cast<std::uint8_t>(rng());
        } else {
          for (int flips = 1 + static_cast<int>(rng() % 8); flips > 0; --flips)
            (*packet)[rng() % packet->size()] = static_cast<std::uint8_t>(rng());
        }
        // Half the time the first block's marker is put back, as a packet with a broken one may be
        // refused at once and would exercise little else.
        if (rng() % 2 == 0) {
          (*packet)[0] = packet == &v ? 0xFF : 0xEE;
          (*packet)[1] = packet == &v ? 0xEE : 0xFF;
        }
      }
      // A fresh decoder now and then tells the model again.
      if (rng() % 8 == 0) velodyne.emplace();
      feed(*velodyne, v);
      frames += velodyne->GetFrames().size();
      // Frames are counted and dropped each time, so the queue does not grow over the whole run.
      velodyne->GetFrames().clear();
      // A third of the Pandar packets are announced shorter than they are, down to zero bytes. The
      // remainder is below p.size(), so the length given never exceeds the buffer.
      const auto size = rng() % 3 == 0 ? static_cast<std::size_t>(rng() % p.size()) : p.size();
      pandar.add_packet(p.data(), size);
      double t = 0;
      if (pandar.take_finished(t)) ++frames;
    }
  }
  // These guard against a run that proves nothing: enough packets must have been tried, and some
  // must have got all the way to a finished frame.
  EXPECT_GT(iterations, 1000u);
  EXPECT_GT(frames, 0u);
}
