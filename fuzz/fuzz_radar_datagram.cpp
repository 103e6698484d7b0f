// Radar datagrams into the radar core, with three contexts as on a port
// shared by radars.
#include "radar_api/orvane_radar_api.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto contexts = [] {
    orvane_set_on_warning([](const char*) {});
    orvane_set_on_error([](const char*) {});
    auto all = std::make_unique<orvane_radar_point_cloud_api_context[]>(3);
    orvane_init_radar_point_cloud_api_contexts([](const orvane_radar_point_cloud*, orvane_radar_point_cloud_api_context*) {},
                                               nullptr, all.get(), 3);
    return all;
  }();
  orvane_handle_possible_radar_point_cloud_packet(contexts.get(), 3, data, size);
  return 0;
}
