#include "app/foxglove_layout.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <string_view>

// The keys are the viewers' own, as lichtblick-suite/lichtblick reads them at
// commit 66adecb99ca4363b1028c750919c9046609f5c85 (under packages/suite-base/src):
// - the layout: LayoutData (context/CurrentLayoutContext/actions.ts), which
//   validateLayoutData (util/layout.ts) takes with "configById",
//   "globalVariables" and "playbackConfig" {"speed"}; a panel's type is its
//   id up to '!' (getPanelTypeFromId), "3D", "Image" or "map" (panels/index.ts);
// - the 3D and Image panels: RendererConfig and ImageModeConfig
//   (panels/ThreeDeeRender/IRenderer.ts, camera.ts); a topic is subscribed
//   only when its settings say "visible": true (ThreeDeeRender.tsx), the
//   transforms channels whatever they say (Renderer.ts);
// - the map panel: Config (panels/Map/config.ts); every position channel is
//   drawn unless it is in "disabledTopics".

namespace orvane::gui::backend {

namespace {

namespace json = boost::json;
namespace fg = orvane::foxglove;

// A panel id of `type` for `topic` ("Image!camera0" for "camera/0"), one
// that `config` has no panel of yet.
std::string panel_id(const json::object& config, std::string_view type, std::string_view topic) {
  std::string suffix;
  for (const char c : topic)
    if (std::isalnum(static_cast<unsigned char>(c))) suffix += c;
  if (suffix.empty()) suffix = "panel";
  const auto base = std::string(type) + "!" + suffix;
  auto id = base;
  for (int n = 2; config.contains(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

// `share` of `whole` in whole percent.
long percent(std::size_t share, std::size_t whole) {
  return std::lround(100.0 * static_cast<double>(share) / static_cast<double>(whole));
}

// panels[from, to) in a row or a column, each given as much room.
json::value evenly(const std::vector<std::string>& panels, std::size_t from, std::size_t to,
                   std::string_view direction) {
  if (to - from == 1) return json::string(panels[from]);
  return json::object{{"direction", direction},
                      {"first", panels[from]},
                      {"second", evenly(panels, from + 1, to, direction)},
                      {"splitPercentage", percent(1, to - from)}};
}

}  // namespace

std::string foxglove_layout(const std::vector<fg::channel>& channels) {
  json::object config;
  const std::string scene = "3D!vehicle";
  config[scene] = json::object{
      {"followTf", "vehicle"}, {"followMode", "follow-pose"}, {"cameraState", json::object{{"distance", 50}}}};

  json::object scene_topics;
  std::vector<std::string> pictures;
  json::array positions;
  for (const auto& c : channels) {
    switch (c.schema) {
      case fg::schema_kind::point_cloud:
      case fg::schema_kind::scene_update:
      case fg::schema_kind::frame_transforms:
        scene_topics[c.topic] = json::object{{"visible", true}};
        break;
      case fg::schema_kind::compressed_image: {
        auto id = panel_id(config, "Image", c.topic);
        config[id] = json::object{{"imageMode", json::object{{"imageTopic", c.topic}}}};
        pictures.push_back(std::move(id));
        break;
      }
      case fg::schema_kind::location_fix:
        positions.emplace_back(c.topic);
        break;
      case fg::schema_kind::compressed_video:
        // The same pictures as the JPEG channel's, which every viewer draws.
        break;
    }
  }

  config[scene].as_object()["topics"] = std::move(scene_topics);
  std::string map;
  if (!positions.empty()) {
    map = panel_id(config, "map", "position");
    config[map] = json::object{{"followTopic", positions.front()},
                               {"disabledTopics", json::array{}},
                               {"layer", "map"},
                               {"customTileUrl", ""},
                               {"topicColors", json::object{}},
                               {"zoomLevel", 17}};
  }

  // The pictures in one column, or past three of them in two.
  json::value right;
  std::size_t rows = pictures.size();
  if (pictures.size() > 3) {
    rows = (pictures.size() + 1) / 2;
    right = json::object{{"direction", "row"},
                         {"first", evenly(pictures, 0, rows, "column")},
                         {"second", evenly(pictures, rows, pictures.size(), "column")},
                         {"splitPercentage", 50}};
  } else if (!pictures.empty()) {
    right = evenly(pictures, 0, pictures.size(), "column");
  }
  // The map below them, as tall as a row of pictures.
  if (!map.empty())
    right = right.is_null() ? json::value(json::string(map))
                            : json::value(json::object{{"direction", "column"},
                                                       {"first", std::move(right)},
                                                       {"second", map},
                                                       {"splitPercentage", percent(rows, rows + 1)}});
  json::value layout = json::string(scene);
  if (!right.is_null())
    layout = json::object{
        {"direction", "row"}, {"first", scene}, {"second", std::move(right)}, {"splitPercentage", 60}};

  return json::serialize(json::object{{"configById", std::move(config)},
                                      {"globalVariables", json::object{}},
                                      {"userNodes", json::object{}},
                                      {"playbackConfig", json::object{{"speed", 1}}},
                                      {"layout", std::move(layout)}}) +
         "\n";
}

}  // namespace orvane::gui::backend
