// Parsing of the input options' source specifications.
#include "app/source_spec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using orvane::gui::backend::parse_source_spec;
using orvane::gui::backend::split_first;

namespace {

// One accepted value: the item index to ask for and the three parsed fields expected back.
struct spec_case {
  std::string value;
  int index;
  std::string type;
  std::string parameters;
  double offset;
};

// message_part needs to occur only somewhere in the exception's text, so the rest of the wording
// may change.
struct invalid_case {
  std::string value;
  int index;
  std::string message_part;
};

}  // namespace

TEST(SourceSpec, ValidForms) {
  const spec_case cases[] = {
      {"", 0, "", "", 0},
      {"", 3, "", "", 0},
      {"radar.csv", 0, "radar.csv", "", 0},
      {"obsolete_csv@radar.csv", 0, "obsolete_csv", "radar.csv", 0},
      {"Velodyne@drive.pcap-2.5s", 0, "Velodyne", "drive.pcap", -2.5},
      {"udp@7769+2s", 0, "udp", "7769", 2},
      {"udp@7769/front_center", 0, "udp", "7769/front_center", 0},
      {"[radar_a.csv,udp@7770]", 0, "radar_a.csv", "", 0},
      {"[radar_a.csv,udp@7770]", 1, "udp", "7770", 0},
      // A blank is part of the item, so " udp" names no known type.
      {"[radar_a.csv, udp@7770]", 1, " udp", "7770", 0},
      {"[radar_a.csv,udp@7770]", 2, "", "", 0},
      {"[radar_a.csv,udp@7770]", 200, "", "", 0},
      {"[a.csv+1.5s,b.csv-0.25s]", 1, "b.csv", "", -0.25},
      {"[]", 0, "", "", 0},
      {"a,b", 0, "a", "", 0},
      {"fixed@51.5 -0.12 90", 0, "fixed", "51.5 -0.12 90", 0},
      {"csv@~/entities.csv", 0, "csv", "~/entities.csv", 0},
      {"webm@front_views", 0, "webm", "front_views", 0},
      {"oak@192.168.1.20/300", 0, "oak", "192.168.1.20/300", 0},
      {"Pandar64@10.0.0.2:2368", 0, "Pandar64", "10.0.0.2:2368", 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_source_spec(c.value, static_cast<std::uint8_t>(c.index));
    EXPECT_EQ(parsed.type, c.type) << c.value << " #" << c.index;
    EXPECT_EQ(parsed.parameters, c.parameters) << c.value << " #" << c.index;
    EXPECT_DOUBLE_EQ(parsed.time_offset, c.offset) << c.value << " #" << c.index;
  }
}

TEST(SourceSpec, InvalidFormsFailWithClearMessages) {
  // "front-views" ends in s after a minus, so "view" is tried as a number and fails in the
  // conversion. std::stod does accept "nan" and "inf", so those two rows need a refusal of their
  // own.
  const invalid_case cases[] = {
      {"[a.csv,b.csv", 0, "closing ']'"},
      {"radar.csv", 1, "not a bracketed list"},
      {"radar.csv+s", 0, "without a number"},
      {"radar.csv-s", 0, "without a number"},
      {"webm@front-views", 0, "stod"},
      {"udp@5000-nans", 0, "no number of seconds"},
      {"udp@5000-infs", 0, "no number of seconds"},
  };
  for (const auto& c : cases) {
    try {
      parse_source_spec(c.value, static_cast<std::uint8_t>(c.index));
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.value << ": " << e.what();
    }
  }
  // 1e999 is beyond a double's range. std::out_of_range is not a std::invalid_argument, so this
  // value cannot be a row of the table above.
  EXPECT_THROW(parse_source_spec("radar.csv+1e999s", 0), std::out_of_range);
}

TEST(SourceSpec, ExpandsVariablesButRunsNoCommand) {
  ::setenv("ORVANE_TEST_DATA", "/srv/recordings", 1);
  EXPECT_EQ(parse_source_spec("csv@$ORVANE_TEST_DATA/entities.csv", 0).parameters, "/srv/recordings/entities.csv");
  // The offset is taken off the braced form too: "+1s" does not show up in the parameters.
  EXPECT_EQ(parse_source_spec("csv@${ORVANE_TEST_DATA}/e.csv+1s", 0).parameters, "/srv/recordings/e.csv");

  const auto marker = std::filesystem::temp_directory_path() / "orvane-wordexp-marker";
  // A marker left by an earlier run would fail the last check although no command ran.
  std::filesystem::remove(marker);
  for (const std::string& value : {"csv@$(touch " + marker.string() + ")", "csv@`touch " + marker.string() + "`$HOME"}) {
    try {
      parse_source_spec(value, 0);
      ADD_FAILURE() << value << " was accepted";
    } catch (const std::runtime_error& e) {
      // rfind from position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to expand \"", 0), 0u) << e.what();
    }
  }
  // The exception alone does not prove this, since a command could have run before the throw.
  EXPECT_FALSE(std::filesystem::exists(marker));

  ::unsetenv("ORVANE_TEST_UNSET");
  EXPECT_THROW(parse_source_spec("csv@$ORVANE_TEST_UNSET", 0), std::runtime_error);
}

TEST(SourceSpec, GlobWithSeveralMatchesTakesTheFirst) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char name[] = "/tmp/orvane-glob-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  // The temporary stream closes at the end of the statement, so the file exists before the pattern
  // is expanded.
  std::ofstream(dir / "a1.csv") << "x";
  std::ofstream(dir / "a2.csv") << "x";
  EXPECT_EQ(parse_source_spec("csv@" + (dir / "a*.csv").string(), 0).parameters, (dir / "a1.csv").string());
  std::filesystem::remove_all(dir);
}

TEST(SourceSpec, SplitFirst) {
  // The pair holds the remainder first and the part before the separator second.
  EXPECT_EQ(split_first("a@b@c", '@'), std::make_pair(std::string("b@c"), std::string("a")));
  // Without a separator the whole text counts as the part before it.
  EXPECT_EQ(split_first("abc", '@'), std::make_pair(std::string(), std::string("abc")));
  EXPECT_EQ(split_first("@x", '@'), std::make_pair(std::string("x"), std::string()));
}
