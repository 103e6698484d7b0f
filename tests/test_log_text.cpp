// Outside text made safe to log, and the log of connections opened and
// closed: bursts written in part, the rest counted, opened and closed apart.
#include "logging/connection_log.hpp"
#include "logging/log_text.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;

// Bytes that do not form valid UTF-8 are escaped one by one, so a sequence cut by ASCII gives two
// escapes and keeps the "z". The backslash is escaped as well: typed text that merely looks like
// an escape, `a\x0Ab`, comes out as `a\x5Cx0Ab` and cannot be mistaken for a real line break.
TEST(LogText, EscapesWhatCouldForgeOrBreakALine) {
  struct example {
    const char* what;
    std::string in;
    std::string out;
  };
  const example examples[] = {
      {"empty", "", ""},
      {"plain ASCII", "GET /status?x=1", "GET /status?x=1"},
      {"a line break", "x\n[2027-01-01] [error] FAKE", "x\\x0A[2027-01-01] [error] FAKE"},
      {"a carriage return", "a\rb", "a\\x0Db"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL and ESC", "\x7F\x1B[31m", "\\x7F\\x1B[31m"},
      {"a tab", "a\tb", "a\\x09b"},
      {"0xFF", "a\xFF", "a\\xFF"},
      {"a lone continuation byte", "\x80z", "\\x80z"},
      {"a sequence cut short", "\xE2\x82", "\\xE2\\x82"},
      {"a sequence cut by ASCII", "\xE2\x82z", "\\xE2\\x82z"},
      {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"an overlong three-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"a C1 control", "\xC2\x9B" "31m", "\\xC2\\x9B31m"},
      {"valid multi-byte text kept", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x9A\x97 \xF4\x8F\xBF\xBF",
       "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x9A\x97 \xF4\x8F\xBF\xBF"},
      {"a backslash", "a\\x0Ab", "a\\x5Cx0Ab"},
  };
  for (const auto& e : examples) EXPECT_EQ(log_text(e.in), e.out) << e.what;
}

// The bound counts output bytes without the suffix, while the suffix counts input bytes.
// "abcdef\n" with bound 8 has six plain bytes and a four-byte escape, ten in all, so the cut falls
// after six and reports one byte more, not four.
TEST(LogText, CutsALongValueAtACharacterBoundaryAndSaysHowMuch) {
  struct example {
    const char* what;
    std::string in;
    std::size_t max_bytes;
    std::string out;
  };
  const example examples[] = {
      {"exactly the bound", std::string(8, 'a'), 8, std::string(8, 'a')},
      {"one byte past", std::string(9, 'a'), 8, std::string(8, 'a') + "...(1 bytes more)"},
      // The euro sign's three bytes would end at byte 9: it goes whole.
      {"before a multi-byte character", "abcdefg\xE2\x82\xAC", 8, "abcdefg...(3 bytes more)"},
      // An escape is never split either.
      {"before an escape", "abcdef\n", 8, "abcdef...(1 bytes more)"},
      {"the default bound", std::string(1234 + log_text_max_bytes, 'x'),
       log_text_max_bytes, std::string(log_text_max_bytes, 'x') + "...(1234 bytes more)"},
  };
  for (const auto& e : examples) EXPECT_EQ(log_text(e.in, e.max_bytes), e.out) << e.what;
  // Pins the default bound itself to 256: 300 - 256 = 44 bytes are left over.
  EXPECT_EQ(log_text(std::string(300, 'y')), std::string(256, 'y') + "...(44 bytes more)");
}

TEST(LogText, EveryByteComesOutPrintable) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // 256 bytes at four characters per escape make at most 1024, so a bound of 4096 cuts nothing and
  // the "..." check below holds. In ascending order no lead byte is followed by a continuation
  // byte, so no valid multi-byte text arises and the output must be pure ASCII.
  const auto text = log_text(all, 4096);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte) << " in " << text;
  }
  EXPECT_EQ(text.find("..."), std::string::npos);
}

TEST(ConnectionLog, ABurstIsWrittenInPartAndCountedOpenedAndClosedApart) {
  // Declared outside the inner scope so that it still captures the record the log writes as it is
  // destroyed.
  log_capture capture;
  {
    // Four records an interval are shared by both kinds: the alternating writes get two each into
    // the log, which leaves 50 - 2 = 48 of each counted.
    connection_log log(1s, 4);
    for (int i = 0; i < 50; ++i) {
      log.write(connection_log::event::opened, "opened");
      log.write(connection_log::event::closed, "closed");
    }
    EXPECT_EQ(occurrences(capture.text(), "opened"), 2u) << capture.text();
    EXPECT_EQ(occurrences(capture.text(), "closed"), 2u) << capture.text();
    EXPECT_EQ(log.suppressed_total().opened, 48u);
    EXPECT_EQ(log.suppressed_total().closed, 48u);
    // Longer than the 1 s interval, so the next write is let through and carries the counts.
    std::this_thread::sleep_for(1500ms);
    log.write(connection_log::event::opened, "opened again");
    EXPECT_EQ(occurrences(capture.text(), "opened again (48 opened and 48 closed since the last report)\n"), 1u)
        << capture.text();
    // The previous record has taken both counts with it, so this one must end right after its own
    // text.
    log.write(connection_log::event::closed, "closed again");
    EXPECT_EQ(occurrences(capture.text(), "closed again\n"), 1u) << capture.text();
    // Two of this interval's four records are already used: two of these five are written and
    // three stay counted for the destructor.
    for (int i = 0; i < 5; ++i) log.write(connection_log::event::closed, "closed at the end");
  }
  // Left out when the log went: written then.
  EXPECT_EQ(occurrences(capture.text(), "Connections: 0 opened and 3 closed since the last report"), 1u)
      << capture.text();
}
