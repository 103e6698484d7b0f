#pragma once
// A small filesystem of a test's own, to fill up: a tmpfs it mounts, and
// unmounts at the end. Mounting needs root (or a user namespace); where it
// is not allowed the test skips, saying why.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::test {

class small_disk {
 public:
  // A tmpfs of `size` ("2m") at `at`, made if missing.
  small_disk(std::filesystem::path at, const std::string& size) : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~small_disk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes the file `name` until the disk has at most `leave` bytes free
  // (0: until it takes no more).
  void fill(const std::string& name, std::int64_t leave) const {
    struct statvfs fs{};
    if (::statvfs(path_.c_str(), &fs) != 0) return;
    std::ofstream out(path_ / name, std::ios::binary);
    const std::string block(4096, 'x');
    for (auto left = static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize) - leave; left > 0 && out; left -= 4096)
      out << block;
  }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace orvane::test
