// Replay timing and CSV parsing of radar recordings.
//
// Timing: a radar CSV recording is replayed to one WebSocket client on
// loopback; for every frame, (receipt time - the frame's due time) is
// recorded. Parsing: rows per second of the CSV reader over a large file,
// against reading the same file's bytes.
//
//   bench_replay [--frames N] [--rows N]

#include "bench_support.hpp"
#include "fbs/fbs_connection.hpp"
#include "providers/radar/radar_csv_provider.hpp"
#include "ws/listener.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/log/core.hpp>
#include <libfccp/csv.h>

#include <algorithm>
#include <sys/socket.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using system_clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

// The server's end of the one socket. The client sends no messages after the handshake, so
// incoming ones are dropped; replay_timing subscribes this object to the provider directly.
class bench_connection : public orvane::gui::backend::fbs_connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

// Writes points_per_frame consecutive rows for each frame number from 0 to frames - 1, with no
// time column. Frame 3, point 2 gives "3,12.5,-3.05,3,-1.5,12.75": z repeats the frame number,
// which replay_timing reads back to know which frame arrived. The stream closes on return, so
// callers can open or measure the file at once.
void write_recording(const std::filesystem::path& path, int frames, int points_per_frame) {
  std::ofstream out(path);
  out << "Frame,X Position (m),Y Position (m),Z Position (m),Velocity (m/s),SNR (dB)\n";
  for (int f = 0; f < frames; ++f)
    for (int p = 0; p < points_per_frame; ++p)
      out << f << "," << 10.5 + p << "," << -3.25 + 0.1 * p << "," << f << "," << -1.5 << "," << 12.75 << "\n";
}

using orvane::bench::percentile;

void replay_timing(int frames) {
  const auto path = std::filesystem::temp_directory_path() / "orvane-bench-replay.csv";
  write_recording(path, frames, 20);

  net::io_context server_ioc(2);
  std::shared_ptr<bench_connection> server_side;
  std::mutex mutex;
  // Port 0 lets the system pick a free port, which the client reads from listener->port(). The
  // factory runs on a server thread, hence the mutex around server_side.
  auto listener = std::make_shared<orvane::ws::listener>(
      "bench", server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), [&] {
        auto c = std::make_shared<bench_connection>();
        std::lock_guard lock(mutex);
        server_side = c;
        return c;
      });
  listener->run();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_ioc.run(); });

  net::io_context client_ioc;
  websocket::stream<tcp::socket> ws(client_ioc);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), listener->port()});
  ws.handshake("127.0.0.1", "/");
  // A frame skipped as late never arrives: a read that waits 2 s ends the run.
  const timeval read_timeout{2, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  // Wait for the factory to have stored the connection, since the provider needs it as its
  // subscriber. The lock is released on each pass so that the factory can take it.
  for (;;) {
    std::lock_guard lock(mutex);
    if (server_side) break;
  }

  // Frame 0 is due 200 ms from now, which leaves time to construct and start the provider. Receipt
  // times must come from this same clock.
  const auto start = system_clock::now() + 200ms;
  std::vector<double> lateness_ms;
  {
    orvane::gui::backend::radar_pointcloud_csv_provider provider(path.string(), 0, false, start, false, 0, 0);
    // Subscribed before start, so the first frame already has a receiver.
    provider.add_subscriber(server_side);
    provider.start();
    beast::flat_buffer buffer;
    for (int received = 0; received < frames; ++received) {
      beast::error_code ec;
      ws.read(buffer, ec);
      // Taken before decoding, so that the bench's own work does not count as lateness.
      const auto at = system_clock::now();
      if (ec) break;
      // Each point's z is its frame number.
      const auto* cloud = orvane::fbs::GetMessage(buffer.cdata().data())->message_as_RadarPointCloud();
      const auto frame = cloud->points()->Get(0)->position().z();
      // Frames are 0.1 s apart: frame 30 is due 3000 ms after start, and received at 3001.2 ms it
      // counts as 1.2 ms late.
      const double due_s = 0.1 * frame;
      const double late =
          std::chrono::duration<double, std::milli>(at - start).count() - due_s * 1000.0;
      lateness_ms.push_back(late);
      // read appends to the buffer; without this the next pass would decode the first message
      // again. The cloud pointer is invalid from here on.
      buffer.clear();
      // With skipped frames the count never reaches the total, so the last frame's number ends the
      // loop too: 299 of 300, say.
      if (static_cast<int>(frame) + 1 == frames) break;
    }
  }
  std::printf("replay timing: %zu of %d frames received; receipt - due: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              lateness_ms.size(), frames, percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99),
              lateness_ms.empty() ? 0.0 : *std::max_element(lateness_ms.begin(), lateness_ms.end()));
  ws.next_layer().close();
  // Makes run() return in both threads; without it the joins could wait forever.
  server_ioc.stop();
  for (auto& t : threads) t.join();
  listener->shutdown();
  std::filesystem::remove(path);
}

// Rows are rounded down to whole frames of 20: 50 asked for gives 40. The rates use the rows
// actually parsed.
void csv_parsing(int rows) {
  const auto path = std::filesystem::temp_directory_path() / "orvane-bench-parse.csv";
  write_recording(path, rows / 20, 20);
  const auto bytes = std::filesystem::file_size(path);

  // Baseline: the file's bytes, read in 1 MiB blocks.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<char> block(1 << 20);
  std::size_t total = 0;
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), f)) > 0;) total += n;
    std::fclose(f);
  }
  const double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  t0 = std::chrono::steady_clock::now();
  io::CSVReader<8, io::trim_chars<' ', '\t'>, io::no_quote_escape<','>> reader(path.string());
  // Columns are matched by name, and the two filtered ones are not in the file: without
  // ignore_missing_column this would throw. fx and fy then stay null.
  reader.read_header(io::ignore_extra_column | io::ignore_missing_column, "Frame", "X Position (m)",
                     "Y Position (m)", "Z Position (m)", "Filtered X Position (m)", "Filtered Y Position (m)",
                     "Velocity (m/s)", "SNR (dB)");
  int frame = 0;
  float x, y, z, velocity, snr;
  char *fx = nullptr, *fy = nullptr;
  long parsed = 0;
  double checksum = 0;
  while (reader.read_row(frame, x, y, z, fx, fy, velocity, snr)) {
    ++parsed;
    // Uses the parsed values and gives a figure to check: x sums to 400 over a frame's 20 points,
    // so 2,000,000 rows print 40000000.
    checksum += x;
  }
  const double parse_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both passes cover the same bytes, so the ratio of their speeds is read_s / parse_s: 0.02 s
  // against 0.5 s gives 0.040.
  std::printf("csv parsing: %ld rows, %.1f MB; parse %.0f rows/s (%.1f MB/s); read bytes %.1f MB/s; "
              "parse/read %.3f (checksum %.0f, %zu bytes)\n",
              parsed, static_cast<double>(bytes) / 1e6, static_cast<double>(parsed) / parse_s,
              static_cast<double>(bytes) / 1e6 / parse_s, static_cast<double>(total) / 1e6 / read_s,
              read_s / parse_s, checksum, total);
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  int rows = 2'000'000;
  // An option given last without its value falls through to the usage text and exit code 1.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) frames = std::stoi(argv[++i]);
    else if (arg == "--rows" && i + 1 < argc) rows = std::stoi(argv[++i]);
    else {
      std::printf("usage: %s [--frames N (default 300, 0.1 s each)] [--rows N]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  // Off before either measurement, so that log output does not add to the times.
  boost::log::core::get()->set_logging_enabled(false);
  csv_parsing(rows);
  replay_timing(frames);
  return 0;
}
