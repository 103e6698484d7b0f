#include "ws/http_exchange.hpp"

#include "impl/peer_log.hpp"  // private to this folder

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/trivial.hpp>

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

void http_exchange::answer_refusal(const std::shared_ptr<void>& keep, unsigned status, const std::string& text) {
  auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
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
    if (found != hooks_.files->end()) file = &found->second;
  }
  if (request_.method() != http::verb::get) {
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
  BOOST_LOG_TRIVIAL(debug) << "HTTP " << request_.method_string() << " " << request_.target() << ": "
                           << response->result_int();
  send_answer(keep, std::move(response), answer_timeout);
}

}  // namespace orvane::ws
