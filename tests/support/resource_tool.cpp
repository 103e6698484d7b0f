// Test helper: a process with the test resources built in. For each name on
// the command line it prints "<path> <size>" of the extracted file (or the
// error), then "root <directory> <mode in octal>", and exits normally.
#include "resource_store/resource_store.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

namespace orvane::gui::backend {
resource_bundle test_resource_bundle();
}

namespace {
orvane::gui::backend::resource_store store(orvane::gui::backend::test_resource_bundle());
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    try {
      const auto path = store.path(argv[i]);
      std::printf("%s %ju\n", path.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
  }
  struct stat info {};
  const auto root = store.root();
  ::stat(root.c_str(), &info);
  std::printf("root %s %o\n", root.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  return 0;
}
