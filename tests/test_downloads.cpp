// Files of the recording folder over HTTP: which bytes a Range header asks
// for, read as RFC 9110 reads it; what is not served; and downloads, which
// have places of their own and cannot keep WebSocket clients or /status out.
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "ws/folder_files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orvane::test;
using orvane::ws::range_answer;

namespace {

// A folder of the test's own, removed at the end.
struct temp_folder {
  temp_folder() {
    std::string name = (std::filesystem::temp_directory_path() / "orvane-downloads-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~temp_folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string get(unsigned short port, const std::string& target, const std::string& headers = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
}
std::string status_of(const std::string& answer) { return answer.substr(0, 12); }
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

struct range_case {
  const char* value;
  std::uint64_t size;
  range_answer answer;
  std::uint64_t first = 0, last = 0;  // for part
};

// RFC 9110, 14.1.1 and 14.1.2: range-unit "=" (int-range / suffix-range),
// first-pos, last-pos and suffix-length all 1*DIGIT, the unit compared
// without regard to case; an int-range whose last-pos is below its first-pos
// is invalid; a Range that does not parse is ignored.
const range_case range_cases[] = {
    {"bytes=0-1", 10, range_answer::part, 0, 1},
    {"bytes=0-0", 10, range_answer::part, 0, 0},
    {"bytes=9-9", 10, range_answer::part, 9, 9},
    {"bytes=2-", 10, range_answer::part, 2, 9},
    {"bytes=3-100", 10, range_answer::part, 3, 9},
    {"bytes=-3", 10, range_answer::part, 7, 9},
    {"bytes=-10", 10, range_answer::part, 0, 9},
    {"bytes=-11", 10, range_answer::part, 0, 9},
    {"Bytes=1-2", 10, range_answer::part, 1, 2},
    {"BYTES=-1", 10, range_answer::part, 9, 9},
    {"bytes=007-008", 10, range_answer::part, 7, 8},
    // Numbers of any length: past 64 bits they are still past the end.
    {"bytes=0-99999999999999999999999", 10, range_answer::part, 0, 9},
    {"bytes=-99999999999999999999999", 10, range_answer::part, 0, 9},
    {"bytes=18446744073709551615-", 10, range_answer::unsatisfiable},
    {"bytes=99999999999999999999999-", 10, range_answer::unsatisfiable},
    {"bytes=10-", 10, range_answer::unsatisfiable},
    {"bytes=10-20", 10, range_answer::unsatisfiable},
    {"bytes=-0", 10, range_answer::unsatisfiable},
    {"bytes=-000", 10, range_answer::unsatisfiable},
    // An empty file has no first byte; a suffix of it is the whole (nothing).
    {"bytes=0-", 0, range_answer::unsatisfiable},
    {"bytes=0-0", 0, range_answer::unsatisfiable},
    {"bytes=-0", 0, range_answer::unsatisfiable},
    {"bytes=-1", 0, range_answer::whole},
    // Not the grammar: ignored.
    {"", 10, range_answer::whole},
    {"bytes", 10, range_answer::whole},
    {"bytes=", 10, range_answer::whole},
    {"bytes=1", 10, range_answer::whole},
    {"bytes=-", 10, range_answer::whole},
    {"bytes=--1", 10, range_answer::whole},
    {"bytes=-1-", 10, range_answer::whole},
    {"bytes=-1-2", 10, range_answer::whole},
    {"bytes=1-2-3", 10, range_answer::whole},
    {"bytes= 0-1", 10, range_answer::whole},
    {"bytes=0 -1", 10, range_answer::whole},
    {"bytes=0- 1", 10, range_answer::whole},
    {"bytes=0-1 ", 10, range_answer::whole},
    {"bytes =0-1", 10, range_answer::whole},
    {" bytes=0-1", 10, range_answer::whole},
    {"bytes=\t0-1", 10, range_answer::whole},
    {"bytes=abc-3", 10, range_answer::whole},
    {"bytes=1-abc", 10, range_answer::whole},
    {"bytes=-abc", 10, range_answer::whole},
    {"bytes=+1-2", 10, range_answer::whole},
    {"bytes=1-+2", 10, range_answer::whole},
    {"bytes=-+2", 10, range_answer::whole},
    {"bytes=0x1-2", 10, range_answer::whole},
    {"bytes=1.5-2", 10, range_answer::whole},
    {"bytes=5-1", 10, range_answer::whole},
    {"bytes=10-5", 10, range_answer::whole},
    {"bytes=-5-", 0, range_answer::whole},
    {"bytesx=1-2", 10, range_answer::whole},
    {"byte=1-2", 10, range_answer::whole},
    {"lines=1-2", 10, range_answer::whole},
    {"=1-2", 10, range_answer::whole},
    // Several ranges: answered with the whole file, which the RFC allows.
    {"bytes=0-1,5-6", 10, range_answer::whole},
    {"bytes=0-1, 5-6", 10, range_answer::whole},
    {"bytes=20-30,40-", 10, range_answer::whole},
};

}  // namespace

TEST(RangeHeader, ReadAsTheRfcReadsIt) {
  for (const auto& c : range_cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\" of " + std::to_string(c.size) + " bytes");
    orvane::ws::byte_range range{12345, 12345};
    const auto answer = orvane::ws::read_range(c.value, c.size, range);
    EXPECT_EQ(static_cast<int>(answer), static_cast<int>(c.answer));
    if (answer == range_answer::part && c.answer == range_answer::part) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

namespace {
// A recording folder beside a radar replay, for a server that serves it;
// each test puts its files into `folder` before it starts the server.
struct recordings_folder {
  recordings_folder() {
    std::filesystem::create_directory(folder);
    write_radar_csv(dir.path / "front.csv", 50);
  }
  std::vector<std::string> server_args() const {
    return {"--radar_input", (dir.path / "front.csv").string(), "--record_folder", folder.string()};
  }
  temp_folder dir;
  const std::filesystem::path folder = dir.path / "recordings";
};
}  // namespace

// The same rules through the real server, on a 10-byte file; links of both
// kinds are neither served nor listed.
TEST(RecordingDownloads, RangesAndLinksThroughTheServer) {
  const recordings_folder recordings;
  const auto& dir = recordings.dir;
  const auto& folder = recordings.folder;
  write_file(folder / "ten.mcap", "0123456789");
  write_file(folder / "empty.mcap", "");
  write_file(dir.path / "secret.mcap", "not for download");
  std::filesystem::create_hard_link(dir.path / "secret.mcap", folder / "outside.mcap");
  write_file(folder / "twice.mcap", "one file, two names");
  std::filesystem::create_hard_link(folder / "twice.mcap", folder / "twice-again.mcap");
  unsigned short port = 0;
  auto server = server_process::start_listening(recordings.server_args(), port);

  struct through_server {
    const char* file;
    const char* range;  // null: no Range header
    const char* status;
    const char* body;
    const char* content_range;  // null: not looked at
  };
  const through_server cases[] = {
      {"ten.mcap", nullptr, "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=1-2", "HTTP/1.1 206", "12", "bytes 1-2/10"},
      {"ten.mcap", "Bytes=-3", "HTTP/1.1 206", "789", "bytes 7-9/10"},
      {"ten.mcap", "bytes=4-", "HTTP/1.1 206", "456789", "bytes 4-9/10"},
      {"ten.mcap", "bytes= 0-1", "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=abc-3", "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=+1-2", "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=1-2-3", "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=-", "HTTP/1.1 200", "0123456789", nullptr},
      {"ten.mcap", "bytes=10-", "HTTP/1.1 416", nullptr, "bytes */10"},
      {"ten.mcap", "bytes=-0", "HTTP/1.1 416", nullptr, "bytes */10"},
      {"empty.mcap", "bytes=0-", "HTTP/1.1 416", nullptr, "bytes */0"},
      {"empty.mcap", "bytes=-5", "HTTP/1.1 200", "", nullptr},
      {"outside.mcap", nullptr, "HTTP/1.1 404", nullptr, nullptr},
      {"twice.mcap", nullptr, "HTTP/1.1 404", nullptr, nullptr},
      {"twice-again.mcap", "bytes=0-1", "HTTP/1.1 404", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.range ? c.range : "(no Range)"));
    const auto answer =
        get(port, std::string("/recordings/") + c.file, c.range ? std::string("Range: ") + c.range + "\r\n" : "");
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    if (c.body) {
      EXPECT_EQ(body_of(answer), c.body);
    }
    if (c.content_range) {
      EXPECT_NE(answer.find(std::string("\r\nContent-Range: ") + c.content_range + "\r\n"), std::string::npos)
          << answer.substr(0, 300);
    }
  }
  const auto listing = http_get(port, "/recordings");
  EXPECT_NE(listing.find("\"ten.mcap\""), std::string::npos) << listing;
  for (const char* linked : {"outside.mcap", "twice.mcap", "twice-again.mcap"})
    EXPECT_EQ(listing.find(std::string("\"") + linked + "\""), std::string::npos) << linked << " in " << listing;
}

namespace {

// A client that asks for a file and then reads nothing: its receive buffer
// is made small before it connects, so the server's writes soon stop.
struct stalled_download {
  // `headers`: more header lines, each ending in "\r\n".
  explicit stalled_download(unsigned short port, const std::string& target, const std::string& headers = "") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~stalled_download() { ::close(fd); }
  stalled_download(const stalled_download&) = delete;
  stalled_download& operator=(const stalled_download&) = delete;

  // What has arrived, left unread; empty when nothing came within `timeout`.
  std::string peek(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[1024];
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads to the end of the stream: the bytes received, or nothing when the
  // stream did not end within `timeout`.
  std::optional<std::uint64_t> drain(std::chrono::milliseconds timeout) const {
    std::uint64_t total = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
      if (n > 0) total += static_cast<std::uint64_t>(n);
    }
  }

  int fd = -1;
  bool sent = false;
};

}  // namespace

// 32 downloads that read nothing: 4 go, the rest are told to come back, and
// meanwhile a new WebSocket client and /status are served at once. The
// stalled ones are dropped once they have taken nothing for 15 s, and their
// places serve the next.
TEST(RecordingDownloads, StalledDownloadsKeepNoClientOut) {
  const recordings_folder recordings;
  const auto& folder = recordings.folder;
  constexpr std::uint64_t big_size = 64u << 20;
  write_file(folder / "big.mcap", "");
  std::filesystem::resize_file(folder / "big.mcap", big_size);  // sparse: no disk taken
  write_file(folder / "small.mcap", "0123456789");
  unsigned short port = 0;
  auto server = server_process::start_listening(recordings.server_args(), port);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<stalled_download>> downloads;
  for (int i = 0; i < 32; ++i) {
    downloads.push_back(std::make_unique<stalled_download>(port, "/recordings/big.mcap"));
    ASSERT_TRUE(downloads.back()->sent);
  }
  // Every request is answered (a download's head, or a refusal) before the
  // others come.
  std::vector<std::string> heads;
  for (const auto& d : downloads) heads.push_back(d->peek(5s));

  const auto before_client = std::chrono::steady_clock::now();
  std::unique_ptr<ws_client> client;
  EXPECT_NO_THROW(client = std::make_unique<ws_client>(port, 5s));
  const auto status = http_get(port, "/status");
  const auto both_served = std::chrono::steady_clock::now() - before_client;
  EXPECT_NE(status.find("\"clients\""), std::string::npos) << status.substr(0, 200);
  EXPECT_LT(both_served, 3s) << "a new client and /status wait behind the downloads";

  std::vector<stalled_download*> going;
  int refused = 0;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& head = heads[i];
    if (head.starts_with("HTTP/1.1 200")) {
      going.push_back(downloads[i].get());
    } else {
      EXPECT_EQ(status_of(head), "HTTP/1.1 503") << head;
      EXPECT_NE(head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << head;
      ++refused;
    }
  }
  EXPECT_EQ(going.size(), 4u);
  EXPECT_EQ(refused, 28);

  // The stalled downloads are dropped: not before the stall timeout, and
  // well before anything the size of the file would allow.
  const std::string dropped = "Dropped a download that took nothing for 15 s";
  while (server->count(dropped) < going.size() && std::chrono::steady_clock::now() - started < 45s)
    std::this_thread::sleep_for(100ms);
  const auto dropped_after = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(server->count(dropped), going.size()) << server->output();
  EXPECT_GT(dropped_after, 12s);
  EXPECT_LT(dropped_after, 45s);
  for (auto* d : going) {
    const auto received = d->drain(10s);
    ASSERT_TRUE(received.has_value()) << "the server closed the download";
    ASSERT_LT(*received, big_size) << "a dropped download is cut short";
  }
  // Their places are free again.
  EXPECT_EQ(body_of(get(port, "/recordings/small.mcap")), "0123456789");
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->ended());
}

namespace {

// The bytes [first, first + length) of the file at `path`.
std::string bytes_of(const std::filesystem::path& path, std::uint64_t first, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  return bytes;
}

// A sparse file of `size` bytes with a marked stretch at each of `marks`
// (the offset in its text), so that bytes from the wrong place differ.
void write_marked_file(const std::filesystem::path& path, std::uint64_t size, const std::vector<std::uint64_t>& marks) {
  write_file(path, "");
  std::filesystem::resize_file(path, size);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto at : marks) {
    out.seekp(static_cast<std::streamoff>(at));
    out << "mark at " << at << ".";
  }
}

std::string header_of(const std::string& answer, const std::string& name) {
  const auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
  const auto from = at + 4 + name.size();
  return answer.substr(from, answer.find("\r\n", from) - from);
}

}  // namespace

// Ranges of a 300 MiB file, the last bytes and stretches larger than any
// range could be read into memory at once, come back exactly: a range goes
// out piece by piece, as the whole file does.
TEST(RecordingDownloads, RangesOfALargeFileComeBackExactly) {
  const recordings_folder recordings;
  const auto& folder = recordings.folder;
  constexpr std::uint64_t size = 300u << 20, mib = 1u << 20;
  write_marked_file(folder / "large.mcap", size,
                    {0, size - 80 * mib, size - 80 * mib + 5 * mib + 3, size - 4096, size - 20});
  unsigned short port = 0;
  auto server = server_process::start_listening(recordings.server_args(), port);

  struct large_range {
    std::string range;
    std::uint64_t first, length;
  };
  const large_range cases[] = {
      {"bytes=-4096", size - 4096, 4096},
      {"bytes=" + std::to_string(size - 80 * mib) + "-", size - 80 * mib, 80 * mib},
      {"bytes=" + std::to_string(size - 80 * mib + 1) + "-" + std::to_string(size - 2), size - 80 * mib + 1,
       80 * mib - 2},
      {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 1000), size - 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = get(port, "/recordings/large.mcap", "Range: " + c.range + "\r\n");
    ASSERT_EQ(status_of(answer), "HTTP/1.1 206") << answer.substr(0, 300);
    EXPECT_EQ(header_of(answer, "Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                      std::to_string(c.first + c.length - 1) + "/" +
                                                      std::to_string(size));
    EXPECT_EQ(header_of(answer, "Content-Length"), std::to_string(c.length));
    const auto body = body_of(answer);
    ASSERT_EQ(body.size(), c.length);
    EXPECT_TRUE(body == bytes_of(folder / "large.mcap", c.first, c.length)) << "the bytes differ";
  }
}

// A range of a file has a place among the downloads as the whole file has:
// of 6 stalled ranges 4 go and 2 are told to come back, and those that go
// are dropped once they have taken nothing for 15 s.
TEST(RecordingDownloads, StalledRangesHavePlacesAndAreDropped) {
  const recordings_folder recordings;
  const auto& folder = recordings.folder;
  constexpr std::uint64_t size = 300u << 20;
  write_file(folder / "large.mcap", "");
  std::filesystem::resize_file(folder / "large.mcap", size);
  unsigned short port = 0;
  auto server = server_process::start_listening(recordings.server_args(), port);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<stalled_download>> downloads;
  for (int i = 0; i < 6; ++i) {
    downloads.push_back(std::make_unique<stalled_download>(port, "/recordings/large.mcap", "Range: bytes=1000-\r\n"));
    ASSERT_TRUE(downloads.back()->sent);
  }
  std::vector<stalled_download*> going;
  int refused = 0;
  for (const auto& d : downloads) {
    const auto head = d->peek(5s);
    if (head.starts_with("HTTP/1.1 206")) {
      EXPECT_NE(head.find("\r\nContent-Range: bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size)),
                std::string::npos)
          << head;
      going.push_back(d.get());
    } else {
      EXPECT_EQ(status_of(head), "HTTP/1.1 503") << head;
      ++refused;
    }
  }
  EXPECT_EQ(going.size(), 4u);
  EXPECT_EQ(refused, 2);
  const std::string dropped = "Dropped a download that took nothing for 15 s";
  while (server->count(dropped) < going.size() && std::chrono::steady_clock::now() - started < 45s)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->count(dropped), going.size()) << server->output();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 12s);
  for (auto* d : going) {
    const auto received = d->drain(10s);
    ASSERT_TRUE(received.has_value()) << "the server closed the download";
    ASSERT_LT(*received, size) << "a dropped download is cut short";
  }
}

// A slow disk holds no I/O thread: while listings of the folder that each
// take 2 s wait for the file threads, more of them than the server has I/O
// threads, /status and a new WebSocket client's Config are answered at once,
// and every listing is answered in its turn.
TEST(RecordingDownloads, ASlowListingHoldsUpNoClient) {
  const recordings_folder recordings;
  const auto& folder = recordings.folder;
  write_file(folder / "small.mcap", "0123456789");
  unsigned short port = 0;
  auto server = server_process::start_listening_hooked({"slow_listing=2000"}, recordings.server_args(), port);

  // One more than the server's I/O threads (one a core), within the pending
  // connections it takes (32) with room for the two that follow.
  const auto listings = std::min(28u, std::max(1u, std::thread::hardware_concurrency()) + 1);
  std::vector<std::unique_ptr<stalled_download>> asked;
  for (unsigned i = 0; i < listings; ++i) {
    asked.push_back(std::make_unique<stalled_download>(port, "/recordings"));
    ASSERT_TRUE(asked.back()->sent);
  }
  std::this_thread::sleep_for(500ms);  // every request read, and its listing begun or waiting

  const auto before_status = std::chrono::steady_clock::now();
  const auto status = http_get(port, "/status");
  const auto status_took = std::chrono::steady_clock::now() - before_status;
  EXPECT_NE(status.find("\"clients\""), std::string::npos) << status.substr(0, 200);
  EXPECT_LT(status_took, 500ms) << "/status waited behind the listings";

  const auto before_client = std::chrono::steady_clock::now();
  ws_client client(port, 5s);
  client.send(config_request(false));
  const auto reply = client.next_of(orvane::fbs::MessageType_Config, 5s);
  const auto client_took = std::chrono::steady_clock::now() - before_client;
  EXPECT_TRUE(reply.has_value());
  EXPECT_LT(client_took, 500ms) << "a new client waited behind the listings";

  // 2 s each, file_threads at a time.
  for (const auto& a : asked) {
    EXPECT_EQ(status_of(a->peek(60s)), "HTTP/1.1 200");
    EXPECT_NE(a->peek(1s).find("\"small.mcap\""), std::string::npos);
  }
}
