#pragma once
// Reads a pcap recording's UDP frames with libpcap, one record at a time.

#include <cstddef>
#include <cstdint>
#include <string>

struct pcap;

namespace orvane::gui::backend {

class offline_capture {
 public:
  struct record {
    const std::uint8_t* data = nullptr;  // the stored bytes of the frame
    std::size_t stored = 0;              // how many bytes are stored
    std::size_t wire = 0;                // the frame's length on the wire
    double timestamp = 0;                // seconds, as recorded
  };

  // Ethernet, IPv4 and UDP headers in front of a payload.
  static constexpr std::size_t udp_headers = 14 + 20 + 8;

  // Opens `path` and keeps only UDP frames. Throws std::runtime_error with
  // `error_text` when the file cannot be opened or the filter not set.
  offline_capture(const std::string& path, const std::string& error_text);
  ~offline_capture();
  offline_capture(const offline_capture&) = delete;
  offline_capture& operator=(const offline_capture&) = delete;

  // The next record; false at the end of the file or on a read error (a
  // damaged record length, a file cut short), which is logged at error
  // level with libpcap's message and the file's name. The record's bytes
  // stay valid until the next call.
  bool next(record& out);

  // The UDP payload of `r` when its length on the wire is exactly
  // `udp_headers + payload_size` and all of it was stored; else nullptr.
  static const std::uint8_t* payload(const record& r, std::size_t payload_size);

 private:
  const std::string path_;
  ::pcap* handle_ = nullptr;
};

}  // namespace orvane::gui::backend
