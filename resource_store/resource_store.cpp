#include "resource_store/resource_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::gui::backend {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The folder is shared by every user's runs, so it must be a real directory
// in which nobody else can rename or replace our entries: our own, or a
// sticky one such as /tmp itself.
void check_parent(const fs::path& parent) {
  struct stat info {};
  if (::lstat(parent.c_str(), &info) != 0) throw_errno("Cannot inspect the resource folder", parent);
  if (!S_ISDIR(info.st_mode))
    throw std::runtime_error("The resource folder " + parent.string() + " is not a directory");
  if (info.st_uid != ::geteuid() && (info.st_mode & S_ISVTX) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw std::runtime_error("The resource folder " + parent.string() +
                             " is writable by other users and not sticky; refusing to use it");
}

// Ten lowercase letters from the minimal-standard generator seeded by the
// clock; mkdtemp adds six more and guarantees the name is new.
std::string directory_template() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t state = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) %
                        2147483647u;
  if (state == 0) state = 1;
  std::string name;
  for (int i = 0; i < 10; ++i) {
    state = state * 16807u % 2147483647u;
    name += static_cast<char>('a' + state % 26);
  }
  return name + "XXXXXX";
}

}  // namespace

resource_store::resource_store(resource_bundle bundle, fs::path parent)
    : bundle_(bundle), parent_(parent.empty() ? fs::temp_directory_path() / resource_namespace : std::move(parent)) {}

resource_store::~resource_store() {
  if (root_.empty()) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path resource_store::root() const {
  const std::lock_guard lock(mutex_);
  return root_;
}

const fs::path& resource_store::make_root() {
  if (!root_.empty()) return root_;
  if (fs::create_directories(parent_)) {
    // Made by this run: open it to every user's runs, as /tmp is.
    fs::permissions(parent_, fs::perms::all | fs::perms::sticky_bit);
  }
  check_parent(parent_);
  const auto pattern = (parent_ / directory_template()).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw_errno("Cannot create the resource directory", pattern);
  root_ = fs::path(name.data());
  return root_;
}

fs::path resource_store::path(const char* name) {
  // Writing under the lock is deliberate: two providers asking for the same
  // network at once must neither write it twice nor read it half written.
  const std::lock_guard lock(mutex_);
  const auto file = make_root() / name;
  if (fs::exists(file)) return file;
  const std::string wanted(name);
  for (const auto& entry : bundle_.entries) {
    if (wanted != entry.name) continue;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bundle_.bytes + entry.offset), static_cast<std::streamsize>(entry.size));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(file, ignored);
      throw fs::filesystem_error("Cannot write the resource file", file,
                                 std::make_error_code(std::errc::io_error));
    }
    return file;
  }
  throw std::runtime_error("Resource \"" + wanted + "\" not found!");
}

}  // namespace orvane::gui::backend
