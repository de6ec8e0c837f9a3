/*
 * Tests ReadCarry, which sits between raw reads of a log stream and the parser. Each Feed returns
 * the part of a read that can be parsed now and keeps back a tail whose meaning depends on the
 * next read; Finish hands over whatever is still kept. A table pins down the tail kept for each
 * kind of cut. A property test then builds random streams and parses each one twice: once whole,
 * and again through testing::ParseInRandomReads in reads of bounded random size. It joins
 * continuation pieces as the page does and requires the same displayed records and the same error
 * outcome.
 */
#include "ingest/carry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ingest/parser.h"
#include "json/json.h"
#include "random_reads.h"

namespace lumaxo {
// Readable failures: the records as JSON.
void PrintTo(const model::LogData& r, std::ostream* os) { *os << json::EncodeLogList({r}); }

namespace ingest {
namespace {

// A complete record head ending in "]: ", used as the prefix of most reads in the table.
const std::string kHead = "<6> 2023-03-03T14:05:14+09:00 node1 payd[812]: ";

struct CarryCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> want;  // what Feed returns for each read
  std::string kept;               // what Finish returns
};

TEST(ReadCarry, keeps_back_what_the_next_read_decides) {
  // A head with no "]: " followed by 70,000 bytes and no newline. The last case expects Feed to
  // pass on all but the final byte, so the kept tail stays small however long the unfinished line
  // is.
  const std::string longLine = "<6> 2023-03-03T14:05:05+09:00" + std::string(70000, 'x');
  const CarryCase table[] = {
      {"message_cut_mid_text_is_sent_but_its_last_character",
       {kHead + "[a][b] retry sche", "duled\n" + kHead + "[a][b] done\n"},
       {kHead + "[a][b] retry sch", "eduled\n" + kHead + "[a][b] done"},
       "\n"},
      {"record_head_cut_is_kept_whole",
       {"<6> 2023-03-03T14:0", "5:14+09:00 h]: [a][b] x\n"},
       {"", "<6> 2023-03-03T14:05:14+09:00 h]: [a][b] x"},
       "\n"},
      {"head_end_cut_is_kept_whole",
       {kHead.substr(0, kHead.size() - 2), ": msg"},
       {"", kHead + "ms"},
       "g"},
      {"blanks_before_message_never_split_from_it",
       {kHead + "[a][b]  <", "x"},
       {"", kHead + "[a][b]  <"},
       "x"},
      {"partial_record_start_kept_with_its_newline",
       {"a\n<6> 2023-03", "-03T14:05:14+09:00 h]: m\n"},
       {"a", "\n<6> 2023-03-03T14:05:14+09:00 h]: m"},
       "\n"},
      {"incomplete_utf8_character_kept",
       {kHead + "caf\xC3", "\xA9!\n"},
       {kHead + "caf", "\xC3\xA9!"},
       "\n"},
      {"split_character_before_angle_bracket_kept_whole",
       {kHead + "x \xE2\x82\xAC<", "y"},
       {kHead + "x ", "\xE2\x82\xAC<"},
       "y"},
      {"read_never_starts_with_marker_mid_line",
       {kHead + "see ", "<6> 2023-03-03T14:05:15+09:00 x]: y\n"},
       {kHead + "see", " <6> 2023-03-03T14:05:15+09:00 x]: y"},
       "\n"},
      {"open_tag_groups_and_blanks_kept",
       {kHead + "[a]", "[b]", "  ", "m\n"},
       {"", "", "", kHead + "[a][b]  m"},
       "\n"},
      {"empty_body_kept_as_a_group_may_follow", {kHead, "[a][b] m"}, {"", ""}, kHead + "[a][b] m"},
      {"newlines_kept_until_next_byte",
       {kHead + "a\n", "\n", "b\n"},
       {kHead + "a", "", "\n\nb"},
       "\n"},
      {"keep_is_bounded", {longLine}, {longLine.substr(0, longLine.size() - 1)}, "x"},
  };
  // Each case gets a fresh carry. The second Finish must return nothing, so Finish also clears
  // what it handed over.
  for (const CarryCase& c : table) {
    SCOPED_TRACE(c.name);
    ReadCarry carry;
    // ASSERT rather than EXPECT, because a table row with fewer wants than reads would index past
    // the end of want.
    ASSERT_EQ(c.reads.size(), c.want.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(carry.Feed(c.reads[i]), c.want[i]) << "read " << i;
    }
    EXPECT_EQ(carry.Finish(), c.kept);
    EXPECT_EQ(carry.Finish(), "");
  }
}

// ---- the property: any cutting of a stream gives the whole stream's records

// Random log text that exercises every rule the carry must respect.
class StreamMaker {
 public:
  // One seed always gives the same stream, so a failing seed can be rerun exactly.
  explicit StreamMaker(unsigned seed) : rng_(seed) {}

  std::string Make(int records) {
    std::string s;
    // A leading line with no head, as when reading starts inside a record.
    if (chance(30)) s += text(1 + pick(40)) + "\n";  // the stream begins mid-record
    for (int i = 0; i < records; ++i) {
      s += record();
      // Records are separated by newlines, and the last one ends without a newline about 30% of
      // the time, which leaves Finish something to hand over.
      if (i + 1 < records || chance(70)) s += "\n";
    }
    return s;
  }

 private:
  // Uniform in 0..n-1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string record() {
    std::string r = "<";
    // Mostly a digit from 1 to 7. Otherwise it is one of the three bytes of the literal, so some
    // heads are malformed.
    r += chance(90) ? static_cast<char>('1' + pick(7)) : "x0\xE2"[pick(3)];
    r += "> ";
    const char* dates[] = {"2023-03-03", "2022-12-31", "2024-02-29", "2023-02-30"};
    // Mostly the first date; otherwise any of the four, some of which are not real calendar days.
    r += dates[chance(80) ? 0 : pick(4)];
    const char* times[] = {"T14:05:09+09:00", "T9:05:09.250+09:00", "T23:59:59,1+00:00",
                           "T25:00:00+09:00", "T14:05:09Z",         "T14:05"};
    // Mostly the first time; otherwise other forms, some malformed or cut short.
    r += times[chance(85) ? 0 : pick(6)];
    // Seven heads in ten are normal, two carry a 200 to 499 byte name, and one lacks the "]: "
    // end.
    const int headKind = pick(10);
    if (headKind < 7) {
      r += " node1 payd[812]: ";
    } else if (headKind < 9) {
      r += " " + std::string(200 + pick(300), 'h') + "]: ";  // long head
    } else {
      r += chance(50) ? " no head end " : "";  // head without "]: "
    }
    const int groups = pick(5);
    // Up to four bracket groups; pick(12) can give an empty group, and about 15% are 150 to 249
    // bytes long.
    for (int g = 0; g < groups; ++g) {
      r += "[" + (chance(15) ? std::string(150 + pick(100), 'g') : text(pick(12))) + "]";
    }
    if (chance(20)) r += std::string(pick(4), ' ');
    // One record in five spans several lines, joined by LF or sometimes CRLF. Some of those lines
    // open like a record start without being one.
    const int lines = chance(20) ? 1 + pick(4) : 1;
    for (int l = 0; l < lines; ++l) {
      if (l != 0) r += chance(10) ? "\r\n" : "\n";
      if (l != 0 && chance(20)) r += "<6> 2023-03-0";  // looks like a start, is not
      // About 5% of lines are 1000 to 3999 bytes long; the rest are under 80.
      r += text(chance(5) ? 1000 + pick(3000) : pick(80));
    }
    return r;
  }

  // Appends random pieces until the length is reached, so it can overshoot by most of a piece. The
  // pieces include split and invalid UTF-8, quotes, backslashes, and text resembling heads and
  // head ends.
  std::string text(int length) {
    static const char* const kPieces[] = {"a",
                                          "b",
                                          " ",
                                          "\t",
                                          "\"",
                                          "\\",
                                          "[",
                                          "]",
                                          "]: ",
                                          "<",
                                          "<6> 2023-03-03T1:00:00+09:00 ",
                                          "\xC3\xA9",
                                          "\xED\x95\x9C",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "\xE2\x82",
                                          "> 2023-03-03"};
    std::string t;
    while (static_cast<int>(t.size()) < length) t += kPieces[pick(17)];
    return t;
  }

  std::mt19937 rng_;
};

// What the page holds for a field: its JSON text, without the quotes. Joining
// these per piece equals encoding the joined text only when no character was
// split between pieces.
std::string shown(const std::string& text) {
  std::string out;
  json::AppendString(out, text);
  // Drops the first and last character, the quotes around the encoded text.
  return out.substr(1, out.size() - 2);
}

// Every field goes through shown, so records are compared as they would be displayed.
model::LogData shownRecord(const model::LogData& r) {
  return {shown(r.Level), shown(r.JobId),        shown(r.ServiceName),
          shown(r.Time),  shown(r.FunctionName), shown(r.Data)};
}

// Adds one parsed piece to what the page holds: a continuation joins the
// previous record of the connection.
void addBatch(std::vector<model::LogData>& page, const ParseResult& got) {
  for (std::size_t i = 0; i < got.batch.size(); ++i) {
    model::LogData r = shownRecord(got.batch[i]);
    // Only the first record of a batch can continue the previous one. Its other fields are dropped
    // and only Data is joined. On an empty page it is kept as a record of its own.
    if (i == 0 && got.startsWithContinuation && !page.empty()) {
      page.back().Data += r.Data;
    } else {
      page.push_back(std::move(r));
    }
  }
}

// 300 seeds with 1 to 40 records each; each stream is parsed once whole and then four times in
// random reads.
TEST(ReadCarry, any_cutting_gives_the_records_of_the_whole_stream) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StreamMaker maker(seed);
    const std::string stream = maker.Make(1 + seed % 40);

    std::vector<model::LogData> whole;
    const ParseResult all = parsingLogData(stream);
    addBatch(whole, all);

    // The cut points use their own generator, so they never change the stream built from the seed.
    std::mt19937 rng(seed * 7919u);
    for (int round = 0; round < 4; ++round) {
      // Mostly small reads, sometimes single bytes, sometimes large.
      const int maxRead = round == 0 ? 2 : round == 1 ? 16 : round == 2 ? 200 : 5000;
      std::vector<model::LogData> page;
      const bool sawError = testing::ParseInRandomReads(
          stream, maxRead, rng, [&](const ParseResult& got) { addBatch(page, got); });

      // Each round must rebuild exactly the page parsed from the whole stream.
      ASSERT_EQ(page, whole) << "max read " << maxRead;
      // Cutting must neither create an error nor hide one.
      EXPECT_EQ(sawError, !all.error.empty());
    }
  }
}

}  // namespace
}  // namespace ingest
}  // namespace lumaxo
