#pragma once
// Receives a tracker's entities datagrams over UDP and sends the entities of
// each accepted datagram as one EntitiesList. Pausing and a negative time
// offset are handled by the live base.

#include "distribution/data_provider.hpp"
#include "logging/rate_limited_log.hpp"
#include "fbs/orvane_generated.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

// The port of a port text: 7775 for "" and "udp", else parse_port of it
// (throws std::invalid_argument).
std::uint16_t parse_entities_udp_port(const std::string& text);

class entities_udp_provider final : public live_data_provider {
 public:
  // Throws what parse_entities_udp_port throws. Socket failures are logged
  // at error level on the reader thread, and the provider then never sends.
  entities_udp_provider(const std::string& port_text, bool paused, double time_offset_seconds);
  // Returns promptly, whether or not datagrams arrive.
  ~entities_udp_provider() override;

  std::uint16_t port() const { return port_; }

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void read_from_udp();
  void on_receive(std::span<const std::uint8_t> datagram);

  const std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  rate_limited_log datagram_log_{"Entities: bad datagrams", std::chrono::seconds(1), 20};
  std::vector<orvane::fbs::Entity> entities_;
  std::thread reader_;
};

}  // namespace orvane::gui::backend
