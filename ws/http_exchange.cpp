/*
 * Takes one accepted connection from its first byte to a single outcome: a refusal, an HTTP
 * answer, or a WebSocket upgrade whose stream is handed to the owner. run() does the TLS handshake
 * if there is a context, then reads one request; on_request judges origin and token before
 * choosing between answer_file and accept_upgrade. Disk reads and made answers go through off_io,
 * which comes back through hooks_.post. Handlers capture keep beside this, so what keep holds
 * lives as long as an operation is pending. HTTP answers end the connection, as none keeps it
 * alive.
 */
#include "ws/http_exchange.hpp"

#include "impl/peer_log.hpp"  // private to this folder
#include "logging/log_text.hpp"
#include "ws/folder_files.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {
// Most the request's read buffer may hold: its header (8 KiB at most) and a
// body of a client message's size.
constexpr std::size_t read_buffer_limit = 80 * 1024;

orvane::gui::backend::rate_limited_log& access_log() {
  // Created on first use and never destroyed, so a handler that runs while the process exits can
  // still log.
  static auto& log = *new orvane::gui::backend::rate_limited_log("Requests refused for their token",
                                                                 std::chrono::seconds(10), 3);
  return log;
}

orvane::gui::backend::rate_limited_log& tls_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("TLS handshakes that failed", std::chrono::seconds(10), 3);
  return log;
}

// The handshake failed because the peer spoke plain HTTP ("GET / HTTP/1.1").
bool plain_http_to_tls(const boost::system::error_code& ec) {
  // The category is compared first because an error's number has a meaning only within its
  // category; a system error with the same value must not be taken for this one.
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

orvane::gui::backend::rate_limited_log& origin_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Requests refused by their origin",
                                                                 std::chrono::seconds(10), 3);
  return log;
}
}  // namespace

// ws_ is built from tls_.get(), so tls_ must be declared before ws_ in the class: members are
// initialized in the order of their declaration, whatever the order of this list.
http_exchange::http_exchange(net::ip::tcp::socket socket, hooks with, std::shared_ptr<net::ssl::context> tls)
    : hooks_(std::move(with)),
      tls_(std::move(tls)),
      ws_(make_stream(std::move(socket), tls_.get())),
      read_buffer_(read_buffer_limit) {}

std::variant<http_exchange::plain_websocket, http_exchange::secured_websocket> http_exchange::make_stream(
    net::ip::tcp::socket socket, net::ssl::context* tls) {
  // The alternative is built in place by index, 1 for TLS and 0 for plain. The TLS stream refers
  // to the context, which tls_ therefore holds for as long as the exchange lives.
  if (tls) return std::variant<plain_websocket, secured_websocket>(std::in_place_index<1>, std::move(socket), *tls);
  return std::variant<plain_websocket, secured_websocket>(std::in_place_index<0>, std::move(socket));
}

// The TCP layer under either kind of stream. A deadline set on it also bounds the reads and writes
// made through the TLS layer above, which is why the methods here set their timeouts through this
// one function.
beast::tcp_stream& http_exchange::tcp() {
  return std::visit([](auto& websocket) -> beast::tcp_stream& { return beast::get_lowest_layer(websocket); }, ws_);
}

void http_exchange::run(std::shared_ptr<void> keep) {
  // Bounds the handshake over TLS, and the request itself over plain TCP.
  tcp().expires_after(request_timeout);
  auto* secured = std::get_if<secured_websocket>(&ws_);
  if (!secured) {
    read_request(keep);
    return;
  }
  secured->next_layer().async_handshake(net::ssl::stream_base::server,
                                        [this, keep](const boost::system::error_code& ec) { on_handshake(keep, ec); });
}

void http_exchange::on_handshake(const std::shared_ptr<void>& keep, const boost::system::error_code& ec) {
  if (!ec) {
    // The request has its own time, as over plain TCP.
    tcp().expires_after(request_timeout);
    read_request(keep);
    return;
  }
  if (plain_http_to_tls(ec)) {
    // Answered in plain words the peer can read, from the bare socket.
    tls_log().write(boost::log::trivial::warning,
                    [] { return "A peer sent plain HTTP to this TLS port; answered 400 (use https:// or wss://)"; });
    // No request could be parsed here, so the version is given as 11, which is HTTP/1.1, instead
    // of being copied from one.
    auto response = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "This port speaks TLS only: use https:// or wss://\n";
    send_answer(keep, std::move(response), request_timeout, true);
    return;
  }
  // A peer that leaves before the handshake is done goes to the debug log only; other failures
  // reach the rate-limited warning below.
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated || ec == net::error::connection_reset) {
    BOOST_LOG_TRIVIAL(debug) << "A peer connected to the TLS port and closed without a handshake";
    return;
  }
  tls_log().write(boost::log::trivial::warning, [&] { return "A TLS handshake failed: " + ec.message(); });
}

void http_exchange::read_request(const std::shared_ptr<void>& keep) {
  with_stream([&](auto& stream) {
    http::async_read(stream, read_buffer_, request_,
                     [this, keep](const boost::system::error_code& ec, std::size_t) { on_request(keep, ec); });
  });
}

void http_exchange::close() {
  // Once upgraded, the socket has been moved out to the connection and is no longer this object's
  // to close.
  if (released_) return;
  boost::system::error_code ignored;
  tcp().socket().close(ignored);
}

std::vector<std::string> offered_subprotocols(std::string_view value) {
  // Splits at commas and trims blanks and tabs, keeping the client's order. Empty items are
  // dropped: "a, b,,c " gives a, b and c, and an empty value gives an empty list.
  std::vector<std::string> offered;
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) offered.emplace_back(token);
  }
  return offered;
}

void http_exchange::on_request(const std::shared_ptr<void>& keep, const boost::system::error_code& ec) {
  // An empty buffer tells a peer that sent nothing from one that stopped in the middle of a
  // request, which is logged further down.
  if (ec == http::error::end_of_stream && read_buffer_.size() == 0) {
    // A port scan, or a check that the port is open.
    BOOST_LOG_TRIVIAL(debug) << "A peer connected and closed without a request";
    return;
  }
  // The parser gave up on the header, so request_ is incomplete; this answer uses nothing from it.
  if (ec == http::error::header_limit) {
    answer_refusal(keep, 431, "Request header fields too large\n");
    return;
  }
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::connection_reset) {
    gone_log().write(boost::log::trivial::info,
                     [&] { return "A peer closed its connection before its request was complete: " + ec.message(); });
    return;
  }
  if (ec) {
    peer_log().write(boost::log::trivial::error,
                     [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
    return;
  }
  if (const auto field = request_.find(http::field::origin); field != request_.end())
    origin_ = std::string(field->value().data(), std::min<std::size_t>(field->value().size(), 512));
  const auto host = request_[http::field::host];
  // A missing Origin header is passed as nullopt and a present but empty one as an empty string,
  // so judge() can tell the two apart.
  if (hooks_.origins)
    standing_ = hooks_.origins->judge(request_.count(http::field::origin) ? std::optional<std::string_view>(origin_)
                                                                          : std::nullopt,
                                      std::string_view(host.data(), host.size()));
  // The token comes before the origin's refusal, so a request that fails both is answered 401 and
  // not 403. When check_token returns false it has already sent the answer, and nothing more may
  // be written.
  if (hooks_.access && !open_to_all() && !check_token(keep)) return;
  // Has to follow check_token, which overwrites granted_. The smaller of the two roles is kept, so
  // a record token used from an origin that may only watch counts as view, while none stays none.
  // This relies on the roles being declared in rising order.
  if (standing_ != standing::steer) granted_ = std::min(granted_, role::view);
  if (standing_ == standing::refused) {
    origin_log().write(boost::log::trivial::warning,
                       [&] { return "Refused a request from the origin " + orvane::gui::backend::log_text(origin_) + " (--allow_origin none)"; });
    answer_refusal(keep, 403, "This page's origin may not use this server\n");
    return;
  }
  if (!websocket::is_upgrade(request_)) {
    answer_file(keep);
    return;
  }
  // Without an admission hook there is no limit on clients, and the upgrade goes ahead at once.
  if (!hooks_.admit) {
    accept_upgrade(keep);
    return;
  }
  // The answer waits, holding the connection, until a slot is ours or the
  // wait is over; then it goes on on the strand.
  hooks_.admit([this, keep, post = hooks_.post](bool taken) {
    post([this, keep, taken] {
      if (taken)
        accept_upgrade(keep);
      else
        answer_refusal(keep, 503, "Too many clients are connected; try again later\n");
    });
  });
}

void http_exchange::accept_upgrade(const std::shared_ptr<void>& keep) {
  // Told before the upgrade is answered. The outcome follows through hooks_.upgraded, with a
  // stream on success and null on failure, so an owner that set something up here learns when to
  // undo it.
  hooks_.admitted(request_.target(), standing_, granted_, origin_);
  // The TCP stream's own deadline must be off, because the WebSocket stream runs its own timers;
  // the handshake timeout set below takes over.
  tcp().expires_never();
  // Beast answers the upgrade only; the frames are the connection's.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  std::string subprotocol;
  // An empty choice leaves the header out of the answer, which tells the client that no
  // subprotocol was agreed.
  if (hooks_.choose_subprotocol)
    subprotocol = hooks_.choose_subprotocol(offered_subprotocols(request_[http::field::sec_websocket_protocol]));
  // Frames come only after our answer; nothing read so far belongs to them.
  read_buffer_.clear();
  std::visit(
      [&](auto& websocket) {
        websocket.set_option(timeouts);
        // The decorator is stored in the stream and may outlive this call, so it holds copies of
        // the name and the subprotocol.
        websocket.set_option(websocket::stream_base::decorator(
            [name = hooks_.server_name, subprotocol = std::move(subprotocol)](websocket::response_type& res) {
              res.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + name);
              if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
            }));
        // The request has been read already and is passed in, so Beast only checks it and writes
        // the answer.
        websocket.async_accept(request_, [this, keep, &websocket](const boost::system::error_code& ec) {
          if (ec) {
            peer_log().write(boost::log::trivial::error,
                             [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
            hooks_.upgraded(nullptr);
            return;
          }
          // Set before the stream is moved out, so that a close() from within the hook or after it
          // leaves the socket alone.
          released_ = true;
          if constexpr (std::is_same_v<std::decay_t<decltype(websocket)>, secured_websocket>) {
            // The TLS layer moves out whole, as its session state has to go on with the socket.
            // The stream is a local, so the pointer given to the hook is good only during the
            // call; the owner has to move from it.
            transport stream(std::move(websocket.next_layer()));
            hooks_.upgraded(&stream);
          } else {
            transport stream(websocket.next_layer().release_socket());
            hooks_.upgraded(&stream);
          }
        });
      },
      ws_);
}

bool http_exchange::open_to_all() const {
  // Only a plain GET can do without a token; an upgrade or any other method needs one even on an
  // open path.
  if (!hooks_.files || request_.method() != http::verb::get || websocket::is_upgrade(request_)) return false;
  std::string_view path = request_.target();
  path = path.substr(0, path.find('?'));
  // Looks for an entry with exactly this path, without its query: "/app.js?v=2" finds "/app.js". A
  // file inside a served folder has no entry of its own under its path, so the folder's open flag
  // does not exempt it.
  const auto found = hooks_.files->find(path);
  return found != hooks_.files->end() && found->second.open;
}

bool http_exchange::check_token(const std::shared_ptr<void>& keep) {
  auto& access = *hooks_.access;
  boost::system::error_code ec;
  const auto peer = tcp().socket().remote_endpoint(ec);
  // Peers whose address cannot be read share this one name, and so share one count of failures.
  const auto address = ec ? std::string("an unknown address") : peer.address().to_string();
  const auto now = failure_guard::clock::now();
  // Checked before the token is looked at, so an address that is being refused gets 429 even when
  // this request carries a valid token.
  if (access.failures.refused(address, now)) {
    access_log().write(boost::log::trivial::warning,
                       [&] { return "Refused a request from " + address + ", which failed too often to give a token"; });
    answer_refusal(keep, 429, "Too many requests without a valid token from this address; try again in a minute\n",
                   failure_guard::window);
    return false;
  }
  const auto authorization = request_[http::field::authorization];
  const auto token = request_token(std::string_view(authorization.data(), authorization.size()), request_.target());
  // A missing token and an unknown one both end as role::none, and get the same answer.
  granted_ = token ? access.tokens.role_of(*token) : role::none;
  if (granted_ != role::none) return true;
  if (access.failures.failed(address, now))
    access_log().write(boost::log::trivial::warning, [&] {
      return "Refusing " + address + " for a minute: more than " + std::to_string(failure_guard::max_failures) +
             " requests without a valid token within one";
    });
  // Zero seconds means no Retry-After header, since waiting would not help; the last argument adds
  // the WWW-Authenticate header that HTTP requires with a 401.
  answer_refusal(keep, 401, "A valid access token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN\n",
                 std::chrono::seconds(0), true);
  return false;
}

// Returns true when it has answered the request, and the caller must then stop. Entries that do
// not steer, and roles of record or above, pass without an answer.
bool http_exchange::refused_steering(const std::shared_ptr<void>& keep, const http_file& file) {
  if (!file.steers || granted_ >= role::record) return false;
  const auto what = std::string(request_.method_string()) + " " +
                    orvane::gui::backend::log_text(target_for_records(request_.target()), 200);
  // The origin is asked about first because on_request has already lowered granted_ to view for
  // such an origin. Going by the role alone would blame the token, even one that holds record.
  if (standing_ != standing::steer) {
    origin_log().write(boost::log::trivial::warning, [&] {
      return "Refused " + what + " from the origin " + orvane::gui::backend::log_text(origin_) +
             ", which may watch but not steer (--allow_origin)";
    });
    answer_refusal(keep, 403, "This page's origin may watch the streams, not steer the server (--allow_origin)\n");
  } else {
    access_log().write(boost::log::trivial::warning, [&] {
      return "Refused " + what + ": the token's role is " + role_name(granted_) + ", and this needs record";
    });
    answer_refusal(keep, 403, std::string("This token's role is ") + role_name(granted_) + ", and this needs record\n");
  }
  return true;
}

// Sends a short plain-text refusal and logs it. It reads nothing from request_, so it also serves
// requests that could not be parsed.
void http_exchange::answer_refusal(const std::shared_ptr<void>& keep, unsigned status, const std::string& text,
                                   std::chrono::seconds retry_after, bool ask_for_token) {
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  if (ask_for_token) response->set(http::field::www_authenticate, R"(Bearer realm="orvane")");
  if (retry_after.count() > 0) response->set(http::field::retry_after, std::to_string(retry_after.count()));
  response->body() = text;
  peer_log().write(boost::log::trivial::warning, [&] {
    // Drops the last character, so the text must end with its newline: "Not found\n" is logged as
    // "Not found".
    return "Refused a connection with HTTP " + std::to_string(status) + ": " + text.substr(0, text.size() - 1);
  });
  send_answer(keep, std::move(response), request_timeout);
}

// Finishes and writes a whole answer with one deadline for all of it. The body must be set before
// the call, because prepare_payload derives Content-Length from it.
void http_exchange::send_answer(const std::shared_ptr<void>& keep,
                                std::shared_ptr<http::response<http::string_body>> response,
                                std::chrono::seconds timeout, bool in_clear) {
  response->keep_alive(false);
  response->set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + hooks_.server_name);
  response->prepare_payload();
  tcp().expires_after(timeout);
  const auto write = [&](auto& stream) {
    // async_write refers to the response without copying it, so the handler holds the pointer to
    // keep it alive until the write ends.
    http::async_write(stream, *response, [this, keep, response](const boost::system::error_code& ec, std::size_t) {
      if (ec)
        peer_log().write(boost::log::trivial::warning,
                         [&] { return "Failed to answer an HTTP request: " + ec.message(); });
      boost::system::error_code ignored;
      // Ends only the sending side, so the peer sees the end of the answer; the socket itself
      // closes when this object goes.
      tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    });
  };
  // After a failed handshake there is no TLS session to write through, so that one answer goes to
  // the TCP layer directly.
  if (in_clear)
    write(tcp());
  else
    with_stream(write);
}

// Closed when the last of its answer lets go of it.
struct served_file {
  served_file() = default;
  // Two copies would close the same descriptor twice, and the second close could hit a file opened
  // since under the same number.
  served_file(const served_file&) = delete;
  served_file& operator=(const served_file&) = delete;
  ~served_file() {
    if (fd >= 0) ::close(fd);
  }
  // Negative until opened; the destructor closes only a real descriptor.
  int fd = -1;
  std::uint64_t size = 0;
};

namespace {

// Runs `job` on `work` and then `then` with its result through `post` (on
// the connection's strand, unless the connection has gone meanwhile);
// without an executor, both here and now. `job` must not throw.
template <class Result>
void off_io(const net::any_io_executor& work, const std::function<void(std::function<void()>)>& post,
            std::function<Result()> job, std::function<void(Result)> then) {
  // Here the continuation runs before off_io returns, so callers must have finished their own use
  // of shared state before the call and return right after it.
  if (!work) {
    then(job());
    return;
  }
  net::post(work, [post, job = std::move(job), then = std::move(then)] {
    // A std::function may be copied, and its copies share this one result. The bytes of a file
    // piece are then moved to the continuation, not copied, which is sound because it runs once.
    auto result = std::make_shared<Result>(job());
    post([then, result] { then(std::move(*result)); });
  });
}

// Opens the file `name` of `folder`: null when it is not one to serve. A
// link, a file with a second name (a hard link may be a file of any other
// folder), or anything but a regular file is not there. Blocks on the disk.
std::shared_ptr<served_file> open_in_folder(const std::string& folder, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(folder) / name;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link is refused even when it leads to a regular
  // file. A missing file gives a status that is not regular either, and no exception, because of
  // ec.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return nullptr;
  // What is opened is checked, not the name: it may have changed meanwhile.
  auto file = std::make_shared<served_file>();
  // O_NOFOLLOW fails if the name has become a link since the check above. O_NONBLOCK keeps the
  // open from hanging on a pipe that has no writer, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  file->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened_stat {};
  // The order matters: fstat needs a valid descriptor, and the mode and link count are filled in
  // only when fstat succeeds. A refusal drops the last pointer to file, which closes the
  // descriptor.
  if (file->fd < 0 || ::fstat(file->fd, &opened_stat) != 0 || !S_ISREG(opened_stat.st_mode) ||
      opened_stat.st_nlink != 1)
    return nullptr;
  // The size at opening fixes the answer's length: bytes appended later are not sent, and a file
  // that shrinks shows up as an error in read_at.
  file->size = static_cast<std::uint64_t>(opened_stat.st_size);
  return file;
}

// `length` bytes of `file` from `offset`, or an error. Blocks on the disk.
struct read_piece {
  std::string bytes;
  std::string error;  // empty when read
};
read_piece read_at(const served_file& file, std::uint64_t offset, std::size_t length) {
  read_piece piece;
  // The string has its full length before anything is read, so its size says nothing about
  // success; callers must look at error first.
  piece.bytes.resize(length);
  std::size_t got = 0;
  while (got < length) {
    // pread may return fewer bytes than asked. With a length of 100 and 60 read, the next turn
    // asks for 40 at offset + 60. It leaves the descriptor's own position alone.
    const auto n = ::pread(file.fd, piece.bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      piece.error = std::error_code(errno, std::generic_category()).message();
      break;
    }
    // End of file before the full length means the file shrank after it was opened; without this
    // check the loop would never end.
    if (n == 0) {
      piece.error = "the file ended early";
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return piece;
}

}  // namespace

// Picks the answer to a request that is not an upgrade: a file of a folder, a text made by make or
// post, a stored body, or an error. An exact path is tried before a folder.
void http_exchange::answer_file(const std::shared_ptr<void>& keep) {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(request_.version());
  response->set(http::field::cache_control, "no-cache");
  response->set("X-Content-Type-Options", "nosniff");
  std::string_view path = request_.target();
  path = path.substr(0, path.find('?'));
  const http_file* file = nullptr;
  if (hooks_.files) {
    const auto found = hooks_.files->find(path);
    if (found != hooks_.files->end() && found->second.folder.empty()) file = &found->second;
    // A folder: the longest prefix ending in '/' that names one.
    const auto slash = path.rfind('/');
    if (!file && slash != std::string_view::npos && request_.method() == http::verb::get) {
      // One prefix is looked up, up to the last slash: "/rec/a/b.bin" looks for "/rec/a/" and not
      // for "/rec/". For any method but GET this lookup is skipped, and the request ends in the
      // 405 below.
      const auto folder = hooks_.files->find(path.substr(0, slash + 1));
      if (folder != hooks_.files->end() && !folder->second.folder.empty()) {
        if (refused_steering(keep, folder->second)) return;
        // For the folder's own path the name is empty, which plain_file_name refuses, so "/rec/"
        // answers 404 and no listing.
        answer_folder_file(keep, folder->second, path.substr(slash + 1));
        return;
      }
    }
  }
  // Comes before the method checks and before anything is made, so a refused request has no
  // effect.
  if (file && refused_steering(keep, *file)) return;
  // set() replaces a header of the same name, so an entry's own Cache-Control wins over the
  // no-cache above. The content type set later wins in turn over one given here.
  if (file)
    for (const auto& [name, value] : file->headers) response->set(name, value);
  // What `make` or `post` answers, made on the file's executor when it has
  // one; the files (and so `file`) stay while it is made.
  using made = std::pair<unsigned, std::string>;
  // Since the answer may be sent before this returns or long after, the caller must return without
  // touching the response again.
  const auto answer_made = [&](std::function<made()> make) {
    off_io<made>(
        file->work, hooks_.post,
        [files = hooks_.files, make = std::move(make)]() -> made {
          // An exception must not leave the job, as off_io does not catch it. It becomes status
          // 500 with an empty text, a pair that the continuation turns into a plain message.
          try {
            return make();
          } catch (...) {
            return {500, std::string()};
          }
        },
        [this, keep, response, file](made answer) {
          response->result(static_cast<http::status>(answer.first));
          // Both parts are tested, so a post that itself answers 500 with a text keeps that text
          // and the entry's content type.
          if (answer.first == 500 && answer.second.empty()) {
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            response->body() = "The answer could not be made\n";
          } else {
            response->set(http::field::content_type, file->content_type);
            response->body() = std::move(answer.second);
          }
          send_file_answer(keep, response);
        });
  };
  if (file && file->post) {
    if (request_.method() != http::verb::post) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "POST");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "Only POST requests are served here.\n";
    } else {
      const std::string_view target = request_.target();
      const auto question = target.find('?');
      // "/start?label=x" gives "label=x", and a target without '?' gives an empty query. The copy
      // goes with the job, which may run on another thread.
      auto query = std::string(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
      answer_made([file, query = std::move(query)] { return file->post(query); });
      return;
    }
  } else if (request_.method() != http::verb::get) {
    response->result(http::status::method_not_allowed);
    response->set(http::field::allow, "GET");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Only GET requests and WebSocket connections are served here.\n";
  } else if (!file) {
    response->result(http::status::not_found);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not found\n";
  } else if (file->make) {
    answer_made([file] { return made{200, file->make()}; });
    return;
  } else {
    response->result(http::status::ok);
    response->set(http::field::content_type, file->content_type);
    response->body() = file->body;
  }
  send_file_answer(keep, std::move(response));
}

void http_exchange::send_file_answer(const std::shared_ptr<void>& keep,
                                     std::shared_ptr<http::response<http::string_body>> response) {
  BOOST_LOG_TRIVIAL(debug) << "HTTP " << orvane::gui::backend::log_text(request_.method_string()) << " "
                           << orvane::gui::backend::log_text(target_for_records(request_.target())) << ": " << response->result_int();
  // Uses answer_timeout, which replaces the time that was left for reading the request.
  send_answer(keep, std::move(response), answer_timeout);
}

// A file's answer: its header, then its bytes a piece at a time, each piece
// read off the I/O threads (when the folder has an executor) and written
// with a deadline of its own.
struct http_exchange::file_answer {
  // folder below is a bare pointer into this map, so the map must be held for as long as the
  // download runs.
  std::shared_ptr<const http_files> files;  // holds `folder`
  const http_file* folder = nullptr;
  std::shared_ptr<served_file> file;
  std::uint64_t next = 0, end = 0;  // the bytes still to read: [next, end)
  std::string piece;                // read, and written up to `written`
  std::size_t written = 0;
  // The serializer below refers to this header without owning it, so both stay here until the
  // header is written.
  std::shared_ptr<http::response<http::empty_body>> head;
  std::shared_ptr<http::response_serializer<http::empty_body>> head_writer;
  std::shared_ptr<void> place;  // among the downloads, held until the answer ends
  // The end of the time for the whole download; the deadline of a single write is never set past
  // it.
  std::chrono::steady_clock::time_point deadline;
};

void http_exchange::answer_folder_file(const std::shared_ptr<void>& keep, const http_file& folder,
                                       std::string_view name) {
  // A name that could reach past the folder is not there; the rest is the
  // disk's to say.
  if (!plain_file_name(name)) {
    answer_text(keep, http::status::not_found, "Not found\n", "");
    return;
  }
  // The name is copied because it is a view into the request, and the job may run later on another
  // thread. The continuation takes its own pointer to the files, which keeps the folder reference
  // valid.
  off_io<std::shared_ptr<served_file>>(
      folder.work, hooks_.post,
      [path = folder.folder, name = std::string(name)] { return open_in_folder(path, name); },
      [this, keep, files = hooks_.files, &folder](std::shared_ptr<served_file> file) {
        send_folder_file(keep, files, folder, std::move(file));
      });
}

void http_exchange::answer_text(const std::shared_ptr<void>& keep, http::status status, const std::string& text,
                                const std::string& content_range) {
  auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  if (!content_range.empty()) response->set(http::field::content_range, content_range);
  response->body() = text;
  send_file_answer(keep, std::move(response));
}

void http_exchange::send_folder_file(const std::shared_ptr<void>& keep, std::shared_ptr<const http_files> files,
                                     const http_file& folder, std::shared_ptr<served_file> file) {
  if (!file) {
    answer_text(keep, http::status::not_found, "Not found\n", "");
    return;
  }
  const auto size = file->size;
  byte_range range{};
  // For 1000 bytes and "bytes=900-" the range is 900 to 999: next becomes 900, end 1000, and the
  // length 100.
  const auto asked = read_range(request_[http::field::range], size, range);
  if (asked == range_answer::unsatisfiable) {
    answer_text(keep, http::status::range_not_satisfiable, "The range is past the end of the file\n",
                "bytes */" + std::to_string(size));
    return;
  }
  auto answer = std::make_shared<file_answer>();
  // A place is taken only once there are bytes to send, so a 404 or a 416 uses none. It is
  // released with the last pointer to answer, on whichever path the download ends.
  if (hooks_.download_place) {
    answer->place = hooks_.download_place();
    if (!answer->place) {
      answer_refusal(keep, 503, "Too many downloads are under way; try again later\n", download_retry_after);
      return;
    }
  }
  answer->files = std::move(files);
  answer->folder = &folder;
  answer->file = std::move(file);
  answer->deadline = std::chrono::steady_clock::now() + download_time_limit;
  const bool part = asked == range_answer::part;
  answer->next = part ? range.first : 0;
  // Turns the inclusive last byte into an exclusive end. The sum cannot overflow, because last is
  // below the file's size. For an empty file next and end are both 0, and only the header is sent.
  answer->end = part ? range.last + 1 : size;
  answer->head = std::make_shared<http::response<http::empty_body>>(
      part ? http::status::partial_content : http::status::ok, request_.version());
  auto& head = *answer->head;
  head.set(http::field::content_type, folder.content_type);
  head.set(http::field::accept_ranges, "bytes");
  if (part)
    head.set(http::field::content_range,
             "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
  else
    head.set(http::field::cache_control, "no-cache");
  head.set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + hooks_.server_name);
  head.keep_alive(false);
  // The message has an empty body type, so the length of the bytes written after it by hand has to
  // be stated here.
  head.content_length(answer->end - answer->next);
  answer->head_writer = std::make_shared<http::response_serializer<http::empty_body>>(head);
  BOOST_LOG_TRIVIAL(debug) << "HTTP GET " << orvane::gui::backend::log_text(target_for_records(request_.target())) << ": "
                           << head.result_int() << ", " << (answer->end - answer->next) << " bytes";
  tcp().expires_at(std::min(std::chrono::steady_clock::now() + download_stall_timeout, answer->deadline));
  with_stream([&](auto& stream) {
    // Writes the header alone; write_file_part then sends the file's bytes straight to the stream.
    http::async_write_header(stream, *answer->head_writer,
                             [this, keep, answer](const beast::error_code& ec, std::size_t) {
                               if (ec) {
                                 end_download(answer, ec);
                                 return;
                               }
                               write_file_part(keep, answer);
                             });
  });
}

// One step of the download, called again after each read and each write until it ends. It either
// reads the next piece, when the current one is fully written, or writes more of the current one.
// At the start both sizes are 0, so it begins with a read.
void http_exchange::write_file_part(const std::shared_ptr<void>& keep, const std::shared_ptr<file_answer>& answer) {
  if (answer->written == answer->piece.size()) {
    // next already moves on when a piece is read, so it shows the end of the file only together
    // with the outer test that the piece is fully written.
    if (answer->next == answer->end) {
      end_download(answer, {});
      return;
    }
    // The next piece, read off the I/O threads.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(answer->end - answer->next, download_piece));
    off_io<read_piece>(
        answer->folder->work, hooks_.post,
        [file = answer->file, offset = answer->next, length] { return read_at(*file, offset, length); },
        [this, keep, answer](read_piece piece) {
          // The header has gone out, so the status can no longer change. The connection ends short
          // of its Content-Length, and from that the client can tell that the file is incomplete.
          if (!piece.error.empty()) {
            peer_log().write(boost::log::trivial::warning,
                             [&] { return "Failed to send a file: it could not be read: " + piece.error; });
            end_download(answer, {});
            return;
          }
          answer->next += piece.bytes.size();
          answer->piece = std::move(piece.bytes);
          answer->written = 0;
          // Without an executor this call is nested in the one that asked for the read. It goes no
          // deeper, because the fresh piece leads to an asynchronous write.
          write_file_part(keep, answer);
        });
    return;
  }
  // Each write within download_stall_timeout, and all of them within the
  // time limit: a slow link downloads, a peer that stopped reading goes.
  tcp().expires_at(std::min(std::chrono::steady_clock::now() + download_stall_timeout, answer->deadline));
  with_stream([&](auto& stream) {
    // May take only part of what is offered: if 60 bytes of a piece of 100 go, the next call
    // offers the other 40. Each success brings a new stall deadline, so a slow but steady peer is
    // not dropped for stalling.
    stream.async_write_some(
        net::buffer(answer->piece.data() + answer->written, answer->piece.size() - answer->written),
        [this, keep, answer](const beast::error_code& ec, std::size_t n) {
          if (ec) {
            end_download(answer, ec);
            return;
          }
          answer->written += n;
          write_file_part(keep, answer);
        });
  });
}

// Ends a download that finished, failed or ran out of time. An empty ec covers both success and a
// failed read, which its caller has logged.
void http_exchange::end_download(const std::shared_ptr<file_answer>& answer, const beast::error_code& ec) {
  if (ec == beast::error::timeout) {
    // Either limit gives the same timeout error, since the write's deadline was the earlier of the
    // two; the clock tells which one was met.
    const bool over_time = std::chrono::steady_clock::now() >= answer->deadline;
    peer_log().write(boost::log::trivial::warning, [&] {
      return over_time ? "Dropped a download still under way after its time limit of " +
                             std::to_string(download_time_limit.count()) + " s"
                       : "Dropped a download that took nothing for " + std::to_string(download_stall_timeout.count()) +
                             " s";
    });
    // Beast closes the socket when a timeout strikes, so there is nothing left to shut down.
    return;
  }
  if (ec) peer_log().write(boost::log::trivial::warning, [&] { return "Failed to send a file: " + ec.message(); });
  boost::system::error_code ignored;
  tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace orvane::ws
