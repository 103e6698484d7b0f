#pragma once
// What comes over a client's socket before its WebSocket frames: one HTTP
// request, read within request_timeout. A plain request is answered from
// the server's files (GET only; 404 for other paths) and the socket's
// sending side ended; a file of a served folder goes out in pieces, with a
// place among the downloads (hooks::download_place). What a file's
// executor (http_file::work) is given to do, the exchange waits for without
// holding an I/O thread, and goes on on the strand. A WebSocket upgrade
// asks for a client slot (admission, which may keep it waiting) and is
// answered by Beast once it has one, or refused with HTTP 503; a request
// whose header is too large gets 431.
//
// With a TLS context the exchange first does the TLS handshake, within the
// same request_timeout, and everything after it, the request, the answer
// and the frames, goes encrypted. A peer that sends plain HTTP there gets a
// plain 400 that says to use https:// or wss://.

#include "ws/server.hpp"
#include "ws/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::ws {

// The subprotocols a Sec-WebSocket-Protocol value offers: its
// comma-separated tokens, trimmed, empty ones left out.
std::vector<std::string> offered_subprotocols(std::string_view value);

// A file of a served folder, opened for its answer.
struct served_file;

class http_exchange {
 public:
  // Time a peer has to send its request in full, and to finish the
  // WebSocket handshake.
  static constexpr std::chrono::seconds request_timeout{5};
  // Time for writing an HTTP answer (the viewer's files) to a slow peer.
  static constexpr std::chrono::seconds answer_timeout{30};
  // A folder's file, whole or a byte range of it, goes out in pieces of at
  // most download_piece bytes, each read (off the I/O threads when the
  // folder's http_file has an executor) once the one before is written. A
  // peer that takes nothing for download_stall_timeout is dropped, as is a download still under way
  // after download_time_limit (one hour, whatever the file's size: 200 MB
  // in an hour is 56 kB/s).
  static constexpr std::size_t download_piece = 256 * 1024;
  static constexpr std::chrono::seconds download_stall_timeout{15};
  static constexpr std::chrono::seconds download_time_limit{3600};
  // What a download refused for want of a place is told to wait.
  static constexpr std::chrono::seconds download_retry_after{5};

  struct hooks {
    std::string server_name;                   // ends the Server header
    std::shared_ptr<const http_files> files;   // for plain requests; none: 404
    // Asked for a slot, with what to call once that is decided (from any
    // thread, once): true to take the client, false to refuse it. Without
    // it every client is taken.
    std::function<void(std::function<void(bool taken)> decided)> admit;
    // Runs a function on the socket's strand later, unless the connection
    // has let go of it meanwhile.
    std::function<void(std::function<void()>)> post;
    // Asked before a file of a served folder is sent (200 or 206): a place
    // among the downloads, held for as long as the returned pointer is, or
    // null when every place is taken (then HTTP 503 with Retry-After).
    // Without it every download goes.
    std::function<std::shared_ptr<void>()> download_place;
    // Who may steer, by the request's Origin: a refused request gets 403,
    // and one that may only watch gets 403 for a path that steers. None:
    // every request steers.
    std::shared_ptr<const origin_policy> origins;
    // The access tokens: a request without a valid one gets 401, and an
    // address that failed too often 429. None: every request has the
    // control role.
    std::shared_ptr<access_control> access;
    // The upgrade was admitted (a slot is taken), with the request's
    // target, its origin's standing, what it may do (its role, at most
    // view when its origin may only watch) and its Origin (empty without).
    std::function<void(std::string_view target, standing judged, role granted, std::string_view origin)> admitted;
    // Given the subprotocols the client offers (Sec-WebSocket-Protocol, in
    // its order), the one the answer names, or empty for none. Without it
    // none is named.
    std::function<std::string(const std::vector<std::string>& offered)> choose_subprotocol;
    // The upgrade was answered, with what the frames go over now, or
    // failed (`stream` null then).
    std::function<void(transport* stream)> upgraded;
  };

  // `socket`'s executor is the connection's strand, as are every call and
  // hook. With `tls`, the socket speaks only TLS, with that context.
  http_exchange(boost::asio::ip::tcp::socket socket, hooks with,
                std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  http_exchange(const http_exchange&) = delete;
  http_exchange& operator=(const http_exchange&) = delete;

  // Reads the request and answers it; `keep` is held by every pending
  // operation. Called once.
  void run(std::shared_ptr<void> keep);
  // Closes the socket while it is still the exchange's.
  void close();

 private:
  void on_handshake(const std::shared_ptr<void>& keep, const boost::system::error_code& ec);
  void read_request(const std::shared_ptr<void>& keep);
  void on_request(const std::shared_ptr<void>& keep, const boost::system::error_code& ec);
  void accept_upgrade(const std::shared_ptr<void>& keep);
  // A path that steers, asked by an origin that may only watch: answered
  // 403 (true).
  bool refused_steering(const std::shared_ptr<void>& keep, const http_file& file);
  void answer_file(const std::shared_ptr<void>& keep);
  // Logs and sends a plain answer.
  void send_file_answer(const std::shared_ptr<void>& keep,
                        std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response);
  void answer_text(const std::shared_ptr<void>& keep, boost::beast::http::status status, const std::string& text,
                   const std::string& content_range);
  // A file of a served folder (http_file::folder), named `name`: opened,
  // then sent (or refused) from the strand.
  void answer_folder_file(const std::shared_ptr<void>& keep, const http_file& folder, std::string_view name);
  void send_folder_file(const std::shared_ptr<void>& keep, std::shared_ptr<const http_files> files,
                        const http_file& folder, std::shared_ptr<served_file> file);
  // Writes a file's answer, reading each piece first.
  struct file_answer;
  void write_file_part(const std::shared_ptr<void>& keep, const std::shared_ptr<file_answer>& answer);
  // The download is over: written (no error), cut short or dropped.
  void end_download(const std::shared_ptr<file_answer>& answer, const boost::beast::error_code& ec);
  // Refuses with `status` and `text`; with Retry-After when `retry_after`
  // is set.
  // With `ask_for_token`, the answer says how to give one (WWW-Authenticate).
  void answer_refusal(const std::shared_ptr<void>& keep, unsigned status, const std::string& text,
                      std::chrono::seconds retry_after = std::chrono::seconds(0), bool ask_for_token = false);
  // With access tokens: the request's role (granted_), or false once it is
  // answered 401 (no valid token) or 429 (its address failed too often).
  bool check_token(const std::shared_ptr<void>& keep);
  // A GET of a path that needs no token.
  bool open_to_all() const;
  // Writes `response` (closing, with the Server header) within `timeout`,
  // then ends the sending side; `in_clear` writes it to the bare socket of
  // a TLS port, for a peer that spoke plain HTTP there.
  void send_answer(const std::shared_ptr<void>& keep,
                   std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response,
                   std::chrono::seconds timeout, bool in_clear = false);

  using plain_websocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using secured_websocket = boost::beast::websocket::stream<tls_stream>;
  static std::variant<plain_websocket, secured_websocket> make_stream(boost::asio::ip::tcp::socket socket,
                                                                      boost::asio::ssl::context* tls);
  // The TCP stream under it all, whose expiry bounds each step.
  boost::beast::tcp_stream& tcp();
  // Calls `work` with what HTTP goes over: the TCP stream, or the TLS one.
  template <class Work>
  void with_stream(Work&& work) {
    std::visit([&](auto& websocket) { work(websocket.next_layer()); }, ws_);
  }

  hooks hooks_;
  // Held for as long as the exchange's TLS stream.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::variant<plain_websocket, secured_websocket> ws_;
  boost::beast::flat_buffer read_buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  bool released_ = false;
  // The request's Origin (empty without one), and what it may do.
  std::string origin_;
  standing standing_ = standing::steer;
  role granted_ = role::control;
};

}  // namespace orvane::ws
