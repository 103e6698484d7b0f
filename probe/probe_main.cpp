// orvane_probe: a terminal client that subscribes to a server's streams and
// reports what arrives. See the usage text in probe_options.cpp.

#include "probe_export.hpp"
#include "probe/probe_options.hpp"
#include "probe/probe_streams.hpp"
#include "fbs/binary_schema.hpp"
#include "logging/log_text.hpp"
#include "recording/recorder.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <flatbuffers/idl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>
#include <variant>

namespace orvane::probe {
// The schema text that the probe's constructor parses, without which json() could not name the
// fields of a message.
extern const char* const message_schema;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fbs = orvane::fbs;
using tcp = net::ip::tcp;
using orvane::probe::probe_options;
using plain_websocket = websocket::stream<beast::tcp_stream>;
using secured_websocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Builds the request for one stream. FlatBuffers cannot build one table inside another, so the
// image table is finished first and only its offset travels in `form`.
flatbuffers::FlatBufferBuilder subscription(const orvane::probe::stream_id& s) {
  flatbuffers::FlatBufferBuilder b(64);
  orvane::probe::subscription_form form;
  using orvane::probe::picture_form;
  const auto format = [](picture_form f) {
    switch (f) {
      case picture_form::jpeg: return fbs::ImageFormat_jpeg;
      case picture_form::h264: return fbs::ImageFormat_h264;
      case picture_form::vp8: return fbs::ImageFormat_vp8;
      case picture_form::vp9: return fbs::ImageFormat_vp9;
      // Raw planes are asked for as passthrough. as_sent does not get here, as no image table is
      // made for it.
      default: return fbs::ImageFormat_passthrough;
    }
  };
  if (s.pictures != picture_form::as_sent)
    form.image = fbs::CreateImage(b, format(s.pictures), 0, 0, 0, 0, 0, false, s.layer);
  form.compressed = s.compressed;
  form.voxel_size = s.voxel_size;
  // The kind is found without a null check because parse_stream() takes the type from the same
  // table of kinds.
  const auto payload =
      orvane::probe::find_stream_kind(s.type)->subscription(b, static_cast<std::int8_t>(s.index), form);
  b.Finish(fbs::CreateMessage(b, s.type, payload));
  return b;
}

// A Config request for --config, --pause, --resume and --snapshot alike. Resuming has no field of
// its own: it is a Config that does not set pause.
flatbuffers::FlatBufferBuilder config_request(bool pause, const std::optional<std::string>& snapshot) {
  flatbuffers::FlatBufferBuilder b(64);
  // The string has to be in the buffer before the ConfigBuilder opens its table, since FlatBuffers
  // forbids creating one meanwhile.
  const auto label = snapshot ? b.CreateString(*snapshot) : 0;
  fbs::ConfigBuilder config(b);
  if (pause) config.add_pause(true);
  if (snapshot) {
    config.add_snapshot(true);
    config.add_snapshot_label(label);
  }
  const auto table = config.Finish();
  b.Finish(fbs::CreateMessage(b, fbs::MessageType_Config, table.Union()));
  return b;
}

// Whether `m` is a video frame a decoder can start at.
bool is_keyframe(const fbs::Message& m) {
  // message_as_...() gives null for a message of another type, so at most one of the two sets the
  // image. A message without one is no keyframe.
  const fbs::Image* image = nullptr;
  if (const auto* camera = m.message_as_CameraFrame()) image = camera->image();
  if (const auto* freespace = m.message_as_FreespaceFrame()) image = freespace->image();
  return image && image->key_frame();
}

// Goes by the form asked for, not by what arrives: video received on a stream named without a form
// gets no keyframe column.
bool is_video(orvane::probe::picture_form f) {
  using orvane::probe::picture_form;
  return f == picture_form::h264 || f == picture_form::vp8 || f == picture_form::vp9;
}

// Two sets of counters for one stream: the plain ones run since the last rates line and are zeroed
// by print_rates(), the total_ ones run for the whole connection and are read by finish().
struct stream_stats {
  std::uint64_t messages = 0, bytes = 0, items = 0;  // items: points or entities
  std::uint64_t keyframes = 0;                       // of a video stream
  std::uint64_t total_messages = 0, total_bytes = 0, total_items = 0;
  std::string detail;  // picture size or position of the last message
};

// Which named stream a message belongs to, and what it holds.
const orvane::probe::stream_id* stream_of(const probe_options& options, const fbs::Message& m, std::uint64_t& items,
                                          std::string& detail) {
  const auto* kind = orvane::probe::find_stream_kind(m.message_type());
  if (!kind) return nullptr;
  std::uint8_t index = 0;
  kind->describe(m, index, items, detail);
  // The pointer returned goes into options.streams itself, because on_message() works out the
  // recording's topic number from it. parse_arguments() refuses the same type and index twice, so
  // the first match is the only one.
  for (const auto& s : options.streams)
    if (s.type == m.message_type() && s.index == index) return &s;
  return nullptr;
}

// Null for a type with nothing to count, and the callers then leave that column out.
const char* item_name(fbs::MessageType type) {
  const auto* kind = orvane::probe::find_stream_kind(type);
  return kind ? kind->items : nullptr;
}

// A recording of the named streams, in the layout the server records in:
// channel "<kind>/<index>" for each, sharing the binary schema of Message.
std::unique_ptr<orvane::recording::recorder> start_recording(const probe_options& options) {
  // A null recorder means no recording was asked for; on_message() tests the pointer before each
  // use.
  if (options.record.empty()) return nullptr;
  orvane::recording::recorder_settings settings;
  settings.path = options.record;
  fbs::describe_recorded_messages(settings);
  // The topics must stand in the order of options.streams, since a message is recorded under its
  // stream's position in that list.
  for (const auto& s : options.streams)
    settings.topics.push_back(std::string(orvane::probe::find_stream_kind(s.type)->name) + "/" +
                              std::to_string(s.index));
  settings.metadata_name = "orvane.probe";
  settings.metadata = {{"server", options.host + ":" + std::to_string(options.port) + options.target}};
  return std::make_unique<orvane::recording::recorder>(std::move(settings));
}

// One connection from opening to closing, driven by a single thread in ioc_.run(). Connecting and
// the requests block; after that a chain of reads and two timers do the work. Whatever ends the
// run goes through finish(), which sets finished_ so that neither the reads nor the reports are
// armed again, and run() returns once the closing handlers are done.
class probe {
 public:
  explicit probe(probe_options options)
      : options_(std::move(options)),
        ws_(make_stream(ioc_, options_.tls ? &tls_ : nullptr)),
        report_(ioc_),
        deadline_(ioc_),
        recording_(start_recording(options_)) {
    // Strict JSON puts the field names in quotes, and a negative indent leaves out line breaks,
    // which --json needs for its one line per message.
    parser_.opts.strict_json = true;
    parser_.opts.indent_step = -1;
    if (!parser_.Parse(orvane::probe::message_schema)) throw std::runtime_error("schema: " + parser_.error_);
  }

  int run() {
    if (options_.insecure) std::cerr << "--insecure: the server's certificate is not checked\n";
    if (const auto failed = connect(); !failed.empty()) {
      std::cerr << "Cannot connect to " << (options_.tls ? "wss://" : "ws://") << host_header() << ": " << failed
                << "\n";
      return 3;
    }
    // The requests are written before the first read is started; the answers wait in the socket
    // until do_read().
    for (const auto& s : options_.streams) write(subscription(s));
    if (options_.pause || options_.resume || options_.config || options_.snapshot)
      write(config_request(options_.pause, options_.snapshot));
    // Taken after connecting, so the elapsed time in the totals leaves out the handshakes.
    started_ = std::chrono::steady_clock::now();
    schedule_report();
    if (options_.seconds > 0) {
      deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(options_.seconds)));
      // Cancelling the timer also runs this handler, with an error set, so only a real expiry may
      // finish the run.
      deadline_.async_wait([this](beast::error_code e) {
        if (!e) finish();
      });
    }
    do_read();
    // Returns when no read, timer or close is pending any more, which finish() and cut_off() bring
    // about.
    ioc_.run();
    return status_;
  }

 private:
  static net::ssl::context client_context() {
    net::ssl::context context(net::ssl::context::tls_client);
    // The context negotiates the version with the server; this floor makes it refuse anything
    // older than TLS 1.2.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_default_verify_paths();
    return context;
  }

  // Builds the stream in place inside the variant. Which alternative it holds is settled here for
  // the probe's whole life.
  static std::variant<plain_websocket, secured_websocket> make_stream(net::io_context& ioc, net::ssl::context* tls) {
    if (tls) return std::variant<plain_websocket, secured_websocket>(std::in_place_index<1>, ioc, *tls);
    return std::variant<plain_websocket, secured_websocket>(std::in_place_index<0>, ioc);
  }

  // The WebSocket, whichever stream it runs over.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    // The callable is compiled for both stream types, so its body must fit both and return the
    // same type for each.
    return std::visit(std::forward<F>(f), ws_);
  }

  // host:port, an IPv6 address bracketed.
  std::string host_header() const {
    // parse_url() took the brackets off, and the Host header needs them back: ::1 with port 15100
    // becomes [::1]:15100.
    const auto host = options_.host.find(':') == std::string::npos ? options_.host : "[" + options_.host + "]";
    return host + ":" + std::to_string(options_.port);
  }

  // Opens the WebSocket, over TLS for wss://; what went wrong, empty when it is open.
  std::string connect() {
    tcp::resolver resolver(ioc_);
    beast::error_code ec;
    const auto endpoints = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec) return ec.message();
    return with_ws([&](auto& ws) -> std::string {
      // Tries the resolved endpoints in turn until one accepts; ec holds an error only when none
      // did.
      net::connect(beast::get_lowest_layer(ws).socket(), endpoints, ec);
      if (ec) return ec.message();
      // Must be if constexpr: the layer below a plain WebSocket is a bare TCP stream, which
      // tls_handshake() would not compile with.
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, secured_websocket>) {
        if (auto failed = tls_handshake(ws.next_layer()); !failed.empty()) return failed;
      }
      // The decorator edits the upgrade request, so it has to be set before handshake(). The
      // lambda keeps its own copy of the token.
      if (!options_.token.empty())
        ws.set_option(websocket::stream_base::decorator([token = options_.token](websocket::request_type& request) {
          request.set(beast::http::field::authorization, "Bearer " + token);
        }));
      websocket::response_type response;
      ws.handshake(response, host_header(), options_.target, ec);
      // The server answered with HTTP but did not upgrade, so its status and body say more than
      // the error code would.
      if (ec == websocket::error::upgrade_declined) return declined(response);
      if (ec) return ec.message();
      ws.binary(true);
      // 256 << 20 is 268,435,456 bytes, or 256 MiB, against Beast's default of 16 MiB. A longer
      // message ends the read with an error, and the run with it.
      ws.read_message_max(256u << 20);
      return {};
    });
  }

  // The TLS handshake, with SNI and the server's certificate checked against
  // the system's authorities and the host name (RFC 6125) unless --insecure.
  std::string tls_handshake(beast::ssl_stream<beast::tcp_stream>& tls) {
    beast::error_code ec;
    // True when the host parses as an IP address. For a name, ec is left set here, and the
    // handshake below overwrites it.
    const bool address = (net::ip::make_address(options_.host, ec), !ec);
    // SNI names a host, never an address (RFC 6066).
    if (!address && !SSL_set_tlsext_host_name(tls.native_handle(), options_.host.c_str()))
      return "the host name cannot go in the TLS handshake";
    if (!options_.insecure) {
      tls.set_verify_mode(net::ssl::verify_peer);
      tls.set_verify_callback([check = net::ssl::host_name_verification(options_.host), address](
                                  bool preverified, net::ssl::verify_context& context) {
        // Called for each certificate of the chain; the host name is compared only at the server's
        // own. If preverified is false, OpenSSL has already recorded the reason, which must not be
        // replaced by a name mismatch.
        if (check(preverified, context)) return true;
        // A certificate for another host fails with that reason named.
        if (preverified)
          X509_STORE_CTX_set_error(context.native_handle(),
                                   address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return false;
      });
    }
    tls.handshake(net::ssl::stream_base::client, ec);
    if (!ec) return {};
    // Tells a rejected certificate from other handshake failures. It relies on the error set in
    // the callback: without that, a wrong host name would read as X509_V_OK and get the message
    // below.
    if (const auto verified = SSL_get_verify_result(tls.native_handle()); verified != X509_V_OK)
      return std::string("certificate verify failed (") + X509_verify_cert_error_string(verified) +
             "); for a self-signed certificate give --insecure";
    return "TLS handshake failed: " + ec.message() + "; is it a plain ws:// server?";
  }

  // What the server said when it answered the upgrade with something else.
  static std::string declined(const websocket::response_type& response) {
    // A copy, since the response is const. Trailing line breaks go first, so that log_text() has
    // none to show at the end of the message.
    auto body = response.body();
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return "the server answered " + std::to_string(response.result_int()) + " " +
           orvane::gui::backend::log_text(response.reason()) + (body.empty() ? "" : ": ") +
           orvane::gui::backend::log_text(body);
  }

  // Blocks, and throws on failure, which main() turns into status 3. It is called only before
  // do_read() starts the asynchronous work.
  void write(const flatbuffers::FlatBufferBuilder& b) {
    with_ws([&](auto& ws) { ws.write(net::buffer(b.GetBufferPointer(), b.GetSize())); });
  }

  // Keeps a single read pending, as Beast allows no more: the next is started from on_read().
  // buffer_ is a member because it must outlive the call.
  void do_read() {
    with_ws([this](auto& ws) { ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) { on_read(ec); }); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // After finish() an error here is just the connection closing, so nothing is told.
      if (!finished_) {
        std::cerr << "Connection ended: " << ec.message() << "\n";
        finish();
      }
      return;
    }
    on_message(static_cast<const std::uint8_t*>(buffer_.cdata().data()), buffer_.size());
    // async_read() appends to the buffer, so it must be emptied or the next message would follow
    // this one's bytes. Pointers into the message end here.
    buffer_.clear();
    if (!finished_) do_read();
  }

  void on_message(const std::uint8_t* data, std::size_t size) {
    // Checked before any field is read, because the accessors follow offsets without testing them.
    // The last two numbers cap the nesting depth at 64 and the tables at 100 million; the
    // library's default of one million tables would turn away larger messages.
    flatbuffers::Verifier verifier(data, size, 64, 100'000'000);
    if (!fbs::VerifyMessageBuffer(verifier)) {
      std::cerr << "A message of " << size << " bytes is not a valid Message; skipped\n";
      return;
    }
    const auto* m = fbs::GetMessage(data);
    if (m->message_type() == fbs::MessageType_Config) {
      if (options_.config) std::cout << json(data) << std::endl;
      // Only the first Config is taken as the answer to the snapshot; later ones are not reported
      // again.
      if (options_.snapshot && !snapshot_told_) {
        snapshot_told_ = true;
        const auto* file = m->message_as_Config()->snapshot_file();
        if (file) {
          std::cout << "snapshot: " << file->str() << std::endl;
        } else {
          std::cerr << "The server refused the snapshot (see its log; it needs --record_ring)\n";
          status_ = 1;
        }
      }
      // Without streams the Config reply was all the run waited for, so --pause alone ends here.
      if (options_.streams.empty()) finish();
      return;
    }
    if (const auto* reply = m->message_as_SubscriptionReply()) {
      // What became of a video subscription: a refusal is told, and fails the run.
      if (options_.json) std::cout << json(data) << "\n";
      if (reply->refused()) {
        // The server's words, shown as text: a control character cannot reach the terminal.
        std::cerr << "The server refused "
                  << orvane::gui::backend::log_text(reply->kind() ? reply->kind()->str() : std::string("a stream")) << ":"
                  << static_cast<int>(reply->index()) << "/" << fbs::EnumNameImageFormat(reply->format()) << ": "
                  << orvane::gui::backend::log_text(reply->refused()->str()) << "\n";
        status_ = 1;
      }
      return;
    }
    std::uint64_t items = 0;
    std::string detail;
    const auto* stream = stream_of(options_, *m, items, detail);
    // Messages of streams that were not named are dropped before the counters, so they do not use
    // up --count either.
    if (!stream) return;
    auto& s = stats_[stream->name];
    ++s.messages, ++s.total_messages;
    s.bytes += size, s.total_bytes += size;
    s.items += items, s.total_items += items;
    s.keyframes += is_keyframe(*m) ? 1 : 0;
    if (!detail.empty()) s.detail = detail;
    if (recording_) {
      // Messages are recorded with the time they arrived by this machine's clock, passed for both
      // times.
      const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
      // The recorder gets its own copy, because buffer_ is cleared when on_message() returns.
      // `bytes` is taken before the move, which empties `copy` but leaves the vector's storage
      // where it is.
      auto copy = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
      const auto* bytes = copy->data();
      recording_->record(static_cast<std::size_t>(stream - options_.streams.data()), now, now, std::move(copy), bytes,
                         size);
    }
    if (options_.json) std::cout << json(data) << "\n";
    // A count of 0 means no limit. All named streams count together: with --count 3 and two
    // streams, three messages of the first end the run, and finish() then reports the second as
    // silent.
    if (options_.count && ++received_ >= options_.count) finish();
  }

  std::string json(const std::uint8_t* data) {
    std::string text;
    if (!flatbuffers::GenerateText(parser_, data, &text)) return "{}";
    return orvane::probe::null_for_non_finite(orvane::probe::summarise_long_arrays(text));
  }

  // Arms the timer for one report; the handler arms the next, until finish() cancels it. The rates
  // divide by the nominal second, not by measured time.
  void schedule_report() {
    report_.expires_after(std::chrono::seconds(1));
    report_.async_wait([this](beast::error_code ec) {
      if (ec || finished_) return;
      if (!options_.json) print_rates(1.0);
      schedule_report();
    });
  }

  void print_rates(double seconds) {
    for (const auto& s : options_.streams) {
      auto& st = stats_[s.name];
      // A silent stream shows 0 instead of dividing by zero. Rates use 10^6 bytes and means 1024:
      // ten messages of 102,400 bytes in a second print as 1.02 MB/s and 100.0 KiB.
      const double mean_kib = st.messages ? static_cast<double>(st.bytes) / static_cast<double>(st.messages) / 1024 : 0;
      std::printf("%-14s %7.1f msg/s %8.2f MB/s  mean %8.1f KiB", s.name.c_str(),
                  static_cast<double>(st.messages) / seconds, static_cast<double>(st.bytes) / 1e6 / seconds, mean_kib);
      if (const char* items = item_name(s.type))
        std::printf("  %s %.0f", items, st.messages ? static_cast<double>(st.items) / static_cast<double>(st.messages) : 0.0);
      if (!st.detail.empty()) std::printf("  %s", st.detail.c_str());
      if (is_video(s.pictures)) std::printf("  keyframes %llu", static_cast<unsigned long long>(st.keyframes));
      std::printf("\n");
      // The detail is not cleared, so a stream that falls silent still shows its last picture size
      // or position.
      st.messages = st.bytes = st.items = st.keyframes = 0;
    }
    std::fflush(stdout);
  }

  // Ends the run once, however many causes come together: it prints the totals, settles the exit
  // status and starts the close. deadline_ is cancelled as the --seconds limit so that it can
  // serve as the limit on the close.
  void finish() {
    if (finished_) return;
    finished_ = true;
    report_.cancel();
    deadline_.cancel();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    for (const auto& s : options_.streams) {
      const auto& st = stats_[s.name];
      if (!options_.json) {
        std::printf("total %-14s %llu messages, %.2f MB in %.1f s", s.name.c_str(),
                    static_cast<unsigned long long>(st.total_messages), static_cast<double>(st.total_bytes) / 1e6,
                    elapsed);
        if (const char* items = item_name(s.type))
          std::printf(", %llu %s", static_cast<unsigned long long>(st.total_items), items);
        std::printf("\n");
      }
      // Outside the test for --json, so a silent stream fails the run in either output mode.
      if (st.total_messages == 0) {
        std::cerr << "No messages from " << s.name << "\n";
        status_ = 1;
      }
    }
    std::fflush(stdout);
    // It goes with a close frame, as a client should; a server that has not
    // answered it within a second is cut off.
    deadline_.expires_after(std::chrono::seconds(1));
    deadline_.async_wait([this](beast::error_code e) {
      // The close handler cancels this timer, which then arrives with an error and does nothing.
      // If the timer wins, closing the socket makes the pending close complete.
      if (!e) cut_off();
    });
    with_ws([this](auto& ws) {
      ws.async_close(websocket::close_code::normal, [this](beast::error_code) {
        deadline_.cancel();
        cut_off();
      });
    });
  }

  // May run twice, or on a connection already gone, so the shutdown error is ignored. Closing the
  // socket completes what is still pending and lets ioc_.run() return.
  void cut_off() {
    with_ws([](auto& ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    });
  }

  // The order of the members matters: ws_ is built from options_, ioc_ and tls_, so these must be
  // declared before it, and they are destroyed after it.
  probe_options options_;
  net::io_context ioc_;
  // Of wss://: the system's authorities, and SSL_CERT_FILE's or SSL_CERT_DIR's when set.
  net::ssl::context tls_ = client_context();
  std::variant<plain_websocket, secured_websocket> ws_;
  net::steady_timer report_, deadline_;
  beast::flat_buffer buffer_;
  flatbuffers::Parser parser_;
  std::map<std::string, stream_stats> stats_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t received_ = 0;
  bool finished_ = false;
  bool snapshot_told_ = false;
  int status_ = 0;
  std::unique_ptr<orvane::recording::recorder> recording_;  // last: written out before the rest goes
};

}  // namespace

int main(int argc, char** argv) {
  probe_options options;
  try {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
      std::cout << orvane::probe::usage();
      // Help that was asked for is a success; a call without arguments prints the same text but
      // counts as a usage error.
      return arguments.empty() ? 2 : 0;
    }
    if (arguments[0] == "export") {
      const auto exported = orvane::probe::parse_export({arguments.begin() + 1, arguments.end()});
      return orvane::probe::export_recording(exported, std::cerr);
    }
    options = orvane::probe::parse_arguments(arguments);
    // A token in the environment stays out of the process list.
    if (const char* token = std::getenv("ORVANE_TOKEN"); token && *token && options.token.empty()) options.token = token;
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n\n" << orvane::probe::usage();
    return 2;
  }
  // A separate block, so that failures from here on give status 3 without the usage text, which is
  // kept for errors in the arguments.
  try {
    probe p(std::move(options));
    return p.run();
  } catch (const std::exception& e) {
    std::cerr << "orvane_probe: " << e.what() << "\n";
    return 3;
  }
}
