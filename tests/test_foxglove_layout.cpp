// The Foxglove layout made from a channel list: a layout the viewers take,
// whose panels name only advertised topics, whose mosaic holds every panel
// once, with the 3D panel on the left and the map last.
#include "app/foxglove_layout.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using orvane::gui::backend::foxglove_layout;
namespace fg = orvane::foxglove;
namespace json = boost::json;

namespace {

using sk = fg::schema_kind;

struct layout_case {
  std::string name;
  std::vector<std::pair<std::string, sk>> channels;
  std::set<std::string> scene;        // the 3D panel's visible topics
  std::vector<std::string> pictures;  // the Image panels' topics, in order
  std::string follow;                 // the map's followTopic; empty for no map
};

std::vector<fg::channel> channels_of(const layout_case& c) {
  std::vector<fg::channel> channels;
  std::uint32_t id = 0;
  for (const auto& [topic, schema] : c.channels) channels.push_back({++id, topic, schema});
  return channels;
}

// The mosaic's panel ids, left to right and top to bottom; every parent
// node is checked on the way.
void leaves_of(const json::value& node, std::vector<std::string>& leaves) {
  if (node.is_string()) {
    leaves.emplace_back(node.as_string());
    return;
  }
  ASSERT_TRUE(node.is_object()) << node;
  const auto& o = node.as_object();
  ASSERT_TRUE(o.contains("direction") && o.contains("first") && o.contains("second") && o.contains("splitPercentage"))
      << node;
  const auto direction = o.at("direction").as_string();
  EXPECT_TRUE(direction == "row" || direction == "column") << node;
  const auto split = o.at("splitPercentage").to_number<double>();
  EXPECT_TRUE(split > 0 && split < 100) << node;
  leaves_of(o.at("first"), leaves);
  leaves_of(o.at("second"), leaves);
}

std::string type_of(const std::string& id) { return id.substr(0, id.find('!')); }

}  // namespace

TEST(FoxgloveLayout, PanelsNameTheAdvertisedTopicsAndTheMosaicHoldsEachPanelOnce) {
  const layout_case cases[] = {
      {"the demo",
       {{"radar/0", sk::point_cloud},
        {"radar/1", sk::point_cloud},
        {"lidar/0", sk::point_cloud},
        {"lidar/1", sk::point_cloud},
        {"entities/0", sk::scene_update},
        {"localization/0", sk::location_fix},
        {"camera/0", sk::compressed_image},
        {"camera/0/h264", sk::compressed_video},
        {"freespace/0", sk::compressed_image},
        {"freespace/0/h264", sk::compressed_video},
        {"freespace/0/vp9", sk::compressed_video},
        {"calibration", sk::frame_transforms}},
       {"radar/0", "radar/1", "lidar/0", "lidar/1", "entities/0", "calibration"},
       {"camera/0", "freespace/0"},
       "localization/0"},
      {"no cameras",
       {{"radar/0", sk::point_cloud}, {"localization/0", sk::location_fix}, {"calibration", sk::frame_transforms}},
       {"radar/0", "calibration"},
       {},
       "localization/0"},
      {"four lidars and the position's transforms, no map",
       {{"lidar/0", sk::point_cloud},
        {"lidar/1", sk::point_cloud},
        {"lidar/2", sk::point_cloud},
        {"lidar/3", sk::point_cloud},
        {"localization/0/transform", sk::frame_transforms},
        {"calibration", sk::frame_transforms}},
       {"lidar/0", "lidar/1", "lidar/2", "lidar/3", "localization/0/transform", "calibration"},
       {},
       ""},
      {"five pictures, two positions",
       {{"camera/0", sk::compressed_image},
        {"camera/1", sk::compressed_image},
        {"camera/2", sk::compressed_image},
        {"freespace/0", sk::compressed_image},
        {"freespace/1", sk::compressed_image},
        {"camera/1/h264", sk::compressed_video},
        {"localization/0", sk::location_fix},
        {"localization/1", sk::location_fix},
        {"localization/0/transform", sk::frame_transforms}},
       {"localization/0/transform"},
       {"camera/0", "camera/1", "camera/2", "freespace/0", "freespace/1"},
       "localization/0"},
      {"topics whose ids would be the same",
       {{"camera/1/0", sk::compressed_image}, {"camera/10", sk::compressed_image}},
       {},
       {"camera/1/0", "camera/10"},
       ""},
      {"no channels", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> topics;
    for (const auto& [topic, schema] : c.channels) topics.insert(topic);
    const auto text = foxglove_layout(channels_of(c));
    boost::system::error_code ec;
    const auto parsed = json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    ASSERT_TRUE(parsed.is_object()) << text;
    const auto& layout = parsed.as_object();

    // What the viewers' import insists on.
    ASSERT_TRUE(layout.contains("configById") && layout.at("configById").is_object()) << text;
    ASSERT_TRUE(layout.contains("globalVariables") && layout.at("globalVariables").is_object()) << text;
    ASSERT_TRUE(layout.contains("userNodes") && layout.at("userNodes").is_object()) << text;
    ASSERT_TRUE(layout.contains("playbackConfig")) << text;
    EXPECT_EQ(layout.at("playbackConfig").at("speed").to_number<double>(), 1.0) << text;
    ASSERT_TRUE(layout.contains("layout")) << text;

    std::vector<std::string> leaves;
    leaves_of(layout.at("layout"), leaves);
    const auto& config = layout.at("configById").as_object();
    std::set<std::string> keys;
    for (const auto& [key, value] : config) keys.emplace(key);
    EXPECT_EQ(std::set<std::string>(leaves.begin(), leaves.end()), keys) << text;
    EXPECT_EQ(leaves.size(), keys.size()) << "a panel is in the mosaic twice: " << text;

    std::set<std::string> scene;
    std::vector<std::string> pictures;
    std::string follow;
    for (const auto& id : leaves) {
      if (!config.contains(id)) continue;
      const auto& panel = config.at(id).as_object();
      const auto type = type_of(id);
      if (type == "3D") {
        EXPECT_EQ(panel.at("followTf").as_string(), "vehicle");
        EXPECT_EQ(panel.at("followMode").as_string(), "follow-pose");
        for (const auto& [topic, settings] : panel.at("topics").as_object()) {
          EXPECT_TRUE(topics.contains(std::string(topic))) << topic << " is not a channel";
          EXPECT_EQ(settings.at("visible"), json::value(true)) << topic;
          scene.emplace(topic);
        }
      } else if (type == "Image") {
        const std::string topic(panel.at("imageMode").at("imageTopic").as_string());
        EXPECT_TRUE(topics.contains(topic)) << topic << " is not a channel";
        pictures.push_back(topic);
      } else if (type == "map") {
        follow = panel.at("followTopic").as_string();
        EXPECT_TRUE(topics.contains(follow)) << follow << " is not a channel";
        EXPECT_TRUE(panel.at("disabledTopics").as_array().empty()) << "every position is drawn";
      } else {
        ADD_FAILURE() << "a panel of an unknown type: " << id;
      }
    }
    EXPECT_EQ(scene, c.scene);
    EXPECT_EQ(pictures, c.pictures) << text;
    EXPECT_EQ(follow, c.follow) << text;
    // The 3D panel on the left, the map at the bottom right.
    ASSERT_FALSE(leaves.empty());
    EXPECT_EQ(leaves.front(), "3D!vehicle") << text;
    if (!c.follow.empty()) {
      EXPECT_EQ(type_of(leaves.back()), "map") << text;
    }
    if (leaves.size() > 1) {
      EXPECT_EQ(layout.at("layout").at("direction").as_string(), "row") << text;
    }
  }
}
