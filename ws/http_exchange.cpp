#include "ws/http_exchange.hpp"

#include "impl/peer_log.hpp"  // private to this folder
#include "logging/log_text.hpp"
#include "ws/folder_files.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {
// Most the request's read buffer may hold: its header (8 KiB at most) and a
// body of a client message's size.
constexpr std::size_t read_buffer_limit = 80 * 1024;
}  // namespace

http_exchange::http_exchange(net::ip::tcp::socket socket, hooks with)
    : hooks_(std::move(with)), ws_(std::move(socket)), read_buffer_(read_buffer_limit) {}

void http_exchange::run(std::shared_ptr<void> keep) {
  auto& tcp = ws_.next_layer();
  tcp.expires_after(request_timeout);
  http::async_read(tcp, read_buffer_, request_,
                   [this, keep](const boost::system::error_code& ec, std::size_t) { on_request(keep, ec); });
}

void http_exchange::close() {
  if (released_) return;
  boost::system::error_code ignored;
  ws_.next_layer().socket().close(ignored);
}

std::vector<std::string> offered_subprotocols(std::string_view value) {
  std::vector<std::string> offered;
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) offered.emplace_back(token);
  }
  return offered;
}

void http_exchange::on_request(const std::shared_ptr<void>& keep, const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream && read_buffer_.size() == 0) {
    // A port scan, or a check that the port is open.
    BOOST_LOG_TRIVIAL(debug) << "A peer connected and closed without a request";
    return;
  }
  if (ec == http::error::header_limit) {
    answer_refusal(keep, 431, "Request header fields too large\n");
    return;
  }
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::connection_reset) {
    gone_log().write(boost::log::trivial::info,
                     [&] { return "A peer closed its connection before its request was complete: " + ec.message(); });
    return;
  }
  if (ec) {
    peer_log().write(boost::log::trivial::error,
                     [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
    return;
  }
  if (!websocket::is_upgrade(request_)) {
    answer_file(keep);
    return;
  }
  if (!hooks_.admit) {
    accept_upgrade(keep);
    return;
  }
  // The answer waits, holding the connection, until a slot is ours or the
  // wait is over; then it goes on on the strand.
  hooks_.admit([this, keep, post = hooks_.post](bool taken) {
    post([this, keep, taken] {
      if (taken)
        accept_upgrade(keep);
      else
        answer_refusal(keep, 503, "Too many clients are connected; try again later\n");
    });
  });
}

void http_exchange::accept_upgrade(const std::shared_ptr<void>& keep) {
  hooks_.admitted(request_.target());
  ws_.next_layer().expires_never();
  // Beast answers the upgrade only; the frames are the connection's.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  std::string subprotocol;
  if (hooks_.choose_subprotocol)
    subprotocol = hooks_.choose_subprotocol(offered_subprotocols(request_[http::field::sec_websocket_protocol]));
  ws_.set_option(websocket::stream_base::decorator(
      [name = hooks_.server_name, subprotocol = std::move(subprotocol)](websocket::response_type& res) {
        res.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + name);
        if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
      }));
  // Frames come only after our answer; nothing read so far belongs to them.
  read_buffer_.clear();
  ws_.async_accept(request_, [this, keep](const boost::system::error_code& ec) {
    if (ec) {
      peer_log().write(boost::log::trivial::error,
                       [&] { return "Failed to accept the websocket handshake: " + ec.message(); });
      hooks_.upgraded(nullptr);
      return;
    }
    auto socket = ws_.next_layer().release_socket();
    released_ = true;
    hooks_.upgraded(&socket);
  });
}

void http_exchange::answer_refusal(const std::shared_ptr<void>& keep, unsigned status, const std::string& text,
                                   std::chrono::seconds retry_after) {
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  if (retry_after.count() > 0) response->set(http::field::retry_after, std::to_string(retry_after.count()));
  response->body() = text;
  peer_log().write(boost::log::trivial::warning, [&] {
    return "Refused a connection with HTTP " + std::to_string(status) + ": " + text.substr(0, text.size() - 1);
  });
  send_answer(keep, std::move(response), request_timeout);
}

void http_exchange::send_answer(const std::shared_ptr<void>& keep,
                                std::shared_ptr<http::response<http::string_body>> response,
                                std::chrono::seconds timeout) {
  response->keep_alive(false);
  response->set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + hooks_.server_name);
  response->prepare_payload();
  auto& tcp = ws_.next_layer();
  tcp.expires_after(timeout);
  http::async_write(tcp, *response, [this, keep, response](const boost::system::error_code& ec, std::size_t) {
    if (ec)
      peer_log().write(boost::log::trivial::warning,
                       [&] { return "Failed to answer an HTTP request: " + ec.message(); });
    boost::system::error_code ignored;
    ws_.next_layer().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  });
}

void http_exchange::answer_file(const std::shared_ptr<void>& keep) {
  auto response = std::make_shared<http::response<http::string_body>>();
  response->version(request_.version());
  response->set(http::field::cache_control, "no-cache");
  response->set("X-Content-Type-Options", "nosniff");
  std::string_view path = request_.target();
  path = path.substr(0, path.find('?'));
  const http_file* file = nullptr;
  if (hooks_.files) {
    const auto found = hooks_.files->find(path);
    if (found != hooks_.files->end() && found->second.folder.empty()) file = &found->second;
    // A folder: the longest prefix ending in '/' that names one.
    const auto slash = path.rfind('/');
    if (!file && slash != std::string_view::npos && request_.method() == http::verb::get) {
      const auto folder = hooks_.files->find(path.substr(0, slash + 1));
      if (folder != hooks_.files->end() && !folder->second.folder.empty()) {
        answer_folder_file(keep, folder->second, path.substr(slash + 1));
        return;
      }
    }
  }
  if (file && file->post) {
    if (request_.method() != http::verb::post) {
      response->result(http::status::method_not_allowed);
      response->set(http::field::allow, "POST");
      response->set(http::field::content_type, "text/plain; charset=utf-8");
      response->body() = "Only POST requests are served here.\n";
    } else {
      const std::string_view target = request_.target();
      const auto question = target.find('?');
      const auto [status, body] =
          file->post(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
      response->result(static_cast<http::status>(status));
      response->set(http::field::content_type, file->content_type);
      response->body() = body;
    }
  } else if (request_.method() != http::verb::get) {
    response->result(http::status::method_not_allowed);
    response->set(http::field::allow, "GET");
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Only GET requests and WebSocket connections are served here.\n";
  } else if (!file) {
    response->result(http::status::not_found);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = "Not found\n";
  } else {
    response->result(http::status::ok);
    response->set(http::field::content_type, file->content_type);
    if (file->make)
      response->body() = file->make();
    else
      response->body() = file->body;
  }
  BOOST_LOG_TRIVIAL(debug) << "HTTP " << orvane::gui::backend::log_text(request_.method_string()) << " "
                           << orvane::gui::backend::log_text(request_.target()) << ": " << response->result_int();
  send_answer(keep, std::move(response), answer_timeout);
}

// A file's answer, written a piece at a time so that each piece can have
// its own deadline.
struct http_exchange::file_answer {
  // Writes the next piece, then calls `then` with the error and whether the
  // whole answer is written.
  std::function<void(beast::tcp_stream&, std::function<void(const beast::error_code&, bool done)>)> write_some;
  std::shared_ptr<void> place;  // among the downloads, held until the answer ends
  std::chrono::steady_clock::time_point deadline;
};

namespace {
template <class Body>
auto in_pieces(std::shared_ptr<http::response<Body>> response) {
  auto serializer = std::make_shared<http::serializer<false, Body>>(*response);
  return [response, serializer](beast::tcp_stream& stream,
                                std::function<void(const beast::error_code&, bool done)> then) {
    http::async_write_some(stream, *serializer,
                           [serializer, then = std::move(then)](const beast::error_code& ec, std::size_t) {
                             then(ec, serializer->is_done());
                           });
  };
}
}  // namespace

void http_exchange::answer_folder_file(const std::shared_ptr<void>& keep, const http_file& folder,
                                       std::string_view name) {
  namespace fs = std::filesystem;
  const auto answer_text = [&](http::status status, const std::string& text, const std::string& content_range) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (!content_range.empty()) response->set(http::field::content_range, content_range);
    response->body() = text;
    BOOST_LOG_TRIVIAL(debug) << "HTTP GET " << orvane::gui::backend::log_text(request_.target()) << ": "
                             << response->result_int();
    send_answer(keep, std::move(response), answer_timeout);
  };
  // A name that could reach past the folder, a link, a file with a second
  // name (a hard link may be a file of any other folder), or anything but a
  // regular file is not there.
  const fs::path path = fs::path(folder.folder) / std::string(name);
  std::error_code ec;
  if (!plain_file_name(name) || !fs::is_regular_file(fs::symlink_status(path, ec))) {
    answer_text(http::status::not_found, "Not found\n", "");
    return;
  }
  // What is opened is checked, not the name: it may have changed meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened_stat {};
  if (fd < 0 || ::fstat(fd, &opened_stat) != 0 || !S_ISREG(opened_stat.st_mode) || opened_stat.st_nlink != 1) {
    if (fd >= 0) ::close(fd);
    answer_text(http::status::not_found, "Not found\n", "");
    return;
  }
  auto whole = std::make_shared<http::response<http::file_body>>();
  beast::file opened_file;
  opened_file.native_handle(fd);
  beast::error_code opened;
  whole->body().reset(std::move(opened_file), opened);
  if (opened) {
    answer_text(http::status::not_found, "Not found\n", "");
    return;
  }
  const auto size = whole->body().size();
  byte_range range{};
  const auto asked = read_range(request_[http::field::range], size, range);
  if (asked == range_answer::unsatisfiable) {
    answer_text(http::status::range_not_satisfiable, "The range is past the end of the file\n",
                "bytes */" + std::to_string(size));
    return;
  }
  auto answer = std::make_shared<file_answer>();
  if (hooks_.download_place) {
    answer->place = hooks_.download_place();
    if (!answer->place) {
      answer_refusal(keep, 503, "Too many downloads are under way; try again later\n", download_retry_after);
      return;
    }
  }
  answer->deadline = std::chrono::steady_clock::now() + download_time_limit;
  const auto length = range.last - range.first + 1;
  if (asked == range_answer::part && length <= max_range_bytes) {
    auto& file = whole->body().file();
    std::string bytes(length, '\0');
    beast::error_code read_ec;
    file.seek(range.first, read_ec);
    std::size_t got = 0;
    while (!read_ec && got < length) {
      const auto n = file.read(bytes.data() + got, length - got, read_ec);
      if (n == 0) break;
      got += n;
    }
    if (read_ec || got != length) {
      answer_text(http::status::internal_server_error, "The file could not be read\n", "");
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>(http::status::partial_content,
                                                                        request_.version());
    response->set(http::field::content_type, folder.content_type);
    response->set(http::field::accept_ranges, "bytes");
    response->set(http::field::content_range,
                  "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size));
    response->body() = std::move(bytes);
    response->keep_alive(false);
    response->set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + hooks_.server_name);
    response->prepare_payload();
    answer->write_some = in_pieces(std::move(response));
    write_file_part(keep, answer);
    return;
  }
  auto& response = *whole;
  response.version(request_.version());
  response.result(http::status::ok);
  response.set(http::field::content_type, folder.content_type);
  response.set(http::field::accept_ranges, "bytes");
  response.set(http::field::cache_control, "no-cache");
  response.set(http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " " + hooks_.server_name);
  response.keep_alive(false);
  response.prepare_payload();
  BOOST_LOG_TRIVIAL(debug) << "HTTP GET " << orvane::gui::backend::log_text(request_.target()) << ": 200, " << size
                           << " bytes";
  answer->write_some = in_pieces(std::move(whole));
  write_file_part(keep, answer);
}

void http_exchange::write_file_part(const std::shared_ptr<void>& keep, const std::shared_ptr<file_answer>& answer) {
  // Each piece within download_stall_timeout, and all of them within the
  // time limit: a slow link downloads, a peer that stopped reading goes.
  auto& tcp = ws_.next_layer();
  tcp.expires_at(std::min(std::chrono::steady_clock::now() + download_stall_timeout, answer->deadline));
  answer->write_some(tcp, [this, keep, answer](const beast::error_code& ec, bool done) {
    if (!ec && !done) {
      write_file_part(keep, answer);
      return;
    }
    if (ec == beast::error::timeout) {
      const bool over_time = std::chrono::steady_clock::now() >= answer->deadline;
      peer_log().write(boost::log::trivial::warning, [&] {
        return over_time ? "Dropped a download still under way after its time limit of " +
                               std::to_string(download_time_limit.count()) + " s"
                         : "Dropped a download that took nothing for " +
                               std::to_string(download_stall_timeout.count()) + " s";
      });
      return;
    }
    if (ec)
      peer_log().write(boost::log::trivial::warning, [&] { return "Failed to send a file: " + ec.message(); });
    boost::system::error_code ignored;
    ws_.next_layer().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace orvane::ws
