#pragma once
// The WebSocket server: a listening socket on all IPv4 interfaces, one I/O
// thread per hardware thread, and at most 32 clients at a time.

#include <functional>
#include <memory>
#include <string>

namespace orvane::ws {

class connection;

using connection_factory = std::function<std::shared_ptr<connection>()>;

// Serves until SIGINT or SIGTERM arrives (or request_stop() is called), then
// stops every thread and returns. `server_name` ends the handshake's Server
// header. `factory` is called on an I/O thread for each accepted socket and
// must return a new, not yet started connection.
// Throws boost::system::system_error when the port cannot be opened, bound or
// listened on ("bind: ..." for a port in use), before any thread starts.
void run_server(const std::string& server_name, unsigned short port,
                connection_factory factory);

// Asks a running (or the next) run_server to stop, as SIGINT does.
// Async-signal-safe.
void request_stop() noexcept;

}  // namespace orvane::ws
