#pragma once
// The WebSocket server: a listening socket on one address (all IPv4
// interfaces by default), one I/O thread per hardware thread, and at most 32
// clients at a time. Under systemd it reports readiness and, when the unit
// sets a watchdog, that its I/O threads still run.

#include "ws/access.hpp"
#include "ws/origin_policy.hpp"
#include "ws/tls.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::ws {

class connection;
struct link_figures;

using connection_factory = std::function<std::shared_ptr<connection>()>;

// A file answered to a plain HTTP GET (one that is not a WebSocket upgrade).
// `body` must outlive the server. When `make` is set, each request is
// answered with what it returns instead (HTTP 500 when it throws), called
// on an I/O thread, where it must be quick and must not block, unless
// `work` is set.
struct http_file {
  std::string content_type;
  std::string_view body;
  std::function<std::string()> make = {};
  // When set, the path is a prefix ending in '/' ("/recordings/"), and
  // "/recordings/NAME" is the file NAME of this folder, of `content_type`:
  // only a plain name (folder_files.hpp), only a regular file in the folder
  // itself (no link, no file with a second name, nothing below or above
  // it), with one byte range asked for by Range answered with 206. At most
  // 4 such downloads go at once (listener.hpp).
  std::string folder = {};
  // When set, the path answers POST (and only POST) with what it returns
  // for the request's query (what follows '?', as sent): an HTTP status and
  // a body of `content_type` (HTTP 500 when it throws). Called on an I/O
  // thread, where it must be quick, unless `work` is set.
  std::function<std::pair<unsigned, std::string>(std::string_view query)> post = {};
  // When set, `make`, `post` and a folder's file work (checking and opening
  // the file, and reading each piece of it) run on this executor instead,
  // and may block on the disk; the answer goes on on the connection's
  // strand, and no I/O thread waits meanwhile. Whoever owns it keeps it
  // running while the server runs, and lets what it was given end before
  // it goes: a connection gone meanwhile takes no answer.
  boost::asio::any_io_executor work = {};
  // Header fields added to every answer of this path (not of a folder's
  // files), as {name, value}: ("Access-Control-Allow-Origin", "*"), say.
  // None of those the server sets itself (Content-Type, Server, ...).
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, the path steers the server (it makes files, or hands out
  // recordings): a request whose origin may only watch, or whose token's
  // role is below record, gets 403.
  bool steers = false;
  // When set, a GET of the path needs no access token: the viewer's
  // scripts, which a page cannot ask for with its token, the same for
  // everyone and holding no data.
  bool open = false;
};
// By request path ("/", "/viewer.js"); other paths get 404.
using http_files = std::map<std::string, http_file, std::less<>>;

struct server_settings {
  std::string name;                     // ends the handshake's Server header
  std::string address = "0.0.0.0";      // IPv4 or IPv6, numeric
  unsigned short port = 0;
  // Who may steer, by the Origin of a request (origin_policy.hpp); the
  // default lets every origin steer.
  std::shared_ptr<const origin_policy> origins = std::make_shared<const origin_policy>();
  // The access tokens, with their roles (access.hpp); none: every client
  // may do everything its origin allows.
  std::shared_ptr<access_control> access;
  // When set, the port speaks only TLS (tls.hpp): https, and wss for every
  // protocol; SIGHUP then reads the certificate and key again.
  std::shared_ptr<tls_credentials> tls;
};

// Serves until SIGINT or SIGTERM arrives (or request_stop() is called), then
// stops every thread and returns. With TLS, SIGHUP serves a new certificate
// and key from the same files to the clients that connect after it; under a
// service manager (NOTIFY_SOCKET set) without TLS it is only written down. `factory` is called on an I/O thread for
// each accepted socket and must return a new, not yet started connection.
// Throws boost::system::system_error when the address is not one, or the
// port cannot be opened, bound or listened on ("bind: ..." for a port in use
// or an address the machine does not have), before any thread starts.
// Plain HTTP requests on the same port are answered from `files`.
//
// With NOTIFY_SOCKET set (a systemd unit of Type=notify), "READY=1" is sent
// once the socket listens and "STOPPING=1" when the server stops; with
// WATCHDOG_USEC set too, "WATCHDOG=1" goes out from the I/O threads at half
// that interval, so a server whose threads hang is restarted.
void run_server(const server_settings& settings, connection_factory factory, http_files files = {});

// Clients connected to the running server (0 when none runs), and the most
// it takes.
int connected_clients() noexcept;
int client_limit() noexcept;
// Clients whose handshake waits for a slot to free (0 when no server runs).
int waiting_clients();
// The links of the clients connected to the running server, by number
// (none when no server runs).
std::vector<link_figures> client_links();

// Asks a running (or the next) run_server to stop, as SIGINT does.
// Async-signal-safe.
void request_stop() noexcept;

}  // namespace orvane::ws
