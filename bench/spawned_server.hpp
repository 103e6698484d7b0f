/*
 * A benchmark takes a port from free_port(), passes it in the arguments of a spawned_server, then
 * calls wait_for_port() before it measures. The process lives no longer than its spawned_server
 * object, so keep that object until the measurements are done.
 */
#pragma once
// The server binary run by a benchmark: started with its arguments, its
// output thrown away, stopped with SIGTERM and waited for when destroyed;
// a free port to give it, and a wait until it takes WebSocket handshakes.

#include "fixtures/ws_frames.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::bench {

inline unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // sin_port stays 0, so bind() has the kernel choose an unused port, which getsockname() then
  // reads back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class spawned_server {
 public:
  spawned_server(const std::string& binary, std::vector<std::string> args) {
    // argv will point into these strings, so the binary goes in first: a later insert could move
    // them and leave the pointers dangling.
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~spawned_server() {
    // After a failed spawn pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  spawned_server(const spawned_server&) = delete;
  spawned_server& operator=(const spawned_server&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool wait_for_port(unsigned short port) {
  // 200 tries with 50 ms after each failure: a server gets at least 10 s to come up.
  for (int i = 0; i < 200; ++i) {
    try {
      std::string leftover;
      ::close(orvane::test::raw_ws_connect(port, leftover));
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

}  // namespace orvane::bench
