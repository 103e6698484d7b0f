#pragma once
// Decodes Velodyne data packets (VLP-16, HDL-32E, VLP-32C; single and dual
// return) into frames of points, one frame per turn of the sensor, with each
// model's published geometry or a unit's own db.xml calibration.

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

enum class model { unknown, vlp16, hdl32e, vlp32c };
const char* model_name(model m);

class PacketDecoder {
 public:
  static constexpr unsigned int packet_size = 1206;
  // A turn is cut (finished early) at this many points, far above the
  // largest real turn (an HDL-64 at 5 Hz in dual return has about 520,000),
  // or when its packets' own timestamps span more than max_turn_span_us:
  // packets whose azimuth never wraps cannot claim unbounded memory.
  static constexpr std::size_t max_turn_points = 1'000'000;
  static constexpr std::int64_t max_turn_span_us = 1'000'000;

  // Until a calibration is set, each model decodes with its published
  // default angles (VLP-16 -15..+15, HDL-32E -30.67..+10.67, VLP-32C -25..+15
  // degrees with its azimuth offsets).
  PacketDecoder();
  virtual ~PacketDecoder();

  // Reads a unit's db.xml calibration: distLSB_ (cm), enabled_, and per
  // laser rotCorrection_, vertCorrection_ (degrees), distCorrection_,
  // vertOffsetCorrection_ and horizOffsetCorrection_ (cm). Up to 16 enabled
  // lasers decode as a VLP-16; more as a VLP-32C when the packets carry its
  // product byte, otherwise as an HDL-32E. Throws std::runtime_error when
  // the file cannot be read or parsed.
  void SetCorrectionsFile(const std::string& path);

  // Adds one 1206-byte data packet; packets of another length are ignored.
  // A frame is finished when the azimuth wraps past 0 degrees.
  //
  // Without a calibration the model comes from the data. The product byte
  // decides for 0x22 (VLP-16) and 0x28 (VLP-32C). Any other byte (early
  // VLP-16 firmware stamps the HDL-32E's 0x21) is checked against the
  // length of a firing block, measured between the first two packets from
  // their timestamps and azimuths: 110.6 us for a VLP-16 (two firing
  // sequences a block), 55.3 us for a VLP-32C, 46.1 us for an HDL-32E. The
  // first packet of such a stream is held until the second arrives.
  void ProcessHDLPacket(const unsigned char* data, unsigned int length);

  // Finished frames, oldest first; the caller removes what it has used.
  std::deque<frame>& GetFrames() { return frames_; }
  // Turns cut at a bound so far.
  std::uint64_t turns_cut() const { return turns_cut_; }

  // The model being decoded; unknown until it could be told.
  model detected_model() const { return model_; }
  // The product byte of the packet the model was told from; whether that
  // byte names a model this decoder knows the default geometry of.
  std::uint8_t product_byte() const { return product_; }
  bool product_known() const;

 private:
  struct laser {
    bool enabled = false;
    double rotation_deg = 0, vertical_deg = 0, distance_m = 0, vertical_offset_m = 0, horizontal_offset_m = 0;
    double sin_vertical = 0, cos_vertical = 1;
  };
  static constexpr int records = 32;

  model model_of(const unsigned char* data) const;
  void use_model(model m);
  void decode(const unsigned char* data);
  void set_gap(double gap);
  void finish_frame();

  std::vector<laser> calibration_;  // empty: each model's defaults
  double calibration_unit_m_ = 0.002;
  std::vector<unsigned char> held_;  // the first packet while the model is unknown

  model model_ = model::unknown;
  std::uint8_t product_ = 0;
  laser lasers_[records];  // by record index in a block
  double distance_unit_m_ = 0.002;
  double firing_fraction_[records] = {};  // a record's firing time over the block's
  double last_gap_ = 20;                  // hundredths of a degree between blocks
  // For the gap in use, per record: its azimuth after the block's, in
  // hundredths of a degree, and the sine and cosine of that angle less the
  // laser's rotation correction.
  double gap_in_use_ = -1;
  double record_offset_[records] = {}, sin_offset_[records] = {}, cos_offset_[records] = {};

  double previous_azimuth_ = -1;
  std::size_t last_frame_points_ = 0;
  std::uint32_t packet_stamp_ = 0, turn_start_stamp_ = 0;  // microseconds past the hour
  std::uint64_t turns_cut_ = 0;
  frame current_;
  std::deque<frame> frames_;
};

}  // namespace orvane::velodyne
