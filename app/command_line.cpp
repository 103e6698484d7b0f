// The option table, and the settings the options give.

#include "app/command_line.hpp"

#include "logging/log_output.hpp"
#include "logging/log_text.hpp"
#include "recording/recorder.hpp"
#include "distribution/picture_conversion.hpp"
#include "ws/ports.hpp"

#include <boost/program_options.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace orvane::app {
// A const pointer at namespace scope has internal linkage by default; extern makes this name refer
// to the one definition the program shares.
extern const char* const build_commit;
}

namespace po = boost::program_options;

namespace {

// A TCP port: 0 to 65535. Plain unsigned short would take "-1" as 65535.
struct port_number {
  std::uint16_t value = 0;
};

// default_value() turns the default into text for the help through this operator, so the option
// does not compile without it.
std::ostream& operator<<(std::ostream& out, const port_number& port) { return out << port.value; }

// Program_options finds this overload through the type of its unused pointer argument, so it must
// stay in the same namespace as port_number. It is called from library templates, hence
// maybe_unused.
[[maybe_unused]] void validate(boost::any& result, const std::vector<std::string>& values, port_number*, int) {
  // Giving the option twice on one command line, or twice in one configuration file, is an error
  // instead of the last one winning.
  po::validators::check_first_occurrence(result);
  const std::string& text = po::validators::get_single_string(values);
  // parse_port reports a mistake as std::invalid_argument, which read_options does not catch.
  // Turning it into a program_options error makes a bad port end there with exit status 1.
  try {
    result = port_number{orvane::ws::parse_port(text)};
  } catch (const std::invalid_argument&) {
    throw po::invalid_option_value(text);  // "Invalid arguments." with the options
  }
}

// A log severity by name: trace, debug, info, warning, error or fatal.
struct log_level {
  // Kept so that the help can print the default as a word; the settings take `value`.
  std::string name;
  boost::log::trivial::severity_level value;
};

std::ostream& operator<<(std::ostream& out, const log_level& level) { return out << level.name; }

[[maybe_unused]] void validate(boost::any& result, const std::vector<std::string>& values, log_level*, int) {
  po::validators::check_first_occurrence(result);
  const std::string& text = po::validators::get_single_string(values);
  const auto level = orvane::gui::backend::severity_named(text);
  // An unknown name is refused here, while the options are parsed, and does not fall back to some
  // default level.
  if (!level) throw po::invalid_option_value(text);
  result = log_level{text, *level};
}

const char* const calibration_help =
    "The calibration configuration as json-serialized Calibration FlatBuffers table. This field can be either the "
    "\ncalibration itself or the path to a json file that contains the calibration:\n"
    "- {radars:[{extrinsics:{position:{...}}}]}\n- path_to_calibration.json";

// Builds the one table used for the command line, the configuration file and the help. An option
// with a default is present in the parsed values even when nobody gave it, so read_command_line
// reads it without asking. recording_input and allow_origin have no default and must be tested
// with count() first; a new option without a default needs the same test.
po::options_description make_options() {
  po::options_description options(std::string("Orvane GUI Backend v") + orvane::app::build_commit +
                                  " Options (or a single argument as a CFG file containing those options)");
  // clang-format off
  options.add_options()
    ("help,h", "Print help")
    ("version,v", "Print version")
    ("config_file", po::value<std::string>()->default_value(""), "Config file to parse options from")
    ("port,p", po::value<port_number>()->default_value(port_number{15100}), "Port Number")
    ("log_level", po::value<log_level>()->default_value(log_level{"trace", boost::log::trivial::trace}),
     "Write log records of this severity and above: trace, debug, info, warning, error or fatal")
    ("bind", po::value<std::string>()->default_value("0.0.0.0"),
     "Address to listen on: 0.0.0.0 for every IPv4 interface, :: for every interface, or one interface's "
     "IPv4 or IPv6 address");
  options.add_options()
    ("access_file", po::value<std::string>()->default_value(""),
     "Clients need an access token from this file: one 'ROLE TOKEN' a line ('#' starts a comment), the roles "
     "view (the streams, the viewer, /status, /metrics), record (also snapshots and the recordings) and control "
     "(also pause, seek, rate, radar range). The file must be readable by its owner only. Empty: no tokens")
    ("allow_origin", po::value<std::vector<std::string>>()->multitoken()->composing(),
     "Web pages of these origins (https://viewer.example:8443, as a browser names them; several, or a comma-separated "
     "list) may steer the server: pause, seek, the radars' range, snapshots, the recordings. '*' lets every page "
     "steer; 'none' refuses other pages even the streams. The server's own pages, and clients that send no Origin, "
     "always steer")
    ("tls_cert", po::value<std::string>()->default_value(""),
     "The port speaks only TLS (https://, wss://) with this PEM certificate chain and the key of --tls_key; "
     "SIGHUP reads both again for the clients that connect after it. Empty: plain HTTP and WebSocket")
    ("tls_key", po::value<std::string>()->default_value(""), "The PEM private key of --tls_cert");
  // Each stream kind brings its own option name and help, so a kind added to stream_kinds() shows
  // up in the help here and is read by the matching loop in read_command_line. Splitting the
  // add_options calls around this loop places these options in the middle of the help.
  for (const auto& kind : orvane::gui::backend::stream_kinds())
    options.add_options()(kind.option, po::value<std::string>()->default_value(""), kind.help);
  options.add_options()
    ("calibration", po::value<std::string>()->default_value(""), calibration_help)
    ("annotated_cameras", po::value<bool>()->default_value(false),
     "Flags if video streams from cameras are annotated and don't need dynamic overlaying with freespace and "
     "entities")
    ("radar_snr_threshold", po::value<float>()->default_value(4.5f),
     "SnR threshold (any points with SnR below that are skipped)")
    ("static_accumulation", po::value<int>()->default_value(-1), "Number of frames to accumulate static points")
    ("dynamic_accumulation", po::value<int>()->default_value(-1), "Number of frames to accumulate dynamic points")
    ("replay_duration", po::value<double>()->default_value(-1), "The total length of a replay in seconds (if any)")
    ("record_output", po::value<std::string>()->default_value(""),
     "Record every configured stream into this MCAP file (empty: no recording)")
    ("recording_input", po::value<std::vector<std::string>>()->multitoken()->composing(),
     "Play back every stream of this MCAP recording (made with record_output) instead of the *_input sources; "
     "the numbered files of a split recording, given together, play as one")
    ("recording_start", po::value<double>()->default_value(0), "Seconds into the recording to start playing at")
    ("recording_rate", po::value<double>()->default_value(1), "Playback speed, 0.1 to 10")
    ("record_split", po::value<std::string>()->default_value(""),
     "Start a new numbered recording file after this span or size: 600s, 10m, 2h, 500MB, 2GB (empty: one file)")
    ("record_pictures", po::value<std::string>()->default_value("raw"),
     "What the recording keeps of camera and freespace pictures: raw (planes as the camera gives them), jpeg, "
     "or h264 (video, each file starting at a keyframe)")
    ("record_keep_bytes", po::value<std::string>()->default_value(""),
     "With record_split: remove the oldest split files so the recording's folder stays under this size "
     "(500MB, 20GB; empty: no bound); other files are never removed")
    ("record_keep_files", po::value<unsigned>()->default_value(0),
     "With record_split: keep at most this many of the recording's split files (0: no bound)")
    ("record_min_free", po::value<std::string>()->default_value(""),
     "Stop recording cleanly while the disk has less free space than this (1GB; empty: never), and resume "
     "in a new file once it has")
    ("record_folder", po::value<std::string>()->default_value(""),
     "Where snapshots go, and what /recordings lists and serves (empty: the folder of record_output)")
    ("record_ring", po::value<unsigned>()->default_value(0),
     "Keep the last this many seconds of every stream in memory, and write them only when a snapshot is asked "
     "for (POST /snapshot?label=..., a Config with snapshot, orvane_probe --snapshot), into record_folder, with "
     "what comes in the record_after seconds that follow (0: no ring)")
    ("record_ring_bytes", po::value<std::string>()->default_value("512MiB"),
     "Most memory the ring holds (its copy of each message and a fixed cost per message); the oldest go first")
    ("record_after", po::value<unsigned>()->default_value(10),
     "Seconds a snapshot goes on recording after it is asked for; asking again meanwhile extends it")
    ("record_schema", po::value<std::string>()->default_value("native"),
     "What the recording's channels hold: native (the server's own messages, which recording_input plays back) "
     "or foxglove (the published Foxglove schemas, which Foxglove and Lichtblick draw; pictures as JPEG)")
    ("video_bitrate", po::value<std::string>()->default_value(""),
     "Bits a second of each camera's H.264 video: 6M, 800k, 2500000 (empty: by the picture's size, 6M for "
     "1280x720 at 25 pictures a second)")
    ("video_keyframe_interval", po::value<double>()->default_value(2),
     "Most seconds between two keyframes of H.264 video, 0.1 to 60")
    ("jpeg_quality", po::value<int>()->default_value(80),
     "Quality of the JPEG pictures sent to the clients that ask for them, 1 to 100");
  // clang-format on
  return options;
}

// A bitrate: "6M", "800k" or "2500000" bits a second (powers of 1000); 0
// for none given. Throws std::invalid_argument for anything else.
unsigned bits_per_second(const std::string& text) {
  // Empty is the one way to get 0. A written "0" falls below the lower bound further down and is
  // refused.
  if (text.empty()) return 0;
  // How many characters stod read as the number; what follows them is the unit. For "6M" it is 1,
  // which leaves "M". It also serves as the failure mark: 0 means that no number was read.
  std::size_t used = 0;
  double number = 0;
  // stod throws both for text that starts with no number and for a number too large for a double.
  // Either way `used` is 0 and the common check below refuses the text with one message.
  try {
    number = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  const auto unit = text.substr(used);
  // The unit is matched exactly, so "K", "m" or "Mbit" give scale 0, which marks an unknown unit.
  // "800k" becomes 800 * 1000 = 800000.
  const double scale = unit.empty() ? 1 : unit == "k" ? 1e3 : unit == "M" ? 1e6 : 0;
  const double bits = number * scale;
  // The lower bound is written as a negation because stod also accepts "nan", for which every
  // comparison is false: !(bits >= 1000) refuses it where bits < 1000 would let it through. The
  // upper bound lies below 2^32, so the conversion to a 32-bit unsigned cannot overflow. "0.5k"
  // gives 500 and is refused.
  if (used == 0 || scale == 0 || !(bits >= 1000) || bits > 4e9)
    throw std::invalid_argument("video_bitrate is bits a second (6M, 800k, 2500000), not \"" + text + "\"");
  return static_cast<unsigned>(bits);
}

// Returns the process exit status when the options say to stop here.
std::optional<int> read_options(int argc, char** argv, const po::options_description& options,
                                po::variables_map& values) {
  if (argc < 2) {
    std::cout << options << "\n";
    return 1;
  }
  try {
    po::positional_options_description positional;
    // One bare argument is taken as the configuration file; a second one is an error.
    positional.add("config_file", 1);
    // The command line is stored before the configuration file. A value stored first is kept,
    // unless it is just a default, so an option given on the command line wins over the same
    // option in the file. The options marked composing() are the exception: values from both
    // places are joined.
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), values);

    // Copied before the file is parsed, so a config_file entry inside the file is not followed.
    const auto config_file = values["config_file"].as<std::string>();
    if (!config_file.empty()) {
      // The path is opened before the working directory changes below, so it is relative to where
      // the program was started. An unknown option name in the file is an error, because false
      // forbids unregistered ones.
      po::store(po::parse_config_file(config_file.c_str(), options, false), values);
      // For "conf/site.cfg" the folder is "conf"; for a bare "site.cfg" it is empty, and the
      // directory stays as it is. The change holds for the whole process, so relative paths from
      // the command line, and those opened later, start from that folder too.
      const auto folder = std::filesystem::path(config_file).parent_path();
      // Relative paths in the options are relative to the configuration file.
      if (!folder.empty()) std::filesystem::current_path(folder);
    }
    // Looked at after both sources are parsed, so a mistake in the options is reported even when
    // the help is asked for as well.
    if (values.count("help")) {
      std::cout << options << "\n";
      return 0;
    }
    if (values.count("version")) {
      std::cout << orvane::app::build_commit << "\n";
      return 0;
    }
    po::notify(values);
  } catch (const po::error& e) {
    BOOST_LOG_TRIVIAL(error) << "Invalid arguments.\n"
                             << options << "\n"
                             << orvane::gui::backend::log_text(e.what(), 4096);
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    // Reached, for example, when the configuration file's folder cannot be made the working
    // directory.
    BOOST_LOG_TRIVIAL(error) << "Invalid arguments.\n"
                             << options << "\n"
                             << orvane::gui::backend::log_text(e.what(), 4096);
    return 1;
  }
  return std::nullopt;
}

// With a recording to play back, the server's streams are its channels
// named "<kind>/<index>". Throws std::runtime_error for files that cannot be
// played, or with *_input options; std::invalid_argument for a start or
// rate out of range.
void play_recording(const std::vector<std::string>& paths, const orvane::gui::backend::playback_settings& settings,
                    orvane::gui::backend::server_options& server) {
  namespace backend = orvane::gui::backend;
  // Depends on the inputs being filled in already, so read_command_line copies the *_input options
  // before it calls this function. One input that is not empty is enough to refuse.
  for (const auto& input : server.inputs)
    if (!input.empty())
      throw std::runtime_error("recording_input plays back every stream of the recording; it cannot be given with "
                               "*_input options");
  auto playback = std::make_shared<backend::playback_control>(paths, settings);
  const auto& recording = playback->recording();
  // Problems found in the files are told as warnings, and playing goes on with what could be read.
  for (const auto& problem : recording.problems())
    BOOST_LOG_TRIVIAL(warning) << "Recording " << orvane::gui::backend::log_text(problem);
  auto streams = backend::recording_streams(recording);
  // A recording may open without trouble and still hold none of the kinds served here. Stopping
  // now tells the user, where going on would start a server with nothing to show.
  if (streams.empty()) throw std::runtime_error(recording.name() + ": holds no stream this server serves");
  BOOST_LOG_TRIVIAL(info) << "Playing back " << streams.size() << " streams of "
                          << orvane::gui::backend::log_text(recording.name()) << " ("
                          << recording.length_seconds() << " s)";
  // A set `recording` is what switches the server to playback: the controls accept seek and rate
  // when it is there, and the timeline is built with its playback. It is assigned last, so a
  // failure above leaves it unset.
  server.recording = std::make_shared<backend::recording_player>(std::move(playback), std::move(streams));
}

}  // namespace

namespace orvane::gui::backend {

// Works in two stages. read_options parses the text and reports its own mistakes; after that the
// values are checked and copied in one try block, where any exception becomes one error record and
// exit status 1. `settings` is filled as the checks go along, so after a status is returned it may
// be half filled and must not be used to start the server.
std::optional<int> read_command_line(int argc, char** argv, run_settings& settings) {
  const auto options = make_options();
  po::variables_map values;
  if (const auto status = read_options(argc, argv, options, values)) return status;
  settings.log_level = values["log_level"].as<log_level>().value;
  // The records of the checks below (a recording opened, say) at that level.
  set_up_log_output(settings.log_level);
  try {
    // JPEG quality and video encoding are not carried in `settings`; they are handed over at once.
    // A bitrate of 0 stands for none given.
    set_jpeg_quality(values["jpeg_quality"].as<int>());
    set_video_encoding(bits_per_second(values["video_bitrate"].as<std::string>()),
                                             values["video_keyframe_interval"].as<double>());
    auto& server = settings.streams;
    // The inputs are indexed by message type, so the slot does not depend on the order of the
    // kinds. They must be filled before the recording is opened below, since play_recording looks
    // through them.
    for (const auto& kind : stream_kinds())
      server.inputs[kind.type] = values[kind.option].as<std::string>();
    server.calibration = values["calibration"].as<std::string>();
    server.annotated_cameras = values["annotated_cameras"].as<bool>();
    server.radar_snr_threshold = values["radar_snr_threshold"].as<float>();
    server.static_accumulation = values["static_accumulation"].as<int>();
    server.dynamic_accumulation = values["dynamic_accumulation"].as<int>();
    server.replay_duration = values["replay_duration"].as<double>();
    // The option has no default, so reading it without this test would throw when no recording was
    // asked for. recording_start and recording_rate are used here alone and have no effect without
    // a recording.
    if (values.count("recording_input"))
      play_recording(values["recording_input"].as<std::vector<std::string>>(),
                     {.start_s = values["recording_start"].as<double>(),
                      .rate = values["recording_rate"].as<double>()},
                     server);
    // The names are checked here because the later conversion treats everything except jpeg and
    // h264 as raw: without the check, "jpg" would quietly record raw pictures.
    const auto record_pictures = values["record_pictures"].as<std::string>();
    if (record_pictures != "raw" && record_pictures != "jpeg" && record_pictures != "h264")
      throw std::invalid_argument("record_pictures is raw, jpeg or h264, not \"" +
                                  log_text(record_pictures) + "\"");
    // Checked for the same reason: the conversion below takes any name other than foxglove as
    // native.
    const auto record_schema = values["record_schema"].as<std::string>();
    if (record_schema != "native" && record_schema != "foxglove")
      throw std::invalid_argument("record_schema is native or foxglove, not \"" + record_schema + "\"");
    // An empty size option skips the parsing and leaves the bound at its initial value.
    auto& bounds = settings.recording.bounds;
    if (const auto& keep = values["record_keep_bytes"].as<std::string>(); !keep.empty())
      bounds.keep_bytes = orvane::recording::parse_size(keep, "record_keep_bytes");
    bounds.keep_files = values["record_keep_files"].as<unsigned>();
    if (const auto& floor = values["record_min_free"].as<std::string>(); !floor.empty())
      bounds.min_free_bytes = orvane::recording::parse_size(floor, "record_min_free");
    // The two keep bounds work by removing whole split files, so they mean nothing for a recording
    // in one file. record_min_free is left out of this test because it also works without
    // splitting.
    if ((bounds.keep_bytes || bounds.keep_files) && values["record_split"].as<std::string>().empty())
      throw std::invalid_argument("record_keep_bytes and record_keep_files need record_split");
    const auto output = values["record_output"].as<std::string>();
    auto& record_folder = settings.recording.folder;
    record_folder = values["record_folder"].as<std::string>();
    // The path is made absolute first because a bare name has no parent: "run.mcap" alone would
    // give an empty folder, while in /data it gives /data. This uses the working directory, which
    // a configuration file may have changed by now. A given record_folder takes precedence.
    if (record_folder.empty() && !output.empty())
      record_folder = std::filesystem::absolute(std::filesystem::path(output)).parent_path().string();
    auto& ring = settings.recording.ring;
    // A span of 0 leaves the ring unset, and then the recorder is wanted only if there is an
    // output.
    if (const auto span = values["record_ring"].as<unsigned>(); span > 0) {
      // Tested after the fallback above, so record_output is enough to supply the folder. With a
      // ring, recording_settings::path() builds its file from that folder and does not use the
      // output's own file name.
      if (record_folder.empty()) throw std::invalid_argument("record_ring needs record_folder or record_output");
      // With a ring only snapshots are written, each one file of the ring's
      // span and record_after: there is no continuous recording to split.
      if (!values["record_split"].as<std::string>().empty())
        throw std::invalid_argument(
            "record_split splits a continuous recording, and with record_ring only snapshots are recorded; give one "
            "of them");
      ring = snapshot_ring{
          .folder = record_folder,
          .span = std::chrono::seconds(span),
          .max_bytes = orvane::recording::parse_size(values["record_ring_bytes"].as<std::string>(), "record_ring_bytes"),
          .after = std::chrono::seconds(values["record_after"].as<unsigned>())};
    }
    settings.recording.output = output;
    settings.recording.split = values["record_split"].as<std::string>();
    settings.recording.pictures = record_pictures == "jpeg"   ? picture_request::jpeg
                                  : record_pictures == "h264" ? picture_request::h264
                                                              : picture_request::raw;
    settings.recording.schema = record_schema == "foxglove" ? record_schema::foxglove : record_schema::native;
    settings.bind = values["bind"].as<std::string>();
    std::vector<std::string> allowed;
    // Has no default either, so it must be tested before it is read.
    if (values.count("allow_origin")) {
      for (const auto& given : values["allow_origin"].as<std::vector<std::string>>()) {
        std::size_t start = 0;
        // Cuts one argument at its commas. For "a,b" the first round takes "a" and moves start to
        // 2, the second takes "b" and moves it to 4, past the size of 3. Start may equal the size,
        // after a trailing comma; substr then gives an empty text, which is dropped.
        while (start <= given.size()) {
          // With no comma left, find returns npos, and the minimum turns that into the end of the
          // text. It also keeps comma + 1 from wrapping round to 0, which would loop for ever.
          const auto comma = std::min(given.find(',', start), given.size());
          auto origin = given.substr(start, comma - start);
          // Blanks are removed wherever they stand, so "a, b" gives the same two origins as "a,b".
          std::erase_if(origin, [](char c) { return c == ' ' || c == '\t'; });
          if (!origin.empty()) allowed.push_back(std::move(origin));
          start = comma + 1;
        }
      }
    }
    // Built even when no origin was given, in place of the default policy, so that the machine's
    // own names are passed in either way.
    settings.origins =
        std::make_shared<const orvane::ws::origin_policy>(allowed, orvane::ws::origin_policy::machine_names());
    // Without a file `access` stays null, which means that no token is asked for.
    if (const auto& access_file = values["access_file"].as<std::string>(); !access_file.empty()) {
      settings.access = std::make_shared<orvane::ws::access_control>();
      settings.access->tokens = orvane::ws::access_list::read(access_file);
      // The record tells how many tokens there are and which file they came from, and leaves out
      // the tokens themselves.
      BOOST_LOG_TRIVIAL(info) << "Clients need an access token: " << settings.access->tokens.size()
                              << " from " << log_text(access_file);
    }
    const auto& tls_cert = values["tls_cert"].as<std::string>();
    const auto& tls_key = values["tls_key"].as<std::string>();
    // Comparing the two emptiness tests is true exactly when one of the pair is given without the
    // other.
    if (tls_cert.empty() != tls_key.empty())
      throw std::invalid_argument("--tls_cert and --tls_key go together: give both, or neither");
    if (!tls_cert.empty()) {
      // From here on a set `tls` means that the port speaks only TLS; null means plain HTTP and
      // WebSocket.
      settings.tls = orvane::ws::tls_credentials::load(tls_cert, tls_key);
      BOOST_LOG_TRIVIAL(info) << "Serving TLS only (https://, wss://) with the certificate "
                              << settings.tls->describe();
    }
    settings.port = values["port"].as<port_number>().value;
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << log_text(e.what(), 4096);
    return 1;
  }
  return std::nullopt;
}

}  // namespace orvane::gui::backend
