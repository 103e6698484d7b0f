#include "ws/server.hpp"

#include "logging/log_text.hpp"
#include "ws/listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/log/trivial.hpp>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::ws {

namespace net = boost::asio;

namespace {

// Signals reach the waiting thread through a pipe: writing to it is
// async-signal-safe, and the byte stays there until a server reads it.
int stop_pipe[2] = {-1, -1};
std::once_flag stop_pipe_once;

void on_stop_signal(int) { request_stop(); }

// What a byte in the pipe asks for.
constexpr char stop_byte = 1, reload_byte = 2;

void on_reload_signal(int) {
  if (stop_pipe[1] < 0) return;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &reload_byte, 1);
}

void install_stop_handling() {
  std::call_once(stop_pipe_once, [] {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: failed to create the stop pipe");
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    // Service managers stop a process with SIGTERM.
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

// Waits for a stop; each SIGHUP meanwhile calls `reload` on this thread.
void wait_for_stop(const std::function<void()>& reload) {
  for (;;) {
    char byte = 0;
    const auto got = ::read(stop_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1 && byte == reload_byte) {
      if (reload) reload();
      continue;
    }
    return;
  }
}

// SIGHUP reloads the certificate while a server with TLS runs, and is
// caught under a service manager too (systemctl reload); started by hand
// without TLS, it ends the process as it always did.
void handle_reload(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? on_reload_signal : SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}

void run_io(net::io_context& ioc) {
  while (!ioc.stopped()) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error)
          << "WebSocket Server: one of the server threads threw and exception and will be restarted: "
          << orvane::gui::backend::log_text(e.what());
    }
  }
}

// The listener of the running server, for connected_clients().
std::atomic<const listener*> running_listener{nullptr};

// Tells systemd that the I/O threads still run, at half the watchdog
// interval, for as long as the I/O context runs.
class watchdog {
 public:
  explicit watchdog(net::io_context& ioc) : timer_(ioc) {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    interval_ = std::chrono::microseconds(usec / 2);
    BOOST_LOG_TRIVIAL(info) << "Telling systemd's watchdog every " << interval_.count() / 1000 << " ms";
    beat();
  }

 private:
  void beat() {
    ::sd_notify(0, "WATCHDOG=1");
    timer_.expires_after(interval_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) beat();
    });
  }

  net::steady_timer timer_;
  std::chrono::microseconds interval_{0};
};

}  // namespace

int connected_clients() noexcept {
  const auto* current = running_listener.load();
  return current ? current->clients() : 0;
}

std::vector<link_figures> client_links() {
  const auto* current = running_listener.load();
  return current ? current->links() : std::vector<link_figures>{};
}

int client_limit() noexcept { return listener::max_connections; }

int waiting_clients() {
  const auto* current = running_listener.load();
  return current ? current->waiting() : 0;
}

void request_stop() noexcept {
  if (stop_pipe[1] < 0) return;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &stop_byte, 1);
}

void run_server(const server_settings& settings, connection_factory factory, http_files files) {
  install_stop_handling();
  boost::system::error_code address_ec;
  const auto address = net::ip::make_address(settings.address, address_ec);
  if (address_ec) throw boost::system::system_error(address_ec, "bind address " + settings.address);
  const net::ip::tcp::endpoint endpoint(address, settings.port);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  net::io_context ioc(static_cast<int>(threads));

  auto server = std::make_shared<listener>(settings.name, ioc, endpoint, std::move(factory),
                                           std::make_shared<const http_files>(std::move(files)), settings.origins,
                                           settings.access, settings.tls);
  server->run();
  running_listener = server.get();
  const watchdog heartbeat(ioc);

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ioc] { run_io(ioc); });
  ::sd_notify(0, "READY=1");

  const bool catch_reload = settings.tls || std::getenv("NOTIFY_SOCKET");
  if (catch_reload) handle_reload(true);
  wait_for_stop([tls = settings.tls] {
    if (tls)
      tls->reload();
    else
      BOOST_LOG_TRIVIAL(info) << "SIGHUP: nothing to reload (no --tls_cert)";
  });
  if (catch_reload) handle_reload(false);
  BOOST_LOG_TRIVIAL(info) << "Shutting down...";
  ::sd_notify(0, "STOPPING=1");

  ioc.stop();
  for (auto& worker : workers) worker.join();
  running_listener = nullptr;
  server->shutdown();
  server.reset();
  // Destroying the context destroys the pending handlers and with them the
  // connections that only they kept alive.
}

}  // namespace orvane::ws
