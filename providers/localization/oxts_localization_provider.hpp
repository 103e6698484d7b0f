#pragma once
// Vehicle position and heading from an OxTS INS speaking NCOM: an NCOM
// recording or a pcap capture of its UDP stream, replayed on the replay clock
// by the packets' GPS time, or the live UDP stream.

#include "distribution/data_provider.hpp"
#include "logging/rate_limited_log.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

class ncom_decoder;

// The live port of a source text: 3000 for "" and "udp", else parse_port of
// it (throws std::invalid_argument).
std::uint16_t parse_oxts_udp_port(const std::string& text);

class oxts_localization_provider final : public live_data_provider {
 public:
  // `source` is an NCOM file, a pcap file (its name ends in ".pcap"), or
  // else a UDP port text. With `positions_only` the heading is never sent
  // and messages are not marked precise. Errors on the reading thread (a bad
  // port, a failed bind, an unreadable pcap) are logged at error level.
  oxts_localization_provider(std::string source, const std::chrono::system_clock::time_point& start,
                             bool positions_only, bool paused, double time_offset_seconds);
  ~oxts_localization_provider() override;

  // Replays a file from its start; nothing for the live stream.
  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  enum class source_kind { udp, ncom, pcap };

  void read(const std::chrono::system_clock::time_point& start);
  void interrupt_receiver();
  void reset_receiver();
  void read_ncom_file(std::int16_t run_id);
  void read_pcap_file(std::int16_t run_id);
  void receive_udp();
  void feed_ncom_byte(ncom_decoder& decoder, std::uint8_t byte, std::int16_t run_id);

  const std::string source_;
  const bool positions_only_;
  const source_kind kind_;
  const std::chrono::system_clock::time_point first_start_;
  data_provider_replay_sync clock_;
  std::atomic<bool> stopping_{false};  // the live reader is asked to end
  rate_limited_log size_log_{"OXTS: datagrams skipped", std::chrono::seconds(1), 20};
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
