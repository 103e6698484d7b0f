/*
 * Turns the command line into the settings a run works from, and rewrites JSON text for printing.
 * Arguments are taken from left to right: the first that is no option is the server's URL, later
 * ones are streams, and combinations are checked at the end, when all are known. Whatever is wrong
 * throws std::invalid_argument with a text meant for the user. Stream names and the forms they
 * take come from the table behind stream_kinds(). The JSON functions stand apart from this: they
 * go through the text character by character and leave string literals as they are.
 */
#include "probe/probe_options.hpp"

#include "probe/probe_streams.hpp"
#include "ws/ports.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvane::probe {

// Only the list of streams is put in from the table of kinds. The options are written out by hand,
// so a new one needs its lines here as well as its branch in parse_arguments().
std::string usage() {
  return "Usage: orvane_probe ws://host[:port] [stream...] [options]\n"
         "       orvane_probe wss://host[:port] [stream...] [options]\n"
         "       orvane_probe export IN.mcap OUT.mcap --foxglove\n"
         "Subscribes to the named streams and prints, once a second, each one's\n"
         "messages/s, MB/s, mean message size and points, entities or picture size\n"
         "and format.\n"
         "Streams: " + stream_forms() + "\n"
         "  /jpeg asks for JPEG pictures, /raw for raw planes, /h264 for H.264 video,\n"
         "  /vp8 or /vp9 for a recording's own video (with the keyframes counted);\n"
         "  after /h264, /layer=full or /layer=low keeps that layer (without it, the\n"
         "  server sends the layer the link carries);\n"
         "  without any, the pictures come as the server has them. /compressed asks for packed\n"
         "  lidar clouds, /voxel=M for clouds thinned to one point per M metres\n"
         "Options:\n"
         "  --config       print the server's Config reply as JSON (asking for it\n"
         "                 resumes a paused server, as any Config without pause does)\n"
         "  --pause        pause every replay on the server\n"
         "  --resume       resume them\n"
         "  --json         write each message as one JSON line instead of the rates\n"
         "  --seconds S    stop after S seconds\n"
         "  --count N      stop after N messages of the named streams\n"
         "  --record FILE  record the named streams into an MCAP file, as the server's\n"
         "                 --record_output does\n"
         "  --snapshot LABEL  ask a server with --record_ring to save its last minutes\n"
         "                 with this label (\"\" for none), and print the file's name; as\n"
         "                 any Config without --pause, it resumes a paused server\n"
         "  --token TOKEN  the access token of a server with --access_file (or set\n"
         "                 ORVANE_TOKEN, which keeps it off the command line)\n"
         "  --insecure     over wss://, do not check the server's certificate (a\n"
         "                 self-signed one); without it the certificate must be signed\n"
         "                 by an authority of the system's (or of the file SSL_CERT_FILE\n"
         "                 names) and be for the host named\n"
         "export writes a copy of a recording made by the server (--record_output)\n"
         "whose channels use the published Foxglove schemas, with the same times, for\n"
         "Foxglove and Lichtblick: clouds as foxglove.PointCloud, pictures as\n"
         "foxglove.CompressedImage (raw ones encoded as JPEG) or, when recorded as\n"
         "video, foxglove.CompressedVideo, positions as foxglove.LocationFix, entities\n"
         "as foxglove.SceneUpdate.\n"
         "Exit status: 0 when every named stream sent something, 1 when one sent\n"
         "nothing or a snapshot was refused, 2 for a usage error, 3 when the server\n"
         "cannot be reached.\n"
         "For export: 0 when every message was converted, 1 when some could not be,\n"
         "2 for a usage error, 3 when a file cannot be read or written.\n";
}

// Expects the arguments after the word export. File names and --foxglove may come in any order;
// the first name is the input, the second the output.
export_options parse_export(const std::vector<std::string>& arguments) {
  export_options options;
  std::vector<std::string> files;
  for (const auto& a : arguments) {
    if (a == "--foxglove")
      options.foxglove = true;
    else if (a.starts_with("--"))
      throw std::invalid_argument("export: unknown option " + a);
    else
      files.push_back(a);
  }
  if (files.size() != 2) throw std::invalid_argument("export needs IN.mcap and OUT.mcap");
  if (!options.foxglove) throw std::invalid_argument("export writes Foxglove schemas only: give --foxglove");
  options.input = files[0];
  options.output = files[1];
  // The export replaces an existing OUT, so the same name given twice is turned down before any
  // file is opened.
  if (options.input == options.output) throw std::invalid_argument("export: IN and OUT are the same file");
  return options;
}

void parse_url(const std::string& url, probe_options& options) {
  options.tls = url.starts_with("wss://");
  const std::string scheme = options.tls ? "wss://" : "ws://";
  if (!url.starts_with(scheme))
    throw std::invalid_argument("Bad URL: " + url + " (expected ws://host[:port] or wss://host[:port])");
  auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  // The path is cut off first, so that a colon in it is not taken for the start of the port.
  if (slash != std::string::npos) {
    options.target = rest.substr(slash);
    rest.resize(slash);
  }
  // An IPv6 literal is bracketed: ws://[::1]:15100.
  std::string::size_type colon;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    // After the closing bracket only the end or a colon may follow. In [::1]:15100 the bracket
    // closes at index 4, the host is the three characters from index 1, and the colon is at 5.
    if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':'))
      throw std::invalid_argument("Bad URL: " + url + " (expected " + scheme + "[IPv6 address]:port)");
    options.host = rest.substr(1, close - 1);
    colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
  } else {
    // Without a colon, rfind() gives npos, and substr() then takes the whole rest as the host.
    colon = rest.rfind(':');
    options.host = rest.substr(0, colon);
  }
  if (options.host.empty()) throw std::invalid_argument("Bad URL: " + url + " (no host)");
  if (colon != std::string::npos) {
    try {
      options.port = orvane::ws::parse_port(rest.substr(colon + 1));
    } catch (const std::invalid_argument&) {
      // Makes an unreadable port take the same way out as port 0 below, with the whole URL in the
      // message.
      options.port = 0;
    }
    // Port 0 can be listened on, but not connected to.
    if (options.port == 0) throw std::invalid_argument("Bad URL: " + url + " (bad port)");
  }
}

namespace {
// Reads one "/..." part of a stream into `id`; false when `kind` takes no such form.
bool read_form(const stream_kind& kind, const std::string& form, stream_id& id) {
  // Tried only while no picture form has been read, so a second one, as in /jpeg/raw, matches
  // nothing and is refused.
  if (kind.pictures && id.pictures == picture_form::as_sent) {
    const std::pair<const char*, picture_form> forms[] = {{"jpeg", picture_form::jpeg}, {"raw", picture_form::raw},
                                                          {"h264", picture_form::h264}, {"vp8", picture_form::vp8},
                                                          {"vp9", picture_form::vp9}};
    for (const auto& [name, value] : forms) {
      if (form != name) continue;
      id.pictures = value;
      return true;
    }
  }
  // A layer is taken only after /h264 and only once. The comma operator makes each line below set
  // the layer and return true.
  if (id.pictures == picture_form::h264 && id.layer == orvane::fbs::VideoLayer_by_link) {
    if (form == "layer=full") return id.layer = orvane::fbs::VideoLayer_full, true;
    if (form == "layer=low") return id.layer = orvane::fbs::VideoLayer_low, true;
  }
  if (!kind.clouds) return false;
  // Returns the value assigned, which is true. A repeated /compressed falls through to the voxel
  // test and fails there.
  if (form == "compressed" && !id.compressed) return id.compressed = true;
  const std::string voxel = "voxel=";
  // An accepted size is at least 0.001, so anything above 0 means the voxel form was already
  // given.
  if (form.rfind(voxel, 0) != 0 || id.voxel_size > 0) return false;
  const auto value = form.substr(voxel.size());
  // Keeps out signs, exponents and words such as inf or nan, all of which std::stof would accept.
  if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos) return false;
  try {
    std::size_t used = 0;
    id.voxel_size = std::stof(value, &used);
    // The length test catches text that stof reads only in part: of 1.2.3 it uses three characters
    // out of five. A value out of range stays in `id`, but parse_stream() then throws and drops
    // it.
    return used == value.size() && id.voxel_size >= 0.001f && id.voxel_size <= 10.f;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

// Reads NAME[:index][/form...]. NAME:2/compressed splits at the slash into NAME:2 and the form
// compressed, then at the colon into the name and index 2. The text as typed becomes the stream's
// name, which labels its output.
stream_id parse_stream(const std::string& text) {
  stream_id id;
  id.name = text;
  const auto slash = text.find('/');
  const auto stream = text.substr(0, slash);
  const auto colon = stream.find(':');
  const auto name = stream.substr(0, colon);
  for (const auto& kind : stream_kinds()) {
    if (name != kind.name || (!kind.indexed && colon != std::string::npos)) continue;
    bool forms_read = true;
    // Walks from slash to slash, handing over what lies between. A trailing slash gives an empty
    // form, which read_form() refuses.
    for (auto at = slash; at != std::string::npos && forms_read;) {
      const auto next = text.find('/', at + 1);
      forms_read = read_form(kind, text.substr(at + 1, next == std::string::npos ? next : next - at - 1), id);
      at = next;
    }
    // The name did match, so looking at further kinds is pointless; leaving the loop leads to the
    // common error below.
    if (!forms_read) break;
    const auto index = colon == std::string::npos ? std::string("0") : stream.substr(colon + 1);
    // The limit of three digits comes before std::stoul, which therefore cannot overflow, and 255
    // is the most the index field holds: 007 is read as 7, 256 is refused.
    if (index.empty() || index.size() > 3 || index.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(index) > 255)
      break;
    id.type = kind.type;
    id.index = static_cast<std::uint8_t>(std::stoul(index));
    return id;
  }
  throw std::invalid_argument("Unknown stream: " + text + " (expected " + stream_forms() + ")");
}

probe_options parse_arguments(const std::vector<std::string>& arguments) {
  probe_options options;
  bool have_url = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& a = arguments[i];
    // Moves `i` on, so the loop does not see the value as an argument of its own. The next
    // argument is taken whatever it looks like: --record --json records to a file named --json.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw std::invalid_argument(a + " needs a value");
      return arguments[++i];
    };
    if (a == "--config") {
      options.config = true;
    } else if (a == "--snapshot") {
      // Whether a snapshot was asked for is told by the optional being set, so an empty label
      // still counts as a request.
      options.snapshot = value();
    } else if (a == "--token") {
      options.token = value();
      if (options.token.empty()) throw std::invalid_argument("--token needs a token");
    } else if (a == "--insecure") {
      options.insecure = true;
    } else if (a == "--pause") {
      options.pause = true;
    } else if (a == "--resume") {
      options.resume = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--seconds") {
      const auto& v = value();
      std::size_t used = 0;
      try {
        options.seconds = std::stod(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // `used` shows whether the whole text was a number: for 12s it is 2 of 3. The comparison is
      // written as a negation so that nan, which std::stod accepts, is refused too.
      if (used != v.size() || !(options.seconds > 0)) throw std::invalid_argument("--seconds needs a positive number");
    } else if (a == "--record") {
      options.record = value();
      if (options.record.empty()) throw std::invalid_argument("--record needs a file name");
    } else if (a == "--count") {
      const auto& v = value();
      // Eighteen digits stay below the limit of 64 bits, which is about 1.8 * 10^19, so
      // std::stoull cannot overflow. The tests before it must stay in front, as it throws on empty
      // text.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18 || std::stoull(v) == 0)
        throw std::invalid_argument("--count needs a positive whole number");
      options.count = std::stoull(v);
    } else if (a.rfind("--", 0) == 0) {
      throw std::invalid_argument("Unknown option: " + a);
    } else if (!have_url) {
      parse_url(a, options);
      have_url = true;
    } else {
      auto stream = parse_stream(a);
      // One connection gets a stream once, in one form.
      for (const auto& named : options.streams)
        if (named.type == stream.type && named.index == stream.index)
          throw std::invalid_argument(a + " names the stream of " + named.name + " again");
      options.streams.push_back(std::move(stream));
    }
  }
  // These checks wait until the loop is over because options may come before the URL and the
  // streams they depend on.
  if (!have_url) throw std::invalid_argument("No server URL given");
  if (options.insecure && !options.tls) throw std::invalid_argument("--insecure is for a wss:// address");
  if (options.pause && options.resume) throw std::invalid_argument("--pause and --resume together");
  if (!options.record.empty() && options.streams.empty()) throw std::invalid_argument("--record needs a stream to record");
  // Each of these options sends a Config, whose reply ends a run without streams. With none of
  // them and no stream, nothing would be sent at all.
  if (options.streams.empty() && !options.config && !options.pause && !options.resume && !options.snapshot)
    throw std::invalid_argument("Nothing to do: name a stream, or --config, --pause or --resume");
  return options;
}

namespace {

// Copies the string literal opening at json[i] to `out`; returns the index of
// its closing quote (the last index when it is not closed).
std::size_t copy_string(const std::string& json, std::size_t i, std::string& out) {
  out += json[i];
  while (++i < json.size()) {
    out += json[i];
    // A backslash and the character after it are copied as a pair, so an escaped quote does not
    // end the literal.
    if (json[i] == '\\' && i + 1 < json.size())
      out += json[++i];
    else if (json[i] == '"')
      break;
  }
  // An unclosed literal leaves `i` one past the end; the last index is returned instead, and the
  // caller's ++i then ends its loop.
  return std::min(i, json.size() - 1);
}

}  // namespace

// Replaces each array of more than `limit` numbers by an object with its length: with a limit of
// 4, [1, 2, 3, 4, 5] becomes {"length": 5}. Other arrays are copied, and those nested in them are
// judged on their own.
std::string summarise_long_arrays(const std::string& json, std::size_t limit) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      i = copy_string(json, i, out);
      continue;
    }
    if (c != '[') {
      out += c;
      continue;
    }
    // A run of numbers up to the matching bracket?
    std::size_t j = i + 1, elements = 0;
    bool numbers_only = true, any = false;
    for (; j < json.size() && json[j] != ']'; ++j) {
      const char d = json[j];
      if (d == ',') {
        ++elements;
      } else if (std::isdigit(static_cast<unsigned char>(d)) || d == '-' || d == '+' || d == '.' || d == 'e' ||
                 d == 'E') {
        any = true;
      } else if (!std::isspace(static_cast<unsigned char>(d))) {
        // A string, a word, an object or a nested array. Only the opening bracket is copied then,
        // and the outer loop goes on with what follows it.
        numbers_only = false;
        break;
      }
    }
    // Commas are one fewer than the elements, so four commas make five. `any` keeps an empty array
    // at 0.
    if (numbers_only && any && j < json.size()) ++elements;
    if (numbers_only && j < json.size() && elements > limit) {
      out += "{\"length\": " + std::to_string(elements) + "}";
      // `j` is at the closing bracket, which the loop's ++i then steps over.
      i = j;
    } else {
      out += c;
    }
  }
  return out;
}

// JSON has no words for infinities or nan, so the bare words become null: {"x": nan} turns into
// {"x": null}. The same letters inside a string are copied unchanged.
std::string null_for_non_finite(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  const auto boundary = [](char c) { return c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == ' '; };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      i = copy_string(json, i, out);
      continue;
    }
    // A word counts only with a boundary or an end of the text on both sides, so a longer word
    // such as infinity is left as it is.
    if (i == 0 || boundary(json[i - 1])) {
      bool replaced = false;
      for (const char* word : {"-nan", "nan", "-inf", "+inf", "inf"}) {
        const std::size_t n = std::char_traits<char>::length(word);
        if (json.compare(i, n, word) == 0 && (i + n == json.size() || boundary(json[i + n]))) {
          out += "null";
          // Leaves `i` on the word's last character; the loop's ++i goes on behind it.
          i += n - 1;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += c;
  }
  return out;
}

}  // namespace orvane::probe
