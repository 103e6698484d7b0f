#pragma once
// Network namespaces of a test's own, for traffic that must not leave the
// machine's loopback otherwise (broadcasts). Needs root and iproute2; a test
// checks available() and skips itself when they cannot be made.

#include <string>
#include <vector>

namespace orvane::test {

// Two namespaces joined by a veth pair: "host" (10.77.0.1/24, with the
// default route and so the limited broadcast on the veth) and "radar"
// (10.77.0.2/24). Both have loopback up. Removed on destruction.
class veth_network {
 public:
  veth_network();
  ~veth_network();
  veth_network(const veth_network&) = delete;
  veth_network& operator=(const veth_network&) = delete;

  bool available() const { return available_; }
  // Why the namespaces could not be made.
  const std::string& why() const { return why_; }
  const std::string& host() const { return host_; }
  const std::string& radar() const { return radar_; }
  // Runs a program inside `name`: {"ip", "netns", "exec", name}.
  static std::vector<std::string> exec_prefix(const std::string& name);

 private:
  bool available_ = false;
  std::string why_;
  std::string host_, radar_;
};

// Moves the calling thread into a namespace until destroyed. Sockets made
// meanwhile stay in that namespace whichever thread uses them later.
class inside_namespace {
 public:
  explicit inside_namespace(const std::string& name);
  ~inside_namespace();
  inside_namespace(const inside_namespace&) = delete;
  inside_namespace& operator=(const inside_namespace&) = delete;

 private:
  int original_ = -1;
};

}  // namespace orvane::test
