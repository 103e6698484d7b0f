// Parsing the calibration option.
#include "app/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using orvane::gui::backend::camera_roll;
using orvane::gui::backend::parse_calibration;

namespace {

// Returns the error text, or "accepted" when parsing succeeds, which lacks the prefix the caller
// checks for and so fails the test. An exception of another type passes through and fails it as
// well.
std::string failure_of(const std::string& value) {
  try {
    parse_calibration(value);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(Calibration, StructFieldsLeftOutReadAsZero) {
  const auto calibration = parse_calibration("{radars:[{extrinsics:{position:{x:1,y:0,z:0.5}}}]}");
  ASSERT_EQ(calibration->radars.size(), 1u);
  const auto& extrinsics = calibration->radars[0]->extrinsics;
  ASSERT_TRUE(extrinsics);
  EXPECT_FLOAT_EQ(extrinsics->position().x(), 1);
  EXPECT_FLOAT_EQ(extrinsics->position().z(), 0.5);
  // The input gives no orientation at all, yet it reads as zeros instead of being absent.
  EXPECT_FLOAT_EQ(extrinsics->orientation().yaw(), 0);
  EXPECT_TRUE(calibration->cameras.empty());
  // Unlike those fields, a table left out stays null, and an array left out is empty.
  EXPECT_FALSE(calibration->localization);

  // The empty second entry keeps its place in the list, so later sensors would keep their index;
  // it just has no extrinsics.
  const auto partial = parse_calibration("{lidars:[{extrinsics:{position:{y:-2}}},{}]}");
  ASSERT_EQ(partial->lidars.size(), 2u);
  EXPECT_FLOAT_EQ(partial->lidars[0]->extrinsics->position().y(), -2);
  EXPECT_FLOAT_EQ(partial->lidars[0]->extrinsics->position().x(), 0);
  EXPECT_FALSE(partial->lidars[1]->extrinsics);
}

// Uses quoted keys, as in strict JSON, where the test above leaves them bare: both spellings must
// parse.
TEST(Calibration, EveryTableAndArray) {
  const auto calibration = parse_calibration(R"({
    "cameras": [{
      "intrinsics": {"perspective": {"hfov": 1.2, "precise_model": {"camera_matrix": [1, 2, 3]}},
                     "orthographic": {"width": 4}},
      "extrinsics": {"position": {"x": 1, "y": 2, "z": 3}, "orientation": {"roll": 0.25, "pitch": 0, "yaw": 1}}
    }],
    "freespaces": [{"extrinsics": {"orientation": {"roll": -0.5}}}],
    "localization": {"extrinsics": {"position": {"z": 1.5}}}
  })");
  ASSERT_EQ(calibration->cameras.size(), 1u);
  const auto& intrinsics = calibration->cameras[0]->intrinsics;
  ASSERT_TRUE(intrinsics && intrinsics->perspective && intrinsics->perspective->precise_model);
  EXPECT_FLOAT_EQ(intrinsics->perspective->hfov, 1.2f);
  const auto* matrix = intrinsics->perspective->precise_model->camera_matrix();
  EXPECT_FLOAT_EQ(matrix->Get(2), 3);
  // Three of the nine matrix values are given; the rest, up to index 8, are filled with zeros.
  EXPECT_FLOAT_EQ(matrix->Get(8), 0);
  EXPECT_FLOAT_EQ(intrinsics->orthographic->width(), 4);
  EXPECT_FLOAT_EQ(intrinsics->orthographic->height(), 0);
  EXPECT_FLOAT_EQ(calibration->localization->extrinsics->position().z(), 1.5);

  EXPECT_FLOAT_EQ(camera_roll(0, calibration->cameras), 0.25f);
  EXPECT_FLOAT_EQ(camera_roll(0, calibration->freespaces), -0.5f);
  // There is one camera, so index 2 lies past the end and gives a roll of 0, as does an empty
  // list.
  EXPECT_FLOAT_EQ(camera_roll(2, calibration->cameras), 0);
  EXPECT_FLOAT_EQ(camera_roll(0, {}), 0);
}

TEST(Calibration, FileGivesTheSameResult) {
  const auto path = std::filesystem::temp_directory_path() / "orvane-calibration-test.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is parsed.
  std::ofstream(path) << "{radars:[{extrinsics:{position:{x:1,y:0,z:0.5}}}]}";
  const auto calibration = parse_calibration(path.string());
  ASSERT_EQ(calibration->radars.size(), 1u);
  EXPECT_FLOAT_EQ(calibration->radars[0]->extrinsics->position().x(), 1);
  std::filesystem::remove(path);
}

TEST(Calibration, MistakesKeepTheParsersMessage) {
  // Each input is paired with a word its message must contain; an empty word asks for the prefix
  // alone. The last case gives ten values to the matrix of nine.
  const std::pair<std::string, std::string> cases[] = {
      {"{raadars:[]}", "raadars"},
      {"{radars:[{extrinsics:{position:{q:1}}}]}", "q"},
      {"{radars:[{extrinsics:{position:{x:\"far\"}}}]}", "far"},
      {"{radars:[", ""},
      {"/nonexistent/calibration.json", ""},
      {" {radars:[]}", ""},  // taken as a path
      {"{cameras:[{intrinsics:{perspective:{precise_model:{camera_matrix:[1,2,3,4,5,6,7,8,9,10]}}}}]}", ""},
  };
  for (const auto& [value, named] : cases) {
    const auto message = failure_of(value);
    EXPECT_EQ(message.rfind("Parsing calibration config failed: ", 0), 0u) << value << ": " << message;
    // The prefix is 35 characters long, so the search starts just after it and cannot be satisfied
    // by the prefix's own letters.
    EXPECT_NE(message.find(named, 35), std::string::npos) << value << ": " << message;
  }
}
