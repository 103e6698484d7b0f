#include "providers/lidar/velodyne_decoder.hpp"

#include "providers/byte_order.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <iomanip>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace orvane::velodyne {

namespace {

namespace wire = orvane::gui::backend::wire;

constexpr int blocks = 12;
constexpr int block_size = 100;
constexpr int records = 32;
constexpr double full_turn = 36000;  // hundredths of a degree
constexpr std::uint8_t dual_return = 0x39;
constexpr std::uint8_t vlp32c = 0x28;
// A gap of more than this between blocks means lost packets.
constexpr double implausible_gap = 500;

constexpr double vlp16_vertical_deg[16] = {-15, 1, -13, 3, -11, 5, -9, 7, -7, 9, -5, 11, -3, 13, -1, 15};

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace

std::string default_corrections_xml() {
  std::ostringstream out;
  const auto items = [&](const char* indent, int count, const auto& value) {
    for (int i = 0; i < count; ++i) out << indent << "<item>" << value(i) << "</item>\n";
  };
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
         "<!DOCTYPE boost_serialization>\n"
         "<boost_serialization signature=\"serialization::archive\" version=\"4\">\n"
         "<DB class_id=\"0\" tracking_level=\"1\" version=\"0\" object_id=\"_0\">\n"
         "\t<distLSB_>0.2</distLSB_>\n"
         "\t<position_ class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
         "\t\t<xyz>\n\t\t\t<count>3</count>\n";
  items("\t\t\t", 3, [](int) { return 0; });
  out << "\t\t</xyz>\n\t</position_>\n"
         "\t<orientation_ class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
         "\t\t<rpy>\n\t\t\t<count>3</count>\n";
  items("\t\t\t", 3, [](int) { return 0; });
  out << "\t\t</rpy>\n\t</orientation_>\n"
         "\t<colors_ class_id=\"3\" tracking_level=\"0\" version=\"0\">\n"
         "\t\t<count>64</count>\n\t\t<item_version>0</item_version>\n";
  out << std::fixed << std::setprecision(5);
  for (int laser = 0; laser < 64; ++laser) {
    out << (laser == 0 ? "\t\t<item class_id=\"4\" tracking_level=\"0\" version=\"0\">\n" : "\t\t<item>\n")
        << "\t\t\t<rgb>\n\t\t\t\t<count>3</count>\n";
    // A hue wheel over the lasers; nothing here reads the colours.
    const double hue = laser / 64.0;
    items("\t\t\t\t", 3, [&](int c) { return 0.5 + 0.5 * std::cos(2 * std::numbers::pi * (hue + c / 3.0)); });
    out << "\t\t\t</rgb>\n\t\t</item>\n";
  }
  out << std::defaultfloat << std::setprecision(6) << "\t</colors_>\n\t<enabled_>\n\t\t<count>64</count>\n";
  items("\t\t", 64, [](int i) { return i < 16 ? 1 : 0; });
  out << "\t</enabled_>\n\t<intensity_>\n\t\t<count>64</count>\n";
  items("\t\t", 64, [](int) { return 1; });
  out << "\t</intensity_>\n\t<minIntensity_>\n\t\t<count>64</count>\n\t\t<item_version>0</item_version>\n";
  items("\t\t", 64, [](int) { return 0; });
  out << "\t</minIntensity_>\n\t<maxIntensity_>\n\t\t<count>64</count>\n\t\t<item_version>0</item_version>\n";
  items("\t\t", 64, [](int) { return 255; });
  out << "\t</maxIntensity_>\n"
         "\t<points_ class_id=\"7\" tracking_level=\"0\" version=\"0\">\n"
         "\t\t<count>64</count>\n\t\t<item_version>1</item_version>\n";
  for (int laser = 0; laser < 64; ++laser) {
    out << (laser == 0 ? "\t\t<item class_id=\"8\" tracking_level=\"0\" version=\"1\">\n" : "\t\t<item>\n")
        << (laser == 0 ? "\t\t\t<px class_id=\"9\" tracking_level=\"1\" version=\"1\" object_id=\"_1\">\n"
                       : "\t\t\t<px class_id_reference=\"9\" object_id=\"_" + std::to_string(laser + 1) + "\">\n")
        << "\t\t\t\t<id_>" << laser << "</id_>\n"
        << "\t\t\t\t<rotCorrection_>0</rotCorrection_>\n"
        << "\t\t\t\t<vertCorrection_>" << (laser < 32 ? vlp16_vertical_deg[laser % 16] : 0) << "</vertCorrection_>\n"
        << "\t\t\t\t<distCorrection_>0</distCorrection_>\n"
        << "\t\t\t\t<distCorrectionX_>0</distCorrectionX_>\n"
        << "\t\t\t\t<distCorrectionY_>0</distCorrectionY_>\n"
        << "\t\t\t\t<vertOffsetCorrection_>0</vertOffsetCorrection_>\n"
        << "\t\t\t\t<horizOffsetCorrection_>0</horizOffsetCorrection_>\n"
        << "\t\t\t\t<focalDistance_>0</focalDistance_>\n"
        << "\t\t\t\t<focalSlope_>0</focalSlope_>\n"
        << "\t\t\t</px>\n\t\t</item>\n";
  }
  out << "\t</points_>\n</DB>\n</boost_serialization>\n\n";
  return out.str();
}

PacketDecoder::PacketDecoder() {
  std::vector<laser> lasers(16);
  for (int i = 0; i < 16; ++i) {
    lasers[static_cast<std::size_t>(i)].enabled = true;
    lasers[static_cast<std::size_t>(i)].vertical_deg = vlp16_vertical_deg[i];
  }
  use_lasers(std::move(lasers), 0.002);
}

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

void PacketDecoder::SetCorrectionsFile(const std::string& path) {
  try {
    pt::ptree tree;
    pt::read_xml(path, tree);
    const auto& db = tree.get_child("boost_serialization.DB");
    std::vector<laser> lasers;
    for (const auto& [name, item] : db.get_child("points_")) {
      if (name != "item") continue;
      const auto& px = item.get_child("px");
      const double id = number(px, "id_", -1);
      if (!(id >= 0 && id < 64)) throw std::runtime_error("laser id out of range: " + px.get_child("id_").data());
      const auto index = static_cast<std::size_t>(id);
      if (lasers.size() <= index) lasers.resize(index + 1);
      auto& l = lasers[index];
      l.rotation_deg = number(px, "rotCorrection_", 0);
      l.vertical_deg = number(px, "vertCorrection_", 0);
      l.distance_m = number(px, "distCorrection_", 0) / 100;
      l.vertical_offset_m = number(px, "vertOffsetCorrection_", 0) / 100;
      l.horizontal_offset_m = number(px, "horizOffsetCorrection_", 0) / 100;
    }
    std::size_t index = 0;
    for (const auto& [name, item] : db.get_child("enabled_")) {
      if (name != "item") continue;
      if (index < lasers.size()) lasers[index].enabled = item.data() != "0";
      ++index;
    }
    use_lasers(std::move(lasers), number(db, "distLSB_", 0.2) / 100);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to read the Velodyne corrections file " + path + ": " + e.what());
  }
}

void PacketDecoder::use_lasers(std::vector<laser> lasers, double distance_unit_m) {
  std::size_t enabled = 0;
  for (auto& l : lasers) {
    l.sin_vertical = std::sin(radians(l.vertical_deg));
    l.cos_vertical = std::cos(radians(l.vertical_deg));
    enabled += l.enabled;
  }
  // A 16-laser unit repeats its lasers in the second half of each block.
  lasers.resize(records);
  lasers_ = std::move(lasers);
  sixteen_lasers_ = enabled <= 16;
  distance_unit_m_ = distance_unit_m;
}

void PacketDecoder::add_point(const laser& l, double azimuth_hundredths, double range_m, std::uint8_t intensity) {
  const double alpha = radians(azimuth_hundredths / 100.0 - l.rotation_deg);
  const double horizontal = range_m * l.cos_vertical - l.vertical_offset_m * l.sin_vertical;
  current_.x.push_back(horizontal * std::sin(alpha) - l.horizontal_offset_m * std::cos(alpha));
  current_.y.push_back(horizontal * std::cos(alpha) + l.horizontal_offset_m * std::sin(alpha));
  current_.z.push_back(range_m * l.sin_vertical + l.vertical_offset_m * l.cos_vertical);
  current_.intensity.push_back(intensity);
}

void PacketDecoder::ProcessHDLPacket(const unsigned char* data, unsigned int length) {
  if (length != packet_size) return;
  const bool dual = data[1204] == dual_return;
  const bool paired_lasers = data[1205] == vlp32c;
  double azimuth[blocks];
  for (int n = 0; n < blocks; ++n) azimuth[n] = wire::le16(data + n * block_size + 2);

  for (int n = 0; n < blocks; ++n) {
    const std::uint8_t* block = data + n * block_size;
    if (block[0] != 0xFF || block[1] != 0xEE || azimuth[n] >= full_turn) continue;
    // Both blocks of a dual-return pair share the azimuth and the timing.
    const int next = n + (dual ? 2 : 1);
    if (next < blocks && azimuth[next] < full_turn) {
      const double gap = std::fmod(azimuth[next] - azimuth[n] + full_turn, full_turn);
      if (gap <= implausible_gap) last_gap_ = gap;
    }
    for (int k = 0; k < records; ++k) {
      // Microseconds from the block's azimuth to this firing, over the
      // block's duration.
      double fraction;
      if (sixteen_lasers_) {
        fraction = ((k / 16) * 55.296 + (k % 16) * 2.304) / 110.592;
      } else if (paired_lasers) {
        fraction = (k / 2) * 2.304 / 55.296;
      } else {
        fraction = k * 1.152 / 46.08;
      }
      const double record_azimuth = std::fmod(azimuth[n] + last_gap_ * fraction, full_turn);
      // A turn ends where the azimuth wraps; dual-return pairs and jitter
      // step back only a little.
      if (previous_azimuth_ - record_azimuth > full_turn / 2 && !current_.x.empty()) {
        frames_.push_back(std::move(current_));
        current_ = frame{};
      }
      previous_azimuth_ = record_azimuth;

      const laser& l = lasers_[static_cast<std::size_t>(sixteen_lasers_ ? k % 16 : k)];
      const std::uint16_t raw = wire::le16(block + 4 + 3 * k);
      if (raw == 0 || !l.enabled) continue;
      add_point(l, record_azimuth, raw * distance_unit_m_ + l.distance_m, block[6 + 3 * k]);
    }
  }
}

}  // namespace orvane::velodyne
