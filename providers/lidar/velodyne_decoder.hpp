#pragma once
// Decodes Velodyne data packets (VLP-16, HDL-32E, VLP-32C; single and dual
// return) into frames of points, one frame per turn of the sensor, using a
// calibration file in the vendor's db.xml form.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orvane::velodyne {

// A finished turn, in the sensor's axes (x right, y forward, z up), metres.
struct frame {
  std::vector<double> x, y, z;
  std::vector<std::uint8_t> intensity;
};

// The calibration of a 16-laser sensor with vertical angles -15 to +15
// degrees in 2-degree steps, interleaved, as a db.xml document.
std::string default_corrections_xml();

class PacketDecoder {
 public:
  static constexpr unsigned int packet_size = 1206;

  // Until a calibration is set, a VLP-16 with its design angles is assumed.
  PacketDecoder();
  virtual ~PacketDecoder();

  // Reads a db.xml calibration: distLSB_ (cm), enabled_, and per laser
  // rotCorrection_, vertCorrection_ (degrees), distCorrection_,
  // vertOffsetCorrection_ and horizOffsetCorrection_ (cm). Up to 16 enabled
  // lasers decode as a VLP-16, more as a 32-laser sensor. Throws
  // std::runtime_error when the file cannot be read or parsed.
  void SetCorrectionsFile(const std::string& path);

  // Adds one 1206-byte data packet; packets of another length are ignored.
  // A frame is finished when the azimuth wraps past 0 degrees.
  void ProcessHDLPacket(const unsigned char* data, unsigned int length);

  // Finished frames, oldest first; the caller removes what it has used.
  std::deque<frame>& GetFrames() { return frames_; }

 private:
  struct laser {
    bool enabled = false;
    double rotation_deg = 0, vertical_deg = 0, distance_m = 0, vertical_offset_m = 0, horizontal_offset_m = 0;
    double sin_vertical = 0, cos_vertical = 1;
  };
  void use_lasers(std::vector<laser> lasers, double distance_unit_m);
  void add_point(const laser& l, double azimuth_hundredths, double range_m, std::uint8_t intensity);

  std::vector<laser> lasers_;
  double distance_unit_m_ = 0.002;
  bool sixteen_lasers_ = true;
  double last_gap_ = 20;  // hundredths of a degree between blocks
  double previous_azimuth_ = -1;
  frame current_;
  std::deque<frame> frames_;
};

}  // namespace orvane::velodyne
