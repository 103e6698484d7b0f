#pragma once
// What comes over a client's socket before its WebSocket frames: one HTTP
// request, read within request_timeout. A plain request is answered from
// the server's files (GET only; 404 for other paths) and the socket's
// sending side ended. A WebSocket upgrade asks for a client slot (admission,
// which may keep it waiting) and is answered by Beast once it has one, or
// refused with HTTP 503; a request whose header is too large gets 431.

#include "ws/server.hpp"

#include <boost/asio/ip/tcp.hpp>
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
#include <vector>

namespace orvane::ws {

// The subprotocols a Sec-WebSocket-Protocol value offers: its
// comma-separated tokens, trimmed, empty ones left out.
std::vector<std::string> offered_subprotocols(std::string_view value);

class http_exchange {
 public:
  // Time a peer has to send its request in full, and to finish the
  // WebSocket handshake.
  static constexpr std::chrono::seconds request_timeout{5};
  // Time for writing an HTTP answer (the viewer's files) to a slow peer; a
  // folder's file may take longer as long as each part goes within it.
  static constexpr std::chrono::seconds answer_timeout{30};
  // Largest byte range of a folder's file answered from memory; a larger
  // one is answered with the whole file (which a Range request allows).
  static constexpr std::uint64_t max_range_bytes = 64u * 1024 * 1024;
  // A download may take answer_timeout plus its size at this rate (bytes a
  // second): a slow link gets its file, a peer that stopped reading goes.
  static constexpr std::uint64_t min_download_rate = 64 * 1024;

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
    // The upgrade was admitted (a slot is taken), with the request's target.
    std::function<void(std::string_view target)> admitted;
    // Given the subprotocols the client offers (Sec-WebSocket-Protocol, in
    // its order), the one the answer names, or empty for none. Without it
    // none is named.
    std::function<std::string(const std::vector<std::string>& offered)> choose_subprotocol;
    // The upgrade was answered, or failed (`socket` null then).
    std::function<void(boost::asio::ip::tcp::socket* socket)> upgraded;
  };

  // `socket`'s executor is the connection's strand, as are every call and hook.
  http_exchange(boost::asio::ip::tcp::socket socket, hooks with);
  http_exchange(const http_exchange&) = delete;
  http_exchange& operator=(const http_exchange&) = delete;

  // Reads the request and answers it; `keep` is held by every pending
  // operation. Called once.
  void run(std::shared_ptr<void> keep);
  // Closes the socket while it is still the exchange's.
  void close();

 private:
  void on_request(const std::shared_ptr<void>& keep, const boost::system::error_code& ec);
  void accept_upgrade(const std::shared_ptr<void>& keep);
  void answer_file(const std::shared_ptr<void>& keep);
  // A file of a served folder (http_file::folder), named `name`.
  void answer_folder_file(const std::shared_ptr<void>& keep, const http_file& folder, std::string_view name);
  // Writes a file's answer.
  struct file_answer;
  void write_file_part(const std::shared_ptr<void>& keep, const std::shared_ptr<file_answer>& answer);
  void answer_refusal(const std::shared_ptr<void>& keep, unsigned status, const std::string& text);
  // Writes `response` (closing, with the Server header) within `timeout`,
  // then ends the sending side.
  void send_answer(const std::shared_ptr<void>& keep,
                   std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response,
                   std::chrono::seconds timeout);

  hooks hooks_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer read_buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  bool released_ = false;
};

}  // namespace orvane::ws
