#pragma once
// Files carried inside the program image and written out on first use to a
// private directory of this process, which is removed again at exit.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>

namespace orvane::gui::backend {

struct embedded_resource {
  const char* name;
  std::size_t size;
  std::size_t offset;  // into the bundle's bytes
};

// What the build embedded: the entries and their contents, back to back.
struct resource_bundle {
  std::span<const embedded_resource> entries;
  const unsigned char* bytes;
};

// Name of the folder under the temporary directory that holds the per-run
// directories.
inline constexpr const char* resource_namespace = "orvane_gui_backend_res";

class resource_store {
 public:
  // `parent` defaults to <temporary directory>/orvane_gui_backend_res.
  explicit resource_store(resource_bundle bundle, std::filesystem::path parent = {});
  ~resource_store();  // removes this run's directory and everything in it
  resource_store(const resource_store&) = delete;
  resource_store& operator=(const resource_store&) = delete;

  // The path of resource `name`, written out first if it is not on disk yet.
  // Throws std::runtime_error("Resource \"<name>\" not found!") for a name the
  // bundle does not hold, and std::filesystem::filesystem_error when the
  // directory cannot be made or written.
  std::filesystem::path path(const char* name);

  // This run's directory; empty until the first request made it.
  std::filesystem::path root() const;

 private:
  const std::filesystem::path& make_root();  // with mutex_ held

  const resource_bundle bundle_;
  const std::filesystem::path parent_;
  mutable std::mutex mutex_;
  std::filesystem::path root_;
};

}  // namespace orvane::gui::backend
