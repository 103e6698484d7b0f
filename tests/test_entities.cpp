// Tracked entities inside the process: the datagram decoder, the UDP
// provider's port and lifecycle, and the CSV reader.
#include "providers/entities/entities_csv_reader.hpp"
#include "providers/entities/entities_datagram.hpp"
#include "providers/entities/entities_udp_provider.hpp"
#include "support/entities.hpp"
#include "support/log_capture.hpp"
#include "support/radar_csv.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;

namespace {

// Runs the decoder on a copy of the datagram, hands its verdict back through `accepted`, and
// returns whatever the decoder left in the vector.
std::vector<fbs::Entity> decode(const std::vector<std::uint8_t>& datagram, bool& accepted) {
  // An exact-size copy, so reading past the end is caught by the sanitizer.
  std::vector<std::uint8_t> exact(datagram);
  // The vector starts with one made-up entity. Decoding must replace it: appending would make an
  // accepted result one too long, and leaving it in place would make a rejected result non-empty.
  std::vector<fbs::Entity> entities{fbs::Entity(9, {9, 9, 9}, 9)};
  accepted = decode_entities_datagram(exact.data(), exact.size(), entities);
  return entities;
}

// Compares floats exactly, because the values pass through the datagram as they are and are not
// computed again. The height has no field in the test records, so it must come out as 0.
void expect_entity(const fbs::Entity& e, std::uint8_t entity_class, float x, float y, float velocity) {
  EXPECT_EQ(e.entity_class(), entity_class);
  EXPECT_EQ(e.position().x(), x);
  EXPECT_EQ(e.position().y(), y);
  EXPECT_EQ(e.position().z(), 0.0f);
  EXPECT_EQ(e.velocity(), velocity);
}

// Gives each entity values that follow from its index, so a swapped or shifted record shows.
// Entity 6 is at (6, -1.5) with velocity 3 and class 106. The class stays within a byte up to n =
// 156.
std::vector<test_entity> numbered(std::size_t n) {
  std::vector<test_entity> entities(n);
  for (std::size_t i = 0; i < n; ++i)
    entities[i] = {static_cast<float>(i), -static_cast<float>(i) / 4, 0.5f * static_cast<float>(i),
                   static_cast<std::uint8_t>(i + 100)};
  return entities;
}

}  // namespace

TEST(EntitiesDatagram, AcceptedDatagrams) {
  // Every byte the format leaves uninterpreted set, to show it has no effect.
  auto noisy = entities_datagram(numbered(3));
  // These offsets lie in the 20 bytes before the first record, between the fields that the decoder
  // checks or reads.
  for (std::size_t i : {4, 9, 15, 18, 19}) noisy[i] = 0xA5;
  // Records are 16 bytes each, with the class at offset 12, so offsets 13 to 15 are left over. For
  // record 0 that is bytes 33 to 35 of the datagram.
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t i = 13; i < 16; ++i) noisy[20 + 16 * r + i] = 0x5A;
  // Three records end at byte 68. Everything after that, the unused record slots and the tail,
  // must be ignored because the count says 3.
  for (std::size_t i = 20 + 16 * 3; i < noisy.size(); ++i) noisy[i] = static_cast<std::uint8_t>(i);

  // Record 89 written by hand at bytes 1444 to 1459.
  auto full = entities_datagram(numbered(89), 1001, 1, 90);
  // Record 89 starts at 20 + 16 * 89 = 1444. The helper filled only 89 records while the header
  // announces 90, so this last one tests the byte layout independently of the helper: x, y and
  // velocity as big-endian floats, then the class.
  put_be_float(&full[1444], 12.25f);
  put_be_float(&full[1448], -7.5f);
  put_be_float(&full[1452], 30.0f);
  full[1456] = 42;

  struct accepted_case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::vector<test_entity> expected;
  };
  auto expected_full = numbered(89);
  expected_full.push_back({12.25f, -7.5f, 30.0f, 42});
  const accepted_case cases[] = {
      {"no entities", entities_datagram({}), {}},
      {"class 200 at (1.5, -2.0), velocity 3.0", entities_datagram({{1.5f, -2.0f, 3.0f, 200}}),
       {{1.5f, -2.0f, 3.0f, 200}}},
      {"uninterpreted bytes set", noisy, numbered(3)},
      {"ninety entities", full, expected_full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = false;
    const auto entities = decode(c.datagram, accepted);
    ASSERT_TRUE(accepted);
    // Stops the case on a wrong size, since the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(entities.size(), c.expected.size());
    for (std::size_t i = 0; i < entities.size(); ++i)
      expect_entity(entities[i], c.expected[i].entity_class, c.expected[i].x, c.expected[i].y,
                    c.expected[i].velocity);
  }
}

TEST(EntitiesDatagram, RejectedDatagramsAreReported) {
  auto long_datagram = entities_datagram({});
  // Eight bytes more than the 1464 that are expected. Together with the datagram one byte short,
  // this shows that the size must match exactly and is not just a minimum.
  long_datagram.resize(1472);
  auto short_datagram = entities_datagram({});
  short_datagram.pop_back();
  struct rejected_case {
    std::vector<std::uint8_t> datagram;
    const char* warning;
  };
  // The counts sit at the edge: 90 entities are accepted in the test above, and 91 is the first
  // count refused, although the datagram has its normal size.
  const rejected_case cases[] = {
      {short_datagram, "Entities: UDP message of unexpected size received: 1463 bytes while 1464 bytes expected"},
      {long_datagram, "Entities: UDP message of unexpected size received: 1472 bytes while 1464 bytes expected"},
      {{}, "Entities: UDP message of unexpected size received: 0 bytes while 1464 bytes expected"},
      {entities_datagram({}, 1002), "Entities: UDP message of unexpected packet type received: 1002 while 1001 expected"},
      {entities_datagram({}, 1001, 2),
       "Entities: UDP message of unexpected protocol version received: 2 while 1 expected"},
      // The type is checked before the version.
      {entities_datagram({}, 7, 7), "Entities: UDP message of unexpected packet type received: 7 while 1001 expected"},
      {entities_datagram(numbered(90), 1001, 1, 91),
       "Entities: UDP message with unexpected number of entities received: 91 while at most 90 expected"},
      {entities_datagram({}, 1001, 1, 65535),
       "Entities: UDP message with unexpected number of entities received: 65535 while at most 90 expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // A new capture for each case, so that the count of one below covers this datagram's warning
    // alone.
    log_capture log;
    // Starts as true, so that the false expected below can only come from the decoder.
    bool accepted = true;
    EXPECT_TRUE(decode(c.datagram, accepted).empty());
    EXPECT_FALSE(accepted);
    EXPECT_EQ(occurrences(log.text(), c.warning), 1u) << log.text();
  }
}

// Random and mutated datagrams for a fixed time: no crash, no sanitizer
// report, never more entities than fit.
TEST(EntitiesDatagram, FuzzedDatagrams) {
  // Most of the datagrams are likely to be refused, and each refusal logs a warning.
  log_silence quiet;
  // A fixed seed makes the sequence of datagrams the same in each run; only how far the test gets
  // in it depends on the machine.
  std::mt19937 rng(4711);
  const std::vector<std::vector<std::uint8_t>> seeds = {entities_datagram(numbered(90)), entities_datagram({}),
                                                        entities_datagram(numbered(7))};
  // Shared by all iterations and not cleared here, so the decoder also meets the leftovers of
  // earlier datagrams.
  std::vector<fbs::Entity> entities;
  std::size_t iterations = 0, accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per thousand datagrams, which leaves more of the two seconds for
    // decoding.
    for (int i = 0; i < 1000; ++i, ++iterations) {
      std::vector<std::uint8_t> datagram;
      // A quarter of the datagrams are pure noise of 0 to 1599 bytes, which rarely has the right
      // size. The others start from a valid datagram, so that they get past the first checks.
      if (rng() % 4 == 0) {
        datagram.resize(rng() % 1600);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
      } else {
        datagram = seeds[rng() % seeds.size()];
        for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
          datagram[rng() % datagram.size()] = static_cast<std::uint8_t>(rng());
        // Shortening comes after the byte changes because it may leave nothing, and the changes
        // take a remainder by the size.
        if (rng() % 8 == 0) datagram.resize(rng() % (datagram.size() + 1));
      }
      if (decode_entities_datagram(datagram.data(), datagram.size(), entities)) ++accepted;
      // Holds after a refusal too, not only after an accepted datagram.
      ASSERT_LE(entities.size(), entities_max_records);
    }
  }
  EXPECT_GT(iterations, 1000u);
  // Without this the test could pass while every datagram was refused early and no record was ever
  // decoded.
  EXPECT_GT(accepted, 0u);
}

TEST(EntitiesUdpPort, Texts) {
  struct port_case {
    const char* text;
    std::uint16_t port;
  };
  // Both the empty text and "udp" select port 7775. 0 and 65535 are the ends of the accepted
  // range.
  const port_case valid[] = {{"", 7775}, {"udp", 7775}, {"7000", 7000}, {"0", 0}, {"65535", 65535}};
  for (const auto& c : valid) EXPECT_EQ(parse_entities_udp_port(c.text), c.port) << c.text;

  // The keyword is case-sensitive, and the whole text must be digits: no blanks, no sign, nothing
  // after the number.
  for (const char* text : {"abc", "UDP", " ", "-", " 7000", "+7000", "7000abc"}) {
    SCOPED_TRACE(text);
    try {
      parse_entities_udp_port(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid port \"" + std::string(text) + "\": expected a number from 0 to 65535");
    }
  }
  EXPECT_THROW(parse_entities_udp_port("99999999999"), std::invalid_argument);
  EXPECT_THROW(parse_entities_udp_port("65536"), std::invalid_argument);
  EXPECT_THROW(parse_entities_udp_port("-1"), std::invalid_argument);
  // The constructor itself refuses a bad port, so the caller learns of it before calling start().
  EXPECT_THROW(entities_udp_provider("letters", false, 0), std::invalid_argument);
}

TEST(EntitiesUdpProvider, DestructionWithoutDatagramsIsPrompt) {
  log_capture log;
  const auto port = udp_socket().port();  // free a moment ago
  // The measured time includes the 100 ms sleep below as well as the destructor, which runs at the
  // end of the inner block.
  const auto before = std::chrono::steady_clock::now();
  {
    entities_udp_provider provider(std::to_string(port), false, -0.5);
    provider.start();
    EXPECT_EQ(provider.port(), port);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(occurrences(log.text(), "Entities: reading from UDP..."), 1u);
  EXPECT_EQ(occurrences(log.text(), "Entities: finished reading from UDP"), 1u);
}

TEST(EntitiesUdpProvider, PortInUseIsAnErrorAndNotFatal) {
  // A socket bound without address reuse keeps others off its port.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one, which getsockname() then reports.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);

  log_capture log;
  {
    entities_udp_provider provider(std::to_string(port), false, 0);
    provider.start();
    // The failure shows up only in the log, so this polls for up to 2 seconds before the provider
    // is destroyed.
    for (int i = 0; i < 200 && log.text().find("finished reading") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ::close(holder);
  const auto text = log.text();
  EXPECT_NE(text.find("Entities: failed to listen on UDP port " + std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << text;
  // The closing message must appear exactly once, even though the provider gave up by itself and
  // was destroyed afterwards.
  EXPECT_EQ(occurrences(text, "Entities: finished reading from UDP"), 1u);
}

namespace {

// One frame as the reader delivered it. The heights are kept in a list of their own because
// test_entity has no member for them.
struct frame {
  std::int32_t number;
  std::vector<test_entity> entities;
  std::vector<float> z;  // empty: all 0.5
};

// Reads a file to its end. Errors from opening, from the header or from a row leave as exceptions,
// which the malformed and fuzzed tests rely on.
std::vector<frame> read_all(const std::string& path) {
  entities_csv_reader reader(path);
  std::vector<frame> frames;
  std::int32_t number = -1;
  // Passed to each call without being cleared, so next_frame() has to replace the previous frame's
  // entities for the sizes compared later to match.
  std::vector<fbs::Entity> entities;
  while (reader.next_frame(number, entities)) {
    frame f{number, {}, {}};
    for (const auto& e : entities) {
      f.entities.push_back({e.position().x(), e.position().y(), e.velocity(), e.entity_class()});
      f.z.push_back(e.position().z());
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// The counter lives across calls and tests, so each call gets a new file name: e1.csv, e2.csv and
// so on.
std::string write(const temp_dir& dir, const std::string& content) {
  static int n = 0;
  const auto path = dir / ("e" + std::to_string(++n) + ".csv");
  // Binary mode keeps CR LF and other bytes as given. The temporary stream is closed at the end of
  // this statement, so the file is complete before its path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST(EntitiesCsv, ValidFiles) {
  const std::string header = entities_csv_header;
  struct csv_case {
    const char* name;
    std::string content;
    std::vector<frame> expected;
  };
  // Expected entities are written as x, y, velocity, class, unlike the column order. The row
  // "10,1,1.5,-2,0.5,3" becomes {1.5, -2, 3, 1} in frame 10. A frame ends when the number changes,
  // so 1, 3, 1 gives three frames and the two with number 1 are not merged.
  const csv_case cases[] = {
      {"rows sharing a frame",
       header + "10,1,1.5,-2,0.5,3\n10,2,2,3,0.5,4\n11,7,-1,0,0.5,0\n",
       {{10, {{1.5f, -2, 3, 1}, {2, 3, 4, 2}}, {}}, {11, {{-1, 0, 0, 7}}, {}}}},
      {"gaps and frames going back",
       header + "1,0,0,0,0.5,0\n3,0,0,0,0.5,0\n1,0,0,0,0.5,0\n",
       {{1, {{}}, {}}, {3, {{}}, {}}, {1, {{}}, {}}}},
      {"columns reordered, blanks around names and values, an extra column",
       "Velocity (m/s) ,Note, Z Position (m),Class,\tFrame,Y Position (m),X Position (m)\n"
       " 4 , anything ,0.5, 200 ,-5,\t2 ,1\n",
       {{-5, {{1, 2, 4, 200}}, {}}}},
      {"without Z", "Frame,Class,X Position (m),Y Position (m),Velocity (m/s)\n1,1,1,1,1\n",
       {{1, {{1, 1, 1, 1}}, {0.0f}}}},
      {"without Frame: all rows in frame 0", "Class,X Position (m)\n1,1\n2,2\n",
       {{0, {{1, 0, 0, 1}, {2, 0, 0, 2}}, {0.0f, 0.0f}}}},
      {"empty values read as 0", header + ",,,,,\n", {{0, {{}}, {0.0f}}}},
      {"number forms",
       header + "+7,255,1.5e1,-2E-1,.5,+3\n-2147483648,0,5.,1e+1,0.5,-0.25\n2147483647,007,0,0,0.5,0\n",
       {{7, {{15, -0.2f, 3, 255}}, {}}, {-2147483648, {{5, 10, -0.25f, 0}}, {}}, {2147483647, {{0, 0, 0, 7}}, {}}}},
      {"CR LF lines, no final line end", "Frame,Class,X Position (m)\r\n1,2,3\r\n2,3,4",
       {{1, {{3, 0, 0, 2}}, {0.0f}}, {2, {{4, 0, 0, 3}}, {0.0f}}}},
      {"header only", header, {}},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = read_all(write(dir, c.content));
    ASSERT_EQ(frames.size(), c.expected.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      EXPECT_EQ(frames[f].number, c.expected[f].number);
      ASSERT_EQ(frames[f].entities.size(), c.expected[f].entities.size());
      for (std::size_t i = 0; i < frames[f].entities.size(); ++i) {
        const auto& got = frames[f].entities[i];
        const auto& want = c.expected[f].entities[i];
        EXPECT_EQ(got.entity_class, want.entity_class);
        // Allows a few units in the last place, since these values are parsed from decimal text.
        EXPECT_FLOAT_EQ(got.x, want.x);
        EXPECT_FLOAT_EQ(got.y, want.y);
        EXPECT_FLOAT_EQ(got.velocity, want.velocity);
        // An empty list of heights stands for 0.5, the value in most rows. Cases with no Z column
        // or an empty value list 0 explicitly.
        EXPECT_FLOAT_EQ(frames[f].z[i], c.expected[f].z.empty() ? 0.5f : c.expected[f].z[i]);
      }
    }
  }
}

TEST(EntitiesCsv, MalformedFilesNameTheProblem) {
  const std::string header = entities_csv_header;
  const std::string good = "1,1,1,1,0.5,1\n";
  struct bad_case {
    std::string content;
    std::string message_part;
  };
  // Numbers just past a limit are refused: 256 for a class, 2147483648 for a frame. A class takes
  // no plus sign, although a frame does. An empty line counts as a row with too few columns, even
  // at the end of the file.
  const bad_case cases[] = {
      {"", "Header missing"},
      {"Frame,Class,Frame\n", "Duplicated column \"Frame\""},
      {header + good + "2,256,1,1,0.5,1\n", "\"256\" in column \"Class\" in line 3"},
      {header + good + "2,-1,1,1,0.5,1\n", "\"-1\" in column \"Class\" in line 3"},
      {header + "2,+7,1,1,0.5,1\n", "\"+7\" in column \"Class\" in line 2"},
      {header + "2,7.0,1,1,0.5,1\n", "\"7.0\" in column \"Class\" in line 2"},
      {header + "2147483648,1,1,1,0.5,1\n", "\"2147483648\" in column \"Frame\" in line 2"},
      {header + "-2147483649,1,1,1,0.5,1\n", "\"-2147483649\" in column \"Frame\" in line 2"},
      {header + "1x,1,1,1,0.5,1\n", "\"1x\" in column \"Frame\" in line 2"},
      {header + "-,1,1,1,0.5,1\n", "\"-\" in column \"Frame\" in line 2"},
      {header + "1,1,abc,1,0.5,1\n", "\"abc\" in column \"X Position (m)\" in line 2"},
      {header + "1,1,1,1e,0.5,1\n", "\"1e\" in column \"Y Position (m)\" in line 2"},
      {header + "1,1,1,1,1.2.3,1\n", "\"1.2.3\" in column \"Z Position (m)\" in line 2"},
      {header + "1,1,1,1,0.5,inf\n", "\"inf\" in column \"Velocity (m/s)\" in line 2"},
      {header + "1,1,1,1,0.5,nan\n", "\"nan\" in column \"Velocity (m/s)\""},
      {header + "1,1,0x10,1,0.5,1\n", "\"0x10\" in column \"X Position (m)\""},
      {header + "1,1,--1,1,0.5,1\n", "\"--1\" in column \"X Position (m)\""},
      {header + "1,1,.,1,0.5,1\n", "\".\" in column \"X Position (m)\""},
      {header + "1,1,1 2,1,0.5,1\n", "\"1 2\" in column \"X Position (m)\""},
      {header + good + good + "1,1,1,1,0.5\n", "Too few columns in line 4"},
      {header + good + "\n" + good, "Too few columns in line 3"},
      {header + good + "\n", "Too few columns in line 3"},
      {header + good + "1,1,1,1,0.5,1,9\n", "Too many columns in line 3"},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = write(dir, c.content);
    try {
      read_all(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
      // The message must also name the file, not only the place in it.
      EXPECT_NE(message.find(path), std::string::npos) << message;
    }
  }
  try {
    // No frame is asked for here: the constructor alone has to report the missing file.
    entities_csv_reader reader(dir / "missing.csv");
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("missing.csv"), std::string::npos) << e.what();
  }
}

// Random and mutated files for a fixed time: every one either reads or
// fails with an exception, with no sanitizer report.
TEST(EntitiesCsv, FuzzedFiles) {
  std::mt19937 rng(2024);
  const std::string seeds[] = {
      entities_csv_header + "10,1,1.5,-2,0.5,3\n10,2,2,3,0.5,4\n11,7,-1e3,0,0.5,0\n",
      "Velocity (m/s),Class,Frame\r\n1,2,3\r\n4,5,6\r\n",
      "Frame,Class,X Position (m),Note\n-1,255,.5,\t x \n",
  };
  // Mostly characters that mean something in numbers, separators, line ends and quotes, so that
  // edits often give nearly valid files.
  const char alphabet[] = "0123456789+-.eE, \t\r\n\"aFX()";
  temp_dir dir;
  const auto path = dir / "fuzz.csv";
  std::size_t iterations = 0, read_whole = 0;
  // Two seconds, and at least 101 files however slow the machine (within 60 s).
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Caps the whole run at 60 seconds, even if a slow machine has not reached 101 files by then.
  const auto hard_deadline = deadline + 58s;
  while ((std::chrono::steady_clock::now() < deadline || iterations <= 100) &&
         std::chrono::steady_clock::now() < hard_deadline) {
    std::string content = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
      // Earlier edits may have emptied the content, and a remainder by zero would be undefined.
      const auto at = content.empty() ? 0 : rng() % content.size();
      // One character in eight is any byte at all. The size of the array includes the terminating
      // null, hence the minus one.
      const char c = rng() % 8 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          content.insert(content.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          // Removes one to four characters; erase() stops at the end of the string if fewer are
          // left.
          if (!content.empty()) content.erase(at, 1 + rng() % 4);
          break;
        default:
          if (!content.empty()) content[at] = c;
      }
    }
    // The same file is overwritten each time, and closed at the end of this statement, before it
    // is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    try {
      read_all(path);
      ++read_whole;
    } catch (const std::exception&) {
    }
    ++iterations;
  }
  EXPECT_GT(iterations, 100u);
  // At least one file must be read to its end, or the test would have exercised only the error
  // paths.
  EXPECT_GT(read_whole, 0u);
}
