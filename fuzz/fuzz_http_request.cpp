// Requests on a client connection, as the server reads them: plain HTTP,
// WebSocket upgrades and what follows them, over a socket pair, judged by
// their Origin and Host against a list of allowed origins (a steering path
// refuses an origin that may only watch), and, for every other input, by
// the access token in their Authorization header or query.
#include "fuzz/quiet_log.hpp"
#include "ws/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>

#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

struct client : orvane::ws::connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

// A served folder ("/files/") of one small file, so names and byte ranges
// are read too.
std::shared_ptr<const orvane::ws::http_files> served() {
  static const auto files = [] {
    char name[] = "/tmp/orvane-fuzz-XXXXXX";
    const std::string folder = ::mkdtemp(name);
    std::ofstream(folder + "/a.mcap") << "0123456789";
    orvane::ws::http_files made;
    made["/files/"] = {.content_type = "application/octet-stream", .body = {}, .make = {}, .folder = folder, .post = {}, .work = {}, .headers = {}, .steers = true};
    return std::make_shared<const orvane::ws::http_files>(std::move(made));
  }();
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // The peer's bytes, then the end of its stream.
  for (std::size_t done = 0; done < size;) {
    const auto n = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(ends[1], SHUT_WR);
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(boost::asio::make_strand(context));
    socket.assign(boost::asio::ip::tcp::v4(), ends[0]);
    auto connection = std::make_shared<client>();
    connection->serve_http_files(served());
    static const auto origins = std::make_shared<const orvane::ws::origin_policy>(
        std::vector<std::string>{"https://viewer.example:8443"}, std::vector<std::string>{"vehicle"});
    connection->judge_origins(origins);
    static const auto access = [] {
      auto made = std::make_shared<orvane::ws::access_control>();
      made->tokens = orvane::ws::access_list::parse("view 0123456789abcdef-viewer\nrecord 0123456789abcdef-rec\n");
      return made;
    }();
    // Every other input asks for a token, so that both ways are read.
    if (size % 2 == 0) connection->check_tokens(access);
    connection->run(connection, "fuzz", std::move(socket));
    connection.reset();
    context.run();
  }
  ::close(ends[1]);
  return 0;
}
