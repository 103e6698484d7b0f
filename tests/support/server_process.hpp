#pragma once
// Starts the real server binary as a child process and watches its output.

#include <chrono>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace orvane::test {

using namespace std::chrono_literals;

// A TCP port on loopback that was free a moment ago.
unsigned short free_port();
// Whether this machine has IPv6 loopback (::1) to bind to.
bool ipv6_loopback_works();

class server_process {
 public:
  // Runs the server binary with `args`, in `working_dir` when given; standard
  // output and error go to a log file read by the methods below.
  // `launch_prefix` runs it through another command, such as
  // {"ip", "netns", "exec", name}.
  explicit server_process(std::vector<std::string> args, const std::string& working_dir = {},
                          const std::vector<std::string>& launch_prefix = {},
                          const std::string& binary = ORVANE_SERVER_BINARY);
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  // Starts the server on a free port with `args` and waits until it listens.
  static std::unique_ptr<server_process> start_listening(std::vector<std::string> args, unsigned short& port,
                                                         const std::vector<std::string>& launch_prefix = {},
                                                         const std::string& binary = ORVANE_SERVER_BINARY);
  // The same with the tests' server, its test hooks set first (each
  // "NAME=VALUE", as tests/hooked_server.cpp lists them).
  static std::unique_ptr<server_process> start_listening_hooked(const std::vector<std::string>& hooks,
                                                                std::vector<std::string> args, unsigned short& port);

  // Everything the process has written so far.
  std::string output() const;
  // Waits until the output contains `text`; false on timeout or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // How many times `text` occurs in the output.
  std::size_t count(const std::string& text) const;
  void signal(int signo) const;
  // The exit status, or nothing if it has not exited within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();
  // The process's resident memory in KiB (its launcher's, when there is
  // one); 0 when it cannot be read.
  std::size_t resident_kib() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

// A blocking TCP socket connected to 127.0.0.1 at `port`, whose reads give
// up after 10 s; -1 when the connection fails. The caller closes it.
int connect_loopback(unsigned short port);

// Sends `request` to `address` (numeric IPv4 or IPv6) at `port`, ends the
// sending side and returns everything answered until the peer closes (or
// sends nothing for 10 s); empty when the connection fails.
std::string http_exchange(unsigned short port, const std::string& request, const std::string& address = "127.0.0.1");
// The body of a GET of `target` answered with 200; empty otherwise.
std::string http_get(unsigned short port, const std::string& target, const std::string& address = "127.0.0.1");
// A number of one stream's entry in the server's /status ("messages",
// "jpeg_encoded", ...); with `form`, of that form of the stream ("compressed",
// "jpeg"; its "messages" or "bytes"). 0 when the stream or form is not there.
std::uint64_t stream_figure(unsigned short port, const std::string& kind, unsigned index, const std::string& field,
                            const std::string& form = {});

// Runs the binary to completion and returns {exit status, output}.
std::pair<int, std::string> run_to_exit(std::vector<std::string> args, const std::string& working_dir = {},
                                        std::chrono::milliseconds timeout = 10s);

}  // namespace orvane::test
