/*
 * Tests the logger's line format, value joining, printf-style substitution, control-character
 * escaping and its output to standard error. Each line is checked after `afterTime` has validated
 * and removed its timestamp against `kTimePrefix`. Output is read through `StderrCapture`, which
 * points descriptor 2 at a pipe that a reader thread drains. `Finish` must run before the text is
 * split into lines, because only restoring descriptor 2 closes the pipe's last write end and lets
 * the reader stop. The checks cover ANSI colours and padded level names, zone offsets, whole
 * entries under concurrent writers, and escaping that holds across block boundaries.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace lumaxo::logger {
namespace {

// Date, time with nine fractional digits, then either Z or a signed hh:mm offset, then one blank;
// the match is anchored at the line's start.
const std::regex kTimePrefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{9}(Z|[+-]\d{2}:\d{2}) )");

// The line without its timestamp; fails the test when the timestamp is malformed.
std::string afterTime(const std::string& line) {
  std::smatch m;
  // On a mismatch the whole line is returned, so the caller's comparison fails too and shows the
  // full text.
  if (!std::regex_search(line, m, kTimePrefix)) {
    ADD_FAILURE() << "no timestamp in: " << line;
    return line;
  }
  return m.suffix();
}

// Captures everything written to standard error while alive.
class StderrCapture {
 public:
  // The pipe's original write end is closed after dup2, so descriptor 2 is its only writer;
  // restoring descriptor 2 later gives the reader end-of-file. A failed pipe aborts the whole test
  // binary.
  StderrCapture() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    saved_ = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    readFd_ = fds[0];
    // Draining runs on its own thread because writes larger than the pipe buffer would otherwise
    // block the writer forever.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(readFd_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  ~StderrCapture() { Finish(); }

  // Restoring descriptor 2 must come before the join, or the reader never sees end-of-file and the
  // join hangs. Setting saved_ to -1 makes later calls, including the destructor's, return the
  // collected text without touching descriptors.
  const std::string& Finish() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(readFd_);
    }
    return data_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::string data_;
};

// Splits on line feeds and drops them. Text after the last line feed is not returned and fails the
// check, so "a\nb" gives {"a"} plus a failure, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
  return lines;
}

// The level's colour sequence, its name right-aligned to six characters, a reset, a blank, then
// the message.
TEST(Logger, formats_each_level_with_its_colour_and_padded_name) {
  struct Case {
    Level level;
    std::string expected;
  };
  const Case cases[] = {
      {Level::Debug, "\x1b[32m DEBUG\x1b[0m msg\n"},
      {Level::Info, "\x1b[34m  INFO\x1b[0m msg\n"},
      {Level::Notice, "\x1b[36;1mNOTICE\x1b[0m msg\n"},
      {Level::Warn, "\x1b[33;1m  WARN\x1b[0m msg\n"},
      {Level::Error, "\x1b[31;1m ERROR\x1b[0m msg\n"},
      {Level::Panic, "\x1b[31m PANIC\x1b[0m msg\n"},
      {Level::Alert, "\x1b[31m\x1b[4m ALERT\x1b[0m msg\n"},
      {Level::Fatal, "\x1b[31m\x1b[4m\x1b[5m FATAL\x1b[0m msg\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(afterTime(FormatLine(c.level, "msg", {})), c.expected);
}

// Each key is coloured like the level and followed by "=value". Values are written bare even when
// they hold blanks.
TEST(Logger, writes_fields_after_message_in_level_colour) {
  std::string line = FormatLine(Level::Error, "a b", {{"k", "v 1"}, {"stdlog", "true"}});
  EXPECT_EQ(afterTime(line),
            "\x1b[31;1m ERROR\x1b[0m a b \x1b[31;1mk\x1b[0m=v 1 \x1b[31;1mstdlog\x1b[0m=true\n");
}

// The TZ variable is saved first and restored at the end, so later tests keep the original zone.
TEST(Logger, writes_zone_offset_or_z_for_utc) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // POSIX zone strings need no zone database; their sign is inverted.
  const Case cases[] = {{"UTC0", "Z"}, {"KST-9", "+09:00"}, {"NST+3:30", "-03:30"}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Without tzset the C library may keep converting with the previous zone.
    tzset();
    std::string line = FormatLine(Level::Info, "x", {});
    // Position 11 lies past the blank between date and time, so the stamp runs through the offset.
    std::string stamp = line.substr(0, line.find(' ', 11));
    EXPECT_TRUE(std::regex_search(line, kTimePrefix)) << line;
    EXPECT_TRUE(stamp.ends_with(c.suffix)) << c.tz << ": " << stamp;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The expected results treat literals, std::string, string_view and const char* as text. A null
// const char* adds nothing, and an error_code is written as its message() and counts as a
// non-text, so (ec, 7) gets a blank between them.
TEST(Logger, joins_values_with_blank_only_between_two_non_texts) {
  std::string s = "str";
  std::string_view v = "view";
  EXPECT_EQ(detail::join("[Lumaxo Version] ", "1.0.0"), "[Lumaxo Version] 1.0.0");
  EXPECT_EQ(detail::join("fail to accept; err:", s), "fail to accept; err:str");
  EXPECT_EQ(detail::join("port:", 20716), "port:20716");
  EXPECT_EQ(detail::join(1, 2, 3), "1 2 3");
  EXPECT_EQ(detail::join(1, "a", 2, v, 3), "1a2view3");
  EXPECT_EQ(detail::join(true, 5, "x", false), "true 5xfalse");
  EXPECT_EQ(detail::join("a", "b", s), "abstr");
  EXPECT_EQ(detail::join(), "");
  const char* none = nullptr;
  EXPECT_EQ(detail::join("a", none, "b"), "ab");
  std::error_code ec = std::make_error_code(std::errc::connection_refused);
  EXPECT_EQ(detail::join("err:", ec), "err:" + ec.message());
  EXPECT_EQ(detail::join(ec, 7), ec.message() + " 7");
}

TEST(Logger, infof_substitutes_s_and_d_in_order) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  };
  // Verbs are filled in order from strings. %% becomes %, a missing argument becomes %!s(MISSING),
  // a surplus one becomes %!(EXTRA x), and unknown verbs or a trailing % stay as they are.
  const Case cases[] = {
      {"listen %s:%d", {"0.0.0.0", "20716"}, "listen 0.0.0.0:20716"},
      {"no verbs", {}, "no verbs"},
      {"100%% of %d", {"3"}, "100% of 3"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%d", {"1", "2"}, "1%!(EXTRA 2)"},
      {"%x stays, trailing %", {}, "%x stays, trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::formatPrintf(c.format, c.args), c.expected);

  StderrCapture capture;
  // Infof turns its string and integer arguments into one INFO line.
  Infof("%s has %d records", std::string("job-1"), 42);
  std::vector<std::string> lines = splitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(afterTime(lines[0] + "\n"), "\x1b[34m  INFO\x1b[0m job-1 has 42 records\n");
}

TEST(Logger, writes_entries_to_standard_error_and_captured_lines_with_stdlog) {
  logger::Setup();
  logger::Setup();  // a second set-up must not duplicate output
  StderrCapture capture;
  Info("[Lumaxo Version] ", "1.0.0");
  Error("fail to accept; err:", "boom");
  // Each captured line is written on its own as an INFO entry with the field stdlog=true. The \r
  // before the second line feed is dropped.
  WriteCaptured("first\nsecond\r\n");
  // Joined as "n=" then 5, a blank, 6, then " x" and true, which gives "n=5 6 xtrue".
  Info("n=", 5, 6, std::string(" x"), true);
  std::vector<std::string> lines = splitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(afterTime(lines[0] + "\n"), "\x1b[34m  INFO\x1b[0m [Lumaxo Version] 1.0.0\n");
  EXPECT_EQ(afterTime(lines[1] + "\n"), "\x1b[31;1m ERROR\x1b[0m fail to accept; err:boom\n");
  EXPECT_EQ(afterTime(lines[2] + "\n"), "\x1b[34m  INFO\x1b[0m first \x1b[34mstdlog\x1b[0m=true\n");
  EXPECT_EQ(afterTime(lines[3] + "\n"),
            "\x1b[34m  INFO\x1b[0m second \x1b[34mstdlog\x1b[0m=true\n");
  EXPECT_EQ(afterTime(lines[4] + "\n"), "\x1b[34m  INFO\x1b[0m n=5 6 xtrue\n");
}

TEST(Logger, keeps_large_entries_from_many_threads_whole) {
  // Entries far above the pipe's atomic size: without one whole write per
  // entry the lines of different threads would interleave.
  constexpr int kThreads = 4;
  constexpr int kEntries = 20;
  // Four threads each write twenty entries of 200 KiB, with one letter per thread.
  constexpr size_t kSize = 200 * 1024;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string message(kSize, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) Info(message);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = splitLines(capture.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  int perThread[kThreads] = {};
  for (const std::string& line : lines) {
    std::string rest = afterTime(line + "\n");
    const std::string head = "\x1b[34m  INFO\x1b[0m ";
    ASSERT_TRUE(rest.starts_with(head));
    // The level head, the message and the final line feed.
    ASSERT_EQ(rest.size(), head.size() + kSize + 1);
    char c = rest[head.size()];
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    // The first byte that differs from the thread's letter must be the closing line feed.
    ASSERT_EQ(rest.find_first_not_of(c, head.size()), rest.size() - 1) << "mixed entry";
    ++perThread[c - 'a'];
  }
  for (int n : perThread) EXPECT_EQ(n, kEntries);
}

// The expected results escape C0 controls, DEL and C1 controls as \xNN with lowercase hex, except
// \n, \r and \t, which get their short forms. Everything else passes byte for byte.
TEST(Logger, escapes_control_characters_and_nothing_else) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain text, no escapes", "plain text, no escapes"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {std::string("\0\x01\x1f \x7f~", 6), "\\x00\\x01\\x1f \\x7f~"},
      // UTF-8 and other high bytes are text, a backslash stays as it is.
      {"caf\xC3\xA9 \xFF \\n", "caf\xC3\xA9 \xFF \\n"},
      // Controls at every place of an eight-byte stretch.
      {"0123456\n89abcde\tg", "0123456\\n89abcde\\tg"},
      {"\n0123456789abcdef\n", "\\n0123456789abcdef\\n"},
      {"", ""},
      // C1 controls: stray bytes 0x80-0x9F, and U+0080-U+009F as the escapes
      // of their two bytes; U+00A0 and stray 0xA0 are text.
      {"\x9bKred", "\\x9bKred"},
      {"\xC2\x9BKred", "\\xc2\\x9bKred"},
      {"\x80|\x9F|\xA0|\xC2\x80|\xC2\x9F|\xC2\xA0",
       "\\x80|\\x9f|\xA0|\\xc2\\x80|\\xc2\\x9f|\xC2\xA0"},
      // Continuation bytes 0x80-0x9F inside well-formed characters are text.
      {"\xED\x95\x9C\xEA\xB8\x80 \xEC\x84\x9C \xF0\x9F\x98\x80 \xE2\x80\x9C",
       "\xED\x95\x9C\xEA\xB8\x80 \xEC\x84\x9C \xF0\x9F\x98\x80 \xE2\x80\x9C"},
      // Not well-formed: a cut character, an overlong form, a surrogate, a
      // lead whose second byte is out of its range, a lead before a C1
      // character. Their 0x80-0x9F bytes are stray.
      {"\xED\x95x \xE2\x82", "\xED\\x95x \xE2\\x82"},
      {"\xC0\x80 \xED\xA0\x80 \xE0\x9F\x80", "\xC0\\x80 \xED\xA0\\x80 \xE0\\x9f\\x80"},
      {"\xC2\xC2\x9B", "\xC2\\xc2\\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.text;

  // Text is looked at in blocks: an escaped character at any place of a
  // longer text of ASCII, stray high bytes or multi-byte characters.
  const std::string fillers[] = {"a", "\xFF", "\xED\x95\x9C", "\xC3\xA9"};
  const struct {
    std::string text;
    std::string escaped;
  } inserts[] = {{"\x1f", "\\x1f"}, {"\x9b", "\\x9b"}, {"\xC2\x9B", "\\xc2\\x9b"}};
  for (const std::string& filler : fillers) {
    // Each text has count+1 pieces of at least 40 bytes in all. The insert is placed at every
    // piece position in turn, so it falls on each offset of a block.
    const size_t count = 40 / filler.size();
    for (const auto& insert : inserts) {
      for (size_t at = 0; at <= count; ++at) {
        std::string text;
        std::string escaped;
        for (size_t k = 0; k <= count; ++k) {
          text += k == at ? insert.text : filler;
          escaped += k == at ? insert.escaped : filler;
        }
        EXPECT_EQ(EscapeControls(text), escaped) << text;
      }
    }
  }
}

TEST(Logger, writes_received_text_escaped_as_one_entry) {
  // Longer than the pieces it is escaped in (128 KiB), with controls, C1
  // controls and multi-byte characters at every place of a piece's end.
  const std::string unit = "\x1b[1m\n\xC2\x9B\xED\x95\x9C\xC3\xA9\xF0\x9F\x98\x80 \x9B";
  const std::string escapedUnit = "\\x1b[1m\\n\\xc2\\x9b\xED\x95\x9C\xC3\xA9\xF0\x9F\x98\x80 \\x9b";
  // Each round adds one more leading 'a', moving the unit by a byte, so every byte of the unit
  // lands at some piece's end. Each text grows past 300,000 bytes.
  for (size_t shift = 0; shift < unit.size(); ++shift) {
    std::string text(shift, 'a');
    std::string expected = "\x1b[34m  INFO\x1b[0m " + text;
    while (text.size() < 300'000) {
      text += unit;
      expected += escapedUnit;
    }
    expected += '\n';
    StderrCapture capture;
    WriteEscaped(Level::Info, text);
    std::vector<std::string> lines = splitLines(capture.Finish());
    ASSERT_EQ(lines.size(), 1u) << "shift " << shift;
    const std::string got = afterTime(lines[0] + "\n");
    // Used only to report where the first difference lies.
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == expected) << "shift " << shift << ", differs from byte "
                                 << (differ.first - got.begin());
  }

  StderrCapture capture;
  // Empty text still yields one entry: the level, a blank and the line feed.
  WriteEscaped(Level::Error, "");
  std::vector<std::string> lines = splitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(afterTime(lines[0] + "\n"), "\x1b[31;1m ERROR\x1b[0m \n");
}

}  // namespace
}  // namespace lumaxo::logger
