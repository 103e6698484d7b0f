/*
 * Sets up a pair of linked network namespaces by running ip commands, and moves single threads in
 * and out of them with setns. Setup problems do not throw: veth_network stores the reason and
 * stays unavailable, so its destructor still runs and removes whatever was created.
 */
#include "support/netns.hpp"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

namespace orvane::test {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The process id separates concurrent test processes and the counter separates networks within
// one. Process 123456 gets "23456x0" first, so its interface "ovh23456x0" has 10 characters.
std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace

veth_network::veth_network() {
  const auto suffix = unique_suffix();
  host_ = "orvh" + suffix;
  radar_ = "orvr" + suffix;
  // Interface names have at most 15 characters.
  const auto host_if = "ovh" + suffix, radar_if = "ovr" + suffix;
  if (::geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  const std::string in_host = "ip netns exec " + host_ + " ", in_radar = "ip netns exec " + radar_ + " ";
  // The order matters: the namespaces must exist before the link is placed in them, and an
  // interface must be up before a route can use it.
  const std::vector<std::string> steps = {
      "ip netns add " + host_,
      "ip netns add " + radar_,
      "ip link add " + host_if + " netns " + host_ + " type veth peer name " + radar_if + " netns " + radar_,
      in_host + "ip link set lo up",
      in_host + "ip addr add 10.77.0.1/24 dev " + host_if,
      in_host + "ip link set " + host_if + " up",
      in_host + "ip route add default dev " + host_if,
      in_radar + "ip link set lo up",
      in_radar + "ip addr add 10.77.0.2/24 dev " + radar_if,
      in_radar + "ip link set " + radar_if + " up",
  };
  for (const auto& step : steps) {
    if (!run(step)) {
      why_ = "cannot make network namespaces here (" + step + " failed)";
      return;
    }
  }
  // Under emulation setns may be missing: then the namespaces are no use.
  try {
    inside_namespace probe(host_);
  } catch (const std::exception& e) {
    why_ = e.what();
    return;
  }
  available_ = true;
}

veth_network::~veth_network() {
  // Deleting a namespace deletes its end of the veth pair, and with it both.
  run("ip netns del " + host_);
  run("ip netns del " + radar_);
}

std::vector<std::string> veth_network::exec_prefix(const std::string& name) { return {"ip", "netns", "exec", name}; }

inside_namespace::inside_namespace(const std::string& name) {
  // Network namespaces belong to threads, so this opens the calling thread's own entry; /proc/self
  // would give the main thread's.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  // The thread stays in the namespace without this descriptor.
  if (target >= 0) ::close(target);
  if (!entered) {
    // A throwing constructor gets no destructor call, so the descriptor is closed here.
    if (original_ >= 0) ::close(original_);
    throw std::runtime_error("cannot enter network namespace " + name);
  }
}

// Must run on the thread that constructed the object, since setns moves the calling thread.
inside_namespace::~inside_namespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace orvane::test
