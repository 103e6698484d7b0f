#include "ws/server.hpp"

#include "ws/listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/log/trivial.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

void wait_for_stop() {
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void run_io(net::io_context& ioc) {
  while (!ioc.stopped()) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error)
          << "WebSocket Server: one of the server threads threw and exception and will be restarted: "
          << e.what();
    }
  }
}

}  // namespace

void request_stop() noexcept {
  if (stop_pipe[1] < 0) return;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
}

void run_server(const std::string& server_name, unsigned short port, connection_factory factory,
                http_files files) {
  install_stop_handling();
  const net::ip::tcp::endpoint endpoint(net::ip::make_address("0.0.0.0"), port);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  net::io_context ioc(static_cast<int>(threads));

  auto server = std::make_shared<listener>(server_name, ioc, endpoint, std::move(factory),
                                           std::make_shared<const http_files>(std::move(files)));
  server->run();

  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&ioc] { run_io(ioc); });

  wait_for_stop();
  BOOST_LOG_TRIVIAL(info) << "Shutting down...";

  ioc.stop();
  for (auto& worker : workers) worker.join();
  server->shutdown();
  server.reset();
  // Destroying the context destroys the pending handlers and with them the
  // connections that only they kept alive.
}

}  // namespace orvane::ws
