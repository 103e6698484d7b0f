/*
 * Turns raw sensor packets into frames of points in metres, one frame per turn. A packet of the
 * right length first settles which model sent it, if that is still open; this fills tables of
 * angles, firing times and units by record. Each block then combines its azimuth with those tables
 * to place its 32 records. The open frame, the last block gap, the last azimuth and the packet
 * stamp carry over between packets, so one decoder must see one stream, in order. Finished frames
 * queue up for the caller to remove.
 */
#include "providers/lidar/velodyne_decoder.hpp"

#include "providers/byte_order.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace orvane::velodyne {

namespace {

namespace wire = orvane::gui::backend::wire;

constexpr int blocks = 12;
constexpr int block_size = 100;
constexpr double full_turn = 36000;  // hundredths of a degree
constexpr std::uint8_t dual_return = 0x39;
constexpr std::uint8_t hdl32e_product = 0x21;
constexpr std::uint8_t vlp16_product = 0x22;
constexpr std::uint8_t vlp32c_product = 0x28;
// A gap of more than this between blocks means lost packets.
constexpr double implausible_gap = 500;
// The timestamp counts microseconds past the hour.
constexpr std::int64_t hour_us = 3'600'000'000;

// Published default geometry, by laser in packet order.
constexpr double vlp16_vertical_deg[16] = {-15, 1, -13, 3, -11, 5, -9, 7, -7, 9, -5, 11, -3, 13, -1, 15};
constexpr double hdl32e_vertical_deg[32] = {
    -30.67, -9.33, -29.33, -8.00, -28.00, -6.67, -26.67, -5.33, -25.33, -4.00, -24.00, -2.67, -22.67, -1.33, -21.33, 0.00,
    -20.00, 1.33,  -18.67, 2.67,  -17.33, 4.00,  -16.00, 5.33,  -14.67, 6.67,  -13.33, 8.00,  -12.00, 9.33,  -10.67, 10.67};
constexpr double vlp32c_vertical_deg[32] = {-25,    -1,     -1.667, -15.639, -11.31, 0,      -0.667, -8.843,
                                            -7.254, 0.333,  -0.333, -6.148,  -5.333, 1.333,  0.667,  -4,
                                            -4.667, 1.667,  1,      -3.667,  -3.333, 3.333,  2.333,  -2.667,
                                            -3,     7,      4.667,  -2.333,  -2,     15,     10.333, -1.333};
constexpr double vlp32c_rotation_deg[32] = {-1.4, 4.2, -1.4, 1.4, -1.4, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4,
                                            1.4,  -4.2, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4, 4.2, -4.2, 1.4,
                                            -1.4, 1.4, -1.4, 1.4, -1.4, 4.2, -4.2, 1.4, -1.4, 1.4};

// Microseconds a firing block lasts.
constexpr double vlp16_block_us = 110.592, hdl32e_block_us = 46.08, vlp32c_block_us = 55.296;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// A block counts only with its two flag bytes and an azimuth below a full turn: 35999 passes,
// 36000 does not. The gap and wrap arithmetic relies on that range.
bool block_valid(const unsigned char* data, int n) {
  const auto* block = data + n * block_size;
  return block[0] == 0xFF && block[1] == 0xEE && wire::le16(block + 2) < full_turn;
}

double block_azimuth(const unsigned char* data, int n) { return wire::le16(data + n * block_size + 2); }

// The mean azimuth step between firing blocks (dual-return pairs count as
// one) across the packet, or 0 when it cannot be told.
double mean_step(const unsigned char* data) {
  const bool dual = data[1204] == dual_return;
  const int last = dual ? 10 : 11, periods = dual ? 5 : 11;
  if (!block_valid(data, 0) || !block_valid(data, last)) return 0;
  // Adding a turn before fmod keeps the span positive over 0 degrees: from 35900 to 120 gives 220,
  // a step of 20 over 11 periods.
  const double span = std::fmod(block_azimuth(data, last) - block_azimuth(data, 0) + full_turn, full_turn);
  const double step = span / periods;
  return step < implausible_gap ? step : 0;
}

// How long a firing block lasts, in microseconds, from two packets of one
// stream: the azimuth step within the first over the turning rate between
// them. Without usable timestamps, a turning rate of 10 Hz is assumed.
// 0 when neither can be told.
double block_duration_us(const unsigned char* first, const unsigned char* second) {
  const double step = mean_step(first);
  if (step <= 0) return 0;
  // Both stamps are widened to signed 64 bits so that the difference can go negative when the hour
  // turns over: 500 after 3,599,999,000 gives 1500 microseconds once the hour is added.
  std::int64_t elapsed = std::int64_t{wire::le32(second + 1200)} - std::int64_t{wire::le32(first + 1200)};
  if (elapsed < 0) elapsed += hour_us;
  if (block_valid(second, 0) && elapsed > 0 && elapsed < 50'000) {
    const double turned = std::fmod(block_azimuth(second, 0) - block_azimuth(first, 0) + full_turn, full_turn);
    // A step of 20 with 1327 microseconds and 240 hundredths between the packets gives 20 * 1327 /
    // 240, about 110.6, a VLP-16 block.
    if (turned > 0) return step * static_cast<double>(elapsed) / turned;
  }
  return step / 0.36;  // 10 Hz: 0.36 hundredths of a degree a microsecond
}

}  // namespace

const char* model_name(model m) {
  switch (m) {
    case model::vlp16: return "VLP-16";
    case model::hdl32e: return "HDL-32E";
    case model::vlp32c: return "VLP-32C";
    case model::unknown: break;
  }
  return "unknown";
}

PacketDecoder::PacketDecoder() = default;
PacketDecoder::~PacketDecoder() = default;

namespace {

namespace pt = boost::property_tree;

// The number in `node`'s child `name`, or `fallback` when there is none.
double number(const pt::ptree& node, const char* name, double fallback) {
  const auto child = node.get_child_optional(name);
  if (!child) return fallback;
  try {
    return std::stod(child->data());
  } catch (const std::logic_error&) {
    throw std::runtime_error(std::string("not a number in ") + name + ": \"" + child->data() + "\"");
  }
}

}  // namespace

// Everything is read into locals and stored only at the end, so a file that fails leaves the
// calibration in use as it was.
void PacketDecoder::SetCorrectionsFile(const std::string& path) {
  std::vector<laser> lasers;
  double unit_m = 0;
  try {
    pt::ptree tree;
    pt::read_xml(path, tree);
    const auto& db = tree.get_child("boost_serialization.DB");
    for (const auto& [name, item] : db.get_child("points_")) {
      if (name != "item") continue;
      const auto& px = item.get_child("px");
      const double id = number(px, "id_", -1);
      if (!(id >= 0 && id < 64)) throw std::runtime_error("laser id out of range: " + px.get_child("id_").data());
      const auto index = static_cast<std::size_t>(id);
      // Ids may come in any order and leave holes. A hole keeps the default laser, which is
      // disabled, so its records give no points.
      if (lasers.size() <= index) lasers.resize(index + 1);
      auto& l = lasers[index];
      l.enabled = true;  // unless enabled_ says otherwise
      l.rotation_deg = number(px, "rotCorrection_", 0);
      l.vertical_deg = number(px, "vertCorrection_", 0);
      l.distance_m = number(px, "distCorrection_", 0) / 100;
      l.vertical_offset_m = number(px, "vertOffsetCorrection_", 0) / 100;
      l.horizontal_offset_m = number(px, "horizOffsetCorrection_", 0) / 100;
    }
    // This list goes by position, not by id: its first item is for laser 0. Children with another
    // name are stepped over without moving the index, and items past the last laser are ignored.
    if (const auto enabled = db.get_child_optional("enabled_")) {
      std::size_t index = 0;
      for (const auto& [name, item] : *enabled) {
        if (name != "item") continue;
        if (index < lasers.size()) lasers[index].enabled = item.data() != "0";
        ++index;
      }
    }
    unit_m = number(db, "distLSB_", 0.2) / 100;
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to read the Velodyne corrections file " + path + ": " + e.what());
  }
  // The test also holds for an empty list, so a file without points is refused here. An empty
  // calibration_ can therefore go on meaning that the defaults apply.
  if (std::none_of(lasers.begin(), lasers.end(), [](const laser& l) { return l.enabled; }))
    throw std::runtime_error("Failed to read the Velodyne corrections file " + path + ": no laser is enabled");
  calibration_ = std::move(lasers);
  calibration_unit_m_ = unit_m;
  // The next packet decides the layout again, under this calibration.
  model_ = model::unknown;
}

model PacketDecoder::model_of(const unsigned char* data) const {
  if (!calibration_.empty()) {
    const auto enabled = std::count_if(calibration_.begin(), calibration_.end(), [](const laser& l) { return l.enabled; });
    if (enabled <= 16) return model::vlp16;
    return data[1205] == vlp32c_product ? model::vlp32c : model::hdl32e;
  }
  if (data[1205] == vlp16_product) return model::vlp16;
  if (data[1205] == vlp32c_product) return model::vlp32c;
  return model::unknown;
}

// Rebuilds the per-record tables from the calibration or the defaults. It must run before decode,
// and again after a new calibration, which is why SetCorrectionsFile resets the model.
void PacketDecoder::use_model(model m) {
  model_ = m;
  const double* vertical = m == model::hdl32e ? hdl32e_vertical_deg : m == model::vlp32c ? vlp32c_vertical_deg : nullptr;
  for (int k = 0; k < records; ++k) {
    // A VLP-16 block holds two rounds of its 16 lasers, so record 17 is laser 1 again, later in
    // time.
    const auto index = static_cast<std::size_t>(m == model::vlp16 ? k % 16 : k);
    laser l;
    if (!calibration_.empty()) {
      if (index < calibration_.size()) l = calibration_[index];
    } else {
      l.enabled = true;
      l.vertical_deg = vertical ? vertical[index] : vlp16_vertical_deg[index];
      if (m == model::vlp32c) l.rotation_deg = vlp32c_rotation_deg[index];
    }
    l.sin_vertical = std::sin(radians(l.vertical_deg));
    l.cos_vertical = std::cos(radians(l.vertical_deg));
    lasers_[k] = l;
    // Microseconds from the block's azimuth to this firing, over the
    // block's duration.
    switch (m) {
      case model::hdl32e: firing_fraction_[k] = k * 1.152 / hdl32e_block_us; break;
      case model::vlp32c: firing_fraction_[k] = (k / 2) * 2.304 / vlp32c_block_us; break;
      // The second round starts 55.296 microseconds in, so record 17 gets (55.296 + 2.304) /
      // 110.592, about 0.52.
      default: firing_fraction_[k] = ((k / 16) * 55.296 + (k % 16) * 2.304) / vlp16_block_us; break;
    }
  }
  distance_unit_m_ = !calibration_.empty() ? calibration_unit_m_ : m == model::vlp32c ? 0.004 : 0.002;
  // No real gap is negative, so the next valid block must call set_gap, which renews the offsets
  // from the tables just filled.
  gap_in_use_ = -1;
}

bool PacketDecoder::product_known() const {
  // 0: HDL-32E firmware from before the factory bytes were filled.
  return product_ == 0 || product_ == hdl32e_product || product_ == vlp16_product || product_ == vlp32c_product;
}

// Spreads the turning within a block over its records: with a gap of 40 and a fraction of 0.52, a
// record lies 20.8 hundredths of a degree past its block. The sines and cosines are stored so that
// blocks with the same gap need no new ones.
void PacketDecoder::set_gap(double gap) {
  gap_in_use_ = gap;
  for (int k = 0; k < records; ++k) {
    record_offset_[k] = gap * firing_fraction_[k];
    const double angle = radians(record_offset_[k] / 100 - lasers_[k].rotation_deg);
    sin_offset_[k] = std::sin(angle);
    cos_offset_[k] = std::cos(angle);
  }
}

void PacketDecoder::ProcessHDLPacket(const unsigned char* data, unsigned int length) {
  if (length != packet_size) return;
  if (model_ == model::unknown) {
    auto m = model_of(data);
    if (m == model::unknown) {
      // The packet is copied, since the caller's buffer may be overwritten before the second one
      // arrives.
      if (held_.empty()) {
        held_.assign(data, data + packet_size);
        return;
      }
      // Nearest block duration among the models the product byte allows;
      // 0x21 is an HDL-32E or an early VLP-16.
      const double duration = block_duration_us(held_.data(), data);
      const bool any_model = held_[1205] != hdl32e_product && held_[1205] != 0;
      m = held_[1205] == hdl32e_product ? model::hdl32e : model::vlp16;
      if (duration > 0) {
        double best = 1e9;
        for (const auto& [candidate, us] : {std::pair{model::vlp16, vlp16_block_us}, std::pair{model::hdl32e, hdl32e_block_us},
                                            std::pair{model::vlp32c, vlp32c_block_us}}) {
          if (candidate == model::vlp32c && !any_model) continue;
          // Compares by ratio, not by difference: 80 microseconds is nearest to a VLP-16 this way
          // (0.32 against 0.37 for a VLP-32C), while plain differences would pick the VLP-32C.
          const double distance = std::abs(std::log(duration / us));
          if (distance < best) best = distance, m = candidate;
        }
      }
    }
    use_model(m);
    product_ = held_.empty() ? data[1205] : held_[1205];
    if (!held_.empty()) {
      // The held packet is decoded before the current one, so points and azimuths keep their
      // order. Emptying held_ lets a later detection start afresh.
      const auto first = std::move(held_);
      held_.clear();
      decode(first.data());
    }
  }
  decode(data);
}

void PacketDecoder::finish_frame() {
  // The next turn is sized like this one, up to a real sensor's turn.
  last_frame_points_ = std::min<std::size_t>(current_.x.size(), 250'000);
  frames_.push_back(std::move(current_));
  current_ = frame{};
  current_.x.reserve(last_frame_points_);
  current_.y.reserve(last_frame_points_);
  current_.z.reserve(last_frame_points_);
  current_.intensity.reserve(last_frame_points_);
  turn_start_stamp_ = packet_stamp_;
}

void PacketDecoder::decode(const unsigned char* data) {
  packet_stamp_ = wire::le32(data + 1200);
  if (current_.x.empty()) {
    turn_start_stamp_ = packet_stamp_;
  } else {
    std::int64_t span = std::int64_t{packet_stamp_} - std::int64_t{turn_start_stamp_};
    if (span < 0) span += hour_us;
    if (span > max_turn_span_us) {
      // Cut before this packet is read, so its points open the new frame.
      ++turns_cut_;
      finish_frame();
    }
  }
  const bool dual = data[1204] == dual_return;
  // Both blocks of a dual-return pair share the azimuth and the timing:
  // their returns are read together, firing by firing, so that a turn ends
  // once for the pair.
  const int step = dual ? 2 : 1;
  bool valid[blocks];
  for (int n = 0; n < blocks; ++n) valid[n] = block_valid(data, n);
  // Gives the first usable block of a pair, or -1. With one damaged block the other still supplies
  // the azimuth; n is even in dual return, so n + 1 stays in range.
  const auto leading = [&](int n) { return valid[n] ? n : dual && valid[n + 1] ? n + 1 : -1; };

  for (int n = 0; n < blocks; n += step) {
    const int first = leading(n);
    if (first < 0) continue;
    const double azimuth = block_azimuth(data, first);
    // The last block or pair has no successor, so it reuses the previous gap, as does a block
    // followed by an implausible jump or an invalid neighbour.
    if (n + step < blocks) {
      if (const int next = leading(n + step); next >= 0) {
        const double gap = std::fmod(block_azimuth(data, next) - azimuth + full_turn, full_turn);
        if (gap <= implausible_gap) last_gap_ = gap;
      }
    }
    if (last_gap_ != gap_in_use_) set_gap(last_gap_);
    const double base = radians(azimuth / 100);
    const double sin_base = std::sin(base), cos_base = std::cos(base);

    for (int k = 0; k < records; ++k) {
      double record_azimuth = azimuth + record_offset_[k];
      // One subtraction is enough: the block azimuth is below a turn and the offset at most 500
      // hundredths.
      if (record_azimuth >= full_turn) record_azimuth -= full_turn;
      // A turn ends where the azimuth wraps; jitter steps back only a little.
      if (previous_azimuth_ - record_azimuth > full_turn / 2 && !current_.x.empty()) finish_frame();
      // Kept up to date before the enabled test, so disabled lasers also help to notice the wrap.
      previous_azimuth_ = record_azimuth;

      const laser& l = lasers_[k];
      if (!l.enabled) continue;
      // sin and cos of (record azimuth - rotation correction).
      const double sin_alpha = sin_base * cos_offset_[k] + cos_base * sin_offset_[k];
      const double cos_alpha = cos_base * cos_offset_[k] - sin_base * sin_offset_[k];
      for (int b = n; b < n + step; ++b) {
        if (!valid[b]) continue;
        // Skips the 4 bytes of flag and azimuth, then 3 bytes a record: two of distance, one of
        // intensity. Block 1, record 2 starts at 100 + 4 + 6 = 110.
        const std::uint8_t* record = data + b * block_size + 4 + 3 * k;
        const std::uint16_t raw = wire::le16(record);
        // Zero means no return. Without this test the distance correction alone would place a
        // point near the sensor.
        if (raw == 0) continue;
        const double range_m = raw * distance_unit_m_ + l.distance_m;
        const double horizontal = range_m * l.cos_vertical - l.vertical_offset_m * l.sin_vertical;
        // The azimuth runs from y towards x: at 0 degrees the horizontal distance goes to y, at 90
        // degrees to x. The horizontal offset acts across that direction.
        current_.x.push_back(horizontal * sin_alpha - l.horizontal_offset_m * cos_alpha);
        current_.y.push_back(horizontal * cos_alpha + l.horizontal_offset_m * sin_alpha);
        current_.z.push_back(range_m * l.sin_vertical + l.vertical_offset_m * l.cos_vertical);
        current_.intensity.push_back(record[2]);
      }
    }
    // Tested after each block or pair, so a frame can pass the limit by at most 63 points.
    if (current_.x.size() >= max_turn_points) {
      ++turns_cut_;
      finish_frame();
    }
  }
}

}  // namespace orvane::velodyne
