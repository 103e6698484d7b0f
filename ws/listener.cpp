/*
 * Accepts TCP connections, wires each one to this listener's limits and hands it the socket. Three
 * budgets are kept: pending places for peers whose request is unfinished, client slots with a
 * queue behind them, and download places. The pending count and accept state are touched on the
 * strand only, so callbacks from connections post their changes there; slots and the queue are
 * guarded by the admission mutex. A closing client passes its slot to the head of the queue, and a
 * timer refuses those that waited too long.
 */
#include "ws/listener.hpp"

#include "ws/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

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

// Opens, binds and listens before returning, and throws a system_error naming the step that
// failed. Accepting starts only in run(), because shared_from_this() needs an owning shared_ptr,
// which does not exist during construction.
listener::listener(std::string server_name, net::io_context& ioc, const tcp::endpoint& endpoint,
                   connection_factory factory, std::shared_ptr<const http_files> files,
                   std::shared_ptr<const origin_policy> origins, std::shared_ptr<access_control> access,
                   std::shared_ptr<tls_credentials> tls)
    : server_name_(std::move(server_name)),
      ioc_(ioc),
      strand_(net::make_strand(ioc)),
      acceptor_(ioc),
      retry_timer_(strand_),
      factory_(std::move(factory)),
      files_(std::move(files)),
      origins_(std::move(origins)),
      access_(std::move(access)),
      tls_(std::move(tls)),
      sweep_timer_(strand_) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  check(ec, "open");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  check(ec, "set_option");
  acceptor_.bind(endpoint, ec);
  check(ec, "bind");
  acceptor_.listen(listen_backlog, ec);
  check(ec, "listen");
  // Reads the port back from the socket, so an endpoint with port 0 logs the one the system chose.
  BOOST_LOG_TRIVIAL(info) << "Waiting for WebSocket connections at port " << port();
  if (!endpoint.address().is_unspecified())
    BOOST_LOG_TRIVIAL(info) << "Listening only on " << endpoint.address().to_string();
}

unsigned short listener::port() const { return acceptor_.local_endpoint().port(); }

void listener::run() {
  net::dispatch(strand_, [self = shared_from_this()] { self->do_accept(); });
}

// Safe to call whenever a place may have come free: at most one accept is outstanding, and the
// accept itself already holds a pending place. Runs on the strand.
void listener::do_accept() {
  if (accepting_) return;
  // The rest wait in the listen backlog until a pending connection is done.
  if (pending_ >= max_pending) return;
  ++pending_;
  accepting_ = true;
  // The new socket gets a strand of its own, while the completion runs on the listener's strand,
  // where the pending count may be changed.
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
    // A closing connection may restart accepting during this pause; the timer's call then finds
    // accepting_ set and does nothing.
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
    // The place is given back and the next accept started before the exception leaves, or one
    // failing factory call would stop accepting for good.
    --pending_;
    do_accept();
    throw;
  }
  // Shared by the three callbacks below, which can each end this connection's pending stay.
  // Whichever first exchanges it to true lowers the count, so a connection admitted and later
  // closed is counted down once, not twice.
  auto left_pending = std::make_shared<std::atomic<bool>>(false);
  conn->admit = [self = shared_from_this(), left_pending](std::function<void(bool)> decided) {
    self->admit(std::move(decided), left_pending);
  };
  conn->download_place = [self = shared_from_this(), left_pending] { return self->download_place(left_pending); };
  conn->on_closed = [self = shared_from_this(), left_pending](bool admitted) {
    if (self->stopping_) return;
    if (admitted) self->free_slot();
    const bool held_pending = !left_pending->exchange(true);
    net::post(self->strand_, [self, held_pending] {
      if (held_pending) --self->pending_;
      if (self->acceptor_.is_open()) self->do_accept();
    });
  };
  conn->serve_http_files(files_);
  conn->judge_origins(origins_);
  conn->check_tokens(access_);
  if (tls_) conn->use_tls(tls_->current());
  conn->run(conn, server_name_, std::move(socket));
  {
    std::lock_guard lock(connections_mutex_);
    // Pruning at each accept keeps the list from growing with every connection ever made.
    std::erase_if(connections_, [](const auto& c) { return c.expired(); });
    connections_.push_back(conn);
  }
  do_accept();
}

// The flag is set first so that connections closing from here on return early from on_closed and
// hand no slots to waiting clients. Queued decisions are dropped without being called.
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
  std::deque<waiter> waiting;
  {
    std::lock_guard lock(admission_mutex_);
    waiting.swap(waiting_);
  }
  // The waiting connections go here, outside the lock.
}

std::vector<link_figures> listener::links() const {
  // Strong references are gathered first because releasing one may destroy the connection, which
  // must not happen under the mutex.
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

// Decides under the lock but calls back, posts and logs after it, so a callback may enter the
// listener again. A waiting client's callback has been moved into the queue and is called later by
// free_slot() or sweep_waiting().
void listener::admit(std::function<void(bool)> decided, const std::shared_ptr<std::atomic<bool>>& left_pending) {
  enum class outcome { now, wait, refuse };
  auto decision = outcome::refuse;
  int clients = 0;
  {
    std::lock_guard lock(admission_mutex_);
    clients = clients_.load();
    // A newcomer must also find the queue empty, otherwise it could overtake clients already
    // waiting.
    if (waiting_.empty() && clients < max_connections) {
      clients_.store(++clients);
      decision = outcome::now;
    } else if (waiting_.size() < max_waiting) {
      waiting_.push_back({std::move(decided), std::chrono::steady_clock::now()});
      decision = outcome::wait;
    }
  }
  const bool waits = decision == outcome::wait;
  // A finished request, admitted or waiting, is no idle peer: its pending
  // place is free for the next one.
  const bool leaves_pending = decision != outcome::refuse && !left_pending->exchange(true);
  if (leaves_pending || waits) {
    net::post(strand_, [self = shared_from_this(), leaves_pending, waits] {
      if (leaves_pending) {
        --self->pending_;
        if (self->acceptor_.is_open()) self->do_accept();
      }
      if (waits) self->sweep_waiting();
    });
  }
  if (decision == outcome::now) {
    if (clients == max_connections)
      full_log_.write(boost::log::trivial::warning,
                      [&] { return "Max number of connections reached: " + std::to_string(clients); });
    decided(true);
  } else if (waits) {
    full_log_.write(boost::log::trivial::warning, [] {
      return "Max number of connections reached: " + std::to_string(max_connections) + "; a client waits for a slot";
    });
  } else {
    refusal_log_.write(boost::log::trivial::error, [] {
      return "Max number of connections reached: " + std::to_string(max_connections) + ", and " +
             std::to_string(max_waiting) + " clients already wait for a slot";
    });
    decided(false);
  }
}

// Returns a token whose destruction gives the place back. The token shares ownership of the
// counter rather than of the listener, so it can be released after the listener is gone.
std::shared_ptr<void> listener::download_place(const std::shared_ptr<std::atomic<bool>>& left_pending) {
  struct place {
    explicit place(std::shared_ptr<std::atomic<int>> of) : downloads(std::move(of)) {}
    ~place() { downloads->fetch_sub(1); }
    place(const place&) = delete;
    place& operator=(const place&) = delete;
    std::shared_ptr<std::atomic<int>> downloads;
  };
  // fetch_add returns the count before the increase: with a limit of 2, callers seeing 0 and 1 get
  // a place, and one seeing 2 undoes its increase and is refused.
  if (downloads_->fetch_add(1) >= max_downloads) {
    downloads_->fetch_sub(1);
    return nullptr;
  }
  // A download is no idle peer either: however long it takes, the pending
  // place is free for the next one.
  if (!left_pending->exchange(true)) {
    net::post(strand_, [self = shared_from_this()] {
      --self->pending_;
      if (self->acceptor_.is_open()) self->do_accept();
    });
  }
  return std::make_shared<place>(downloads_);
}

int listener::waiting() const {
  std::lock_guard lock(admission_mutex_);
  return static_cast<int>(waiting_.size());
}

// When someone waits, the client count stays as it is, since the slot only changes hands; lowering
// it first would let a newcomer take the slot.
void listener::free_slot() {
  std::optional<waiter> next;
  {
    std::lock_guard lock(admission_mutex_);
    if (waiting_.empty()) {
      --clients_;
    } else {
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  // The slot passes on, taken by the client that has waited longest.
  if (next) next->decided(true);
}

// Runs on the strand, which guards sweeping_ and keeps a single timer going however many clients
// join the queue. It rearms only while someone waits, and the next client to wait starts it again.
void listener::sweep_waiting() {
  if (sweeping_ || stopping_) return;
  std::vector<waiter> expired;
  bool any_left = false;
  {
    std::lock_guard lock(admission_mutex_);
    const auto limit = std::chrono::steady_clock::now() - max_wait;
    // Entries are stamped and appended under the same lock, so the front is the oldest and the
    // loop can stop at the first one still in time. With sweeps a second apart, a refusal can come
    // about a second after max_wait.
    while (!waiting_.empty() && waiting_.front().since <= limit) {
      expired.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    any_left = !waiting_.empty();
  }
  for (auto& w : expired) w.decided(false);
  expired.clear();
  if (!any_left) return;
  sweeping_ = true;
  sweep_timer_.expires_after(std::chrono::seconds(1));
  sweep_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->sweeping_ = false;
    if (!ec) self->sweep_waiting();
  });
}

}  // namespace orvane::ws
