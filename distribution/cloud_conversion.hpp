#pragma once
// Lidar clouds in the form a client asked for (stream_request.hpp): thinned,
// packed, or both, made from the cloud the lidar sent.

#include "distribution/stream_request.hpp"
#include "ws/shared_message.hpp"

#include <chrono>
#include <string>

namespace orvane::gui::backend {

// The cloud `cloud` holds (a finished Message of a LidarPointCloud, made or
// verified by the server; packed or not) in `form`, as a message of the same stream, with
// its encoding and voxel size set. Throws clouds::cloud_error for a cloud
// that cannot be packed, std::runtime_error for a message that is no cloud.
orvane::ws::shared_message cloud_in_form(const orvane::ws::shared_message& cloud, const cloud_request& form);

// A cloud form's name in the logs and the health endpoints: "compressed",
// "compressed/voxel=0.2", "points/voxel=0.5"; "points" for the clouds as sent.
std::string form_name(const cloud_request& form);

// The form of the cloud `cloud` holds (a finished Message of a
// LidarPointCloud, made or verified by the server).
cloud_request cloud_form_of(const orvane::ws::shared_message& cloud);

// For tests: every cloud made takes at least `delay` more, as a slow
// machine's would. Only the tests' server sets it (--hook slow_cloud_packing_ms=MS).
void slow_cloud_packing(std::chrono::milliseconds delay);

}  // namespace orvane::gui::backend
