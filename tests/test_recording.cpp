// MCAP recordings, read back by an independent reader: @mcap/core from the
// viewer's pinned npm packages, run by Node (viewer/test/mcap_read.mjs).
#include "recording/mcap_writer.hpp"
#include "support/radar_csv.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

using namespace orvane::test;
using orvane::recording::mcap_writer;
using orvane::recording::mcap_writer_options;
using ptree = boost::property_tree::ptree;

namespace {

// What the independent reader found, or nothing when it is not installed
// (the test is then skipped).
struct reading {
  int status = 0;
  ptree json;
};

reading read_with_node(const std::string& file, bool streamed = false) {
  const std::string command = "node " ORVANE_SOURCE_DIR "/viewer/test/mcap_read.mjs '" + file + "'" +
                              (streamed ? " --stream" : "") + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    reading r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
    if (r.status == 77) return r;
    std::istringstream in(out);
    try {
      boost::property_tree::read_json(in, r.json);
    } catch (const std::exception&) {
      ADD_FAILURE() << "the reader wrote no JSON: " << out;
    }
    return r;
  }
  ADD_FAILURE() << "cannot run node";
  return {};
}

std::vector<std::uint8_t> payload(int channel, int i) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(16 + (i * 37) % 300), static_cast<std::uint8_t>(channel));
  bytes[0] = static_cast<std::uint8_t>(i);
  bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return bytes;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (const auto b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

const ptree* channel(const ptree& json, const std::string& topic) {
  for (const auto& [_, c] : json.get_child("channels"))
    if (c.get<std::string>("topic") == topic) return &c;
  return nullptr;
}

constexpr std::uint64_t t0 = 1'700'000'000'000'000'000ull;
constexpr int per_channel = 1000;

// Three channels, 1000 messages each over 3.5 s: several chunks of a second.
void write_sample(const std::string& path, bool compress = true) {
  mcap_writer writer(path, {.compress = compress});
  const auto schema = writer.add_schema("orvane.fbs.Message", "flatbuffer", std::vector<std::uint8_t>(200, 7));
  const std::uint16_t channels[] = {writer.add_channel(schema, "radar/0", "flatbuffer"),
                                    writer.add_channel(schema, "radar/1", "flatbuffer"),
                                    writer.add_channel(schema, "lidar/0", "flatbuffer", {{"note", "x"}})};
  writer.add_metadata("orvane.config", {{"annotated_cameras", "false"}, {"radar_snr_threshold", "4.5"}});
  for (int i = 0; i < per_channel; ++i) {
    for (int c = 0; c < 3; ++c) {
      const auto time = t0 + static_cast<std::uint64_t>(i) * 3'500'000ull + static_cast<std::uint64_t>(c);
      const auto data = payload(c, i);
      writer.write(channels[c], time, time, data.data(), data.size());
    }
  }
  writer.close();
}

}  // namespace

TEST(McapWriter, AnIndependentReaderReadsEveryMessageThroughTheIndex) {
  temp_dir dir;
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "zstd" : "uncompressed");
    const auto path = dir / (compress ? "zstd.mcap" : "plain.mcap");
    write_sample(path, compress);
    const auto r = read_with_node(path);
    if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
    ASSERT_EQ(r.status, 0);
    const auto& json = r.json;
    EXPECT_EQ(json.get<int>("messages"), 3 * per_channel);
    EXPECT_EQ(json.get<int>("statisticsMessages"), 3 * per_channel);
    EXPECT_GE(json.get<int>("chunks"), 4);
    EXPECT_EQ(json.get<int>("indexedChunks"), json.get<int>("chunks"));
    for (const auto& [topic, c] : {std::pair{"radar/0", 0}, {"radar/1", 1}, {"lidar/0", 2}}) {
      SCOPED_TRACE(topic);
      const auto* found = channel(json, topic);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->get<int>("count"), per_channel);
      EXPECT_EQ(found->get<std::string>("schemaName"), "orvane.fbs.Message");
      EXPECT_EQ(found->get<std::string>("schemaEncoding"), "flatbuffer");
      EXPECT_EQ(found->get<std::string>("messageEncoding"), "flatbuffer");
      EXPECT_EQ(found->get<int>("schemaBytes"), 200);
      EXPECT_TRUE(found->get<bool>("ordered"));
      EXPECT_EQ(found->get_child("first").begin()->second.get_value<std::string>(), hex(payload(c, 0)));
    }
    EXPECT_EQ(json.get<std::string>(ptree::path_type("metadata/orvane.config/radar_snr_threshold", '/')), "4.5");
    // A seek to the middle: messages from there on, through the chunk index.
    const auto middle = (json.get<double>("startTime") + json.get<double>("endTime")) / 2;
    EXPECT_NEAR(json.get<int>("fromMiddle"), 3 * per_channel / 2, 6) << middle;
  }
}

TEST(McapWriter, AFileCutShortReadsUpToItsLastCompleteChunk) {
  temp_dir dir;
  const auto path = dir / "whole.mcap";
  write_sample(path);
  const auto size = std::filesystem::file_size(path);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int previous = 0;
  for (const double fraction : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(fraction);
    const auto cut = dir / "cut.mcap";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size * fraction));
    const auto r = read_with_node(cut, true);
    if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(r.json.get<bool>("complete"));
    const auto messages = r.json.get<int>("messages");
    EXPECT_GT(messages, previous);
    EXPECT_LT(messages, 3 * per_channel);
    previous = messages;
    const auto* radar = channel(r.json, "radar/0");
    ASSERT_NE(radar, nullptr);
    EXPECT_EQ(radar->get_child("first").begin()->second.get_value<std::string>(), hex(payload(0, 0)));
    // The indexed reader, which needs the footer, says the file is cut.
    const auto indexed = read_with_node(cut);
    EXPECT_EQ(indexed.status, 1);
    EXPECT_FALSE(indexed.json.get<std::string>("error", "").empty());
  }
}

TEST(McapWriter, AFullDiskIsAnError) {
  try {
    mcap_writer writer("/dev/full");
    const std::uint8_t data[64] = {};
    for (int i = 0; i < 100000; ++i) writer.write(1, t0 + static_cast<std::uint64_t>(i) * 1'000'000, t0, data, sizeof data);
    writer.close();
    FAIL() << "writing to /dev/full succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
  EXPECT_THROW(mcap_writer("/nonexistent-folder/x.mcap"), std::system_error);
}
