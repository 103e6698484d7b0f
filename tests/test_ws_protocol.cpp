// The WebSocket protocol as the real server speaks it after the handshake,
// case by case, at the byte level: the frames a client sends, and the
// frames (or the close code) it must get back. The groups follow those of
// the public Autobahn|Testsuite: framing and lengths, pings and pongs,
// reserved bits, opcodes, fragmentation, UTF-8 in text, the close
// handshake, and sizes at and over the 64 KiB limit.
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "fixtures/ws_frames.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvane::test::server_process;

// A client frame: `first` is the FIN/RSV/opcode byte; masked unless told
// otherwise; the length in its shortest form unless `length_form` (126 or
// 127) asks for a longer one.
std::string frame(std::uint8_t first, const std::string& payload, bool masked = true, int length_form = 0) {
  std::string out(1, static_cast<char>(first));
  const auto n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length_form == 0 && n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (length_form != 127 && n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8), out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{n} >> shift) & 0xFF);
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i)
    out += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
  return out;
}

std::string code(std::uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }

// A Config request, which the server answers with a Config reply: a message
// whose arrival shows. `size` pads it with zeros (a FlatBuffer may be longer
// than what it holds).
std::string config_message(std::size_t size = 0) {
  const auto builder = orvane::test::config_request(false);
  std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  if (bytes.size() < size) bytes.resize(size, '\0');
  return bytes;
}

// A server frame as read back.
struct server_frame {
  std::uint8_t opcode;
  bool fin;
  std::string payload;
};

// The complete frames at the start of `in`.
std::vector<server_frame> frames_in(const std::string& in) {
  std::vector<server_frame> frames;
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    const auto b0 = static_cast<std::uint8_t>(in[at]), b1 = static_cast<std::uint8_t>(in[at + 1]);
    std::uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (in.size() - at < 4) break;
      length = std::uint64_t{static_cast<std::uint8_t>(in[at + 2])} << 8 | static_cast<std::uint8_t>(in[at + 3]);
      header = 4;
    } else if (length == 127) {
      if (in.size() - at < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(in[at + 2 + i]);
      header = 10;
    }
    EXPECT_EQ(b1 & 0x80, 0) << "a masked server frame";
    if (in.size() - at < header + length) break;
    frames.push_back({static_cast<std::uint8_t>(b0 & 0x0F), (b0 & 0x80) != 0, in.substr(at + header, length)});
    at += header + length;
  }
  return frames;
}

// What the server sent on one connection, and whether it closed it.
struct exchange {
  std::vector<server_frame> frames;
  bool closed = false;
};

// Connects and sends `bytes`. With `then_close`, waits for `answers`
// frames (or, expecting none, for 300 ms of quiet), then sends a close
// frame. Reads until the server closes the connection, for 10 s at most.
exchange talk(unsigned short port, const std::string& bytes, std::size_t answers, const std::string& then_close) {
  std::string leftover;
  const int fd = orvane::test::raw_ws_connect(port, leftover);
  const auto send_all = [&](const std::string& out) {
    for (std::size_t done = 0; done < out.size();) {
      const auto n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close while a case still sends
      done += static_cast<std::size_t>(n);
    }
  };
  exchange result;
  std::string in = leftover;
  // Reads until `enough` holds, the server closes, or `wait` passes without a byte.
  const auto read_until = [&](const auto& enough, std::chrono::milliseconds wait) {
    while (!result.closed && !enough()) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
      char buffer[65536];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        result.closed = true;
        return;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
  };
  send_all(bytes);
  if (!then_close.empty()) {
    if (answers > 0)
      read_until([&] { return frames_in(in).size() >= answers; }, 10s);
    else
      read_until([] { return false; }, 300ms);
    send_all(then_close);
  }
  read_until([] { return false; }, 10s);
  ::close(fd);
  result.frames = frames_in(in);
  return result;
}

constexpr std::uint8_t text = 0x1, binary = 0x2, close_op = 0x8, ping = 0x9, pong = 0xA;
constexpr std::uint8_t fin = 0x80;

// What a case expects back.
enum class expect {
  reply,  // a Config reply (a binary message)
  open,   // nothing
  pong_back,  // a pong carrying the ping's payload
  pong_then_reply,
};

struct protocol_case {
  const char* name;
  std::string bytes;
  // What comes back first, and the code of the server's close frame: 0 for
  // a connection that stays open (the client closes it with 1000 then).
  expect answer;
  std::uint16_t close_code = 0;
  std::string pong_payload = {};
};

class WebSocketProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = server_process::start_listening({}, port).release(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static inline unsigned short port = 0;
  static inline server_process* server = nullptr;
};

TEST_F(WebSocketProtocol, EveryCaseGetsTheFramesOrTheCloseCodeTheRfcGives) {
  const auto config = config_message();
  const auto c0 = config.substr(0, 5), c1 = config.substr(5, 7), c2 = config.substr(12);
  const std::string surrogate = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64";
  const std::vector<protocol_case> cases = {
      // Framing and payload lengths.
      {"7-bit length", frame(fin | binary, config), expect::reply},
      {"16-bit length", frame(fin | binary, config_message(200)), expect::reply},
      {"64-bit length: 65536 bytes, the limit", frame(fin | binary, config_message(65536)), expect::reply},
      {"empty binary message", frame(fin | binary, ""), expect::open},
      {"empty text message", frame(fin | text, ""), expect::open},
      {"length in a longer form than needed", frame(fin | binary, config, true, 126), expect::open, 1002},
      {"unmasked frame", frame(fin | binary, config, false), expect::open, 1002},
      // Pings and pongs.
      {"ping with a payload", frame(fin | ping, "Hello, world!"), expect::pong_back, 0, "Hello, world!"},
      {"empty ping", frame(fin | ping, ""), expect::pong_back, 0, ""},
      {"ping of 125 bytes", frame(fin | ping, std::string(125, '\xfe')), expect::pong_back, 0, std::string(125, '\xfe')},
      {"ping of 126 bytes", frame(fin | ping, std::string(126, '\xfe')), expect::open, 1002},
      {"unsolicited pong", frame(fin | pong, "unasked"), expect::open},
      {"fragmented ping", frame(ping, "ab") + frame(fin, "cd"), expect::open, 1002},
      // Reserved bits.
      {"RSV1 on text", frame(fin | 0x40 | text, "Hello"), expect::open, 1002},
      {"RSV2 on binary", frame(fin | 0x20 | binary, config), expect::open, 1002},
      {"RSV3 on a ping", frame(fin | 0x10 | ping, "x"), expect::open, 1002},
      // Opcodes.
      {"opcode 3", frame(fin | 0x3, ""), expect::open, 1002},
      {"opcode 7", frame(fin | 0x7, "reserved"), expect::open, 1002},
      {"opcode 11", frame(fin | 0xB, ""), expect::open, 1002},
      {"opcode 15", frame(fin | 0xF, "reserved"), expect::open, 1002},
      // Fragmentation.
      {"three fragments", frame(binary, c0) + frame(0, c1) + frame(fin, c2), expect::reply},
      {"a ping between fragments", frame(binary, c0) + frame(fin | ping, "mid") + frame(fin, c1 + c2),
       expect::pong_then_reply, 0, "mid"},
      {"one-byte fragments",
       [&] {
         std::string all = frame(binary, config.substr(0, 1));
         for (std::size_t i = 1; i + 1 < config.size(); ++i) all += frame(0, config.substr(i, 1));
         return all + frame(fin, config.substr(config.size() - 1));
       }(),
       expect::reply},
      {"continuation with nothing to continue", frame(fin, config), expect::open, 1002},
      {"a new message inside a fragmented one", frame(binary, c0) + frame(fin | binary, config), expect::open, 1002},
      {"empty fragments", frame(text, "") + frame(0, "") + frame(fin, ""), expect::open},
      // UTF-8 in text.
      {"valid text", frame(fin | text, "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"), expect::open},
      {"a character split over fragments", frame(text, "\xce") + frame(fin, "\xba"), expect::open},
      {"a surrogate", frame(fin | text, surrogate), expect::open, 1007},
      {"an overlong slash", frame(fin | text, "\xc0\xaf"), expect::open, 1007},
      {"past U+10FFFF", frame(fin | text, "\xf4\x90\x80\x80"), expect::open, 1007},
      {"a truncated character at the end", frame(fin | text, "ab\xce"), expect::open, 1007},
      // Invalid in the first fragment: refused before the message ends.
      {"invalid in the first fragment", frame(text, "\xce\x41"), expect::open, 1007},
      // Close codes and the close handshake.
      {"close 1000 with a reason", frame(fin | close_op, code(1000) + "bye"), expect::open, 1000},
      {"close without a payload", frame(fin | close_op, ""), expect::open, 1000},
      {"close 1001", frame(fin | close_op, code(1001)), expect::open, 1001},
      {"close 1012", frame(fin | close_op, code(1012)), expect::open, 1012},
      {"close 3000", frame(fin | close_op, code(3000)), expect::open, 3000},
      {"close 4999", frame(fin | close_op, code(4999)), expect::open, 4999},
      {"close of one byte", frame(fin | close_op, "\x03"), expect::open, 1002},
      {"close 999", frame(fin | close_op, code(999)), expect::open, 1002},
      {"close 1004", frame(fin | close_op, code(1004)), expect::open, 1002},
      {"close 1005", frame(fin | close_op, code(1005)), expect::open, 1002},
      {"close 1006", frame(fin | close_op, code(1006)), expect::open, 1002},
      {"close 1015", frame(fin | close_op, code(1015)), expect::open, 1002},
      {"close 2999", frame(fin | close_op, code(2999)), expect::open, 1002},
      {"close 5000", frame(fin | close_op, code(5000)), expect::open, 1002},
      {"close whose reason is not UTF-8", frame(fin | close_op, code(1000) + "\xff"), expect::open, 1007},
      {"close of 126 bytes", frame(fin | close_op, code(1000) + std::string(124, 'a')), expect::open, 1002},
      // Nothing is read after the close: the ping behind it gets no pong.
      {"a ping after the close", frame(fin | close_op, code(1000)) + frame(fin | ping, "late"), expect::open, 1000},
      {"a message after the close", frame(fin | close_op, code(1000)) + frame(fin | binary, config), expect::open,
       1000},
      // Sizes at and over the limit.
      {"65537 bytes", frame(fin | binary, config_message(65537)), expect::open, 1009},
      {"over the limit in fragments", frame(binary, config_message(40'000)) + frame(fin, std::string(30'000, 'x')),
       expect::open, 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that leaves the connection open ends with a clean close, once
    // the answers have come.
    const bool stays_open = c.close_code == 0;
    const std::size_t answers = c.answer == expect::pong_then_reply ? 2 : c.answer == expect::open ? 0 : 1;
    const auto got = talk(port, c.bytes, answers, stays_open ? frame(fin | close_op, code(1000)) : "");
    std::size_t at = 0;
    const auto next = [&]() -> const server_frame* { return at < got.frames.size() ? &got.frames[at++] : nullptr; };
    if (c.answer == expect::pong_back || c.answer == expect::pong_then_reply) {
      const auto* p = next();
      ASSERT_TRUE(p);
      EXPECT_EQ(p->opcode, pong);
      EXPECT_EQ(p->payload, c.pong_payload);
    }
    if (c.answer == expect::reply || c.answer == expect::pong_then_reply) {
      const auto* reply = next();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->opcode, binary);
      EXPECT_TRUE(reply->fin);
      EXPECT_GT(reply->payload.size(), 8u);
    }
    const auto* closing = next();
    ASSERT_TRUE(closing) << "no close frame";
    EXPECT_EQ(closing->opcode, close_op);
    ASSERT_GE(closing->payload.size(), 2u);
    const auto sent_code =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(closing->payload[0]) << 8 |
                                   static_cast<std::uint8_t>(closing->payload[1]));
    EXPECT_EQ(sent_code, stays_open ? 1000 : c.close_code);
    EXPECT_EQ(next(), nullptr) << "a frame after the close frame";
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
  }
  // Every case ended its own connection only: a new client is served.
  const auto still = talk(port, frame(fin | binary, config), 1, frame(fin | close_op, code(1000)));
  ASSERT_EQ(still.frames.size(), 2u);
  EXPECT_EQ(still.frames[0].opcode, binary);
}

// A client that announces a message over the limit and goes on sending it
// gets the close code, not a reset: the server reads on and throws away
// what comes for a while after its close frame.
TEST_F(WebSocketProtocol, AClientStillSendingGetsItsCloseCode) {
  std::string leftover;
  const int fd = orvane::test::raw_ws_connect(port, leftover);
  const std::string big(1 << 20, 'x');
  const auto bytes = frame(fin | binary, big);
  // Sent from another thread, as a client that does not look at what comes.
  std::thread sender([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      const auto n = ::send(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 16384), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  std::string in = leftover;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) break;
    char buffer[4096];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    if (in.size() >= 4) break;
  }
  sender.join();
  ::close(fd);
  ASSERT_GE(in.size(), 4u) << "no close frame came";
  EXPECT_EQ(static_cast<std::uint8_t>(in[0]), 0x88);
  EXPECT_EQ(in.substr(2, 2), code(1009));
}

// A client on Python's `websockets` library gets its reply and its pong,
// and the close codes of a clean close and of a message over the limit.
TEST_F(WebSocketProtocol, PythonWebsocketsClientIsServed) {
  const auto config = config_message();
  std::string hex;
  for (const auto c : config) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
    hex += two;
  }
  // Debian's Python, which has the distribution's `websockets`.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const auto command = python + " " + ORVANE_SOURCE_DIR + "/tests/ws_python_client.py " + std::to_string(port) + " " +
                       hex + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "Python's websockets is not installed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("reply bytes"), std::string::npos) << output;
  EXPECT_NE(output.find("pong\n"), std::string::npos) << output;
  EXPECT_NE(output.find("closed 1000\n"), std::string::npos) << output;
  EXPECT_NE(output.find("too big 1009\n"), std::string::npos) << output;
}

}  // namespace
