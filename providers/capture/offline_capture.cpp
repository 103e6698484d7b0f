/*
 * Wraps a libpcap handle so that callers pull one frame after another and cut the payload out by
 * frame length alone. The constructor either leaves a handle with its filter set or throws, so the
 * other methods use the handle unchecked.
 */
#include "providers/capture/offline_capture.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>
#include <pcap/pcap.h>

#include <stdexcept>

namespace orvane::gui::backend {

offline_capture::offline_capture(const std::string& path, const std::string& error_text) : path_(path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  handle_ = ::pcap_open_offline(path.c_str(), error);
  bpf_program filter{};
  bool ready = handle_ && ::pcap_compile(handle_, &filter, "udp", 0, PCAP_NETMASK_UNKNOWN) == 0;
  if (ready) {
    ready = ::pcap_setfilter(handle_, &filter) == 0;
    ::pcap_freecode(&filter);
  }
  if (!ready) {
    // No destructor runs after a throwing constructor, so the handle is closed here.
    if (handle_) ::pcap_close(handle_);
    throw std::runtime_error(error_text);
  }
}

offline_capture::~offline_capture() { ::pcap_close(handle_); }

bool offline_capture::next(record& out) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int result = ::pcap_next_ex(handle_, &header, &data);
  if (result == PCAP_ERROR) {
    BOOST_LOG_TRIVIAL(error) << "Reading the pcap file " << log_text(path_)
                             << " stopped: " << log_text(::pcap_geterr(handle_));
    return false;
  }
  // Only 1 means a packet; the end of the file gives another code and is not logged.
  if (result != 1) return false;
  out.data = data;
  out.stored = header->caplen;
  out.wire = header->len;
  out.timestamp = static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6;
  return true;
}

const std::uint8_t* offline_capture::payload(const record& r, std::size_t payload_size) {
  const auto frame_size = udp_headers + payload_size;
  // A 1000-byte payload needs exactly 1042 bytes on the wire.
  if (r.wire != frame_size || r.stored < frame_size) return nullptr;
  return r.data + udp_headers;
}

}  // namespace orvane::gui::backend
