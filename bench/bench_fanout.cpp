// Fan-out throughput, latency, server CPU and memory: one producer sends
// every message to N clients on loopback, through
//   ws      - orvane::ws::connection::send of one shared message per message,
//   holder  - data_provider::send of a freshly built FlatBuffers message
//             (the provider path: one buffer, released to every client),
//   tcp     - the baseline, as the plainest server would write it: a thread
//             per client with a bounded queue of shared length-prefixed
//             buffers, each written with one blocking write.
// Every path's producer makes one copy of the payload per message.
//
// The clients cost less than the server: one thread, one epoll loop, reads of
// 1 MiB, frame headers parsed by hand (WebSocket or length prefix), nothing
// kept. The server's CPU is the process's CPU time minus the client thread's;
// its peak memory is the process's peak resident size during the run minus
// the size before it, and faults/m the minor page faults per message sent. Flat out, the producer waits while a queue is full; at
// a fixed rate it sends on a schedule and counts what the queues refused or
// superseded.
//
// TLS against plain: the ws path again, 32 clients flat out, with 64 KiB and
// 1 MiB messages, once over plain TCP and once with the listener's TLS (a
// self-signed certificate made with the openssl command in a temporary
// folder). The server encrypts each client's bytes for it alone; a client
// that decrypted them would cost as much, so the client does the TLS
// handshake and the WebSocket upgrade through OpenSSL (blocking, before the
// measurement), then reads the socket raw: it parses each TLS record's
// 5-byte header (type, version, 2-byte length) and counts an
// application-data record's plaintext as its length - 17. It offers only TLS
// 1.3 with AES-128-GCM, so that is exact: a 16-byte tag and the inner
// content type, no padding. Messages are the plaintext bytes over the
// message's size plus its WebSocket frame header, per client. The server's
// NewSessionTicket records come at the end of its handshake, before its
// answer to the upgrade, so OpenSSL reads them; a small record after that
// (a ticket, a ping) adds a few hundred bytes, far less than one message.
// Once every message has arrived, plaintext past whole messages means the
// records were miscounted, and the run says so on standard error.
// These rows give MB/s of message bytes, the server's CPU seconds per GB
// of them and the client thread's, no latency (the stamps are encrypted).
// The WebSocket paths' server side runs on 2 I/O threads, with TLS or
// without; nothing pins the process to cores.
//
// With --rounds R the paths run R times each, taking turns, and each
// figure is the median of its rounds: the machine's own drift (a shared
// machine's is tens of percent from one run to the next) falls on every
// path alike.
//
// --quick runs 32 clients only, and the TLS rows for at most 0.5 s each;
// --tls-only runs only the TLS rows.
//
//   bench_fanout [--quick] [--tls-only] [--seconds S] [--rounds R]

#include "bench_support.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "fixtures/ws_frames.hpp"
#include "ws/listener.hpp"
#include "ws/tls.hpp"

#include <boost/asio.hpp>
#include <boost/log/core.hpp>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orvane::bench::now_ns;
using orvane::bench::percentile;

namespace {

// The plain TCP baseline's queue.
constexpr std::size_t queue_bound = 64;
// A slow client keeps a stream's newest few messages of `size` bytes; flat
// out, the producer waits once a client holds that many, the one being
// written included, so the fan-out path supersedes nothing it could send.
std::size_t stream_bound(std::size_t size) {
  using orvane::ws::outbox;
  // The provider path's messages are a FlatBuffers table around the payload.
  return std::clamp<std::size_t>(outbox::max_waiting_bytes_per_stream / (size + 1024), 1,
                                 outbox::max_waiting_per_stream);
}

// ---- plain TCP baseline: a thread per client, a bounded queue of shared
// buffers, one blocking write (send(2) until done) per message.
class tcp_session {
 public:
  explicit tcp_session(tcp::socket socket) : socket_(std::move(socket)) {
    socket_.non_blocking(false);
    writer_ = std::thread([this] { write_all(); });
  }
  ~tcp_session() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    writer_.join();
  }
  void send(std::shared_ptr<const std::vector<std::uint8_t>> framed) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= queue_bound) throw std::overflow_error("The send queue is full");
      queue_.push_back(std::move(framed));
    }
    wake_.notify_one();
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  void write_all() {
    const int fd = socket_.native_handle();
    for (;;) {
      std::shared_ptr<const std::vector<std::uint8_t>> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        next = queue_.front();
      }
      for (std::size_t done = 0; done < next->size();) {
        const auto n = ::send(fd, next->data() + done, next->size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(mutex_);
      queue_.pop_front();
    }
  }
  tcp::socket socket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> queue_;
  bool stop_ = false;
  std::thread writer_;
};

// ---- the clients: one epoll loop over every socket.
// What the clients read: length-prefixed buffers, WebSocket frames, or TLS
// records whose plaintext is WebSocket frames of `frame_bytes` each.
enum class reading { prefixed, websocket, tls_records };

struct client_side {
  std::vector<int> fds;
  std::vector<std::string> leftovers;
  // TLS clients: the plaintext OpenSSL decrypted past the upgrade's answer,
  // and the bytes of one message's frame.
  std::vector<std::uint64_t> decrypted;
  std::uint64_t message_bytes = 0, frame_bytes = 0;
  // Plaintext past the last whole message, summed over the TLS clients once
  // they stop; 0 when every record was counted right and all arrived.
  std::uint64_t plaintext_left_over = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0}, messages{0};
  std::vector<double> latencies_ms;
  double cpu_seconds = 0;
};

// TLS 1.3 with AES-GCM: each application-data record is its plaintext, one
// byte of inner content type and a 16-byte tag.
constexpr std::size_t tls13_record_overhead = 1 + 16;
constexpr std::size_t tls_record_header = 5;
// A record's length is at most 2^14 + 256 (RFC 8446, 5.2).
constexpr std::size_t tls_max_record = 16384 + 256;

// The bytes of a server frame's header around a message of `size` bytes.
std::uint64_t ws_header_bytes(std::size_t size) { return size < 126 ? 2 : size < 65536 ? 4 : 10; }

void read_clients(client_side& c, reading how, std::size_t stamp_at) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<orvane::test::ws_frame_reader> frames(c.fds.size());
  // TLS record state per client: header bytes, body left, and the plaintext
  // and messages counted.
  struct records {
    std::uint8_t header[tls_record_header];
    std::size_t header_size = 0, length = 0, left = 0;
    bool application = false;
    std::uint64_t plaintext = 0, messages = 0;
  };
  std::vector<records> tls_state(c.fds.size());
  const auto add_plaintext = [&](records& r, std::uint64_t n) {
    r.plaintext += n;
    const auto messages = r.plaintext / c.frame_bytes;
    c.bytes += (messages - r.messages) * c.message_bytes;
    c.messages += messages - r.messages;
    r.messages = messages;
  };
  const auto feed_records = [&](records& r, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (r.left == 0) {
        const auto take = std::min(n, tls_record_header - r.header_size);
        std::memcpy(r.header + r.header_size, data, take);
        r.header_size += take, data += take, n -= take;
        if (r.header_size < tls_record_header) continue;
        r.header_size = 0;
        r.length = std::size_t{r.header[3]} << 8 | r.header[4];
        r.application = r.header[0] == 23;
        if (r.header[0] < 20 || r.header[0] > 23 || r.header[1] != 3 || r.length > tls_max_record ||
            (r.application && r.length < tls13_record_overhead))
          throw std::runtime_error("the TLS client is out of step with the records");
        r.left = r.length;
        continue;
      }
      const auto take = std::min(n, r.left);
      r.left -= take, data += take, n -= take;
      if (r.left == 0 && r.application) add_plaintext(r, r.length - tls13_record_overhead);
    }
  };
  // Length-prefix state per TCP client: header bytes, payload left, prefix.
  struct prefixed {
    std::uint8_t header[4];
    std::size_t header_size = 0, left = 0, seen = 0;
    std::uint8_t stamp[8];
  };
  std::vector<prefixed> tcp_state(c.fds.size());
  const auto record = [&](const std::uint8_t* stamp, std::size_t size) {
    std::int64_t sent = 0;
    std::memcpy(&sent, stamp, sizeof sent);
    c.latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    c.bytes += size;
    ++c.messages;
  };
  const auto on_ws = [&](const std::uint8_t* prefix, std::size_t size) { record(prefix + stamp_at, size); };
  const auto feed = [&](std::size_t i, const std::uint8_t* data, std::size_t n) {
    if (how == reading::websocket) return frames[i].feed(data, n, on_ws);
    if (how == reading::tls_records) return feed_records(tls_state[i], data, n);
    auto& s = tcp_state[i];
    while (n > 0) {
      if (s.left == 0) {
        const auto take = std::min(n, 4 - s.header_size);
        std::memcpy(s.header + s.header_size, data, take);
        s.header_size += take, data += take, n -= take;
        if (s.header_size < 4) continue;
        std::uint32_t size = 0;
        std::memcpy(&size, s.header, 4);
        s.left = size, s.seen = 0, s.header_size = 0;
        continue;
      }
      const auto take = std::min(n, s.left);
      if (s.seen < 8) std::memcpy(s.stamp + s.seen, data, std::min<std::size_t>(take, 8 - s.seen));
      s.seen += take, s.left -= take, data += take, n -= take;
      if (s.left == 0) record(s.stamp, s.seen);
    }
  };
  for (std::size_t i = 0; i < c.fds.size(); ++i) {
    if (how == reading::tls_records)
      add_plaintext(tls_state[i], c.decrypted[i]);
    else
      feed(i, reinterpret_cast<const std::uint8_t*>(c.leftovers[i].data()), c.leftovers[i].size());
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fds[i], &e);
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  epoll_event ready[64];
  while (!c.stop) {
    const int n = ::epoll_wait(epoll, ready, 64, 20);
    for (int k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(ready[k].data.u64);
      const auto got = ::recv(c.fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) feed(i, buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(epoll);
  for (const auto& r : tls_state) c.plaintext_left_over += r.plaintext - r.messages * c.frame_bytes;
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  c.cpu_seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

int tcp_connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  return fd;
}

// The TLS clients' context: TLS 1.3 with AES-128-GCM only, so that each
// record's overhead is known. The bench's own certificate is not checked.
struct tls_client_context {
  tls_client_context() : context(::SSL_CTX_new(::TLS_client_method())) {
    if (!context || ::SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        ::SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
        ::SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256") != 1)
      throw std::runtime_error("the TLS client context cannot be made");
    ::SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  ~tls_client_context() { ::SSL_CTX_free(context); }
  tls_client_context(const tls_client_context&) = delete;
  tls_client_context& operator=(const tls_client_context&) = delete;
  SSL_CTX* context;
};

using tls_session = std::unique_ptr<SSL, decltype(&::SSL_free)>;

// Connects to 127.0.0.1:`port`, then the TLS handshake and the WebSocket
// upgrade through OpenSSL, blocking. Returns the socket, to be read raw from
// here on; `session` keeps OpenSSL's state (freed after the socket is
// closed, so no close_notify goes out), `decrypted` gets the plaintext
// OpenSSL read past the upgrade's answer. Throws std::runtime_error when
// the handshake or the upgrade fails, or OpenSSL holds bytes it has not
// decrypted.
int tls_ws_connect(unsigned short port, const tls_client_context& tls, tls_session& session,
                   std::uint64_t& decrypted) {
  const int fd = tcp_connect(port);
  session.reset(::SSL_new(tls.context));
  if (!session || ::SSL_set_fd(session.get(), fd) != 1 || ::SSL_connect(session.get()) != 1)
    throw std::runtime_error("the TLS handshake failed");
  if (std::strcmp(::SSL_get_cipher_name(session.get()), "TLS_AES_128_GCM_SHA256") != 0)
    throw std::runtime_error(std::string("TLS chose ") + ::SSL_get_cipher_name(session.get()));
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::SSL_write(session.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
    throw std::runtime_error("the upgrade request was not sent");
  std::string response;
  char buffer[4096];
  while (response.find("\r\n\r\n") == std::string::npos) {
    const int n = ::SSL_read(session.get(), buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("no answer to the upgrade");
    response.append(buffer, static_cast<std::size_t>(n));
  }
  if (response.compare(0, 12, "HTTP/1.1 101") != 0)
    throw std::runtime_error("upgrade refused: " + response.substr(0, response.find('\r')));
  decrypted = response.size() - (response.find("\r\n\r\n") + 4);
  while (::SSL_pending(session.get()) > 0) {
    const int n = ::SSL_read(session.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    decrypted += static_cast<std::uint64_t>(n);
  }
  if (::SSL_has_pending(session.get()))
    throw std::runtime_error("OpenSSL holds bytes of the socket the raw reader would miss");
  return fd;
}

// A self-signed certificate and its key, made with the openssl command in a
// temporary folder and loaded; the folder is gone once they are.
std::shared_ptr<orvane::ws::tls_credentials> bench_credentials() {
  char folder[] = "/tmp/bench_fanout_tls.XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("no temporary folder");
  const std::string cert = std::string(folder) + "/server.pem", key = std::string(folder) + "/server.key";
  const int status = orvane::bench::run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj '/CN=bench_fanout' "
      "-addext 'subjectAltName=IP:127.0.0.1' -keyout '" + key + "' -out '" + cert + "'");
  std::shared_ptr<orvane::ws::tls_credentials> loaded;
  if (status == 0) loaded = orvane::ws::tls_credentials::load(cert, key);
  std::filesystem::remove_all(folder);
  if (!loaded) throw std::runtime_error("openssl could not make the bench's certificate");
  return loaded;
}

// ---- the server side of the WebSocket paths.
class bench_connection : public orvane::gui::backend::fbs_connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

// A CameraFrame whose plane holds `size` bytes; the send time goes into the
// plane's first bytes.
flatbuffers::FlatBufferBuilder camera_message(std::size_t size, std::size_t* stamp_offset) {
  flatbuffers::FlatBufferBuilder builder(size + 256);
  std::uint8_t* bytes = nullptr;
  const auto plane = builder.CreateUninitializedVector<std::uint8_t>(size, &bytes);
  std::memset(bytes, 0x5a, size);
  const auto t = now_ns();
  std::memcpy(bytes, &t, sizeof t);
  const auto image = orvane::fbs::CreateImage(builder, orvane::fbs::ImageFormat_rgb888, 0, 0, plane);
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_CameraFrame,
                                            orvane::fbs::CreateCameraFrame(builder, 0, image).Union()));
  if (stamp_offset) {
    const auto* message = orvane::fbs::GetMessage(builder.GetBufferPointer());
    *stamp_offset = static_cast<std::size_t>(message->message_as_CameraFrame()->image()->plane_0()->data() -
                                             builder.GetBufferPointer());
  }
  return builder;
}

std::size_t resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  return 0;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct result {
  double mb_per_s = 0, p50 = 0, p99 = 0, server_cores = 0, peak_mib = 0, faults_per_message = 0;
  // CPU seconds per GB of message bytes the clients got.
  double server_s_per_gb = 0, client_s_per_gb = 0;
  std::uint64_t refused = 0;
};

// Each figure's median over `rounds` (the middle one, or the lower of the two).
result median_of(std::vector<result> rounds) {
  const auto middle = [&](auto field) {
    std::vector<std::remove_cvref_t<decltype(rounds[0].*field)>> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
  };
  result m;
  m.mb_per_s = middle(&result::mb_per_s);
  m.p50 = middle(&result::p50);
  m.p99 = middle(&result::p99);
  m.server_cores = middle(&result::server_cores);
  m.peak_mib = middle(&result::peak_mib);
  m.faults_per_message = middle(&result::faults_per_message);
  m.refused = middle(&result::refused);
  m.server_s_per_gb = middle(&result::server_s_per_gb);
  m.client_s_per_gb = middle(&result::client_s_per_gb);
  return m;
}

enum class path { ws, holder, tcp };
const char* name_of(path p) { return p == path::ws ? "ws" : p == path::holder ? "holder" : "tcp"; }

// Both sides of TLS: the listener's credentials and the clients' context.
struct tls_setup {
  std::shared_ptr<orvane::ws::tls_credentials> server;
  tls_client_context client;
};

// One run of `kind`; the ws path over TLS when `tls` is given.
result run(path kind, int clients, std::size_t size, double rate, double seconds, const tls_setup* tls = nullptr) {
  net::io_context server_ioc(2);
  std::mutex accepted_mutex;
  std::vector<std::shared_ptr<bench_connection>> ws_connections;
  std::vector<std::shared_ptr<tcp_session>> tcp_sessions;
  std::shared_ptr<orvane::ws::listener> listener;
  tcp::acceptor tcp_acceptor(server_ioc);
  unsigned short port = 0;
  std::function<void()> accept;
  if (kind == path::tcp) {
    tcp_acceptor.open(tcp::v4());
    tcp_acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    tcp_acceptor.listen();
    port = tcp_acceptor.local_endpoint().port();
    accept = [&] {
      tcp_acceptor.async_accept(net::make_strand(server_ioc), [&](auto ec, tcp::socket s) {
        if (ec) return;
        s.set_option(tcp::no_delay(true));
        std::lock_guard lock(accepted_mutex);
        tcp_sessions.push_back(std::make_shared<tcp_session>(std::move(s)));
        accept();
      });
    };
    accept();
  } else {
    listener = std::make_shared<orvane::ws::listener>(
        "bench", server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [&] {
          auto c = std::make_shared<bench_connection>();
          std::lock_guard lock(accepted_mutex);
          ws_connections.push_back(c);
          return c;
        },
        std::make_shared<const orvane::ws::http_files>(), std::make_shared<const orvane::ws::origin_policy>(),
        nullptr, tls ? tls->server : nullptr);
    port = listener->port();
    listener->run();
  }
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_ioc.run(); });

  client_side client;
  client.message_bytes = size;
  client.frame_bytes = size + ws_header_bytes(size);
  std::vector<tls_session> sessions;
  for (int i = 0; i < clients; ++i) {
    std::string leftover;
    std::uint64_t decrypted = 0;
    if (tls) {
      sessions.emplace_back(nullptr, &::SSL_free);
      client.fds.push_back(tls_ws_connect(port, tls->client, sessions.back(), decrypted));
    } else {
      client.fds.push_back(kind == path::tcp ? tcp_connect(port) : orvane::test::raw_ws_connect(port, leftover));
    }
    client.leftovers.push_back(leftover);
    client.decrypted.push_back(decrypted);
  }
  for (;;) {
    {
      std::lock_guard lock(accepted_mutex);
      if (static_cast<int>(ws_connections.size() + tcp_sessions.size()) == clients) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // handshakes complete
  orvane::gui::backend::dummy_data_provider holder;
  for (auto& c : ws_connections) holder.add_subscriber(c);
  std::size_t stamp_at = 0;
  camera_message(16, &stamp_at);
  const auto how = tls ? reading::tls_records : kind == path::tcp ? reading::prefixed : reading::websocket;
  std::thread client_thread([&] { read_clients(client, how, kind == path::holder ? stamp_at : 0); });

  // Reset the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto resident_before = resident_kib("VmRSS:");
  const double cpu_before = process_cpu_seconds();
  const long faults_before = minor_faults();
  std::vector<std::uint8_t> payload(size, 0x5a);

  result r;
  const auto start = steady::now();
  const auto end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
  const auto interval = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
  std::uint64_t sent = 0;
  const auto full = [&] {
    if (kind == path::tcp)
      return std::any_of(tcp_sessions.begin(), tcp_sessions.end(), [](auto& s) { return s->queued() >= queue_bound; });
    // The ws path's messages are of no stream: like replies, they are never
    // superseded, and a client holds 64 of them.
    const auto bound = kind == path::ws ? queue_bound : stream_bound(size);
    return std::any_of(ws_connections.begin(), ws_connections.end(),
                       [bound](auto& c) { return c->queued_messages() >= bound; });
  };
  while (steady::now() < end) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<steady::duration>(interval * sent));
    } else if (full()) {
      std::this_thread::sleep_for(20us);
      continue;
    }
    const auto t = now_ns();
    if (kind == path::holder) {
      auto builder = camera_message(size, nullptr);
      holder.send(builder, orvane::fbs::MessageType_CameraFrame);
    } else if (kind == path::ws) {
      std::memcpy(payload.data(), &t, sizeof t);
      const auto message = orvane::ws::shared_message::copy_of(payload.data(), payload.size());
      for (auto& c : ws_connections) {
        try {
          c->send(message);
        } catch (const std::overflow_error&) {
          ++r.refused;
        }
      }
    } else {
      auto framed = std::make_shared<std::vector<std::uint8_t>>(size + 4);
      const auto n = static_cast<std::uint32_t>(size);
      std::memcpy(framed->data(), &n, 4);
      std::memcpy(framed->data() + 4, payload.data(), size);
      std::memcpy(framed->data() + 4, &t, sizeof t);
      for (auto& s : tcp_sessions) {
        try {
          s->send(framed);
        } catch (const std::overflow_error&) {
          ++r.refused;
        }
      }
    }
    ++sent;
  }
  const auto expected = sent * static_cast<std::uint64_t>(clients);
  const auto drain_deadline = steady::now() + 20s;
  // The holder path counts no refusals as they happen (it logs them), so
  // it waits for the queues to empty instead.
  const auto queued = [&] {
    std::size_t n = 0;
    for (auto& c : ws_connections) n += c->queued_messages();
    return n;
  };
  while (client.messages + r.refused < expected && steady::now() < drain_deadline) {
    if (kind == path::holder && queued() == 0) {
      // The last writes still reach the clients; stop once nothing moves.
      const auto seen = client.messages.load();
      std::this_thread::sleep_for(100ms);
      if (client.messages == seen) break;
      continue;
    }
    std::this_thread::sleep_for(1ms);
  }
  const double wall = std::chrono::duration<double>(steady::now() - start).count();
  client.stop = true;
  client_thread.join();
  const double cpu = process_cpu_seconds() - cpu_before - client.cpu_seconds;
  r.peak_mib = static_cast<double>(resident_kib("VmHWM:") - std::min(resident_kib("VmHWM:"), resident_before)) / 1024;
  r.mb_per_s = static_cast<double>(client.bytes) / 1e6 / wall;
  r.server_cores = cpu / wall;
  const double gb = static_cast<double>(client.bytes) / 1e9;
  r.server_s_per_gb = gb > 0 ? cpu / gb : 0;
  r.client_s_per_gb = gb > 0 ? client.cpu_seconds / gb : 0;
  r.faults_per_message = sent ? static_cast<double>(minor_faults() - faults_before) / static_cast<double>(sent) : 0;
  r.p50 = percentile(client.latencies_ms, 0.5);
  r.p99 = percentile(client.latencies_ms, 0.99);
  if (kind == path::holder) r.refused = expected - client.messages;
  if (client.plaintext_left_over > 0 || client.messages > expected)
    std::fprintf(stderr, "the TLS clients counted %llu messages of %llu sent, and %llu bytes past whole messages\n",
                 static_cast<unsigned long long>(client.messages.load()), static_cast<unsigned long long>(expected),
                 static_cast<unsigned long long>(client.plaintext_left_over));

  for (const int fd : client.fds) ::close(fd);
  sessions.clear();
  server_ioc.stop();
  for (auto& t : server_threads) t.join();
  if (listener) listener->shutdown();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, tls_only = false;
  double seconds = 2.0;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--tls-only") {
      tls_only = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::printf("usage: %s [--quick] [--tls-only] [--seconds S] [--rounds R]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  // The server's connection log records would swamp the figures.
  boost::log::core::get()->set_logging_enabled(false);

  const auto print_heading = [] {
    std::printf("%-7s %8s %4s %6s %10s %8s %8s %8s %9s %8s %8s %s\n", "path", "size", "n", "rate", "MB/s", "p50 ms",
                "p99 ms", "cores", "peak MiB", "faults/m", "refused", "vs tcp");
  };
  const auto report = [](path p, std::size_t size, int n, double rate, const result& r, const result& base_line) {
    char ratio[96] = "";
    if (p != path::tcp)
      std::snprintf(ratio, sizeof ratio, "MB/s %.2f, p99 %.2f, cores %.2f", r.mb_per_s / base_line.mb_per_s,
                    r.p99 / base_line.p99, r.server_cores / base_line.server_cores);
    std::printf("%-7s %8zu %4d %6s %10.1f %8.2f %8.2f %8.2f %9.1f %8.1f %8llu %s\n", name_of(p), size, n,
                rate > 0 ? std::to_string(static_cast<int>(rate)).c_str() : "max", r.mb_per_s, r.p50, r.p99,
                r.server_cores, r.peak_mib, r.faults_per_message, static_cast<unsigned long long>(r.refused), ratio);
    std::fflush(stdout);
  };
  const auto compare = [&](int n, std::size_t size, double rate) {
    constexpr path paths[] = {path::tcp, path::ws, path::holder};
    std::vector<result> results[3];
    for (int round = 0; round < rounds; ++round)
      for (int p = 0; p < 3; ++p) results[p].push_back(run(paths[p], n, size, rate, seconds));
    result medians[3];
    for (int p = 0; p < 3; ++p) medians[p] = median_of(results[p]);
    for (int p = 0; p < 3; ++p) report(paths[p], size, n, rate, medians[p], medians[0]);
  };
  if (!tls_only) {
    print_heading();
    const std::vector<int> counts = quick ? std::vector<int>{32} : std::vector<int>{1, 8, 32};
    for (int n : counts)
      for (std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) compare(n, size, 0);
    compare(32, 64 * 1024, 300);
    compare(32, 1024 * 1024, 30);
  }

  // TLS against plain on the ws path: the two take turns in each round.
  tls_setup tls{bench_credentials(), {}};
  constexpr int tls_clients = 32;
  // --quick only shows that TLS works and is counted.
  const double tls_seconds = quick ? std::min(seconds, 0.5) : seconds;
  std::printf("\nTLS against plain: the ws path, %d clients flat out, the server side on 2 I/O threads (no CPU "
              "pinning);\nclients TLS 1.3 AES-128-GCM reading the records raw; s/GB is CPU seconds per GB of "
              "message bytes\n", tls_clients);
  std::printf("%-7s %8s %4s %10s %8s %11s %11s %s\n", "path", "size", "n", "MB/s", "cores", "server s/GB",
              "client s/GB", "tls/plain");
  double ratio_at_1mib = 0;
  for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
    std::vector<result> plain_rounds, tls_rounds;
    for (int round = 0; round < rounds; ++round) {
      plain_rounds.push_back(run(path::ws, tls_clients, size, 0, tls_seconds));
      tls_rounds.push_back(run(path::ws, tls_clients, size, 0, tls_seconds, &tls));
    }
    const auto plain = median_of(plain_rounds), secured = median_of(tls_rounds);
    const auto row = [&](const char* name, const result& r, const char* ratio) {
      std::printf("%-7s %8zu %4d %10.1f %8.2f %11.3f %11.3f %s\n", name, size, tls_clients, r.mb_per_s,
                  r.server_cores, r.server_s_per_gb, r.client_s_per_gb, ratio);
    };
    char ratio[96];
    std::snprintf(ratio, sizeof ratio, "MB/s %.2f, server s/GB %.2f", secured.mb_per_s / plain.mb_per_s,
                  secured.server_s_per_gb / plain.server_s_per_gb);
    row("plain", plain, "");
    row("tls", secured, ratio);
    std::fflush(stdout);
    if (size == 1024 * 1024) ratio_at_1mib = secured.mb_per_s / plain.mb_per_s;
  }
  std::printf("goal: tls at least 0.5 of plain's MB/s at 1 MiB on 2 I/O threads: %.2f, %s\n", ratio_at_1mib,
              ratio_at_1mib >= 0.5 ? "met" : "not met");
  return 0;
}
