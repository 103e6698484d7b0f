#pragma once
// Builds the provider for one item of an input option. An empty item gives a
// provider that sends nothing; an invalid one throws std::invalid_argument
// (or the error of the provider's constructor), so the subscription fails.

#include "distribution/data_provider.hpp"
#include "fbs/orvane_generated.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::gui::backend {

using time_point = std::chrono::system_clock::time_point;
using camera_list = std::vector<std::unique_ptr<orvane::fbs::CameraConfigT>>;

std::shared_ptr<data_provider> make_radar_provider(const std::string& sources, std::uint8_t index,
                                                   const time_point& start, bool paused, float snr_threshold);
std::shared_ptr<data_provider> make_entities_provider(const std::string& sources, const time_point& start,
                                                      bool paused);
std::shared_ptr<lidar_provider> make_lidar_provider(const std::string& sources, std::uint8_t index,
                                                    const time_point& start, bool paused);
std::shared_ptr<data_provider> make_localization_provider(const std::string& sources, const time_point& start,
                                                          bool paused);
std::shared_ptr<data_provider> make_camera_provider(const std::string& sources, const camera_list& cameras,
                                                    std::uint8_t index, bool annotated_cameras,
                                                    std::mutex& oak_device_mutex, const time_point& start,
                                                    bool paused);
std::shared_ptr<data_provider> make_freespace_provider(const std::string& sources, const camera_list& freespaces,
                                                       std::uint8_t index, std::mutex& oak_device_mutex,
                                                       const time_point& start, bool paused);

}  // namespace orvane::gui::backend
