#pragma once
// A ready layout for the Foxglove and Lichtblick viewers, made from the
// channels the server advertises, so that it names only topics there are:
// one 3D panel ("3D!vehicle") that follows the `vehicle` frame and shows
// every point cloud, scene update and transforms channel; one Image panel
// per JPEG picture channel ("Image!camera0" for "camera/0"); one map panel
// ("map!position") with every position channel, following the first. The
// 3D panel takes the left, the pictures are stacked on the right (in two
// columns past three of them) and the map is below them. Playback speed 1.

#include "foxglove/protocol.hpp"

#include <string>
#include <vector>

namespace orvane::gui::backend {

// The layout as the JSON text that the viewers import from a file or fetch
// from Lichtblick's `layoutUrl`: {"configById", "globalVariables",
// "userNodes", "playbackConfig", "layout"}, every panel id of "layout" a key
// of "configById" and every key a panel of "layout". The pictures are in
// the channels' order; without picture or position channels the 3D panel
// is the whole layout. Throws only std::bad_alloc.
std::string foxglove_layout(const std::vector<orvane::foxglove::channel>& channels);

}  // namespace orvane::gui::backend
