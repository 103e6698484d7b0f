// orvane_probe: its arguments, its JSON summaries, and the real program
// against a server replaying a recording.
#include "probe/probe_options.hpp"
#include "probe/probe_streams.hpp"
#include "support/mcap_read.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/shell.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

using namespace orvane::test;
using namespace orvane::probe;
namespace fbs = orvane::fbs;

// Builds one command line holding most of the accepted forms and checks each parsed field, then
// feeds a table of bad command lines and checks that each one is refused with the expected words.
TEST(ProbeArguments, FormsAndMistakes) {
  const auto o = parse_arguments({"ws://10.0.0.5:15200/x", "radar:1", "lidar:0", "camera", "entities",
                                  "localization", "camera:1/jpeg", "freespace/raw", "camera:2/h264/layer=low",
                                  "freespace:1/vp9", "--seconds", "2.5", "--count", "10", "--json"});
  EXPECT_EQ(o.host, "10.0.0.5");
  EXPECT_EQ(o.port, 15200);
  EXPECT_EQ(o.target, "/x");
  // Streams keep the order they were given, and options are not counted among them, so the indexes
  // below follow the arguments: 0 is radar:1, 2 is the bare camera, 4 is localization, 5 is
  // camera:1/jpeg, 7 is camera:2/h264/layer=low and 8 is freespace:1/vp9.
  ASSERT_EQ(o.streams.size(), 9u);
  EXPECT_EQ(o.streams[7].pictures, picture_form::h264);
  EXPECT_EQ(o.streams[7].layer, orvane::fbs::VideoLayer_low);
  // An encoded video stream with no layer= part leaves the choice at by_link.
  EXPECT_EQ(o.streams[8].layer, orvane::fbs::VideoLayer_by_link);
  EXPECT_EQ(o.streams[8].pictures, picture_form::vp9);
  // The bare word camera stands for index 0 and for pictures in the form they are sent.
  EXPECT_EQ(o.streams[2].pictures, picture_form::as_sent);
  EXPECT_EQ(o.streams[5].type, orvane::fbs::MessageType_CameraFrame);
  EXPECT_EQ(o.streams[5].index, 1);
  EXPECT_EQ(o.streams[5].pictures, picture_form::jpeg);
  // The name keeps the whole argument, form suffix included.
  EXPECT_EQ(o.streams[5].name, "camera:1/jpeg");
  EXPECT_EQ(o.streams[6].type, orvane::fbs::MessageType_FreespaceFrame);
  EXPECT_EQ(o.streams[6].pictures, picture_form::raw);
  EXPECT_EQ(o.streams[0].type, orvane::fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(o.streams[0].index, 1);
  EXPECT_EQ(o.streams[2].type, orvane::fbs::MessageType_CameraFrame);
  EXPECT_EQ(o.streams[2].index, 0);
  EXPECT_EQ(o.streams[4].type, orvane::fbs::MessageType_Localization);
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.count, 10u);
  EXPECT_TRUE(o.json);
  const auto clouds = parse_arguments({"ws://host", "lidar:1/compressed/voxel=0.2", "lidar:0/voxel=0.5"});
  ASSERT_EQ(clouds.streams.size(), 2u);
  EXPECT_TRUE(clouds.streams[0].compressed);
  // 0.2 has no exact binary value, so the size is compared as a float within a few units in the
  // last place.
  EXPECT_FLOAT_EQ(clouds.streams[0].voxel_size, 0.2f);
  EXPECT_EQ(clouds.streams[0].index, 1);
  EXPECT_FALSE(clouds.streams[1].compressed);
  EXPECT_FLOAT_EQ(clouds.streams[1].voxel_size, 0.5f);
  // The parts after the index may come in either order: the same two parts stood the other way
  // round above.
  EXPECT_EQ(parse_arguments({"ws://host", "lidar:0/voxel=0.1/compressed"}).streams[0].compressed, true);
  // A URL without a port gets 15100, and --config alone is enough to do, with no stream named.
  EXPECT_EQ(parse_arguments({"ws://vehicle", "--config"}).port, 15100);
  // The brackets are taken off the host, and the colons inside them are not mistaken for the one
  // before the port.
  const auto v6 = parse_arguments({"ws://[::1]:15200/x", "--config"});
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 15200);
  EXPECT_EQ(v6.target, "/x");
  // The interface name after the percent sign stays part of the host.
  EXPECT_EQ(parse_arguments({"ws://[fe80::1%eth0]", "--config"}).host, "fe80::1%eth0");
  EXPECT_EQ(parse_arguments({"ws://host", "--config", "--token", "0123456789abcdef"}).token, "0123456789abcdef");
  EXPECT_FALSE(parse_arguments({"ws://host", "--config"}).tls);
  const auto secured = parse_arguments({"wss://[::1]:15200/x", "--config", "--insecure"});
  EXPECT_TRUE(secured.tls);
  EXPECT_TRUE(secured.insecure);
  EXPECT_EQ(secured.host, "::1");
  EXPECT_EQ(secured.port, 15200);
  EXPECT_EQ(secured.target, "/x");
  EXPECT_EQ(parse_arguments({"wss://vehicle", "--config"}).port, 15100);

  // Only a part of the message is compared, so its wording may grow as long as these words stay in
  // it.
  struct mistake {
    std::vector<std::string> arguments;
    const char* message_part;
  };
  // Several rows mark a limit: index 256 is one more than a byte holds, and voxel sizes of 11 and
  // 0.0001 are refused where 0.1 to 0.5 pass above. camera:0/jpeg followed by camera is a repeat
  // because type and index alone tell streams apart, not the form. A layer is taken with h264 but
  // refused with jpeg or with no form at all.
  const mistake mistakes[] = {
      {{}, "No server URL"},
      {{"http://host", "radar:0"}, "Bad URL"},
      {{"ws://:15100", "radar:0"}, "Bad URL"},
      {{"ws://host:99999", "radar:0"}, "Bad URL"},
      {{"ws://host:port", "radar:0"}, "Bad URL"},
      {{"ws://[::1", "radar:0"}, "Bad URL"},
      {{"ws://[::1]x", "radar:0"}, "Bad URL"},
      {{"ws://[]:15100", "radar:0"}, "no host"},
      {{"ws://[::1]:99999", "radar:0"}, "bad port"},
      {{"ws://host", "sonar:0"}, "Unknown stream: sonar:0"},
      {{"ws://host", "radar:256"}, "Unknown stream"},
      {{"ws://host", "radar:x"}, "Unknown stream"},
      {{"ws://host", "radar:0/jpeg"}, "Unknown stream: radar:0/jpeg"},
      {{"ws://host", "camera:0/png"}, "Unknown stream"},
      {{"ws://host", "camera:0/"}, "Unknown stream"},
      {{"ws://host", "camera:/jpeg"}, "Unknown stream"},
      {{"ws://host", "camera:0/jpeg", "camera"}, "camera names the stream of camera:0/jpeg again"},
      {{"ws://host", "lidar:0/voxel=-1"}, "Unknown stream: lidar:0/voxel=-1"},
      {{"ws://host", "lidar:0/voxel=11"}, "Unknown stream"},
      {{"ws://host", "lidar:0/voxel=0.0001"}, "Unknown stream"},
      {{"ws://host", "lidar:0/voxel=abc"}, "Unknown stream"},
      {{"ws://host", "lidar:0/voxel="}, "Unknown stream"},
      {{"ws://host", "lidar:0/compressed/compressed"}, "Unknown stream"},
      {{"ws://host", "lidar:0/voxel=0.2/voxel=0.5"}, "Unknown stream"},
      {{"ws://host", "lidar:0/jpeg"}, "Unknown stream"},
      {{"ws://host", "camera:0/compressed"}, "Unknown stream"},
      {{"ws://host", "camera:0/jpeg/raw"}, "Unknown stream"},
      {{"ws://host", "camera:0/layer=low"}, "Unknown stream"},
      {{"ws://host", "camera:0/jpeg/layer=low"}, "Unknown stream"},
      {{"ws://host", "camera:0/h264/layer=mid"}, "Unknown stream"},
      {{"ws://host", "camera:0/h264/layer=low/layer=full"}, "Unknown stream"},
      {{"ws://host", "radar:1", "radar:1"}, "again"},
      {{"ws://host"}, "Nothing to do"},
      {{"ws://host", "--pause", "--resume"}, "together"},
      {{"ws://host", "radar:0", "--seconds", "-1"}, "--seconds"},
      {{"ws://host", "radar:0", "--count"}, "needs a value"},
      {{"ws://host", "radar:0", "--token"}, "needs a value"},
      {{"ws://host", "radar:0", "--token", ""}, "--token needs a token"},
      {{"ws://host", "radar:0", "--verbose"}, "Unknown option"},
      {{"https://host", "radar:0"}, "Bad URL"},
      {{"wss:/host", "radar:0"}, "Bad URL"},
      {{"wss://:15100", "radar:0"}, "Bad URL"},
      {{"wss://[::1]x", "radar:0"}, "expected wss://[IPv6 address]:port"},
      {{"ws://host", "radar:0", "--insecure"}, "--insecure is for a wss:// address"},
  };
  for (const auto& m : mistakes) {
    try {
      // The result is dropped because only the exception matters. Reaching the next line means the
      // mistake was accepted, which is recorded without stopping the remaining rows; an exception
      // of another type leaves the loop and fails the test.
      parse_arguments(m.arguments);
      ADD_FAILURE() << "accepted: " << m.message_part;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(m.message_part), std::string::npos) << e.what();
    }
  }
}

// Walks the schema's message types rather than a list of its own, so a type added to the schema
// without a row in the probe's table fails here.
TEST(ProbeStreams, EveryStreamTypeHasOneRowAndItsNamesParse) {
  // MessageType_MAX is itself a valid type, hence the inclusive bound.
  for (int t = fbs::MessageType_MIN; t <= fbs::MessageType_MAX; ++t) {
    const auto type = static_cast<fbs::MessageType>(t);
    // These three values are not streams that can be subscribed to, so the table must have no row
    // for them.
    if (type == fbs::MessageType_NONE || type == fbs::MessageType_Config || type == fbs::MessageType_SubscriptionReply) {
      EXPECT_FALSE(find_stream_kind(type));
      continue;
    }
    const auto* kind = find_stream_kind(type);
    // Fatal, because the pointer is dereferenced on the lines below.
    ASSERT_TRUE(kind) << fbs::EnumNameMessageType(type);
    // 7 is used rather than 0 so that an index lost on the way shows up: a dropped one would come
    // back as 0.
    const std::string name = std::string(kind->name) + (kind->indexed ? ":7" : "");
    const auto id = parse_stream(name);
    EXPECT_EQ(id.type, type) << name;
    EXPECT_EQ(id.index, kind->indexed ? 7 : 0) << name;
    EXPECT_NE(stream_forms().find(kind->name), std::string::npos);
    // The leading space makes the name match at the start of a word in the usage text, and an
    // indexed kind must also show its :N there.
    EXPECT_NE(usage().find(" " + std::string(kind->name) + (kind->indexed ? ":N" : "")), std::string::npos) << usage();
    // What a subscription carries is what the server reads back as its item.
    flatbuffers::FlatBufferBuilder b;
    // The subscription built for the kind is wrapped in a Message of the same type, as describe()
    // reads a Message and not the bare table.
    b.Finish(fbs::CreateMessage(b, type, kind->subscription(b, kind->indexed ? 7 : 0, {})));
    std::uint8_t index = 0;
    std::uint64_t items = 0;
    std::string detail;
    // index starts at 0, so an indexed kind passes only if describe() really reads the 7 out of
    // the message.
    kind->describe(*fbs::GetMessage(b.GetBufferPointer()), index, items, detail);
    EXPECT_EQ(index, kind->indexed ? 7 : 0) << name;
  }
}

// The 40 numbers shrink to a length, while three numbers, an empty array and an array of objects
// pass unchanged. The 33 numbers inside a quoted string must stay too, which holds only if the
// scan knows when it is inside a string.
TEST(ProbeJson, LongNumberArraysBecomeTheirLength) {
  std::string long_array = "[";
  // Gives 0, 7, 14 and so on up to 273, with a comma before every number but the first.
  for (int i = 0; i < 40; ++i) long_array += (i ? ", " : "") + std::to_string(i * 7);
  long_array += "]";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"plane_0\": " + long_array + "}", "{\"plane_0\": {\"length\": 40}}"},
      {"{\"k\": [1, 2, 3]}", "{\"k\": [1, 2, 3]}"},
      {"{\"s\": \"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]\"}",
       "{\"s\": \"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]\"}"},
      {"{\"p\": [{\"x\": 1.0}, {\"x\": 2.0}]}", "{\"p\": [{\"x\": 1.0}, {\"x\": 2.0}]}"},
      {"{\"e\": []}", "{\"e\": []}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(orvane::probe::summarise_long_arrays(in), out);

  // JSON has no nan or inf, so a strict reader would reject them. The sign goes along with the
  // word, since -null would be no better, and the last row shows that quoted text is left alone,
  // even a key that begins with inf.
  const std::pair<std::string, std::string> non_finite[] = {
      {"{\"v\": nan,\"w\": -inf}", "{\"v\": null,\"w\": null}"},
      {"[inf, 1.0, -nan]", "[null, 1.0, null]"},
      {"{\"name\": \"nan\", \"infinity\": 2}", "{\"name\": \"nan\", \"infinity\": 2}"},
  };
  for (const auto& [in, out] : non_finite) EXPECT_EQ(orvane::probe::null_for_non_finite(in), out);
}

// Random command lines and texts for a fixed time: the parser either gives
// options or a std::invalid_argument, and the JSON tidying never fails.
TEST(ProbeArguments, Fuzzed) {
  // The fixed seed gives the same sequence of inputs on each run, though how far the loop gets
  // within its second depends on the machine.
  std::mt19937 rng(77);
  // Valid words are mixed with ones at or past a limit: port 65536, camera:999, and
  // 18446744073709551616, which is 2^64 and so one too many for 64 bits.
  const std::vector<std::string> words = {"ws://127.0.0.1:15100", "ws://h", "ws://h:0", "ws://h:65536", "radar:0",
                                          "radar:", "lidar:255", "camera:999", "entities", "localization",
                                          "--seconds", "--count", "--json", "--config", "--pause", "--resume",
                                          "1e308", "nan", "-0", "18446744073709551616", "", ":", "ws://", "/"};
  std::size_t parsed = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // From none to five arguments, so the empty command line comes up as well.
    std::vector<std::string> arguments(rng() % 6);
    for (auto& a : arguments) {
      a = words[rng() % words.size()];
      // About one word in four gets an extra character with a code from 32 to 127.
      if (rng() % 4 == 0) a += static_cast<char>(rng() % 96 + 32);
    }
    try {
      parse_arguments(arguments);
      // Reached only when nothing was thrown. An exception other than std::invalid_argument is not
      // caught here and fails the test.
      ++parsed;
    } catch (const std::invalid_argument&) {
      ++refused;
    }
    std::string text;
    // The alphabet has exactly 25 characters, which the modulus must match if it is changed. It
    // holds the letters of nan and inf, and the quote and backslash that open, close and escape
    // strings, so broken and unfinished strings are common.
    for (int i = static_cast<int>(rng() % 64); i > 0; --i) text += "[]{}\",:0123456789naifE- \\"[rng() % 25];
    // A second argument of 0 to 3 replaces the default used above, so that even these short texts
    // can reach the shortening. Nothing is compared: the check is that neither call throws or
    // crashes.
    orvane::probe::null_for_non_finite(orvane::probe::summarise_long_arrays(text, rng() % 4));
  }
  // Both counts must have moved, or the loop would have exercised only one side of the parser.
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(refused, 0u);
}

namespace {

// Runs the real probe (through the build's emulator, if any), with
// `environment` ("NAME=VALUE ...") set for it; a probe that has not ended
// within two minutes is stopped, with status 124.
command_result run_probe(const std::string& arguments, const std::string& environment = "") {
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  // The environment comes before timeout, so it can be NAME=VALUE words or a whole env command, as
  // the TLS test passes. Arguments are joined in as they are, so a caller must quote whatever the
  // shell would split or expand.
  return run_command(environment + " timeout 120 " + (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY +
                     " " + arguments);
}

// A server replaying a generated VP8 camera, `width` by `height`, made in `dir`.
std::unique_ptr<server_process> start_camera(const temp_dir& dir, const std::string& width, const std::string& height,
                                             unsigned short& port) {
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  // The / binds tighter than the +, so the directory and file name are joined first. 50 frames at
  // 25 a second last 2 s, the same as the replay duration given to the server below.
  const auto make = (launcher.empty() ? "" : launcher + " ") + ORVANE_MAKE_WEBM + " " + dir / "camera.webm" +
                    " --codec vp8 --width " + width + " --height " + height + " --frames 50 --fps 25";
  // Throws instead of returning null, so a test stops here rather than wait for a camera that has
  // no file.
  if (std::system(make.c_str()) != 0) throw std::runtime_error("the camera's video could not be made: " + make);
  return server_process::start_listening({"--camera_input", "webm@" + dir / "camera.webm", "--replay_duration", "2"},
                                         port);
}

}  // namespace

TEST(ProbeEndToEnd, CountsMatchTheRecording) {
  temp_dir dir;
  // 15 frames of 3 points each, 0.1 s apart.
  {
    // The braces close the file, and so write out its buffer, before the server is started on it.
    std::ofstream out(dir / "radar.csv");
    out << radar_csv_header;
    for (int frame = 0; frame < 15; ++frame)
      for (int p = 0; p < 3; ++p) out << frame << "," << frame << "," << p << ",0.5,1.0,10\n";
  }
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "radar.csv"}, port);
  const auto url = "ws://127.0.0.1:" + std::to_string(port);

  const auto rates = run_probe(url + " radar:0 --seconds 3");
  EXPECT_EQ(rates.status, 0) << rates.output;
  const auto total = rates.output.find("total radar:0");
  ASSERT_NE(total, std::string::npos) << rates.output;
  int messages = -1, points = -1;
  double mb = 0, seconds = 0;
  // A space in the format matches any run of blanks, so the padding of the columns does not
  // matter. The result counts the values read, and 4 means that all of them were found.
  ASSERT_EQ(std::sscanf(rates.output.c_str() + total, "total radar:0 %d messages, %lf MB in %lf s, %d points", &messages,
                        &mb, &seconds, &points),
            4)
      << rates.output;
  // A first frame that a slow start makes late is skipped by the replay clock.
  EXPECT_GE(messages, 14);
  // The recording spans 1.4 s, well within the 3 s asked for, so more than 15 messages would mean
  // that frames were sent twice.
  EXPECT_LE(messages, 15);
  // Tied to the messages counted, so it holds with or without the first frame: 42 points for 14
  // messages, 45 for 15.
  EXPECT_EQ(points, 3 * messages);
  EXPECT_NE(rates.output.find("msg/s"), std::string::npos);

  // --json: one JSON document a line (the server replays from the start for
  // this new subscriber once the last one left).
  const auto json = run_probe(url + " radar:0 --json --count 5");
  ASSERT_EQ(json.status, 0) << json.output;
  temp_dir out;
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before Python opens it.
  std::ofstream(out / "lines.json") << json.output;
  // Each line is parsed by itself, so a document spread over several lines fails. A failed assert
  // makes Python exit with a status other than 0, which the check below sees.
  const std::string check = "python3 -c \"import json,sys; lines=[json.loads(l) for l in open(sys.argv[1]) if l.strip()]; "
                            "assert len(lines)==5, len(lines); assert lines[0]['message_type']=='RadarPointCloud'\" " +
                            out / "lines.json";
  EXPECT_EQ(std::system(check.c_str()), 0) << json.output;
}

// A camera asked for as JPEG, as the server has it, and as video: the format
// and the mean size of each, and the keyframes of the video.
TEST(ProbeEndToEnd, AsksForJpegPicturesAndVideo) {
  temp_dir dir;
  unsigned short port = 0;
  auto server = start_camera(dir, "320", "240", port);
  // Each line: "camera:0/jpeg  25.0 msg/s  0.28 MB/s  mean  11.2 KiB  320x240 jpeg".
  const auto mean_kib = [&](const std::string& stream, const std::string& detail) {
    // The lambda returns a value, so it uses EXPECT: the ASSERT macros need a function returning
    // void.
    const auto run = run_probe("ws://127.0.0.1:" + std::to_string(port) + " " + stream + " --seconds 2.5");
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    double last = -1;
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 tests only the start of the line. The blank after the name keeps
      // camera:0 from matching a line of camera:0/jpeg, and the closing line, which starts with
      // total, is passed over.
      if (line.rfind(stream + " ", 0) != 0 || line.find(detail) == std::string::npos) continue;
      const auto mean = line.find("mean");
      // Each matching line replaces the one before, so the last report counts. stod skips the
      // blanks after the word and stops at the unit: "mean  11.2 KiB" gives 11.2.
      if (mean != std::string::npos) last = std::stod(line.substr(mean + 4));
    }
    EXPECT_GT(last, 0) << run.output;
    return last;
  };
  const auto jpeg = mean_kib("camera:0/jpeg", "320x240 jpeg");
  const auto raw = mean_kib("camera:0", "320x240 yuv420p");
  // A raw 320x240 picture is 320 * 240 * 3 / 2 = 115200 bytes, or 112.5 KiB, so the JPEG must stay
  // below about 28 KiB.
  EXPECT_LT(jpeg, raw / 4);
  // Video, with its keyframes counted: H.264 encoded (either layer kept),
  // and the file's own VP8.
  const std::pair<const char*, const char*> videos[] = {{"camera:0/h264/layer=full", "320x240 h264 full  keyframes "},
                                                        {"camera:0/h264/layer=low", "160x120 h264 low  keyframes "},
                                                        {"camera:0/vp8", "320x240 vp8  keyframes "}};
  // The detail is part of the check: a line without the expected size, codec and keyframe count is
  // skipped, and mean_kib then fails on its -1. The low layer is expected at half the width and
  // height.
  for (const auto& [video, detail] : videos) {
    SCOPED_TRACE(video);
    EXPECT_LT(mean_kib(video, detail), raw / 4);
  }
}

// A camera whose pictures H.264 cannot carry (8x8, less than a macroblock):
// the probe says what the server refused, and fails; its JPEG still comes.
TEST(ProbeEndToEnd, AVideoStreamTheServerCannotEncodeFailsTheRun) {
  temp_dir dir;
  unsigned short port = 0;
  auto server = start_camera(dir, "8", "8", port);
  const auto url = "ws://127.0.0.1:" + std::to_string(port);
  const auto video = run_probe(url + " camera:0/h264 --seconds 1.5");
  EXPECT_EQ(video.status, 1) << video.output;
  EXPECT_NE(video.output.find("The server refused camera:0/h264: H.264 encoder: a picture of 8x8 is too small"),
            std::string::npos)
      << video.output;
  // Asked of the same server after the refusal, so it also shows that the refusal did not stop the
  // camera's other forms.
  const auto jpeg = run_probe(url + " camera:0/jpeg --seconds 1.5");
  EXPECT_EQ(jpeg.status, 0) << jpeg.output;
  EXPECT_EQ(jpeg.output.find("refused"), std::string::npos) << jpeg.output;
}

// A lidar asked for as packed clouds, thinned: the points and the mean size of
// each cloud, against the clouds as sent.
TEST(ProbeEndToEnd, AsksForPackedClouds) {
  temp_dir dir;
  const std::string command =
      "python3 " ORVANE_SOURCE_DIR "/demo/make_lidar_recordings.py --seconds 1 --out " + dir.path.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  unsigned short port = 0;
  // Two lidars are configured so that index 1, used below, has a recording behind it.
  auto server = server_process::start_listening(
      {"--lidar_input", "[Velodyne@" + dir / "lidar_vlp16.pcap" + ",Pandar64@" + dir / "lidar_pandar64.pcap" + "]",
       "--replay_duration", "1"},
      port);
  // Each line: "lidar:1/compressed  10.0 msg/s  0.05 MB/s  mean  4.6 KiB  points 9000  compressed".
  struct seen {
    // -1 stands for no report seen, which the check on points in the lambda turns into a failure.
    double mean_kib = -1, points = -1;
  };
  const auto probe = [&](const std::string& stream, const std::string& detail) {
    const auto run = run_probe("ws://127.0.0.1:" + std::to_string(port) + " " + stream + " --seconds 2.5");
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    seen last;
    for (std::string line; std::getline(lines, line);) {
      // An empty detail is found in any line, so the raw run takes every report of its stream.
      if (line.rfind(stream + " ", 0) != 0 || line.find(detail) == std::string::npos) continue;
      const auto mean = line.find("mean"), points = line.find("points");
      if (mean == std::string::npos || points == std::string::npos) continue;
      last = {std::stod(line.substr(mean + 4)), std::stod(line.substr(points + 6))};
    }
    EXPECT_GT(last.points, 0) << run.output;
    return last;
  };
  const auto raw = probe("lidar:1", "");
  const auto packed = probe("lidar:1/compressed", "compressed");
  const auto thinned = probe("lidar:1/compressed/voxel=0.2", "compressed, voxel 0.2 m");
  // The clouds come from separate runs, so the counts may differ by a tenth: 9000 points allow 900
  // either way.
  EXPECT_NEAR(packed.points, raw.points, raw.points * 0.1) << "a packed cloud holds every point";
  EXPECT_LT(packed.mean_kib, raw.mean_kib / 4);
  // Thinning is compared with the packed cloud rather than the raw one, so the gain must come from
  // the voxels and not from the packing.
  EXPECT_LT(thinned.points, packed.points);
  EXPECT_LT(thinned.mean_kib, packed.mean_kib);
}

// A server on IPv6 loopback, reached by its bracketed literal.
TEST(ProbeEndToEnd, ReachesAnIpv6Literal) {
  if (!ipv6_loopback_works()) GTEST_SKIP() << "IPv6 loopback is not available here";
  unsigned short port = 0;
  auto server = server_process::start_listening({"--bind", "::1"}, port);
  const auto run = run_probe("ws://[::1]:" + std::to_string(port) + " --config");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"message_type\": \"Config\""), std::string::npos) << run.output;
}

// The exit statuses are told apart: 0 for success, 1 when a stream brought nothing, 2 for a
// command line that was refused and 3 when no connection was made.
TEST(ProbeEndToEnd, StatusTellsWhatWentWrong) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  const auto url = "ws://127.0.0.1:" + std::to_string(port);
  // An unconfigured lidar sends nothing.
  const auto silent = run_probe(url + " lidar:0 --seconds 1");
  EXPECT_EQ(silent.status, 1) << silent.output;
  EXPECT_NE(silent.output.find("No messages from lidar:0"), std::string::npos);
  EXPECT_EQ(run_probe(url + " sonar:0").status, 2);
  EXPECT_EQ(run_probe("http://127.0.0.1 radar:0").status, 2);
  // Relies on nothing listening on port 1 of the machine.
  const auto refused = run_probe("ws://127.0.0.1:1 radar:0");
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.output.find("Cannot connect to ws://127.0.0.1:1"), std::string::npos) << refused.output;

  // Pause, resume and the Config reply.
  const auto paused = run_probe(url + " --pause --config");
  EXPECT_EQ(paused.status, 0) << paused.output;
  EXPECT_NE(paused.output.find("\"pause\": true"), std::string::npos) << paused.output;
  // The server's own output is checked as well, so the pause is seen to have taken effect there
  // and not just in the reply.
  EXPECT_TRUE(server->wait_for_output("Pausing..."));
  EXPECT_EQ(run_probe(url + " --resume").status, 0);
  EXPECT_TRUE(server->wait_for_output("Resuming..."));
}

// --record writes what the server streams into an MCAP file in the server's
// own layout, which the independent reader reads back.
TEST(ProbeEndToEnd, RecordsWhatItReceives) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 30);
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "radar.csv", "--localization_input",
                                                 "fixed@48.1 11.5 90"}, port);
  const auto file = dir / "laptop.mcap";
  // --count covers the two streams together, which is why the counts read back are added up to 12
  // below.
  const auto run = run_probe("ws://127.0.0.1:" + std::to_string(port) + " radar:0 localization --count 12 --record " + file);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto r = read_with_node(file);
  // The reader ends with 77 when its package is missing, which skips the test; any other status
  // but 0 is a failure.
  if (r.status == 77) GTEST_SKIP() << "@mcap/core is not installed (npm ci --prefix viewer)";
  ASSERT_EQ(r.status, 0) << r.json.get<std::string>("error", "");
  const auto* radar = channel(r.json, "radar/0");
  const auto* position = channel(r.json, "localization/0");
  ASSERT_TRUE(radar && position);
  EXPECT_EQ(radar->get<int>("count") + position->get<int>("count"), 12);
  // How the 12 messages split between the streams depends on timing, so only one radar message is
  // required.
  EXPECT_GE(radar->get<int>("count"), 1);
  EXPECT_EQ(radar->get<std::string>("schemaName"), "orvane.fbs.Message");
  // The messages the reader went through must agree with the total in the file's own statistics.
  EXPECT_EQ(r.json.get<int>("messages"), r.json.get<int>("statisticsMessages"));

  // --config alone names no stream to record, and is refused as a mistake in the command line.
  EXPECT_EQ(run_probe("ws://127.0.0.1:" + std::to_string(port) + " --config --record " + file).status, 2);
}

// wss:// addresses: the certificate checked against the authorities of
// SSL_CERT_FILE (the system's without it) and the address, a self-signed
// one taken with --insecure, a token given over TLS, and a clear error for
// each mismatch of the address and the port.
TEST(ProbeEndToEnd, SpeaksTlsToWssAddresses) {
  temp_dir dir;
  const auto certificates = test_certificates::make(dir / "certificates");
  write_radar_csv(dir / "radar.csv", 30);
  // The temporary stream closes the file at the end of the statement, and the next line then
  // leaves it readable and writable by its owner alone. The token must stay the same as the one
  // the rows below give.
  std::ofstream(dir / "access") << "view view-0123456789abcdef\n";
  ::chmod((dir / "access").c_str(), 0600);
  const std::vector<std::string> radar = {"--radar_input", dir / "radar.csv"};
  // The radar recording goes to each server, so a row that connects always has messages to count.
  const auto start = [&](std::vector<std::string> more, unsigned short& port) {
    more.insert(more.begin(), radar.begin(), radar.end());
    return server_process::start_listening(std::move(more), port);
  };
  unsigned short signed_port = 0, self_signed_port = 0, plain_port = 0, access_port = 0;
  const auto signed_server = start({"--tls_cert", certificates.cert, "--tls_key", certificates.key}, signed_port);
  const auto self_signed_server =
      start({"--tls_cert", certificates.self_signed_cert, "--tls_key", certificates.self_signed_key}, self_signed_port);
  const auto plain_server = start({}, plain_port);
  const auto access_server = start(
      {"--tls_cert", certificates.cert, "--tls_key", certificates.key, "--access_file", dir / "access"}, access_port);
  const auto url = [](const char* scheme, const char* address, unsigned short port) {
    return std::string(scheme) + "://" + address + ":" + std::to_string(port);
  };
  // Goes in front of the command as an environment setting, with the path quoted because the shell
  // reads it.
  const auto trusted = "SSL_CERT_FILE=" + test_certificates::quoted(certificates.ca);
  // The blanks are matched exactly here, unlike in the sscanf above, so a change to the column
  // widths of the total line breaks these rows.
  const std::string streams = " radar:0 --count 3", worked = "total radar:0        3 messages";
  const std::string token = " --token view-0123456789abcdef";

  struct row {
    const char* name;
    std::string environment, url, options;
    int status;
    std::vector<std::string> said;  // each in the output
  };
  const row rows[] = {
      {"an authority of SSL_CERT_FILE", trusted, url("wss", "127.0.0.1", signed_port), "", 0, {worked}},
      {"its certificate's host name", trusted, url("wss", "localhost", signed_port), "", 0, {worked}},
      {"the system's authorities only", "env -u SSL_CERT_FILE -u SSL_CERT_DIR", url("wss", "127.0.0.1", signed_port),
       "", 3,
       {"Cannot connect to " + url("wss", "127.0.0.1", signed_port) +
        ": certificate verify failed (unable to get local issuer certificate)"}},
      {"an address the certificate is not for", trusted, url("wss", "127.0.0.2", signed_port), "", 3,
       {"certificate verify failed (IP address mismatch)"}},
      {"a self-signed certificate", trusted, url("wss", "127.0.0.1", self_signed_port), "", 3,
       {"Cannot connect to " + url("wss", "127.0.0.1", self_signed_port) +
        ": certificate verify failed (self-signed certificate); for a self-signed certificate give --insecure"}},
      {"a self-signed certificate, --insecure", trusted, url("wss", "127.0.0.1", self_signed_port), " --insecure", 0,
       {"--insecure: the server's certificate is not checked\n", worked}},
      {"ws:// to the TLS port", trusted, url("ws", "127.0.0.1", signed_port), "", 3,
       {"Cannot connect to " + url("ws", "127.0.0.1", signed_port) +
        ": the server answered 400 Bad Request: This port speaks TLS only: use https:// or wss://"}},
      {"wss:// to a plain port", trusted, url("wss", "127.0.0.1", plain_port), " --insecure", 3,
       {"Cannot connect to " + url("wss", "127.0.0.1", plain_port) + ": TLS handshake failed", "plain ws:// server?"}},
      {"--token over TLS", trusted, url("wss", "127.0.0.1", access_port), token, 0, {worked}},
      {"ORVANE_TOKEN over TLS", trusted + " ORVANE_TOKEN=view-0123456789abcdef", url("wss", "127.0.0.1", access_port),
       "", 0, {worked}},
      {"no token over TLS", trusted, url("wss", "127.0.0.1", access_port), "", 3,
       {"the server answered 401 Unauthorized: A valid access token is needed"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto run = run_probe(r.url + streams + r.options, r.environment);
    EXPECT_EQ(run.status, r.status) << run.output;
    for (const auto& words : r.said) EXPECT_NE(run.output.find(words), std::string::npos) << run.output;
    // The warning of --insecure, once, and only with it.
    std::size_t warnings = 0;
    // The colon and blank after the option matter: the error for a self-signed certificate ends
    // with the words give --insecure, which must not be counted as a warning.
    for (auto at = run.output.find("--insecure: "); at != std::string::npos;
         at = run.output.find("--insecure: ", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, r.options.find("--insecure") != std::string::npos ? 1u : 0u) << run.output;
  }
}
