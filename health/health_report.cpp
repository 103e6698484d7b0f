/*
 * Renders one reading of the server's figures in two forms, Prometheus text and a JSON status
 * document. Both entry points take the stream registry and a set of server facts gathered by the
 * caller, walk the streams, then the connected clients, then the parts that may be absent, and
 * return a finished string. Nothing is kept between calls. The helpers in the unnamed namespace
 * settle how text is escaped, how fractions are rounded and how a client's stream name splits into
 * kind and index, so that the two forms agree. They differ on a missing value: the text writes
 * +Inf or an empty label where the JSON writes null.
 */
#include "health/health_report.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace orvane::gui::backend {

namespace {

// A Prometheus label value, quoted: the backslash, the double quote and the
// line feed escaped, and the other control characters in JSON's six-character
// form.
std::string quoted(const std::string& text) {
  // Both surrounding quotes are added here, so callers write kind= and append the result without
  // quotes of their own.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 character are 0x80 and
        // above, would be negative, and would be escaped as controls. With it they pass through
        // unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string number(double value) {
  // Infinity is handled first because snprintf would spell it "inf", not in the exposition
  // format's own way.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A fractional figure (seconds, bytes a second, a rate) for JSON: to three
// decimals, as the Prometheus text gives it; null when it is not a finite
// number.
boost::json::value figure(double value) {
  // JSON has no way to write infinity or NaN, so null stands for both.
  if (!std::isfinite(value)) return nullptr;
  // 1.23456 becomes 1234.56, rounds to 1235 and is given as 1.235.
  return std::round(value * 1000) / 1000;
}

// A stream's index in JSON: a number, or null for a stream without one.
boost::json::value index_value(const std::string& digits) {
  std::uint64_t index = 0;
  const auto* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, index);
  // All three checks are needed: from_chars stops at the first character that is no digit, so the
  // end must be reached, and kind_and_index lets through digits of any length, so a value past 64
  // bits must be caught. "2" gives 2, while "" and "18446744073709551616" give null.
  if (digits.empty() || ec != std::errc() || at != end) return nullptr;
  return index;
}

// What a metric's two header lines need. The help is written out without escaping, so it must hold
// no line feed or backslash.
struct metric {
  const char* name;
  const char* type;
  const char* help;
};

// Called once for each metric, before its samples and outside their loop. A metric with nothing to
// report therefore still shows its name and type.
void header(std::ostringstream& out, const metric& m) {
  out << "# HELP " << m.name << ' ' << m.help << "\n# TYPE " << m.name << ' ' << m.type << '\n';
}

// The braces are left to the caller, so that a further label such as form or reason can follow.
// The index is a number and needs no escaping.
std::string stream_labels(const stream_registry::entry& stream) {
  return "kind=" + quoted(stream.kind) + ",index=\"" + std::to_string(stream.index) + "\"";
}

// "radar/0" as kind and index; a name without an index keeps it empty.
// "radar/1" is kind "radar", index "1"; a name that does not end in an
// index ("time", "camera/0/h264") is a kind of its own, with no index.
std::pair<std::string, std::string> kind_and_index(const std::string& stream) {
  // The last slash decides: "camera/0/h264" is tested on "h264", not on "0", and so stays whole.
  const auto slash = stream.rfind('/');
  // A slash at the very end needs its own test: the search for a non-digit would start past the
  // last character, find none, and "radar/" would pass as "radar" with an empty index.
  if (slash == std::string::npos || slash + 1 == stream.size() ||
      stream.find_first_not_of("0123456789", slash + 1) != std::string::npos)
    return {stream, ""};
  // The index stays text, so leading zeros survive in the labels: "radar/007" is index "007" there
  // and the number 7 in JSON.
  return {stream.substr(0, slash), stream.substr(slash + 1)};
}

// For client 3 and the stream "time" this gives client="3",kind="time",index="". Prometheus treats
// an empty label as an absent one.
std::string client_stream_labels(unsigned client, const orvane::ws::link_figures::stream& stream) {
  const auto [kind, index] = kind_and_index(stream.name);
  return "client=\"" + std::to_string(client) + "\",kind=" + quoted(kind) + ",index=" + quoted(index);
}

}  // namespace

std::string prometheus_metrics(const stream_registry& streams, const server_facts& server) {
  // The list is taken once, so the metrics below all cover the same streams in the same order.
  const auto all = streams.streams();
  std::ostringstream out;
  // The format wants all samples of a metric together under its header, so the outer order is by
  // metric and the streams are looped over inside. A sample reads
  // orvane_stream_messages_total{kind="radar",index="0"} 12.
  const auto per_stream = [&](const metric& m, auto value) {
    header(out, m);
    for (const auto& s : all) out << m.name << '{' << stream_labels(s) << "} " << value(*s.counters) << '\n';
  };
  per_stream({"orvane_stream_messages_total", "counter", "Messages the stream made."},
             [](const stream_counters& c) { return c.messages_made(); });
  per_stream({"orvane_stream_messages_sent_total", "counter", "Messages queued for clients, one for each client."},
             [](const stream_counters& c) { return c.messages_sent(); });
  per_stream({"orvane_stream_bytes_sent_total", "counter", "Bytes of the messages queued for clients."},
             [](const stream_counters& c) { return c.bytes_sent(); });
  per_stream({"orvane_stream_frames_late_total", "counter", "Recorded frames skipped as late by the replay clock."},
             [](const stream_counters& c) { return c.late_frames(); });
  per_stream({"orvane_stream_messages_dropped_total", "counter",
              "Messages a subscriber refused (a failed allocation, say)."},
             [](const stream_counters& c) { return c.messages_dropped(); });
  per_stream({"orvane_stream_jpeg_encoded_total", "counter",
              "Pictures encoded to JPEG, once for all the clients that asked for JPEG."},
             [](const stream_counters& c) { return c.jpeg_encoded(); });
  per_stream({"orvane_stream_jpeg_decoded_total", "counter",
              "JPEG pictures decoded, once for all the clients that asked for raw planes."},
             [](const stream_counters& c) { return c.jpeg_decoded(); });
  per_stream({"orvane_stream_conversions_skipped_total", "counter",
              "Pictures or clouds skipped for a newer one because their conversion fell behind."},
             [](const stream_counters& c) { return c.conversions_skipped(); });
  per_stream({"orvane_stream_seconds_since_last_message", "gauge",
              "Seconds since the stream's last message; +Inf before the first."},
             [](const stream_counters& c) {
               const auto age = c.seconds_since_last_message();
               // A negative age means that no message has come yet. As +Inf, it exceeds any finite
               // limit an alert compares it with, so a stream that never started is noticed too.
               return number(age < 0 ? INFINITY : age);
             });
  // As per_stream, with one sample for each form of each stream. A stream with no forms adds no
  // line.
  const auto per_form = [&](const metric& m, auto value) {
    header(out, m);
    for (const auto& s : all) {
      for (const auto& f : s.counters->forms())
        out << m.name << '{' << stream_labels(s) << ",form=" << quoted(f.form) << "} " << value(f) << '\n';
    }
  };
  per_form({"orvane_stream_form_messages_total", "counter",
            "Messages made in a form clients asked for (JPEG, packed or thinned clouds), once for all of them."},
           [](const stream_counters::form_figures& f) { return f.made; });
  per_form({"orvane_stream_form_bytes_total", "counter", "Bytes of the messages made in that form."},
           [](const stream_counters::form_figures& f) { return f.bytes; });
  // A stream has a sample for each reason, so per_stream does not fit. The name is spelled again
  // in the sample below and must match this one.
  header(out, {"orvane_source_refused_total", "counter", "Input records or datagrams refused, by reason."});
  for (const auto& s : all) {
    for (const auto& r : s.counters->refusals())
      out << "orvane_source_refused_total{" << stream_labels(s) << ",reason=" << quoted(r.reason) << "} " << r.count
          << '\n';
  }
  header(out, {"orvane_clients", "gauge", "Clients connected."});
  out << "orvane_clients " << server.clients << '\n';
  header(out, {"orvane_client_limit", "gauge", "Most clients connected at once."});
  out << "orvane_client_limit " << server.client_limit << '\n';
  header(out, {"orvane_clients_waiting", "gauge", "Clients whose handshake waits for a slot to free."});
  out << "orvane_clients_waiting " << server.clients_waiting << '\n';
  const auto per_client = [&](const metric& m, auto value) {
    header(out, m);
    for (const auto& l : server.links) out << m.name << "{client=\"" << l.client << "\"} " << value(l) << '\n';
  };
  per_client({"orvane_client_bytes_sent_total", "counter", "Message bytes written to the client's socket."},
             [](const orvane::ws::link_figures& l) { return l.bytes_sent; });
  // Rates go through number() because a stream's default six digits would turn 12345678.9 into
  // 1.23457e+07; here it stays 12345678.900. The integer counters print exactly without it.
  per_client({"orvane_client_bytes_per_second", "gauge", "Message bytes written to the client's socket a second."},
             [](const orvane::ws::link_figures& l) { return number(l.bytes_per_second); });
  per_client({"orvane_client_link_bytes_per_second", "gauge",
              "What the client's link carries while busy, by the bytes it acknowledged (0 until measured)."},
             [](const orvane::ws::link_figures& l) { return number(l.link_bytes_per_second); });
  // One sample for each pair of client and stream, so the number of lines grows with both.
  const auto per_client_stream = [&](const metric& m, auto value) {
    header(out, m);
    for (const auto& l : server.links) {
      for (const auto& s : l.streams) out << m.name << '{' << client_stream_labels(l.client, s) << "} " << value(s) << '\n';
    }
  };
  per_client_stream({"orvane_client_messages_sent_total", "counter", "Messages of the stream written whole to the client's socket."},
                    [](const orvane::ws::link_figures::stream& s) { return s.sent; });
  per_client_stream({"orvane_client_messages_superseded_total", "counter",
                     "Older waiting messages of the stream dropped for newer ones: the client reads slower than it comes."},
                    [](const orvane::ws::link_figures::stream& s) { return s.superseded; });
  per_client_stream({"orvane_client_messages_waiting", "gauge", "Messages of the stream waiting for the client."},
                    [](const orvane::ws::link_figures::stream& s) { return s.waiting; });
  per_client_stream({"orvane_client_oldest_waiting_seconds", "gauge",
                     "Age of the stream's oldest message waiting for the client; 0 when none waits."},
                    [](const orvane::ws::link_figures::stream& s) { return number(s.oldest_waiting_seconds); });
  per_client_stream({"orvane_client_video_frames_skipped_total", "counter",
                     "Video frames of the stream dropped for the client to reach a keyframe, after a frame it lost."},
                    [](const orvane::ws::link_figures::stream& s) { return s.skipped_for_keyframe; });
  per_client_stream({"orvane_client_keyframes_asked_total", "counter",
                     "Keyframes of the video stream asked for, for the client."},
                    [](const orvane::ws::link_figures::stream& s) { return s.keyframes_asked; });
  // Without a ring these metrics are left out whole, headers included, so that its absence is not
  // mistaken for an empty ring.
  if (const auto& r = server.ring) {
    header(out, {"orvane_record_ring_bytes", "gauge", "Bytes of messages the recorder's ring of the last minutes holds."});
    out << "orvane_record_ring_bytes " << r->bytes << '\n';
    header(out, {"orvane_record_ring_messages", "gauge", "Messages the recorder's ring holds."});
    out << "orvane_record_ring_messages " << r->messages << '\n';
    header(out, {"orvane_record_ring_dropped_total", "counter",
                 "Messages the ring let go before their time, for its byte bound."});
    out << "orvane_record_ring_dropped_total " << r->dropped << '\n';
  }
  header(out, {"orvane_uptime_seconds", "gauge", "Seconds since the server started."});
  out << "orvane_uptime_seconds " << number(server.uptime_seconds) << '\n';
  header(out, {"orvane_build_info", "gauge", "The version and commit of the server; always 1."});
  // A sample's value can only be a number, so the version and commit travel as labels on a
  // constant 1.
  out << "orvane_build_info{version=" << quoted(server.version) << ",commit=" << quoted(server.commit) << "} 1\n";
  return out.str();
}

std::string status_json(const stream_registry& streams, const server_facts& server) {
  namespace json = boost::json;
  // The document is built from the inside out: each inner list is filled first, then moved into
  // its parent, and must not be used after that.
  json::array stream_list;
  for (const auto& s : streams.streams()) {
    const auto& c = *s.counters;
    // Read once, so that the test for a negative age and the figure written come from the same
    // reading.
    const auto age = c.seconds_since_last_message();
    json::array forms;
    for (const auto& f : c.forms()) forms.push_back(json::object{{"form", f.form}, {"messages", f.made}, {"bytes", f.bytes}});
    json::object refused;
    // Reasons become keys, so a reason listed twice would keep only its last count.
    for (const auto& r : c.refusals()) refused[r.reason] = r.count;
    stream_list.push_back(json::object{{"kind", s.kind},
                                       {"index", s.index},
                                       {"messages", c.messages_made()},
                                       {"messages_sent", c.messages_sent()},
                                       {"bytes_sent", c.bytes_sent()},
                                       {"frames_late", c.late_frames()},
                                       {"messages_dropped", c.messages_dropped()},
                                       {"jpeg_encoded", c.jpeg_encoded()},
                                       {"jpeg_decoded", c.jpeg_decoded()},
                                       {"conversions_skipped", c.conversions_skipped()},
                                       {"seconds_since_last_message", age < 0 ? json::value(nullptr) : figure(age)},
                                       {"forms", std::move(forms)},
                                       {"refused", std::move(refused)}});
  }
  json::array clients;
  for (const auto& l : server.links) {
    json::array link_streams;
    for (const auto& s : l.streams) {
      const auto [kind, index] = kind_and_index(s.name);
      json::object stream{{"kind", kind},
                          {"index", index_value(index)},
                          {"sent", s.sent},
                          {"superseded", s.superseded},
                          {"waiting", s.waiting},
                          {"writing", s.writing},
                          {"oldest_waiting_seconds", figure(s.oldest_waiting_seconds)},
                          {"skipped_for_keyframe", s.skipped_for_keyframe},
                          {"keyframes_asked", s.keyframes_asked}};
      // Of a video stream in two layers: the one the client gets.
      if (s.layer != orvane::ws::video_layer::only) {
        // Both keys are present only for a stream in layers, so a reader must allow for their
        // absence. Every layer other than full is written as "low".
        stream["layer"] = s.layer == orvane::ws::video_layer::full ? "full" : "low";
        stream["layer_switches"] = s.layer_switches;
      }
      link_streams.push_back(std::move(stream));
    }
    // The client's label appears only in this form; the Prometheus samples tell clients apart by
    // number.
    clients.push_back(json::object{{"client", l.client},
                                   {"label", l.label},
                                   {"bytes_sent", l.bytes_sent},
                                   {"bytes_per_second", figure(l.bytes_per_second)},
                                   {"link_bytes_per_second", figure(l.link_bytes_per_second)},
                                   {"streams", std::move(link_streams)}});
  }
  // Boost.JSON keeps keys in the order they were inserted, so the server's facts come first and
  // the optional parts last.
  json::object status{{"server", json::object{{"version", server.version},
                                              {"commit", server.commit},
                                              {"uptime_seconds", figure(server.uptime_seconds)},
                                              {"clients", server.clients},
                                              {"client_limit", server.client_limit},
                                              {"recordings", server.recordings},
                                              {"clients_waiting", server.clients_waiting}}},
                      {"streams", std::move(stream_list)},
                      {"clients", std::move(clients)}};
  // The key is missing, not null, when there is no playback. The Prometheus text has no
  // counterpart to these figures.
  if (const auto& p = server.playback)
    status["playback"] = json::object{{"length_seconds", figure(p->length_seconds)},
                                      {"position_seconds", figure(p->position_seconds)},
                                      {"rate", figure(p->rate)},
                                      {"paused", p->paused}};
  // Left out without a ring, as in the text; the span in seconds is given only here.
  if (const auto& r = server.ring)
    status["ring"] = json::object{{"span_seconds", figure(r->span_seconds)},
                                  {"bytes", r->bytes},
                                  {"messages", r->messages},
                                  {"dropped", r->dropped}};
  return json::serialize(status) + "\n";
}

}  // namespace orvane::gui::backend
