#pragma once
// The network files built into this program (see resources/).

#include <filesystem>

namespace orvane::gui::backend {

// The path of the built-in file `name`, extracted on first use into this
// run's private directory under <tmp>/orvane_gui_backend_res; the directory
// is removed at exit. Throws std::runtime_error("Resource \"<name>\" not
// found!") when the build does not carry that file.
std::filesystem::path resource_path(const char* name);

}  // namespace orvane::gui::backend
