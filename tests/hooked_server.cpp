// The server as the tests run it when they need a fault made on purpose:
// the shipped server, with test hooks set from leading arguments first.
//
//   orvane_gui_backend_hooked [--hook NAME=VALUE]... SERVER-OPTIONS...
//
//   fail_messages_above=BYTES      a provider fails to send every message larger
//   slow_picture_conversion_ms=MS  each picture conversion takes MS more
//   slow_cloud_packing_ms=MS       each cloud made takes MS more
//   slow_provider=KIND:MS          making and stopping a provider of KIND take MS more
//   slow_restart=MS                restarting each provider (a seek, a loop) takes MS more
//   slow_listing=MS                each listing of the recording folder takes MS more
//
// The shipped binary has none of them, and reads no environment variable.

#include "app/provider_registry.hpp"
#include "app/recordings_listing.hpp"
#include "app/replay_timeline.hpp"
#include "app/server_main.hpp"
#include "distribution/cloud_conversion.hpp"
#include "distribution/data_provider.hpp"
#include "distribution/picture_conversion.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace backend = orvane::gui::backend;

namespace {

bool set_hook(const std::string& hook) {
  const auto equals = hook.find('=');
  if (equals == std::string::npos) return false;
  const auto name = hook.substr(0, equals), value = hook.substr(equals + 1);
  try {
    if (name == "fail_messages_above") {
      backend::fail_messages_above(std::stoul(value));
    } else if (name == "slow_picture_conversion_ms") {
      backend::slow_picture_conversion(std::chrono::milliseconds(std::stoul(value)));
    } else if (name == "slow_cloud_packing_ms") {
      backend::slow_cloud_packing(std::chrono::milliseconds(std::stoul(value)));
    } else if (name == "slow_restart") {
      backend::slow_restarts(std::chrono::milliseconds(std::stoul(value)));
    } else if (name == "slow_listing") {
      backend::slow_recordings_listing(std::chrono::milliseconds(std::stoul(value)));
    } else if (name == "slow_provider") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) return false;
      backend::slow_providers(value.substr(0, colon), std::chrono::milliseconds(std::stoul(value.substr(colon + 1))));
    } else {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]) == "--hook"; i += 2) {
    if (!set_hook(argv[i + 1])) {
      std::cerr << "orvane_gui_backend_hooked: unknown or malformed hook " << argv[i + 1] << "\n";
      return 2;
    }
  }
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  return backend::server_main(static_cast<int>(rest.size()) - 1, rest.data());
}
