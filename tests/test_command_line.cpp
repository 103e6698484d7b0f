// The command line and configuration file, through the real binary.
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvane::test;

namespace {

// Runs the built server with chosen arguments and judges it from outside, by exit status, printed
// text and, where it stays up, its HTTP and WebSocket answers. Starts that should end by
// themselves go through run_to_exit, or through std::system where a shell's environment or
// redirection is needed. Starts that should stay up go through server_process, which has to be
// listening before a client connects or a signal is sent. The tests share only this title and the
// two file helpers below, so each makes the files and ports it needs.
const std::string title = "Orvane GUI Backend v";

// mkdtemp writes the name it chose over the X's, so the template has to be a writable array and
// not a string literal. The directory is left to the caller, who removes it with remove_all at the
// end.
fs::path make_temp_dir() {
  char name[] = "/tmp/orvane-cli-XXXXXX";
  return fs::path(::mkdtemp(name));
}

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before a server is
// started on it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(CommandLine, NoArgumentsPrintsHelpAndFails) {
  const auto [status, output] = run_to_exit({});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find(title), std::string::npos);
  EXPECT_NE(output.find(" Options (or a single argument as a CFG file containing those options)"), std::string::npos);
  EXPECT_NE(output.find("--radar_snr_threshold arg (=4.5)"), std::string::npos);
  // Bare help and a rejected command line both exit with 1; the missing error line is what tells
  // them apart.
  EXPECT_EQ(output.find("Invalid arguments."), std::string::npos);
}

TEST(CommandLine, HelpAndVersion) {
  const auto [help_status, help] = run_to_exit({"-h"});
  EXPECT_EQ(help_status, 0);
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the title.
  EXPECT_EQ(help.rfind(title, 0), 0u) << help;

  const auto [version_status, version] = run_to_exit({"--version"});
  EXPECT_EQ(version_status, 0);
  // Only the commit id: hexadecimal, or "unknown" outside a checkout.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version.back(), '\n');
  // The version without its newline is reused below: "abc123\n" gives "abc123", and the help must
  // then contain "Orvane GUI Backend vabc123 Options".
  const auto id = version.substr(0, version.size() - 1);
  EXPECT_TRUE(id == "unknown" || id.find_first_not_of("0123456789abcdef") == std::string::npos) << version;
  EXPECT_NE(help.find(title + id + " Options"), std::string::npos);

  // Help wins when both are asked for.
  EXPECT_EQ(run_to_exit({"-v", "-h"}).second.rfind(title, 0), 0u);
}

TEST(CommandLine, InvalidArgumentsAreRejected) {
  const auto dir = make_temp_dir();
  write_file(dir / "colour.cfg", "colour=red\n");
  // Covers an unknown option, ports outside 16 bits (70000 is above 65535), a value of the wrong
  // type, an option without its value, two configuration files, a file with an unknown key and a
  // file that does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--radar_snr_threshold", "high"},
      {"--annotated_cameras"},
      {"first.cfg", "second.cfg"},
      {(dir / "colour.cfg").string()},
      {(dir / "missing.cfg").string()},
  };
  for (const auto& args : cases) {
    const auto [status, output] = run_to_exit(args);
    EXPECT_EQ(status, 1) << args.front();
    // The title is joined to the error line, so the help has to follow the error directly.
    EXPECT_NE(output.find("[error]   Invalid arguments.\n" + title), std::string::npos) << output;
  }
  fs::remove_all(dir);
}

// The test hooks (faults made on purpose) live only in the tests' own
// server: the shipped one takes no --hook, and holds no trace of the
// environment variables that once set them.
TEST(CommandLine, TheShippedServerHasNoTestHooks) {
  const auto [status, output] = run_to_exit({"--hook", "fail_messages_above=1"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Invalid arguments."), std::string::npos) << output;
  std::ifstream binary(ORVANE_SERVER_BINARY, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(binary), {}};
  // A binary that could not be opened would read as empty, and both searches below would then pass
  // without having looked at anything.
  ASSERT_GT(bytes.size(), 100000u);
  EXPECT_EQ(bytes.find("ORVANE_TEST_"), std::string::npos);
  EXPECT_EQ(bytes.find("fail_messages_above="), std::string::npos);
  // The tests' server refuses a hook it does not know.
  const std::string hooked = ORVANE_HOOKED_SERVER_BINARY;
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  // std::system returns a wait status, not an exit code, hence WIFEXITED before WEXITSTATUS.
  // Status 2 also differs from the 1 of invalid arguments and the shell's 127 for a command not
  // found.
  const auto refused = std::system(((launcher.empty() ? "" : launcher + " ") + hooked +
                                    " --hook no_such_hook=1 >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 2);
}

TEST(CommandLine, BadCalibrationEndsStartup) {
  // The misspelt key is the fault under test; the free port keeps a bind error from ending the
  // start instead.
  const auto [status, output] = run_to_exit({"--port", std::to_string(free_port()), "--calibration", "{raadars:[]}"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("Parsing calibration config failed: "), std::string::npos) << output;
  EXPECT_NE(output.find("raadars"), std::string::npos) << output;
}

// Picture settings out of range end the start with an error naming them.
TEST(CommandLine, BadPictureSettingsEndStartup) {
  // Each message repeats the offending value. Text that does not parse is quoted as given ("6G"),
  // while a bitrate that parses but is too high is shown in bits: 200M becomes 200000000, over the
  // limit of 100 Mbit/s.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--jpeg_quality", "0"}, "The JPEG quality must be 1 to 100, not 0"},
      {{"--jpeg_quality", "101"}, "The JPEG quality must be 1 to 100, not 101"},
      {{"--record_pictures", "png"}, "record_pictures is raw, jpeg or h264, not \"png\""},
      {{"--video_bitrate", "fast"}, "video_bitrate is bits a second (6M, 800k, 2500000), not \"fast\""},
      {{"--video_bitrate", "6G"}, "video_bitrate is bits a second (6M, 800k, 2500000), not \"6G\""},
      {{"--video_bitrate", "200M"}, "The video bitrate is at most 100 Mbit/s, not 200000000 bit/s"},
      {{"--video_keyframe_interval", "0"}, "The keyframe interval is 0.1 to 60 s, not 0"},
  };
  for (const auto& [args, message] : cases) {
    // The case is const, so the port is added to a copy.
    auto with_port = args;
    with_port.insert(with_port.end(), {"--port", std::to_string(free_port())});
    const auto [status, output] = run_to_exit(with_port);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(message), std::string::npos) << output;
  }
}

// --log_level keeps the records at and above it: an error shows up to
// "error" and not at "fatal", and at "info" a /metrics scrape writes nothing.
TEST(CommandLine, LogLevelKeepsTheRecordsAtAndAboveIt) {
  const std::string error = "Parsing calibration config failed";
  for (const auto& [level, shown] : {std::pair{"error", true}, {"fatal", false}}) {
    const auto [status, output] =
        run_to_exit({"--log_level", level, "--port", std::to_string(free_port()), "--calibration", "{raadars:[]}"});
    // The level filters only what is written: at "fatal" the start still fails with 1, though its
    // error is not shown.
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.find(error) != std::string::npos, shown) << level << ": " << output;
  }
  const auto [status, output] = run_to_exit({"--log_level", "loud"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("the argument ('loud') for option '--log_level' is invalid"), std::string::npos) << output;

  for (const auto& [level, quiet] : {std::pair{"trace", false}, {"info", true}}) {
    unsigned short port = 0;
    auto server = server_process::start_listening({"--log_level", level}, port);
    ASSERT_NE(http_get(port, "/metrics"), "");
    // At "trace" a debug record has to turn up within 2 s; at "info" the wait has to end without
    // one.
    EXPECT_EQ(server->wait_for_output("[debug]", 2s), !quiet) << level << ": " << server->output();
  }
}

// With standard error going to the journal (JOURNAL_STREAM names its device
// and inode, as systemd sets it), each record starts with its priority;
// with JOURNAL_STREAM naming another file, the format stays as it is.
TEST(CommandLine, RecordsCarryTheirPriorityIntoTheJournal) {
  const auto dir = make_temp_dir();
  for (const bool journal : {true, false}) {
    const auto log = (dir / (journal ? "journal" : "terminal")).string();
    // The file has to exist before the server starts, since its device and inode go into
    // JOURNAL_STREAM. The shell's >> then opens this same file as standard error, so the two
    // match.
    std::ofstream(log).close();
    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    // The form is device:inode, so a log on device 2050 with inode 77 gives "2050:77". The fixed
    // "1:2" stands for some other file.
    const auto stream = journal ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) : "1:2";
    const std::string launcher = ORVANE_SERVER_LAUNCHER;
    // The assignment in front sets the variable for this one command, and the single quotes keep
    // the shell from interpreting the braces and brackets.
    const auto command = "JOURNAL_STREAM=" + stream + " " + (launcher.empty() ? "" : launcher + " ") +
                         ORVANE_SERVER_BINARY + " --port " + std::to_string(free_port()) +
                         " --calibration '{raadars:[]}' >>" + log + " 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
    std::ifstream in(log);
    const std::string output{std::istreambuf_iterator<char>(in), {}};
    // 3 is the syslog priority for errors. It has to be at position 0, with no timestamp or level
    // ahead of it.
    if (journal)
      EXPECT_EQ(output.rfind("<3>Parsing calibration config failed: ", 0), 0u) << output;
    else
      EXPECT_NE(output.find("] [error]   Parsing calibration config failed: "), std::string::npos) << output;
  }
  fs::remove_all(dir);
}

// The file and the command line name different settings for the port, and the wait below accepts
// only the command line's. Both paths in the file are bare names.
TEST(CommandLine, CommandLineBeatsConfigFileAndPathsFollowTheFile) {
  const auto dir = make_temp_dir();
  const auto file_port = free_port();
  const auto cli_port = free_port();
  write_file(dir / "configs" / "site.cfg",
             "# site settings\nport=" + std::to_string(file_port) +
                 "\ncalibration=calibration.json\nradar_input=radar.csv\n");
  write_radar_csv(dir / "configs" / "radar.csv", 600);
  write_file(dir / "configs" / "calibration.json", "{radars:[{extrinsics:{position:{x:1,y:0,z:0.5}}}]}");

  // The working directory is the parent of configs, so calibration.json and radar.csv would not be
  // found relative to it; they resolve only against the folder of site.cfg.
  server_process server({"configs/site.cfg", "--port", std::to_string(cli_port)}, dir.string());
  ASSERT_TRUE(server.wait_for_output("Waiting for WebSocket connections at port " + std::to_string(cli_port)))
      << server.output();
  // The calibration file was found next to the configuration file.
  ws_client client(cli_port);
  client.send(config_request(false));
  const auto reply = client.next_of(orvane::fbs::MessageType_Config);
  ASSERT_TRUE(reply);
  const auto* calibration = reply->message()->message_as_Config()->calibration();
  // FlatBuffers accessors return null for absent fields, so both are checked before the first
  // radar is read. Its x of 1 can be traced to the calibration file written above.
  ASSERT_TRUE(calibration && calibration->radars());
  EXPECT_FLOAT_EQ(calibration->radars()->Get(0)->extrinsics()->position().x(), 1.0f);
  // So was the recording.
  client.send(subscription(orvane::fbs::MessageType_RadarPointCloud, 0));
  EXPECT_TRUE(client.next_of(orvane::fbs::MessageType_RadarPointCloud)) << server.output();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
  fs::remove_all(dir);
}

TEST(CommandLine, InterruptShutsDownOnceWithClientsConnected) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 600);
  // A server ends with its signal, so each signal gets a new one.
  for (int signo : {SIGINT, SIGTERM}) {
    unsigned short port = 0;
    auto server = server_process::start_listening({"--radar_input", dir / "radar.csv"}, port);
    // Replays are running and being sent when the signal comes.
    ws_client first(port), second(port);
    first.send(subscription(orvane::fbs::MessageType_RadarPointCloud, 0));
    second.send(subscription(orvane::fbs::MessageType_RadarPointCloud, 0));
    ASSERT_TRUE(second.next_of(orvane::fbs::MessageType_RadarPointCloud));
    // The second signal may arrive while the first is still being handled; the shutdown message
    // must nevertheless appear exactly once and the exit status stay 0.
    server->signal(signo);
    server->signal(signo);
    EXPECT_EQ(server->wait_exit(10s), 0) << server->output();
    EXPECT_EQ(server->count("Shutting down..."), 1u) << server->output();
  }
}

TEST(CommandLine, PortInUseFailsStartup) {
  unsigned short port = 0;
  // The first server is already listening when its port is handed to the second, so the second
  // start has to fail at bind.
  auto first = server_process::start_listening({}, port);
  const auto [status, output] = run_to_exit({"--port", std::to_string(port)});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("[error]   bind: "), std::string::npos) << output;
}
