#pragma once
// Accepts TCP connections and starts a new WebSocket connection for each.
// At most max_connections clients are connected at once; a connection takes
// one of those slots only once its WebSocket handshake is requested. Plain
// HTTP requests and connections that have not sent their request yet share
// a pool of max_pending of their own, each with a deadline of seconds, so
// that peers which connect and send nothing cannot keep clients out.
// A complete handshake request that finds every slot taken waits, unanswered
// and in arrival order, until a slot frees: at most max_waiting of them, each
// for at most max_wait; past either bound it is refused with HTTP 503.
// Downloads of a served folder's files have max_downloads places of their
// own, apart from both: one under way holds no pending place and no client
// slot, and one past the bound is refused with HTTP 503.

#include "logging/rate_limited_log.hpp"
#include "ws/connection.hpp"
#include "ws/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::ws {

class listener : public std::enable_shared_from_this<listener> {
 public:
  static constexpr int max_connections = 32;
  static constexpr int max_pending = 32;
  static constexpr int listen_backlog = 64;
  static constexpr std::size_t max_waiting = 32;
  static constexpr std::chrono::seconds max_wait{90};
  static constexpr int max_downloads = 4;

  // Opens, configures, binds and listens; throws boost::system::system_error
  // whose text starts with the failing step ("open", "set_option", "bind",
  // "listen").
  listener(std::string server_name, boost::asio::io_context& ioc,
           const boost::asio::ip::tcp::endpoint& endpoint, connection_factory factory,
           std::shared_ptr<const http_files> files = std::make_shared<const http_files>(),
           std::shared_ptr<const origin_policy> origins = std::make_shared<const origin_policy>(),
           std::shared_ptr<access_control> access = nullptr, std::shared_ptr<tls_credentials> tls = nullptr);

  void run();

  // The port actually bound (useful when 0 was asked for).
  unsigned short port() const;
  // Clients connected now (their handshake requested and admitted).
  int clients() const { return clients_.load(std::memory_order_relaxed); }
  // Clients whose handshake waits for a slot. Callable from any thread.
  int waiting() const;
  // The links of the clients connected now, by client number. Callable from
  // any thread.
  std::vector<link_figures> links() const;

  // Called once the I/O threads have stopped, before the I/O context is
  // destroyed: connections destroyed from now on no longer ask the listener
  // to accept again, and those still alive let go of their sockets.
  void shutdown();

 private:
  void do_accept();
  void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // Decides a handshake request: a slot now, a place among the waiting, or
  // a refusal. `left_pending` is set once the connection no longer counts
  // in the pending pool.
  void admit(std::function<void(bool)> decided, const std::shared_ptr<std::atomic<bool>>& left_pending);
  // A place among the downloads, or null when all are taken; taking one
  // frees the connection's pending place.
  std::shared_ptr<void> download_place(const std::shared_ptr<std::atomic<bool>>& left_pending);
  // A client left: its slot goes to the longest waiting, or is free again.
  void free_slot();
  // Refuses the waiting whose time is up; runs every second while any wait.
  void sweep_waiting();

  std::string server_name_;
  boost::asio::io_context& ioc_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  connection_factory factory_;
  std::shared_ptr<const http_files> files_;
  std::shared_ptr<const origin_policy> origins_;
  std::shared_ptr<access_control> access_;
  // Each connection takes the context current when it is accepted.
  std::shared_ptr<tls_credentials> tls_;
  mutable std::mutex connections_mutex_;
  std::vector<std::weak_ptr<connection>> connections_;
  int pending_ = 0;                   // on the strand
  // Shared with the places handed out, which may outlive the listener.
  std::shared_ptr<std::atomic<int>> downloads_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> clients_{0};       // changed under admission_mutex_
  struct waiter {
    std::function<void(bool)> decided;  // holds the waiting connection
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex admission_mutex_;
  std::deque<waiter> waiting_;
  boost::asio::steady_timer sweep_timer_;
  bool sweeping_ = false;  // on the strand
  orvane::gui::backend::rate_limited_log refusal_log_{"Connections refused", std::chrono::seconds(1), 20};
  orvane::gui::backend::rate_limited_log full_log_{"Clients that found every slot taken", std::chrono::seconds(1), 5};
  bool accepting_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvane::ws
