// MCAP recordings, read back by an independent reader: @mcap/core from the
// viewer's pinned npm packages, run by Node (viewer/test/mcap_read.mjs).
#include "app/recordings_listing.hpp"
#include "app/stream_kinds.hpp"
#include "providers/recording/playback_control.hpp"
#include "providers/recording/recording_player.hpp"
#include "recording/mcap_reader.hpp"
#include "recording/mcap_writer.hpp"
#include "recording/recorder.hpp"
#include "recording/recording_set.hpp"
#include "support/log_capture.hpp"
#include "support/mcap_read.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/small_disk.hpp"
#include "support/ws_client.hpp"

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>


#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

using namespace orvane::test;
using orvane::recording::mcap_writer;
using orvane::recording::mcap_writer_options;
using ptree = boost::property_tree::ptree;

namespace {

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


constexpr std::uint64_t t0 = 1'700'000'000'000'000'000ull;
constexpr int per_channel = 1000;

// Three channels, 1000 messages each over 3.5 s: several chunks of a second.
void write_sample(const std::string& path, mcap_writer_options options = {}) {
  mcap_writer writer(path, options);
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
    write_sample(path, {.compress = compress});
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
  EXPECT_THROW(mcap_writer("/nonexistent-folder/x.mcap"), std::filesystem::filesystem_error);
}

namespace {
// Where `got` starts within `recorded`, when every message after it comes
// later in `recorded`, in order (the replay clock skips a frame it comes to
// late, so a busy machine may lose one); -1 otherwise.
long offset_in(const std::vector<std::string>& recorded, const std::vector<std::string>& got) {
  if (got.empty()) return -1;
  const auto first = std::find(recorded.begin(), recorded.end(), got.front());
  if (first == recorded.end()) return -1;
  auto at = first;
  for (const auto& message : got) {
    at = std::find(at, recorded.end(), message);
    if (at == recorded.end()) return -1;
    ++at;
  }
  return first - recorded.begin();
}

std::vector<std::string> listed(const ptree& channel_json) {
  std::vector<std::string> all;
  for (const auto& [_, m] : channel_json.get_child("first")) all.push_back(m.get_value<std::string>());
  return all;
}
}  // namespace

// The server records every configured stream, whether or not a client asks
// for it, exactly as a client receives it; the Config reply is in the
// file's metadata.
TEST(RecordingServer, EveryStreamIsRecordedAsClientsReceiveIt) {
  temp_dir dir;
  write_radar_csv(dir / "front.csv", 400);
  write_radar_csv(dir / "rear.csv", 400, 1000);
  const auto output = dir / "drive.mcap";
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", "[" + dir / "front.csv" + "," + dir / "rear.csv" + "]", "--localization_input",
       "fixed@48.1 11.5 90", "--record_output", output},
      port);
  ASSERT_TRUE(server->wait_for_output("Recording every stream to " + output));
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud, 1));
  std::vector<std::string> received;
  for (const auto& m : client.collect(3s)) {
    if (m.message()->message_type() == orvane::fbs::MessageType_RadarPointCloud) received.push_back(hex(m.bytes));
  }
  ASSERT_GT(received.size(), 10u);
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  EXPECT_TRUE(server->wait_for_output("Recording complete"));

  const auto r = read_with_node(output, false, true);
  if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  ASSERT_EQ(r.status, 0) << r.json.get<std::string>("error", "");
  for (const char* topic : {"radar/0", "radar/1", "localization/0"}) {
    const auto* c = channel(r.json, topic);
    ASSERT_NE(c, nullptr) << topic;
    EXPECT_EQ(c->get<std::string>("schemaName"), "orvane.fbs.Message");
    EXPECT_GT(c->get<int>("schemaBytes"), 1000);
    EXPECT_TRUE(c->get<bool>("ordered"));
  }
  EXPECT_GT(channel(r.json, "radar/0")->get<int>("count"), 10);  // nobody asked for it
  // From the client's first message on, the recording holds what it got,
  // byte for byte; the edges may differ by one.
  const auto recorded = listed(*channel(r.json, "radar/1"));
  const auto first = std::find(recorded.begin(), recorded.end(), received.front());
  ASSERT_NE(first, recorded.end());
  const auto after = static_cast<std::size_t>(recorded.end() - first);
  EXPECT_LE(after - received.size() + 1, 2u) << after << " recorded, " << received.size() << " received";
  for (std::size_t i = 0; i < std::min(received.size(), after); ++i) EXPECT_EQ(*(first + static_cast<long>(i)), received[i]) << i;
  EXPECT_EQ(r.json.get<int>("messages"), r.json.get<int>("statisticsMessages"));
  EXPECT_EQ(r.json.get<int>("indexedChunks"), r.json.get<int>("chunks"));
  const ptree::path_type config("metadata/orvane.config/radar_snr_threshold", '/');
  EXPECT_EQ(r.json.get<std::string>(config), "4.500000");
}

// kill -9 while recording: what was written up to the last chunk reads.
TEST(RecordingServer, AKilledServerLeavesAReadableRecording) {
  temp_dir dir;
  write_radar_csv(dir / "front.csv", 400);
  const auto output = dir / "killed.mcap";
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "front.csv", "--record_output", output}, port);
  std::this_thread::sleep_for(3500ms);  // three chunks of a second
  server->signal(SIGKILL);
  server->wait_exit();
  const auto r = read_with_node(output, true);
  if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(r.json.get<bool>("complete"));
  const auto* radar = channel(r.json, "radar/0");
  ASSERT_NE(radar, nullptr);
  EXPECT_GE(radar->get<int>("count"), 10);  // ten frames a second
}

// A recording that cannot be written stops with one error record; clients
// go on receiving. A file that cannot even be made ends startup.
TEST(RecordingServer, AFullDiskStopsTheRecordingNotTheServer) {
  temp_dir dir;
  write_radar_csv(dir / "front.csv", 400);
  unsigned short port = 0;
  auto server =
      server_process::start_listening({"--radar_input", dir / "front.csv", "--record_output", "/dev/full"}, port);
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  std::size_t received = 0;
  for (const auto& m : client.collect(2s))
    received += m.message()->message_type() == orvane::fbs::MessageType_RadarPointCloud;
  EXPECT_GE(received, 10u);
  EXPECT_EQ(server->count("Recording stopped: Writing /dev/full failed: No space left on device"), 1u)
      << server->output();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);

  const auto [status, output] = run_to_exit({"--radar_input", dir / "front.csv", "--record_output",
                                             "/nonexistent-folder/drive.mcap", "--port", std::to_string(free_port())});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Cannot create the recording"), std::string::npos) << output;
  const auto [split_status, split_output] = run_to_exit({"--radar_input", dir / "front.csv", "--record_output",
                                                         dir / "x.mcap", "--record_split", "soon"});
  EXPECT_EQ(split_status, 1);
  EXPECT_NE(split_output.find("record_split"), std::string::npos) << split_output;
}

// The recording's folder over HTTP: the list, a download equal to the file,
// byte ranges, and nothing outside the folder or that is not a plain file.
TEST(RecordingServer, RecordingsAreListedAndFetchedOverHttp) {
  temp_dir dir;
  write_radar_csv(dir / "front.csv", 400);
  const auto folder = dir.path / "recordings";
  std::filesystem::create_directory(folder);
  {
    std::ofstream secret(dir / "secret.mcap");
    secret << "not for download";
  }
  std::filesystem::create_symlink(dir / "secret.mcap", folder / "link.mcap");
  {
    std::ofstream hidden(folder / ".hidden.mcap");
    hidden << "hidden";
  }
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "front.csv", "--record_output",
                                                 (folder / "drive.mcap").string(), "--record_split", "1s"},
                                                port);
  const auto first = folder / "drive-0001.mcap";
  for (int i = 0; i < 100 && !std::filesystem::exists(folder / "drive-0002.mcap"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(folder / "drive-0002.mcap"));

  boost::property_tree::ptree listing;
  std::istringstream json(orvane::test::http_get(port, "/recordings"));
  boost::property_tree::read_json(json, listing);
  std::map<std::string, boost::property_tree::ptree> files;
  for (const auto& f : listing.get_child("recordings")) files[f.second.get<std::string>("name")] = f.second;
  EXPECT_FALSE(files.contains("link.mcap")) << "a link is not a recording of the folder";
  EXPECT_FALSE(files.contains(".hidden.mcap"));
  ASSERT_TRUE(files.contains("drive-0001.mcap"));
  const auto& listed = files.at("drive-0001.mcap");
  EXPECT_EQ(listed.get<std::uint64_t>("size"), std::filesystem::file_size(first));
  EXPECT_EQ(listed.get<std::string>("complete"), "true");
  EXPECT_LT(listed.get<double>("start"), listed.get<double>("end"));
  EXPECT_EQ(listed.get<std::string>("label"), "null");
  EXPECT_TRUE(files.contains("drive-0002.mcap")) << "the file being written is listed too";

  std::ifstream in(first, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto get = [&](const std::string& target, const std::string& headers = "") {
    return orvane::test::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  };
  const auto body_of = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  const auto whole = get("/recordings/drive-0001.mcap");
  EXPECT_EQ(whole.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(whole.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_TRUE(body_of(whole) == bytes) << "the download is the file: " << body_of(whole).size() << " bytes of "
                                       << bytes.size();

  struct range_case {
    const char* range;
    const char* status;
    std::size_t first, length;
    const char* content_range;
  };
  const auto size = bytes.size();
  const std::string all = std::to_string(size);
  const std::string tail_range = "bytes " + std::to_string(size - 20) + "-" + std::to_string(size - 1) + "/" + all;
  const std::string from_100 = "bytes 100-" + std::to_string(size - 1) + "/" + all;
  const std::string past = "bytes */" + all;
  const range_case cases[] = {
      {"bytes=10-99", "HTTP/1.1 206", 10, 90, nullptr},
      {"bytes=100-", "HTTP/1.1 206", 100, size - 100, from_100.c_str()},
      {"bytes=-20", "HTTP/1.1 206", size - 20, 20, tail_range.c_str()},
      {"bytes=0-99999999999", "HTTP/1.1 206", 0, size, nullptr},
      {"bytes=99999999-", "HTTP/1.1 416", 0, 0, past.c_str()},
      {"bytes=5-1", "HTTP/1.1 200", 0, size, nullptr},
      {"bytes=0-1,5-9", "HTTP/1.1 200", 0, size, nullptr},
      {"lines=1-2", "HTTP/1.1 200", 0, size, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = get("/recordings/drive-0001.mcap", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(answer.substr(0, 12), c.status);
    if (std::string(c.status) != "HTTP/1.1 416") {
      EXPECT_TRUE(body_of(answer) == bytes.substr(c.first, c.length)) << body_of(answer).size() << " bytes";
    }
    if (c.content_range) {
      EXPECT_NE(answer.find(std::string("Content-Range: ") + c.content_range), std::string::npos) << answer.substr(0, 300);
    }
  }
  EXPECT_NE(get("/recordings/drive-0001.mcap", "Range: bytes=10-99\r\n").find("Content-Range: bytes 10-99/" + all),
            std::string::npos);

  for (const char* target : {"/recordings/../secret.mcap", "/recordings/..%2Fsecret.mcap", "/recordings/%2e%2e/secret.mcap",
                             "/recordings/link.mcap", "/recordings/.hidden.mcap", "/recordings/", "/recordings/nothing.mcap",
                             "/recordings/sub/drive-0001.mcap", "/recordings//etc/passwd"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).substr(0, 12), "HTTP/1.1 404");
  }
  EXPECT_EQ(orvane::test::http_exchange(port, "POST /recordings/drive-0001.mcap HTTP/1.1\r\nHost: x\r\n"
                                              "Content-Length: 0\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 405");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20s), 0);

  // Without a recording there is no folder to list.
  auto plain = server_process::start_listening({"--radar_input", dir / "front.csv"}, port);
  EXPECT_EQ(get("/recordings").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(get("/recordings/drive-0001.mcap").substr(0, 12), "HTTP/1.1 404");
}


// Split files of 1 s in a folder bounded to a few of them: the folder never
// grows past the bound, the oldest split files go, and a file that is not
// one of them stays.
TEST(RecordingServer, SplitFilesStayWithinTheFolderBound) {
  temp_dir dir;
  write_busy_radar_csv(dir / "busy.csv");
  const auto folder = dir.path / "recordings";
  std::filesystem::create_directory(folder);
  {
    std::ofstream keep(folder / "snapshot.mcap", std::ios::binary);
    keep << std::string(20'000, 's');
  }
  constexpr std::uint64_t bound = 400'000;
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "busy.csv", "--record_output",
                                                 (folder / "drive.mcap").string(), "--record_split", "1s",
                                                 "--record_keep_bytes", std::to_string(bound)},
                                                port);
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  std::uint64_t largest = 0;
  for (int i = 0; i < 60; ++i) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) total += entry.file_size(ec);
    largest = std::max(largest, total);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(largest, bound) << server->output();
  EXPECT_TRUE(server->wait_for_output("to stay within the recording folder's bound")) << "old files went";
  EXPECT_FALSE(std::filesystem::exists(folder / "drive-0001.mcap"));
  EXPECT_TRUE(std::filesystem::exists(folder / "snapshot.mcap")) << "a file of no split is never removed";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20s), 0);

  // Combinations refused at the start, with the reason.
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--record_keep_bytes", "1GB"}, "need record_split"},
      {{"--record_ring", "10", "--record_split", "1s"},
       "record_split splits a continuous recording, and with record_ring only snapshots are recorded"},
  };
  for (const auto& [options, reason] : refused) {
    std::vector<std::string> args = {"--radar_input", dir / "busy.csv", "--record_output", dir / "x.mcap",
                                     "--port", std::to_string(free_port())};
    args.insert(args.end(), options.begin(), options.end());
    const auto [status, output] = run_to_exit(args);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find(reason), std::string::npos) << output;
  }
}

// A small filesystem of the test's own fills up while the server records
// onto it: serving goes on, every file left reads, and once space is freed a
// new file starts and grows.
TEST(RecordingServer, AFullDiskLosesNothingAndRecordingResumes) {
  temp_dir dir;
  const small_disk small(dir.path / "disk", "2m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const auto& disk = small.path();
  write_busy_radar_csv(dir / "busy.csv");
  // Leave 150 KB free.
  small.fill("filler", 150'000);
  const auto filler = disk / "filler";
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", dir / "busy.csv", "--record_output", (disk / "drive.mcap").string()}, port);
  ASSERT_TRUE(server->wait_for_output("Recording stopped: ", 60s)) << server->output();
  EXPECT_TRUE(server->wait_for_output("recording resumes in a new file once the disk takes writes again"));
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  std::size_t received = 0;
  for (const auto& m : client.collect(1500ms))
    received += m.message()->message_type() == orvane::fbs::MessageType_RadarPointCloud;
  EXPECT_GE(received, 5u) << "serving goes on";
  for (const auto& entry : std::filesystem::directory_iterator(disk)) {
    if (entry.path() == filler) continue;
    SCOPED_TRACE(entry.path().string());
    const orvane::recording::mcap_reader reader(entry.path().string());
    EXPECT_GT(reader.count_messages(), 0u) << "what was written reads";
  }
  EXPECT_FALSE(std::filesystem::exists(disk / "drive-0002.mcap")) << "no new file while the disk is full";

  std::filesystem::remove(filler);
  ASSERT_TRUE(server->wait_for_output("Recording resumed after a write error", 20s)) << server->output();
  const auto resumed = disk / "drive-0002.mcap";
  ASSERT_TRUE(std::filesystem::exists(resumed));
  const auto early = std::filesystem::file_size(resumed);
  std::this_thread::sleep_for(2500ms);
  EXPECT_GT(std::filesystem::file_size(resumed), early) << "the new file grows";
  EXPECT_EQ(server->count("Recording stopped: "), 1u) << "the stop is told once";
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20s), 0);
  EXPECT_TRUE(orvane::recording::mcap_reader(resumed.string()).indexed()) << "finished whole at the end";
}

// A long drive is split into numbered files, each complete in itself.
TEST(RecordingServer, SplitRecordingsAreNumberedFiles) {
  temp_dir dir;
  write_radar_csv(dir / "front.csv", 400);
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", dir / "front.csv", "--record_output", dir / "drive.mcap", "--record_split", "1s"}, port);
  std::this_thread::sleep_for(3500ms);
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  int total = 0, files = 0;
  for (int n = 1; std::filesystem::exists(dir / ("drive-000" + std::to_string(n) + ".mcap")); ++n) {
    const auto r = read_with_node(dir / ("drive-000" + std::to_string(n) + ".mcap"));
    if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
    ASSERT_EQ(r.status, 0) << n;
    total += r.json.get<int>("messages");
    ++files;
  }
  EXPECT_GE(files, 3);
  EXPECT_GE(total, 25);
  EXPECT_FALSE(std::filesystem::exists(dir / "drive.mcap"));

  // Given together, in any order, the files play as one recording: the
  // frames run on from one file into the next.
  std::vector<std::string> recorded, args = {"--recording_input"};
  for (int n = 1; n <= files; ++n) {
    const auto file = dir / ("drive-000" + std::to_string(n) + ".mcap");
    const auto part = listed(*channel(read_with_node(file, false, true).json, "radar/0"));
    recorded.insert(recorded.end(), part.begin(), part.end());
  }
  for (int n = files; n >= 1; --n) args.push_back(dir / ("drive-000" + std::to_string(n) + ".mcap"));
  args.insert(args.end(), {"--recording_rate", "2"});
  auto player = server_process::start_listening(args, port);
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  std::vector<std::string> got;
  for (const auto& m : client.collect(2500ms))
    if (m.message()->message_type() == orvane::fbs::MessageType_RadarPointCloud) got.push_back(hex(m.bytes));
  player->signal(SIGTERM);
  EXPECT_EQ(player->wait_exit(), 0);
  // Every frame in order, past the files' ends.
  ASSERT_GE(got.size(), recorded.size() * 8 / 10);
  EXPECT_GE(offset_in(recorded, got), 0);
  EXPECT_LE(offset_in(recorded, got), 1);  // a first frame that a slow start makes late is skipped
}

TEST(RecordSplit, SpansAndSizes) {
  struct split_case {
    const char* text;
    std::uint64_t bytes;
    std::int64_t seconds;
  } cases[] = {{"600s", 0, 600}, {"10m", 0, 600}, {"2h", 0, 7200},       {"500MB", 500'000'000, 0},
               {"2GB", 2'000'000'000, 0}, {"1GiB", 1073741824, 0}, {"1.5gb", 1'500'000'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    orvane::recording::recorder_settings settings;
    orvane::recording::parse_split(c.text, settings);
    EXPECT_EQ(settings.split_bytes, c.bytes);
    EXPECT_EQ(settings.split_span.count(), c.seconds);
  }
  for (const char* bad : {"", "soon", "10", "0s", "-5m", "1TB", "5 s"}) {
    SCOPED_TRACE(bad);
    orvane::recording::recorder_settings settings;
    EXPECT_THROW(orvane::recording::parse_split(bad, settings), std::invalid_argument);
  }
}

namespace {

// Three seconds of a radar recording (a frame every 0.1 s, each told apart by
// its x) and a fixed position, recorded by the server.
std::vector<std::string> record_sample(const temp_dir& dir, const std::string& output) {
  write_radar_csv(dir / "front.csv", 400);
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", dir / "front.csv", "--localization_input", "fixed@48.1 11.5 90", "--record_output", output},
      port);
  std::this_thread::sleep_for(3s);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  const auto r = read_with_node(output, false, true);
  if (r.status != 0) return {};
  return listed(*channel(r.json, "radar/0"));
}

struct played {
  std::vector<std::string> messages;
  double mean_interval_s = 0;
};

played play(const std::vector<std::string>& args, std::chrono::milliseconds duration) {
  unsigned short port = 0;
  auto server = server_process::start_listening(args, port);
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  played p;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& m : client.collect(duration)) {
    if (m.message()->message_type() != orvane::fbs::MessageType_RadarPointCloud) continue;
    p.messages.push_back(hex(m.bytes));
    at.push_back(m.at);
  }
  if (at.size() > 1)
    p.mean_interval_s = std::chrono::duration<double>(at.back() - at.front()).count() / static_cast<double>(at.size() - 1);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  return p;
}

}  // namespace

// A recording plays back as it was recorded: the same bytes, at the
// recorded spacing; from the middle when asked, and twice as fast at rate 2.
TEST(RecordingPlayback, SameBytesAtTheRecordedSpacingWithSeekAndRate) {
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  const auto recorded = record_sample(dir, file);
  if (recorded.empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  ASSERT_GE(recorded.size(), 25u);

  const auto normal = play({"--recording_input", file}, 1500ms);
  ASSERT_GE(normal.messages.size(), 10u);
  const auto start = offset_in(recorded, normal.messages);
  EXPECT_GE(start, 0);
  EXPECT_LE(start, 1);  // a first frame that a slow start makes late is skipped
  EXPECT_NEAR(normal.mean_interval_s, 0.1, 0.03);

  const auto seek = play({"--recording_input", file, "--recording_start", "1.5"}, 800ms);
  const auto middle = offset_in(recorded, seek.messages);
  EXPECT_GE(middle, 14);
  EXPECT_LE(middle, 17);

  const auto fast = play({"--recording_input", file, "--recording_rate", "2"}, 1000ms);
  EXPECT_GE(offset_in(recorded, fast.messages), 0);
  EXPECT_NEAR(fast.mean_interval_s, 0.05, 0.02);
}

// All streams of a recording play from one reader. A stream asked for
// during playback joins it where it is: the others play on without a break,
// and the newcomer starts at the present, so none of its messages come late.
TEST(RecordingPlayback, AStreamAskedForLaterJoinsWherePlaybackIs) {
  namespace fbs = orvane::fbs;
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  const auto recorded = record_sample(dir, file);
  if (recorded.empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  unsigned short port = 0;
  auto server = server_process::start_listening({"--recording_input", file}, port);
  ws_client client(port);
  client.send(orvane::test::subscription(fbs::MessageType_RadarPointCloud));
  const auto collect = [&](std::chrono::milliseconds duration) {
    std::vector<std::string> radar;
    std::size_t positions = 0;
    for (const auto& m : client.collect(duration)) {
      if (m.message()->message_type() == fbs::MessageType_RadarPointCloud) radar.push_back(hex(m.bytes));
      if (m.message()->message_type() == fbs::MessageType_Localization) ++positions;
    }
    return std::make_pair(radar, positions);
  };
  const auto [before, none] = collect(1000ms);
  EXPECT_EQ(none, 0u);
  client.send(orvane::test::subscription(fbs::MessageType_Localization));
  const auto [after, positions] = collect(1000ms);
  ASSERT_GE(before.size(), 5u);
  ASSERT_GE(after.size(), 5u);
  // Radar went on where it was: no restart, no gap beyond a late frame.
  const auto first = offset_in(recorded, before), next = offset_in(recorded, after);
  ASSERT_GE(first, 0);
  EXPECT_GE(next, first + static_cast<long>(before.size()));
  EXPECT_LE(next, first + static_cast<long>(before.size()) + 2);
  // The positions (two a second) came from the present on, not from the start.
  EXPECT_GE(positions, 1u);
  EXPECT_LE(positions, 3u);
  std::istringstream text(http_get(port, "/status"));
  ptree status;
  boost::property_tree::read_json(text, status);
  for (const auto& [key, stream] : status.get_child("streams")) {
    if (stream.get<std::string>("kind") != "localization") continue;
    EXPECT_EQ(stream.get<int>("frames_late"), 0);
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// A client moves the recording played back with Config: a seek starts
// there, a rate alone goes on from where playback is, a pause holds the
// position, and each reply tells where playback is, its rate and the
// recording's length.
TEST(RecordingPlayback, ClientsSeekAndChangeTheRate) {
  namespace fbs = orvane::fbs;
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  const auto recorded = record_sample(dir, file);
  if (recorded.empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  unsigned short port = 0;
  auto server = server_process::start_listening({"--recording_input", file, "--recording_start", "0.5"}, port);
  ws_client client(port);
  client.send(orvane::test::subscription(fbs::MessageType_RadarPointCloud));

  std::optional<received> last;
  const auto ask = [&](const flatbuffers::FlatBufferBuilder& request) {
    client.send(request);
    last = client.next_of(fbs::MessageType_Config);
    return last ? last->message()->message_as_Config() : nullptr;
  };
  // What arrives after the reply, and where it starts in the recording.
  const auto frames = [&](std::chrono::milliseconds duration) {
    std::vector<std::string> got;
    for (const auto& m : client.collect(duration))
      if (m.message()->message_type() == fbs::MessageType_RadarPointCloud) got.push_back(hex(m.bytes));
    return got;
  };

  const auto* config = ask(config_request(false));
  ASSERT_TRUE(config && config->recording_length() && config->recording_start() && config->recording_rate());
  EXPECT_GE(*config->recording_length(), 2.0);
  EXPECT_LE(*config->recording_length(), 3.5);
  EXPECT_GE(*config->recording_start(), 0.5);
  EXPECT_LE(*config->recording_start(), 2.0);
  EXPECT_FLOAT_EQ(*config->recording_rate(), 1);

  config = ask(playback_request(false, 2.0, flatbuffers::nullopt));
  ASSERT_TRUE(config && config->recording_start());
  EXPECT_NEAR(*config->recording_start(), 2.0, 0.3);
  const auto seek = frames(400ms);
  EXPECT_GE(offset_in(recorded, seek), 17);
  EXPECT_LE(offset_in(recorded, seek), 23);

  // Half speed, from where it is.
  config = ask(playback_request(false, 0.5, flatbuffers::nullopt));
  config = ask(playback_request(false, flatbuffers::nullopt, 0.5f));
  ASSERT_TRUE(config && config->recording_rate() && config->recording_start());
  EXPECT_FLOAT_EQ(*config->recording_rate(), 0.5f);
  EXPECT_NEAR(*config->recording_start(), 0.5, 0.4);
  const auto slow = frames(1000ms);
  EXPECT_GE(offset_in(recorded, slow), 4);
  EXPECT_LE(offset_in(recorded, slow), 10);
  EXPECT_GE(slow.size(), 3u);
  EXPECT_LE(slow.size(), 7u);  // a frame every 0.2 s
  // /status tells any page the same, and moves on with the playback.
  const auto status = [&] {
    ptree json;
    std::istringstream text(http_get(port, "/status"));
    boost::property_tree::read_json(text, json);
    return json;
  };
  auto played = status();
  EXPECT_DOUBLE_EQ(played.get<double>("playback.rate"), 0.5);
  EXPECT_NEAR(played.get<double>("playback.length_seconds"), *config->recording_length(), 0.01);
  EXPECT_NEAR(played.get<double>("playback.position_seconds"), 1.0, 0.4);
  EXPECT_FALSE(played.get<bool>("playback.paused"));

  // A rate out of range changes nothing.
  config = ask(playback_request(false, flatbuffers::nullopt, 20.0f));
  ASSERT_TRUE(config && config->recording_rate());
  EXPECT_FLOAT_EQ(*config->recording_rate(), 0.5f);
  EXPECT_TRUE(server->wait_for_output("Seek refused: recording_rate must be between 0.1 and 10"));

  // Paused, a seek holds its position until the pause ends.
  config = ask(playback_request(true, 1.0, 1.0f));
  ASSERT_TRUE(config && config->recording_start());
  EXPECT_TRUE(config->pause());
  EXPECT_NEAR(*config->recording_start(), 1.0, 0.001);
  EXPECT_TRUE(frames(500ms).empty());
  config = ask(config_request(true));
  ASSERT_TRUE(config && config->recording_start());
  EXPECT_NEAR(*config->recording_start(), 1.0, 0.001);
  played = status();
  EXPECT_TRUE(played.get<bool>("playback.paused"));
  EXPECT_NEAR(played.get<double>("playback.position_seconds"), 1.0, 0.001);
  EXPECT_DOUBLE_EQ(played.get<double>("playback.rate"), 1);
  config = ask(config_request(false));
  const auto resumed = frames(400ms);
  EXPECT_GE(offset_in(recorded, resumed), 7);
  EXPECT_LE(offset_in(recorded, resumed), 13);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// A seek restarts every provider, joining their reader threads; however long
// that takes, it holds up no I/O thread and no other stream: while one
// client's seek restarts slowly, another client's new stream starts at once
// and /status answers; the seeking client's reply comes once the seek is
// done, where it asked.
TEST(RecordingPlayback, ASlowSeekHoldsUpNoOtherClient) {
  namespace fbs = orvane::fbs;
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  if (record_sample(dir, file).empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  unsigned short port = 0;
  auto server = server_process::start_listening_hooked({"slow_restart=2000"}, {"--recording_input", file}, port);
  ws_client seeker(port), other(port);
  seeker.send(orvane::test::subscription(fbs::MessageType_RadarPointCloud));
  ASSERT_TRUE(seeker.next_of(fbs::MessageType_RadarPointCloud, 5s));

  const auto sought = std::chrono::steady_clock::now();
  seeker.send(playback_request(false, 1.5, flatbuffers::nullopt));
  std::this_thread::sleep_for(300ms);  // the restart is under way
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_NE(http_get(port, "/status"), "");
  other.send(orvane::test::subscription(fbs::MessageType_Localization));
  const auto first = other.next_of(fbs::MessageType_Localization, 5s);
  ASSERT_TRUE(first);
  // Wide margins for a busy machine: the seek takes 2 s.
  EXPECT_LT(first->at - asked, 1000ms) << "the new stream waited for the seek";
  const auto reply = seeker.next_of(fbs::MessageType_Config, 10s);
  ASSERT_TRUE(reply);
  EXPECT_GE(reply->at - sought, 1500ms) << "the reply tells the seek once it is done";
  const auto* config = reply->message()->message_as_Config();
  ASSERT_TRUE(config->recording_start());
  // The run counts from when the seek began, so the slow restart's time
  // has passed in the recording too.
  EXPECT_GE(*config->recording_start(), 1.4);
}

namespace {
// A stream's provider that counts the messages handed to it, and holds each
// one for `hold` (as a fan-out calling a slow subscriber would).
struct holding_provider final : orvane::gui::backend::not_restartable_data_provider {
  explicit holding_provider(std::chrono::milliseconds each) : hold(each) {}
  void set_paused(bool) override {}
  void deliver(const orvane::ws::shared_message&, orvane::fbs::MessageType) override {
    ++got;
    std::this_thread::sleep_for(hold);
  }
  const std::chrono::milliseconds hold;
  std::atomic<int> got{0};
};
}  // namespace

// Playback hands a message to its stream's provider with no lock held: while
// one stream's provider takes its time over a message, another stream is
// attached and detached at once; detaching the slow one waits for the
// message being handed over, and nothing comes after it.
TEST(RecordingPlayback, AMessageBeingHandedOverHoldsUpNoOtherStream) {
  namespace backend = orvane::gui::backend;
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  if (record_sample(dir, file).empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  auto playback = std::make_shared<backend::playback_control>(std::vector<std::string>{file},
                                                              backend::playback_settings{.start_s = 0, .rate = 1});
  const auto& recording = playback->recording();
  backend::recording_player player(playback, backend::recording_streams(recording));
  std::optional<std::size_t> radar_at, position_at;
  for (std::size_t i = 0; i < player.streams().size(); ++i) {
    if (player.streams()[i].topic == "radar/0") radar_at = i;
    if (player.streams()[i].topic == "localization/0") position_at = i;
  }
  ASSERT_TRUE(radar_at && position_at);
  holding_provider radar(1500ms), position(0ms);
  const auto start = std::chrono::system_clock::now();
  player.attach(*radar_at, radar, start, false);
  for (int i = 0; i < 500 && radar.got == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(radar.got, 1);  // and held for 1.5 s
  const auto asked = std::chrono::steady_clock::now();
  player.attach(*position_at, position, start, false);
  player.detach(*position_at);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 700ms) << "another stream waited for the message handed over";
  player.detach(*radar_at);
  const auto got = radar.got.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(radar.got, got) << "a message came after the detach";
}

// Where playback is: the start of the run moved on by the time played at
// its rate, not counting pauses, never past the end.
TEST(PlaybackControl, PositionFollowsRunsPausesAndRate) {
  using orvane::gui::backend::playback_control;
  temp_dir dir;
  write_sample(dir / "sample.mcap");  // 3.5 s
  playback_control playback({dir / "sample.mcap"}, {.start_s = 1, .rate = 1});
  EXPECT_NEAR(playback.length_seconds(), 3.5, 0.01);
  const auto at = [](double s) {
    return std::chrono::system_clock::time_point() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::duration<double>(s));
  };
  EXPECT_DOUBLE_EQ(playback.position(at(5)), 1) << "no run yet";
  playback.started(at(10));
  EXPECT_NEAR(playback.position(at(10.5)), 1.5, 1e-9);
  playback.set_paused(true, at(11));
  EXPECT_NEAR(playback.position(at(20)), 2, 1e-9);
  playback.set_paused(false, at(20));
  EXPECT_NEAR(playback.position(at(20.5)), 2.5, 1e-9);
  EXPECT_NEAR(playback.position(at(100)), 3.5, 0.01) << "at most the length";

  // A rate alone goes on from where playback is; a start past the end is the end.
  auto settings = playback.move_to(std::nullopt, 2, at(20.5));
  EXPECT_NEAR(settings.start_s, 2.5, 1e-9);
  playback.started(at(30));
  EXPECT_NEAR(playback.position(at(30.25)), 3, 1e-9);
  settings = playback.move_to(50, std::nullopt, at(31));
  EXPECT_NEAR(settings.start_s, 3.5, 0.01);
  EXPECT_DOUBLE_EQ(settings.rate, 2);

  // Refused, and nothing changes.
  for (const auto& [start, rate] : std::vector<std::pair<std::optional<double>, std::optional<double>>>{
           {std::nullopt, 0.05}, {std::nullopt, 11}, {-1, std::nullopt}, {std::nan(""), std::nullopt}}) {
    EXPECT_THROW(playback.move_to(start, rate, at(31)), std::invalid_argument);
    EXPECT_NEAR(playback.settings().start_s, 3.5, 0.01);
    EXPECT_DOUBLE_EQ(playback.settings().rate, 2);
  }
  EXPECT_THROW(playback_control({dir / "sample.mcap"}, {.start_s = 0, .rate = 0}), std::invalid_argument);
  EXPECT_NEAR(playback_control({dir / "sample.mcap"}, {.start_s = 99, .rate = 1}).settings().start_s, 3.5, 0.01);
}

TEST(RecordingPlayback, DamagedAndForeignFilesGiveClearErrors) {
  temp_dir dir;
  const auto file = dir / "drive.mcap";
  const auto recorded = record_sample(dir, file);
  if (recorded.empty()) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";

  // Cut short: what can be read is served.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "cut.mcap", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 6 / 10));
  unsigned short port = 0;
  auto server = server_process::start_listening({"--recording_input", dir / "cut.mcap"}, port);
  EXPECT_TRUE(server->wait_for_output("no footer: the recording was cut short"));
  ws_client client(port);
  client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  std::vector<std::string> got;
  for (const auto& m : client.collect(1200ms))
    if (m.message()->message_type() == orvane::fbs::MessageType_RadarPointCloud) got.push_back(hex(m.bytes));
  EXPECT_GE(got.size(), 5u);
  EXPECT_GE(offset_in(recorded, got), 0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);

  // Another schema on the stream's channel: refused with a record.
  {
    mcap_writer foreign(dir / "foreign.mcap");
    const auto schema = foreign.add_schema("foo.Bar", "protobuf", {1, 2, 3});
    const auto ch = foreign.add_channel(schema, "radar/0", "protobuf");
    const std::uint8_t data[4] = {1, 2, 3, 4};
    foreign.write(ch, t0, t0, data, sizeof data);
  }
  auto other = server_process::start_listening({"--recording_input", dir / "foreign.mcap"}, port);
  ws_client other_client(port);
  other_client.send(orvane::test::subscription(orvane::fbs::MessageType_RadarPointCloud));
  EXPECT_TRUE(other->wait_for_output("radar/0 cannot be played: the channel radar/0 holds foo.Bar messages"))
      << other->output();
  EXPECT_TRUE(other_client.collect(300ms).empty());
  other->signal(SIGTERM);
  EXPECT_EQ(other->wait_exit(), 0);

  // Not a recording at all, or one given with other inputs: startup ends.
  struct refused_case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--recording_input", dir / "front.csv"}, "not an MCAP file"},
      {{"--recording_input", dir / "missing.mcap"}, "cannot be opened"},
      {{"--recording_input", file, "--radar_input", dir / "front.csv"}, "cannot be given with *_input options"},
      {{"--recording_input", file, "--recording_rate", "20"}, "recording_rate must be between 0.1 and 10"},
      {{"--recording_input", file, dir / "cut.mcap"}, "overlap in time, so they cannot be files of one split recording"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.args.insert(c.args.end(), {"--port", std::to_string(free_port())});
    const auto [status, output] = run_to_exit(c.args);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
  }
}

// The server's own reader: through the index, or by a scan when the summary
// is gone; a flipped bit costs its chunk, and only that.
// The files of a split recording read as one: in the order of their first
// message whatever order they are given in, a read from a point in the
// second file runs on into the third, and a file without the channel or
// with another schema on it is passed over.
TEST(RecordingSet, SplitFilesReadAsOne) {
  temp_dir dir;
  // Three files of ten messages each, a second apart: message i at i/10 s.
  const auto part = [&](const std::string& name, int first, const char* schema = "orvane.fbs.Message",
                        const char* topic = "radar/0") {
    mcap_writer writer(dir / name, {.replace_existing = true});
    const auto id = writer.add_channel(writer.add_schema(schema, "flatbuffer", {1}), topic, "flatbuffer");
    for (int i = first; i < first + 10; ++i) {
      const auto data = payload(0, i);
      const auto time = t0 + static_cast<std::uint64_t>(i) * 100'000'000ull;
      writer.write(id, time, time, data.data(), data.size());
    }
  };
  part("drive-0001.mcap", 0);
  part("drive-0002.mcap", 10);
  part("drive-0003.mcap", 20);
  const orvane::recording::recording_set set({dir / "drive-0003.mcap", dir / "drive-0001.mcap", dir / "drive-0002.mcap"});
  EXPECT_EQ(set.paths(), (std::vector<std::string>{dir / "drive-0001.mcap", dir / "drive-0002.mcap", dir / "drive-0003.mcap"}));
  EXPECT_EQ(set.start_time(), t0);
  EXPECT_NEAR(set.length_seconds(), 2.9, 1e-9);
  ASSERT_EQ(set.channels().size(), 1u);
  const auto read = [](const orvane::recording::recording_set& from, double seconds) {
    std::vector<int> got;
    std::vector<std::string> problems;
    from.messages(
        {"radar/0"}, "orvane.fbs.Message", "flatbuffer", t0 + static_cast<std::uint64_t>(seconds * 1e9),
        [&](std::size_t, std::uint64_t, const std::uint8_t* data, std::size_t) {
          got.push_back(data[0] | data[1] << 8);
          return true;
        },
        [&](const std::string& problem) { problems.push_back(problem); });
    return std::make_pair(got, problems);
  };
  auto [got, problems] = read(set, 1.5);
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 15 + static_cast<int>(i));
  EXPECT_TRUE(problems.empty());

  // The second part holds another schema on the channel, a fourth another
  // channel only: both are passed over, the first with a record.
  part("drive-0002.mcap", 10, "foo.Bar");
  part("drive-0004.mcap", 30, "orvane.fbs.Message", "lidar/0");
  const orvane::recording::recording_set mixed(
      {dir / "drive-0001.mcap", dir / "drive-0002.mcap", dir / "drive-0003.mcap", dir / "drive-0004.mcap"});
  std::tie(got, problems) = read(mixed, 0);
  EXPECT_EQ(got.size(), 20u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("drive-0002.mcap: the channel radar/0 holds foo.Bar messages"), std::string::npos)
      << problems[0];
  EXPECT_EQ(mixed.channels().size(), 2u);

  // Files that overlap in time cannot be files of one recording; an empty one is noted.
  EXPECT_THROW(orvane::recording::recording_set({dir / "drive-0001.mcap", dir / "drive-0001.mcap"}), std::runtime_error);
  {
    mcap_writer empty(dir / "empty.mcap");  // stopped before its first message
    empty.add_channel(empty.add_schema("orvane.fbs.Message", "flatbuffer", {1}), "radar/0", "flatbuffer");
  }
  const orvane::recording::recording_set with_empty({dir / "empty.mcap", dir / "drive-0001.mcap"});
  ASSERT_FALSE(with_empty.problems().empty());
  EXPECT_NE(with_empty.problems().back().find("empty.mcap: holds no message"), std::string::npos);
  EXPECT_EQ(read(with_empty, 0).first.size(), 10u);
}

TEST(McapReader, IndexScanAndDamage) {
  temp_dir dir;
  const auto path = dir / "whole.mcap";
  write_sample(path);
  const orvane::recording::mcap_reader whole(path);
  EXPECT_TRUE(whole.indexed());
  EXPECT_TRUE(whole.problems().empty());
  ASSERT_EQ(whole.channels().size(), 3u);
  EXPECT_EQ(whole.count_messages(), 3u * per_channel);
  EXPECT_EQ(whole.start_time(), t0);

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return dir / name;
  };
  // Without the summary (cut before it), the scan finds the same messages.
  const orvane::recording::mcap_reader scanned(write("cut.mcap", bytes.substr(0, bytes.size() - 200)));
  EXPECT_FALSE(scanned.indexed());
  EXPECT_EQ(scanned.count_messages(), 3u * per_channel);
  // A flipped bit in the middle of the data costs one chunk. One pass reads
  // every channel: the chunk is read, and found damaged, once, and the
  // channels' messages come interleaved in the order written.
  auto flipped = bytes;
  flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x10);
  const orvane::recording::mcap_reader damaged(write("flipped.mcap", flipped));
  std::vector<std::string> problems;
  std::uint64_t count = 0, last_time = 0;
  std::vector<std::uint16_t> channels;
  for (const auto& c : damaged.channels()) channels.push_back(c.id);
  std::vector<std::uint16_t> seen;
  damaged.messages(
      channels, 0,
      [&](std::uint16_t channel, std::uint64_t time, const std::uint8_t*, std::size_t) {
        EXPECT_GT(time, last_time);
        last_time = time;
        if (seen.size() < 3) seen.push_back(channel);
        return ++count, true;
      },
      [&](const std::string& p) { problems.push_back(p); });
  EXPECT_LT(count, 3u * per_channel);
  EXPECT_GT(count, 3u * per_channel / 2);
  EXPECT_EQ(seen, channels);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems.front().find("skipped"), std::string::npos) << problems.front();
  // Two of the three channels: only theirs, and again the chunk once.
  problems.clear();
  std::uint64_t of_two = 0;
  damaged.messages(
      {channels[0], channels[2]}, 0,
      [&](std::uint16_t channel, std::uint64_t, const std::uint8_t*, std::size_t) {
        EXPECT_NE(channel, channels[1]);
        return ++of_two, true;
      },
      [&](const std::string& p) { problems.push_back(p); });
  EXPECT_EQ(of_two * 3, count * 2);
  EXPECT_EQ(problems.size(), 1u);
  // Not MCAP at all.
  EXPECT_THROW(orvane::recording::mcap_reader(write("text.mcap", "Frame,X\n1,2\n")), std::runtime_error);
  EXPECT_THROW(orvane::recording::mcap_reader(write("magic-only.mcap", bytes.substr(0, 8))), std::runtime_error);
}

namespace {

// A recorder of one channel whose files hold whatever `record` gives them.
orvane::recording::recorder_settings one_channel(const std::filesystem::path& path) {
  orvane::recording::recorder_settings settings;
  settings.path = path.string();
  settings.schema_name = "orvane.fbs.Message";
  settings.schema_encoding = "flatbuffer";
  settings.schema = {1, 2, 3};
  settings.message_encoding = "flatbuffer";
  settings.topics = {"radar/0"};
  return settings;
}

// Records `count` messages of `size` bytes (random, so that they do not
// compress), a millisecond apart, then finishes.
void record_messages(orvane::recording::recorder& recorder, int count, std::size_t size, std::uint64_t first = 0) {
  static std::uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    for (auto& b : *bytes) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    const auto time = t0 + (first + static_cast<std::uint64_t>(i)) * 1'000'000ull;
    while (!recorder.record(0, time, time, bytes, bytes->data(), bytes->size()))
      std::this_thread::sleep_for(1ms);  // the queue is full, or the recording stopped
    std::this_thread::sleep_for(1ms);
  }
}

// Every file of the folder, with its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, _] : files) names.push_back(name);
  return names;
}

}  // namespace

TEST(McapWriter, AnExistingFileIsNeverTruncated) {
  temp_dir dir;
  const auto path = dir / "drive.mcap";
  {
    std::ofstream(path) << "an earlier drive";
  }
  try {
    mcap_writer writer(path);
    FAIL() << "an existing file was opened";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
  }
  EXPECT_EQ(files_of(dir.path)["drive.mcap"], "an earlier drive");
  // A device is written as it is; a file named to be replaced is replaced.
  EXPECT_NO_THROW(mcap_writer("/dev/null").close());
  write_sample(path, {.replace_existing = true});
  EXPECT_EQ(orvane::recording::mcap_reader(path).count_messages(), 3u * per_channel);
}

// A restart (a reboot, a crash, an upgrade) records beside the last run's
// files: each keeps its bytes, and a split recording's numbers go on after
// the highest the folder holds, its keep bound counting the earlier files.
TEST(Recorder, ARestartKeepsEveryFileOfTheLastRun) {
  struct run_case {
    const char* name;
    bool split;
    std::size_t keep_files;  // in the third run
    std::vector<std::string> after_two, after_three;
  };
  const run_case cases[] = {
      {"not split", false, 0, {"drive-0002.mcap", "drive.mcap"}, {"drive-0002.mcap", "drive-0003.mcap", "drive.mcap"}},
      {"split",
       true,
       4,
       {"drive-0001.mcap", "drive-0002.mcap", "drive-0003.mcap", "drive-0004.mcap", "drive-0005.mcap",
        "drive-0006.mcap"},
       {"drive-0006.mcap", "drive-0007.mcap", "drive-0008.mcap", "drive-0009.mcap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const auto run = [&](std::size_t keep_files) {
      auto settings = one_channel(dir / "drive.mcap");
      if (c.split) settings.split_bytes = 1;  // a file a message
      settings.keep_files = keep_files;
      orvane::recording::recorder recorder(std::move(settings));
      record_messages(recorder, 3, 100);
      recorder.finish();
      EXPECT_FALSE(recorder.failed()) << recorder.stop_reason();
    };
    run(0);
    const auto first = files_of(dir.path);
    run(0);
    const auto second = files_of(dir.path);
    EXPECT_EQ(names_of(second), c.after_two);
    for (const auto& [name, bytes] : first) EXPECT_EQ(second.at(name), bytes) << name << " kept its bytes";
    run(c.keep_files);
    const auto third = files_of(dir.path);
    EXPECT_EQ(names_of(third), c.after_three);
    for (const auto& [name, bytes] : third)
      if (second.contains(name)) {
        EXPECT_EQ(second.at(name), bytes) << name << " kept its bytes";
      }
  }
}

// A disk of the test's own fills while a recording splits a file a message:
// no file is left that holds no message, the numbers stay consecutive once
// the disk has room again, and messages lost while stopped are told as such.
TEST(Recorder, AFailedSplitLeavesNoEmptyFileAndNoGap) {
  temp_dir dir;
  const small_disk small(dir.path / "disk", "512k");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const auto& disk = small.path();
  small.fill("filler", 60'000);
  orvane::test::log_capture log;
  auto settings = one_channel(disk / "drive.mcap");
  settings.split_bytes = 1;
  orvane::recording::recorder recorder(std::move(settings));
  // 6 KB messages: the disk takes a few files, then no more.
  for (int i = 0; i < 40 && !recorder.failed(); ++i) record_messages(recorder, 1, 6000, static_cast<std::uint64_t>(i));
  ASSERT_TRUE(recorder.failed()) << "the disk never filled";
  std::filesystem::remove(disk / "filler");
  for (int i = 0; i < 200 && recorder.failed(); ++i) {
    // What comes while stopped is counted, not queued.
    const auto bytes = std::make_shared<std::vector<std::uint8_t>>(100);
    recorder.record(0, t0, t0, bytes, bytes->data(), bytes->size());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(recorder.failed()) << "the recording resumed";
  record_messages(recorder, 3, 6000, 100);
  recorder.finish();
  std::vector<unsigned> numbers;
  for (const auto& [name, _] : files_of(disk)) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.substr(0, 6), "drive-");
    numbers.push_back(static_cast<unsigned>(std::stoul(name.substr(6, 4))));
    EXPECT_GT(orvane::recording::mcap_reader((disk / name).string()).count_messages(), 0u) << "a file holds messages";
  }
  ASSERT_GE(numbers.size(), 4u);
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1) << "numbers stay consecutive";
  const auto text = log.text();
  EXPECT_NE(text.find("messages not recorded so far, as recording is stopped (Writing"), std::string::npos) << text;
  EXPECT_EQ(text.find("as the disk keeps up too slowly"), std::string::npos) << text;
  EXPECT_NE(text.find("messages were not recorded while it was stopped"), std::string::npos) << text;
}

// The server restarted over the folder of its last run, split and not:
// every file of the first run keeps its bytes, and the second run's files
// are numbered after them, the unsplit one told in a record.
// A video channel's delta frames after a lost frame, and at the start of
// each file, wait for the channel's next keyframe, and one is asked for:
// each file's video decodes from its first frame on. The other channels
// lose nothing.
TEST(Recorder, VideoStartsEachFileAndEachGapAtAKeyframe) {
  using orvane::recording::recorded_frame;
  struct video_case {
    const char* name;
    bool split;                 // a file a message
    std::string sent;           // K keyframe, D delta, B a delta too big for the queue, R another channel's
    std::vector<int> recorded;  // the video frames kept, by their place in `sent`
    bool asks;                  // whether a keyframe is asked for
  };
  const video_case cases[] = {
      {"nothing lost", false, "KDDRKDD", {0, 1, 2, 4, 5, 6}, false},
      {"a frame lost", false, "KDBDDRKD", {0, 1, 6, 7}, true},
      {"a file a message", true, "KDRDKDR", {0, 4}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    auto settings = one_channel(dir / "drive.mcap");
    settings.topics = {"camera/0", "radar/0"};
    if (c.split) settings.split_bytes = 1;
    settings.max_queued_bytes = 5000;
    std::atomic<int> asks{0};
    settings.keyframe_wanted = [&](std::size_t channel) {
      EXPECT_EQ(channel, 0u);
      ++asks;
    };
    orvane::recording::recorder recorder(std::move(settings));
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const char kind = c.sent[i];
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(kind == 'B' ? 6000 : 100, static_cast<std::uint8_t>(i));
      const auto frame = kind == 'K' ? recorded_frame::key : kind == 'R' ? recorded_frame::whole : recorded_frame::delta;
      const auto time = t0 + i * 1'000'000ull;
      recorder.record(kind == 'R' ? 1 : 0, time, time, bytes, bytes->data(), bytes->size(), frame);
    }
    recorder.finish();
    std::vector<int> video, others;
    for (const auto& [name, _] : files_of(dir.path)) {
      SCOPED_TRACE(name);
      const orvane::recording::mcap_reader reader((dir.path / name).string());
      std::uint16_t camera = 0;
      std::vector<std::uint16_t> all;
      for (const auto& channel : reader.channels()) {
        if (channel.topic == "camera/0") camera = channel.id;
        all.push_back(channel.id);
      }
      int last = -1;
      reader.messages(
          all, 0,
          [&](std::uint16_t channel, std::uint64_t, const std::uint8_t* data, std::size_t) {
            const int at = data[0];
            if (channel != camera) {
              others.push_back(at);
              return true;
            }
            // A file's first frame is a keyframe; a delta follows the frame before it.
            if (c.sent[at] != 'K') {
              EXPECT_TRUE(last >= 0 && c.sent.find_first_of("KDB", last + 1) == static_cast<std::size_t>(at))
                  << "frame " << at;
            }
            last = at;
            video.push_back(at);
            return true;
          },
          [](const std::string& problem) { ADD_FAILURE() << problem; });
    }
    EXPECT_EQ(video, c.recorded);
    std::vector<int> sent_others;
    for (std::size_t i = 0; i < c.sent.size(); ++i)
      if (c.sent[i] == 'R') sent_others.push_back(static_cast<int>(i));
    EXPECT_EQ(others, sent_others);
    EXPECT_EQ(asks > 0, c.asks) << asks;
  }
}

// Every file opens with the recording's opening messages, stamped the
// opening's lead before its first message: each split file, and a file
// whose first message is older than the moment it is written.
TEST(Recorder, EachFileOpensWithItsOpening) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "a file a message" : "one file");
    temp_dir dir;
    auto settings = one_channel(dir / "drive.mcap");
    settings.topics = {"radar/0", "calibration"};
    if (split) settings.split_bytes = 1;
    settings.opening_lead = std::chrono::milliseconds(250);
    std::atomic<int> made{0};
    settings.opening = [&](std::uint64_t time) {
      ++made;
      return std::vector<std::pair<std::size_t, std::string>>{{1, "opening at " + std::to_string(time)}};
    };
    orvane::recording::recorder recorder(std::move(settings));
    record_messages(recorder, 3, 100);
    recorder.finish();
    const auto files = files_of(dir.path);
    ASSERT_EQ(files.size(), split ? 3u : 1u);
    EXPECT_EQ(made, static_cast<int>(files.size()));
    for (const auto& [name, _] : files) {
      SCOPED_TRACE(name);
      const orvane::recording::mcap_reader reader((dir.path / name).string());
      std::map<std::uint16_t, std::string> topics;
      std::vector<std::uint16_t> all;
      for (const auto& channel : reader.channels()) {
        topics[channel.id] = channel.topic;
        all.push_back(channel.id);
      }
      std::vector<std::pair<std::string, std::uint64_t>> read;
      std::string opening;
      reader.messages(
          all, 0,
          [&](std::uint16_t channel, std::uint64_t time, const std::uint8_t* data, std::size_t size) {
            read.emplace_back(topics[channel], time);
            if (topics[channel] == "calibration") opening.assign(reinterpret_cast<const char*>(data), size);
            return true;
          },
          [](const std::string& problem) { ADD_FAILURE() << problem; });
      ASSERT_GE(read.size(), 2u);
      EXPECT_EQ(read[0].first, "calibration") << "the file opens with it";
      EXPECT_EQ(read[0].second + 250'000'000, read[1].second) << "its lead before the first message";
      EXPECT_EQ(opening, "opening at " + std::to_string(read[0].second));
      EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const auto& r) { return r.first == "calibration"; }), 1);
    }
  }
}

TEST(RecordingServer, ARestartRecordsBesideTheLastRunsFiles) {
  struct restart_case {
    const char* name;
    std::vector<std::string> options;
    const char* told;
  };
  const restart_case cases[] = {
      {"split", {"--record_split", "1s"}, "Recording every stream to "},
      {"not split", {}, "drive.mcap exists and is kept; recording to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_radar_csv(dir / "front.csv", 400);
    const auto folder = dir.path / "recordings";
    std::filesystem::create_directory(folder);
    const auto run = [&] {
      std::vector<std::string> args = {"--radar_input", dir / "front.csv", "--record_output",
                                       (folder / "drive.mcap").string()};
      args.insert(args.end(), c.options.begin(), c.options.end());
      unsigned short port = 0;
      auto server = server_process::start_listening(args, port);
      std::this_thread::sleep_for(2500ms);
      server->signal(SIGTERM);
      EXPECT_EQ(server->wait_exit(20s), 0);
      return server->output();
    };
    run();
    const auto first = files_of(folder);
    ASSERT_FALSE(first.empty());
    const auto told = run();
    EXPECT_NE(told.find(c.told), std::string::npos) << told;
    const auto second = files_of(folder);
    for (const auto& [name, bytes] : first) {
      ASSERT_TRUE(second.contains(name)) << name;
      EXPECT_EQ(second.at(name), bytes) << name << " kept its bytes";
    }
    ASSERT_GT(second.size(), first.size());
    // The new files come after the old in name, each a readable recording.
    for (const auto& [name, bytes] : second) {
      if (first.contains(name)) continue;
      EXPECT_GT(name, names_of(first).back() == "drive.mcap" ? "drive-0001.mcap" : names_of(first).back());
      EXPECT_GT(orvane::recording::mcap_reader((folder / name).string()).count_messages(), 0u) << name;
    }
  }
}

// The list of a recording folder: what it tells of each file, and each file
// read once while it stays as it was. A file that grows, or is written
// again, is read again; one that goes is forgotten.
TEST(RecordingsListing, EachFileIsReadOnceWhileItStaysTheSame) {
  temp_dir dir;
  const auto folder = dir.path;
  {
    mcap_writer snapshot(dir / "a-snapshot.mcap");
    const auto schema = snapshot.add_schema("orvane.fbs.Message", "flatbuffer", std::vector<std::uint8_t>(20, 7));
    const auto channel = snapshot.add_channel(schema, "radar/0", "flatbuffer");
    snapshot.add_metadata("snapshot", {{"label", "hard \"brake\""}, {"client", "test"}});
    const auto data = payload(0, 1);
    snapshot.write(channel, t0, t0, data.data(), data.size());
    snapshot.write(channel, t0 + 2'500'000'000ull, t0 + 2'500'000'000ull, data.data(), data.size());
    snapshot.close();
  }
  write_sample(dir / "b-drive.mcap");
  {
    std::ofstream partial(dir / "c-partial.mcap", std::ios::binary);
    partial << "being written";
  }
  {
    std::ofstream other(dir / "notes.txt");
    other << "not a recording";
    std::ofstream hidden(dir / ".hidden.mcap");
    hidden << "hidden";
  }
  std::filesystem::create_symlink(dir / "b-drive.mcap", dir / "link.mcap");

  int reads = 0;
  orvane::gui::backend::recordings_listing listing(folder.string(), [&reads](const std::filesystem::path& path) {
    ++reads;
    return orvane::gui::backend::read_recording(path);
  });
  const auto size_of = [&](const char* name) { return std::filesystem::file_size(folder / name); };
  const double start = static_cast<double>(t0) / 1e9;
  const boost::json::value expected = {
      {"recordings",
       boost::json::array{
           boost::json::object{{"name", "a-snapshot.mcap"}, {"size", size_of("a-snapshot.mcap")}, {"start", start},
                               {"end", start + 2.5}, {"label", "hard \"brake\""}, {"complete", true}},
           boost::json::object{{"name", "b-drive.mcap"}, {"size", size_of("b-drive.mcap")}, {"start", start},
                               {"end", static_cast<double>(t0 + 999ull * 3'500'000ull + 2ull) / 1e9},
                               {"label", nullptr}, {"complete", true}},
           boost::json::object{{"name", "c-partial.mcap"}, {"size", 13u}, {"start", nullptr}, {"end", nullptr},
                               {"label", nullptr}, {"complete", false}}}}};
  const auto first = listing.json();
  EXPECT_EQ(first, boost::json::serialize(expected));
  EXPECT_EQ(reads, 3);

  // Each step changes the folder, or not, and the next listing reads only
  // the files that changed.
  struct step {
    const char* what;
    std::function<void()> change;
    int reads;
    std::size_t kept;
  };
  const step steps[] = {
      {"nothing changed", [] {}, 0, 3},
      {"a file grew",
       [&] {
         std::ofstream partial(dir / "c-partial.mcap", std::ios::binary | std::ios::app);
         partial << " on";
       },
       1, 3},
      {"a file was written again, as long as it was",
       [&] {
         const auto path = folder / "b-drive.mcap";
         std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
       },
       1, 3},
      {"a file went", [&] { std::filesystem::remove(folder / "a-snapshot.mcap"); }, 0, 2},
      {"nothing changed again", [] {}, 0, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    reads = 0;
    const auto now = boost::json::parse(listing.json());
    EXPECT_EQ(reads, s.reads);
    EXPECT_EQ(listing.kept_files(), s.kept);
    // What is listed is what a listing with nothing kept says.
    EXPECT_EQ(now, boost::json::parse(orvane::gui::backend::recordings_listing(folder.string()).json()));
  }
  const auto last = boost::json::parse(listing.json()).at("recordings").as_array();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last.at(0).at("name"), "b-drive.mcap");
  EXPECT_EQ(last.at(1).at("size"), 16u);

  // An absent folder lists nothing.
  EXPECT_EQ(orvane::gui::backend::recordings_listing((folder / "gone").string()).json(), R"({"recordings":[]})");
}
