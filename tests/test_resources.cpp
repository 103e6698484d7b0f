// The resource store: extraction on first use, one private directory per
// run, the not-found error, and cleanup at exit (with a helper process).
#include "resource_store/resource_store.hpp"
#include "support/radar_csv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::gui::backend {
resource_bundle test_resource_bundle();
}

using namespace orvane::gui::backend;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller's comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the byte values 0 to 255 three times over, 3 * 256 = 768 bytes, the size the helper
// process is expected to print for this file. Every byte value occurs, zero and line ends
// included, so truncation or text conversion would show.
std::string expected_tiny_network() {
  std::string bytes;
  for (int copy = 0; copy < 3; ++copy)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

}  // namespace

TEST(Resources, ExtractsOnFirstUseAndNeverRewrites) {
  orvane::test::temp_dir tmp;
  fs::path root;
  {
    // The store lives in this inner block so that its destructor runs before the checks on what is
    // left on disk; root is declared outside to outlive it.
    resource_store store(test_resource_bundle(), tmp.path / resource_namespace);
    EXPECT_TRUE(store.root().empty());
    EXPECT_FALSE(fs::exists(tmp.path / resource_namespace)) << "nothing is made before the first request";

    const auto network = store.path("tiny-network.blob");
    root = store.root();
    EXPECT_EQ(network, root / "tiny-network.blob");
    EXPECT_EQ(root.parent_path(), tmp.path / resource_namespace);
    EXPECT_EQ(root.filename().string().size(), 16u);
    EXPECT_EQ(read_file(network), expected_tiny_network());
    // The second file follows the first in the image: its offset is right.
    EXPECT_EQ(read_file(store.path("labels.blob")), "background\nvehicle\ncaution\n");

    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the run's directory is private";

    // A second request returns the same path and leaves the file alone.
    { std::ofstream(network, std::ios::trunc) << "changed"; }
    EXPECT_EQ(store.path("tiny-network.blob"), network);
    // The marker text survives only if the second request did not extract again.
    EXPECT_EQ(read_file(network), "changed");

    try {
      store.path("missing.blob");
      FAIL() << "an unknown name must throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Resource \"missing.blob\" not found!");
    }
  }
  EXPECT_FALSE(fs::exists(root)) << "the run's directory goes with the store";
  EXPECT_TRUE(fs::is_directory(tmp.path / resource_namespace));
}

TEST(Resources, ConcurrentRequestsWriteOnce) {
  orvane::test::temp_dir tmp;
  resource_store store(test_resource_bundle(), tmp.path / resource_namespace);
  std::vector<std::thread> threads;
  std::vector<fs::path> paths(8);
  // Even indices ask for the network and odd ones for the labels, so four threads compete for each
  // file. Each thread writes only its own, already allocated element, so the vector needs no lock.
  for (std::size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] { paths[i] = store.path(i % 2 ? "labels.blob" : "tiny-network.blob"); });
  for (auto& t : threads) t.join();
  // Each path is compared with the first request for the same file: index 6 with 0, index 7 with
  // 1.
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], paths[i % 2]);
  EXPECT_EQ(read_file(paths[0]), expected_tiny_network());
}

TEST(Resources, RefusesASharedFolderOthersCanRewrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
  orvane::test::temp_dir tmp;
  const auto parent = tmp.path / resource_namespace;
  fs::create_directory(parent);
  fs::permissions(parent, fs::perms::all);  // world-writable, not sticky
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  resource_store store(test_resource_bundle(), parent);
  EXPECT_THROW(store.path("labels.blob"), std::runtime_error);
  // The same store is asked again, so a refused request must not stop a later one from succeeding
  // once the sticky bit is set.
  fs::permissions(parent, fs::perms::sticky_bit, fs::perm_options::add);
  EXPECT_EQ(read_file(store.path("labels.blob")), "background\nvehicle\ncaution\n");
}

TEST(Resources, EachProcessHasItsOwnDirectoryRemovedAtExit) {
  orvane::test::temp_dir tmp;
  const std::string command = "TMPDIR='" + tmp.path.string() + "' " ORVANE_SERVER_LAUNCHER " " ORVANE_RESOURCE_TOOL
                              " tiny-network.blob labels.blob tiny-network.blob nothing.blob";
  // Both start before either ends.
  FILE* first = ::popen(command.c_str(), "r");
  FILE* second = ::popen(command.c_str(), "r");
  ASSERT_TRUE(first && second);
  // Reads to end of file before pclose, which waits for the helper and yields its exit status; 0
  // means it ended normally despite the unknown name.
  auto read_all = [](FILE* f) {
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, f)) text += buffer;
    EXPECT_EQ(::pclose(f), 0);
    return text;
  };
  const auto outputs = std::vector<std::string>{read_all(first), read_all(second)};

  std::vector<std::string> roots;
  for (const auto& output : outputs) {
    std::istringstream lines(output);
    // One line for each of the four requested names, then the root line. A line the helper did not
    // print stays empty and fails the checks below.
    std::vector<std::string> line(5);
    for (auto& l : line) std::getline(lines, l);
    const auto parent = (tmp.path / resource_namespace).string();
    EXPECT_EQ(line[0].rfind(parent, 0), 0u) << output;
    EXPECT_NE(line[0].find("/tiny-network.blob 768"), std::string::npos) << output;
    // 27 bytes are 11 + 8 + 8, the three labels with their line ends.
    EXPECT_NE(line[1].find("/labels.blob 27"), std::string::npos) << output;
    EXPECT_EQ(line[2], line[0]) << "asked twice, same file";
    EXPECT_EQ(line[3], "error Resource \"nothing.blob\" not found!");
    ASSERT_EQ(line[4].rfind("root ", 0), 0u) << output;
    EXPECT_EQ(line[4].substr(line[4].size() - 4), " 700");
    // Cuts "root " (5 characters) from the front and " 700" (4) from the back: "root /t/x 700" has
    // 13 characters, and 13 - 9 = 4 leaves "/t/x".
    roots.push_back(line[4].substr(5, line[4].size() - 9));
  }
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_NE(roots[0], roots[1]);
  // After both exits only the shared, empty folder remains.
  EXPECT_TRUE(fs::is_directory(tmp.path / resource_namespace));
  EXPECT_TRUE(fs::is_empty(tmp.path / resource_namespace));
}
