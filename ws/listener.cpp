#include "ws/listener.hpp"

#include "ws/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <chrono>

namespace orvane::ws {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
void check(const boost::system::error_code& ec, const char* step) {
  if (ec) throw boost::system::system_error(ec, step);
}
// Pause before accepting again after a failed accept (for example when the
// process is out of file descriptors), so the failure cannot spin.
constexpr std::chrono::milliseconds accept_retry_delay{200};
}  // namespace

listener::listener(std::string server_name, net::io_context& ioc, const tcp::endpoint& endpoint,
                   connection_factory factory, std::shared_ptr<const http_files> files)
    : server_name_(std::move(server_name)),
      ioc_(ioc),
      strand_(net::make_strand(ioc)),
      acceptor_(ioc),
      retry_timer_(strand_),
      factory_(std::move(factory)),
      files_(std::move(files)) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  check(ec, "open");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  check(ec, "set_option");
  acceptor_.bind(endpoint, ec);
  check(ec, "bind");
  acceptor_.listen(listen_backlog, ec);
  check(ec, "listen");
  BOOST_LOG_TRIVIAL(info) << "Waiting for WebSocket connections at port " << port();
  if (!endpoint.address().is_unspecified())
    BOOST_LOG_TRIVIAL(info) << "Listening only on " << endpoint.address().to_string();
}

unsigned short listener::port() const { return acceptor_.local_endpoint().port(); }

void listener::run() {
  net::dispatch(strand_, [self = shared_from_this()] { self->do_accept(); });
}

void listener::do_accept() {
  if (accepting_) return;
  // The rest wait in the listen backlog until a pending connection is done.
  if (pending_ >= max_pending) return;
  ++pending_;
  accepting_ = true;
  acceptor_.async_accept(
      net::make_strand(ioc_),
      net::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                              tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
      }));
}

void listener::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  accepting_ = false;
  if (ec) {
    --pending_;
    if (ec == net::error::operation_aborted) return;
    BOOST_LOG_TRIVIAL(error) << "Failed to accept a WebSocket connection: " << ec.message();
    if (!acceptor_.is_open()) return;
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
      if (!wait_ec && self->acceptor_.is_open()) self->do_accept();
    });
    return;
  }
  std::shared_ptr<connection> conn;
  try {
    conn = factory_();
  } catch (...) {
    --pending_;
    do_accept();
    throw;
  }
  conn->admit = [self = shared_from_this()] { return self->take_client_slot(); };
  conn->on_closed = [self = shared_from_this()](bool admitted) {
    if (self->stopping_) return;
    if (admitted) --self->clients_;
    net::post(self->strand_, [self, admitted] { self->on_connection_closed(admitted); });
  };
  conn->serve_http_files(files_);
  conn->run(conn, server_name_, std::move(socket));
  {
    std::lock_guard lock(connections_mutex_);
    std::erase_if(connections_, [](const auto& c) { return c.expired(); });
    connections_.push_back(conn);
  }
  do_accept();
}

void listener::shutdown() {
  stopping_ = true;
  std::vector<std::weak_ptr<connection>> connections;
  {
    std::lock_guard lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (const auto& weak : connections) {
    if (auto conn = weak.lock()) conn->release_io();
  }
}

std::vector<link_figures> listener::links() const {
  std::vector<std::shared_ptr<connection>> alive;
  {
    std::lock_guard lock(connections_mutex_);
    for (const auto& weak : connections_) {
      if (auto conn = weak.lock()) alive.push_back(std::move(conn));
    }
  }
  // Asked, and let go of, with no lock held.
  std::vector<link_figures> links;
  for (const auto& conn : alive) {
    if (conn->client_number() != 0 && !conn->is_closed()) links.push_back(conn->figures());
  }
  std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.client < b.client; });
  return links;
}

bool listener::take_client_slot() {
  int clients = clients_.load();
  do {
    if (clients >= max_connections) {
      refusal_log_.write(boost::log::trivial::error,
                         [&] { return "Max number of connections reached: " + std::to_string(clients); });
      return false;
    }
  } while (!clients_.compare_exchange_weak(clients, clients + 1));
  // Its pending place is free for the next peer.
  net::post(strand_, [self = shared_from_this()] {
    --self->pending_;
    if (self->acceptor_.is_open()) self->do_accept();
  });
  return true;
}

void listener::on_connection_closed(bool admitted) {
  if (!admitted) --pending_;
  if (acceptor_.is_open()) do_accept();
}

}  // namespace orvane::ws
