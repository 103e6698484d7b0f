/*
 * Runs a server binary as a child process, with its output in a temporary log file, and talks to
 * it over TCP. The constructor forks and execs; the waiting methods then poll the log and waitpid
 * in short sleeps. Whichever method reaps the child stores its exit status in status_, and from
 * then on the pid is neither waited for nor signalled. The request helpers build on one another:
 * stream_figure reads its number from http_get, which takes the body out of what http_exchange
 * received.
 */
#include "support/server_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {

// The port stays 0, so the kernel picks one and a busy port cannot make the bind fail. Without
// IPv6 support the socket call already fails.
bool ipv6_loopback_works() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Binding to port 0 makes the kernel choose the port. The acceptor closes on return, which frees
// the port for the server but also for any other process.
unsigned short free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

server_process::server_process(std::vector<std::string> args, const std::string& working_dir,
                               const std::vector<std::string>& launch_prefix, const std::string& binary) {
  char name[] = "/tmp/orvane-test-log-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // mkstemp has replaced the X's in place, so the name is right only after the call.
  log_path_ = name;
  args.insert(args.begin(), binary);
  // A cross build runs the server through its emulator, and a test may run it
  // inside a network namespace: both go before the binary.
  std::vector<std::string> prefix = launch_prefix;
  std::istringstream launcher(ORVANE_SERVER_LAUNCHER);
  for (std::string word; launcher >> word;) prefix.push_back(word);
  // The binary is already first in args, so the final order is launch_prefix, launcher words,
  // binary, arguments: {"ip", "netns", "exec", "radar", binary, "--port", "4000"}.
  args.insert(args.begin(), prefix.begin(), prefix.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // _Exit skips the exit handlers and stdio buffers the child copied from the test process,
    // which would otherwise run or be written twice. The parent sees a failed chdir or exec as
    // exit status 127.
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) std::_Exit(127);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(fd);
}

server_process::~server_process() {
  // Stopped as a service manager would, so it cleans up after itself; killed
  // if that takes too long.
  if (running()) {
    signal(SIGTERM);
    if (!wait_exit(5s)) {
      signal(SIGKILL);
      // Reaps the killed child, so that it does not stay behind as a zombie.
      wait_exit(5s);
    }
  }
  ::unlink(log_path_.c_str());
}

std::unique_ptr<server_process> server_process::start_listening_hooked(const std::vector<std::string>& hooks,
                                                                       std::vector<std::string> args,
                                                                       unsigned short& port) {
  std::vector<std::string> hooked;
  for (const auto& hook : hooks) hooked.insert(hooked.end(), {"--hook", hook});
  // Hooks A=1 and B=2 become "--hook A=1 --hook B=2", ahead of the other arguments.
  args.insert(args.begin(), hooked.begin(), hooked.end());
  return start_listening(std::move(args), port, {}, ORVANE_HOOKED_SERVER_BINARY);
}

std::unique_ptr<server_process> server_process::start_listening(std::vector<std::string> args,
                                                                unsigned short& port,
                                                                const std::vector<std::string>& launch_prefix,
                                                                const std::string& binary) {
  // Another process may take the port between free_port() and bind: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    // A fresh copy for each attempt, so a retry does not carry the port of the one before.
    auto with_port = args;
    with_port.push_back("--port");
    with_port.push_back(std::to_string(port));
    auto server = std::make_unique<server_process>(with_port, std::string{}, launch_prefix, binary);
    if (server->wait_for_output("Waiting for WebSocket connections at port " + std::to_string(port), 20s))
      return server;
    // Only output that mentions "bind" counts as a lost port and leads to another attempt, after
    // the server's destructor has stopped this one. Anything else, a timeout included, throws at
    // once with the log.
    if (server->output().find("bind") == std::string::npos)
      throw std::runtime_error("server did not start:\n" + server->output());
  }
  throw std::runtime_error("no free port for the server");
}

std::string server_process::output() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool server_process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid hands out a status only once, so even this const method must keep it, or a later
      // wait_exit would never learn it. Death by a signal is kept as 128 plus its number: SIGKILL
      // (9) gives 137.
      const_cast<server_process*>(this)->status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The child may have written the text after the check above and then exited, so the log is
      // read once more.
      return output().find(text) != std::string::npos;
    }
    if (status_) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
}

std::size_t server_process::count(const std::string& text) const {
  const auto all = output();
  std::size_t n = 0;
  // Stepping by one character counts overlapping matches too: "aa" occurs three times in "aaaa".
  for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

void server_process::signal(int signo) const {
  // Once the child is reaped the kernel may give its pid to another process, which must not get
  // the signal.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> server_process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a timeout of zero still polls once; running() relies on that.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool server_process::running() { return !wait_exit(0ms).has_value(); }

std::string http_exchange(unsigned short port, const std::string& request, const std::string& address) {
  namespace net = boost::asio;
  net::io_context context;
  net::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec) return {};
  const timeval timeout{10, 0};
  socket.open(ip.is_v6() ? net::ip::tcp::v6() : net::ip::tcp::v4(), ec);
  if (ec) return {};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  socket.connect({ip, port}, ec);
  if (ec) return {};
  net::write(socket, net::buffer(request), ec);
  if (ec) return {};
  socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);  // all sent: a request cut short ends here
  std::string response;
  char buffer[65536];
  for (;;) {
    // Asio's blocking read waits past SO_RCVTIMEO; the wait is bounded here.
    pollfd readable{socket.native_handle(), POLLIN, 0};
    // The 10 s start anew before each read, so they limit silence, not the whole exchange. What
    // arrived until then is still returned.
    if (::poll(&readable, 1, static_cast<int>(timeout.tv_sec * 1000)) != 1) break;
    const auto n = socket.read_some(net::buffer(buffer), ec);
    response.append(buffer, n);
    if (ec) break;
  }
  return response;
}

std::uint64_t stream_figure(unsigned short port, const std::string& kind, unsigned index, const std::string& field,
                            const std::string& form) {
  const auto status = http_get(port, "/status");
  auto at = status.find("{\"kind\":\"" + kind + "\",\"index\":" + std::to_string(index) + ",");
  if (at == std::string::npos) return 0;
  // A stream's own figures come before its forms, its forms before its refusals.
  auto end = status.find("\"forms\":", at);
  if (!form.empty()) {
    // Limits the search to this stream; otherwise a form it lacks could be found in a later
    // stream's entry.
    const auto refused = status.find("\"refused\"", at);
    at = status.find("{\"form\":\"" + form + "\",", at);
    if (at == std::string::npos || at > refused) return 0;
    end = status.find('}', at);
  }
  const auto value = status.find("\"" + field + "\":", at);
  if (value == std::string::npos || value > end) return 0;
  // The 3 skips the two quotes and the colon: in "messages":12 the number starts 8 + 3 = 11
  // characters in. stoull stops at the first character that is not a digit.
  return std::stoull(status.substr(value + field.size() + 3));
}

std::string http_get(unsigned short port, const std::string& target, const std::string& address) {
  const auto response =
      http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: orvane\r\nConnection: close\r\n\r\n", address);
  const auto body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return {};
  return response.substr(body + 4);
}

std::pair<int, std::string> run_to_exit(std::vector<std::string> args, const std::string& working_dir,
                                        std::chrono::milliseconds timeout) {
  server_process process(std::move(args), working_dir);
  const auto status = process.wait_exit(timeout);
  // A status of -1 means the process was still running at the timeout; its destructor then stops
  // it.
  return {status.value_or(-1), process.output()};
}

}  // namespace orvane::test

namespace orvane::test {

std::size_t server_process::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  // Reached when the process is gone or is an unreaped zombie, whose status file has no VmRSS
  // line.
  return 0;
}

int connect_loopback(unsigned short port) {
  // SOCK_CLOEXEC keeps servers started later from inheriting the socket, which would hold the
  // connection open after the test closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvane::test
