#pragma once
// The WebSocket server: a listening socket on all IPv4 interfaces, one I/O
// thread per hardware thread, and at most 32 clients at a time.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::ws {

class connection;

using connection_factory = std::function<std::shared_ptr<connection>()>;

// A file answered to a plain HTTP GET (one that is not a WebSocket upgrade).
// `body` must outlive the server.
struct http_file {
  std::string content_type;
  std::string_view body;
};
// By request path ("/", "/viewer.js"); other paths get 404.
using http_files = std::map<std::string, http_file, std::less<>>;

// Serves until SIGINT or SIGTERM arrives (or request_stop() is called), then
// stops every thread and returns. `server_name` ends the handshake's Server
// header. `factory` is called on an I/O thread for each accepted socket and
// must return a new, not yet started connection.
// Throws boost::system::system_error when the port cannot be opened, bound or
// listened on ("bind: ..." for a port in use), before any thread starts.
// Plain HTTP requests on the same port are answered from `files`.
void run_server(const std::string& server_name, unsigned short port,
                connection_factory factory, http_files files = {});

// Asks a running (or the next) run_server to stop, as SIGINT does.
// Async-signal-safe.
void request_stop() noexcept;

}  // namespace orvane::ws
