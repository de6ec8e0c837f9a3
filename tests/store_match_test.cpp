// The search of stored batches: every plain case of the page's table of
// search cases gives the page's answer, many records cut anywhere give what
// a plain test of each decoded record gives, and levels, a continued record
// and malformed batches are handled as the page handles them.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "store/batch_match.h"
#include "temp_dir.h"
#include "transfer/batch_decoder.h"
#include "transfer/byte_batch.h"
#include "transfer/shared_batch.h"

namespace lumaxo::store {
namespace {

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string pack(const model::Batch& records, bool continues = false) {
  transfer::SharedBatchWriter writer;
  writer.Begin();
  for (const model::LogData& r : records) writer.Add(r);
  const Result<std::span<const unsigned char>> packed = writer.Pack("tcp:x#1", continues);
  EXPECT_TRUE(packed.ok()) << packed.error;
  return {reinterpret_cast<const char*>(packed.value.data()), packed.value.size()};
}

model::LogData record(std::string data, std::string functionName = "", std::string level = "Info") {
  model::LogData r;
  r.JobId = "job-1";
  r.Level = std::move(level);
  r.ServiceName = "svc";
  r.Time = "2026-12-16 10:00:00";
  r.FunctionName = std::move(functionName);
  r.Data = std::move(data);
  return r;
}

// The matched record indexes, one by one.
std::vector<std::uint32_t> indexesOf(const std::vector<MatchRun>& runs) {
  std::vector<std::uint32_t> out;
  for (const MatchRun& run : runs) {
    EXPECT_GT(run.length, 0u);
    for (std::uint32_t i = 0; i < run.length; ++i) out.push_back(run.start + i);
  }
  return out;
}

std::vector<std::uint32_t> match(const std::string& batch, const BatchQuery& query) {
  const Result<CompiledQuery> compiled = CompileQuery(query);
  EXPECT_TRUE(compiled.ok()) << compiled.error;
  const Result<std::vector<MatchRun>> runs = MatchBatch(bytesOf(batch), compiled.value);
  EXPECT_TRUE(runs.ok()) << runs.error;
  return indexesOf(runs.value);
}

BatchQuery termsOf(std::string_view text) {
  SearchTerms terms = ParseTerms(text);
  return {std::move(terms.include), std::move(terms.exclude), {}, ""};
}

bool allAscii(const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(), [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; });
  });
}

using Terms = std::vector<std::string>;

TEST(ParseTerms, CutsTextAsThePageDoes) {
  const struct {
    std::string text;
    Terms include, exclude;
  } cases[] = {
      // The examples of the page's parseTerms.
      {"error  db", {"error", "db"}, {}},
      {"error -retry", {"error"}, {"retry"}},
      {"\"connection reset\"", {"connection reset"}, {}},
      {"-\"dry run\" x", {"x"}, {"dry run"}},
      {"req-7 a\"b", {"req-7", "a\"b"}, {}},
      {"\"-1\" -", {"-1"}, {}},
      {"\"open", {"open"}, {}},
      // Every blank of JavaScript's \s separates, ASCII or not; other
      // characters beyond ASCII are part of a term.
      {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}, {}},
      {"a\u00A0b\u3000-c\u2028d\uFEFFe", {"a", "b", "d", "e"}, {"c"}},
      {"caf\u00E9 \u3001x \u200Bz", {"caf\u00E9", "\u3001x", "\u200Bz"}, {}},
      {"--x", {}, {"-x"}},
      {"x - \"\" -\"\"", {"x"}, {}},
      {"\"a  b\"c d", {"a  b", "c", "d"}, {}},
      {"error error", {"error", "error"}, {}},
      {"", {}, {}},
      {"  \t ", {}, {}},
  };
  for (const auto& c : cases) {
    const SearchTerms terms = ParseTerms(c.text);
    EXPECT_EQ(terms.include, c.include) << c.text;
    EXPECT_EQ(terms.exclude, c.exclude) << c.text;
  }
}

TEST(CompileQuery, RefusesWhatThePageSearchesItself) {
  const struct {
    BatchQuery query;
    std::string error;  // "" for a query taken
  } cases[] = {
      {{{"error"}, {"retry"}, {}, ""}, ""},
      {{{}, {"retry"}, {"Debug"}, "Info"}, ""},
      {{{"caf\u00E9"}, {}, {}, ""},
       "the term \"caf\u00E9\" is not ASCII: the page searches for such terms itself"},
      {{{"ok"}, {"\uC8FC\uBB38"}, {}, ""},
       "the term \"\uC8FC\uBB38\" is not ASCII: the page searches for such terms itself"},
      {{{"ok", ""}, {}, {}, ""}, "an empty term"},
      {{{}, {}, {"Debug"}, ""}, ""},
      {{{}, {}, {}, "Info"}, ""},
      {{{}, {}, {}, ""}, "nothing to search for: no term and no level hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompileQuery(c.query).error, c.error);
  }
}

// frontend/src/store/searchCases.js: its list is JSON after the export.
simdjson::dom::array searchCases(simdjson::dom::parser& parser, std::string& text) {
  text = testing::ReadFile(std::filesystem::path(LUMAXO_SOURCE_DIR) /
                           "frontend/src/store/searchCases.js");
  const std::string_view marker = "export const searchCases =";
  const std::size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  text.erase(0, at + marker.size());
  return parser.parse(text).get_array();
}

// Each plain case of the table, as a batch of that one record: the program
// takes every query of ASCII terms, refuses the others (and a text of no
// term, which shows every record without asking), and agrees with the
// table on every one it takes.
TEST(MatchBatch, AgreesWithThePagesTableOfSearchCases) {
  simdjson::dom::parser parser;
  std::string text;
  std::size_t taken = 0, refused = 0;
  for (simdjson::dom::element item : searchCases(parser, text)) {
    const simdjson::dom::array c = item.get_array();
    const std::string_view search = c.at(0).get_string();
    if (c.at(1).get_bool()) continue;  // the regular expressions are the page's own
    const simdjson::dom::object fields = c.at(2).get_object();
    std::string_view data, functionName;
    // A field left out is empty.
    if (fields["data"].get(data) != simdjson::SUCCESS) data = {};
    if (fields["functionName"].get(functionName) != simdjson::SUCCESS) functionName = {};
    const bool expected = c.at(3).get_bool();
    SCOPED_TRACE(std::string(search) + " / " + std::string(data) + " / " +
                 std::string(functionName));

    const BatchQuery query = termsOf(search);
    const Result<CompiledQuery> compiled = CompileQuery(query);
    const bool ascii = allAscii(query.include) && allAscii(query.exclude);
    const bool anyTerm = !query.include.empty() || !query.exclude.empty();
    EXPECT_EQ(compiled.ok(), ascii && anyTerm) << compiled.error;
    if (!compiled.ok()) {
      ++refused;
      continue;
    }
    ++taken;
    const std::string batch = pack({record(std::string(data), std::string(functionName))});
    const Result<std::vector<MatchRun>> runs = MatchBatch(bytesOf(batch), compiled.value);
    ASSERT_TRUE(runs.ok()) << runs.error;
    EXPECT_EQ(!runs.value.empty(), expected);
  }
  // The table was read, and holds cases of both kinds.
  EXPECT_GT(taken, 0u);
  EXPECT_GT(refused, 0u);
}

// A term is found in one record's data only: a place that runs over into
// the next record is no match, though the record may hold one further on,
// and narrow and wide records alike.
TEST(MatchBatch, ATermRunningOverARecordsEndIsNoMatch) {
  const struct {
    const char* name;
    std::vector<std::string> data;
    std::string search;
    std::vector<std::uint32_t> matched;
  } cases[] = {
      {"split in two", {"xxab", "cyy"}, "abc", {}},
      {"split, then whole in the next", {"xxab", "c abc"}, "abc", {1}},
      {"split over an empty record", {"ab", "", "c"}, "abc", {}},
      {"whole at both ends", {"abc", "zzzabc", "abc"}, "abc", {0, 1, 2}},
      {"a wide record between", {"xab", "\uD55C ab", "cab"}, "abc", {}},
      {"wide records split", {"\uD55Cab", "c\u00E9", "ABC\U0001D11E"}, "abc", {2}},
      {"letter case either way", {"aBc", "ABC", "abd"}, "AbC", {0, 1}},
      {"found twice in one", {"abc abc", "x"}, "abc", {0}},
      {"beside a character beyond U+FFFF", {"\U0001D11Eab", "\U0001D11Eabc"}, "abc", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Batch records;
    for (const std::string& d : c.data) records.push_back(record(d));
    EXPECT_EQ(match(pack(records), termsOf(c.search)), c.matched);
  }
}

// The search against a plain test of each record as the decoder reads it
// back, over batches of many records of short texts that hold, split and
// repeat the terms (narrow and wide, empty, beyond U+FFFF), function names,
// levels, and a continued record 0.
TEST(MatchBatch, AgreesWithATestOfEachDecodedRecord) {
  const char* const pieces[] = {"ab",  "AB",     "c",  "bca",    " ",          "-",
                                "x",   "\u00E9", "Ab", "\uD55C", "\U0001D11E", "abcabcabcabcabcabc",
                                "err", "or"};
  const char* const names[] = {"", "", "Abc", "errorLog", "\uD55Cab", "f"};
  const char* const levels[] = {"Info", "Error", "Debug", "", "Trace", "Warn", "Alert"};
  const char* const termPool[] = {"ab",
                                  "abc",
                                  "bca",
                                  "b c",
                                  "error",
                                  "x-",
                                  "AB-",
                                  "c",
                                  "err",
                                  "cabcab",
                                  "abcabcabcabcabcabcab",
                                  "or e"};
  const char* const minLevels[] = {"", "", "Info", "Error", "Debug", "Nope", "Alert", ""};
  std::mt19937 rng(31);
  auto pick = [&](auto& from) { return from[rng() % std::size(from)]; };
  std::size_t matched = 0, unmatched = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    model::Batch records(1 + rng() % 80);
    for (model::LogData& r : records) {
      std::string data;
      for (std::size_t n = rng() % 12; n > 0; --n) data += pick(pieces);
      r = record(data, pick(names), pick(levels));
    }
    const bool continues = rng() % 4 == 0;
    const std::string batch = pack(records, continues);

    BatchQuery query;
    do {
      query = {};
      for (std::size_t n = rng() % 3; n > 0; --n) query.include.emplace_back(pick(termPool));
      for (std::size_t n = rng() % 2; n > 0; --n) query.exclude.emplace_back(pick(termPool));
      if (rng() % 3 == 0) query.hiddenLevels.emplace_back(pick(levels));
      query.minLevel = pick(minLevels);
    } while (query.include.empty() && query.exclude.empty() && query.hiddenLevels.empty() &&
             query.minLevel.empty());

    // The oracle: each decoded record on its own, from the page's rules.
    const Result<transfer::DecodedBatch> decoded = transfer::ReadBatch(batch.data(), batch.size());
    ASSERT_TRUE(decoded.ok()) << decoded.error;
    auto folded = [](std::string s) {
      for (char& ch : s) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
      return s;
    };
    auto found = [&](const model::LogData& r, const std::string& term) {
      return folded(r.Data).find(folded(term)) != std::string::npos ||
             folded(r.FunctionName).find(folded(term)) != std::string::npos;
    };
    const std::vector<std::string> order = {"Alert",  "Panic", "Error", "Warn",
                                            "Notice", "Info",  "Debug"};
    auto rank = [&](const std::string& level) {
      const auto it = std::find(order.begin(), order.end(), level);
      return it == order.end() ? -1 : static_cast<int>(it - order.begin());
    };
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < decoded.value.records.size(); ++i) {
      const model::LogData& r = decoded.value.records[i];
      if (i == 0 && continues) continue;
      bool shown = std::find(query.hiddenLevels.begin(), query.hiddenLevels.end(), r.Level) ==
                   query.hiddenLevels.end();
      if (!query.minLevel.empty()) {
        const int minimum = rank(query.minLevel);
        shown = shown && rank(r.Level) >= 0 && minimum >= 0 && rank(r.Level) <= minimum;
      }
      for (const std::string& t : query.include) shown = shown && found(r, t);
      for (const std::string& t : query.exclude) shown = shown && !found(r, t);
      if (shown) expected.push_back(i);
    }
    const std::vector<std::uint32_t> got = match(batch, query);
    ASSERT_EQ(got, expected) << "trial " << trial;
    matched += got.size();
    unmatched += records.size() - got.size();
  }
  // The trials reach both sides.
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(unmatched, 1000u);
}

TEST(MatchBatch, RunsAreAscendingAndMerged) {
  model::Batch records;
  for (const char* d : {"hit", "hit", "no", "hit", "no", "no", "hit", "hit", "hit"}) {
    records.push_back(record(d));
  }
  const Result<CompiledQuery> q = CompileQuery(termsOf("hit"));
  ASSERT_TRUE(q.ok());
  const Result<std::vector<MatchRun>> runs = MatchBatch(bytesOf(pack(records)), q.value);
  ASSERT_TRUE(runs.ok()) << runs.error;
  EXPECT_EQ(runs.value, (std::vector<MatchRun>{{0, 2}, {3, 1}, {6, 3}}));
}

// Levels as the page's toggles and minimum hide them, with a term or
// alone: a minimum hides the less severe, the records of no level and of a
// level it does not know; a minimum it does not know hides every record.
TEST(MatchBatch, HidesLevelsAsThePageDoes) {
  const std::vector<std::string> levels = {"Alert", "Panic", "Error", "Warn",  "Notice",
                                           "Info",  "Debug", "",      "Trace", "info"};
  model::Batch records;
  for (const std::string& level : levels) records.push_back(record("text", "", level));
  const std::string batch = pack(records);
  const struct {
    std::vector<std::string> hidden;
    std::string minLevel;
    std::vector<std::uint32_t> shown;
  } cases[] = {
      {{}, "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{"Info", ""}, "", {0, 1, 2, 3, 4, 6, 8, 9}},
      {{}, "Warn", {0, 1, 2, 3}},
      {{}, "Debug", {0, 1, 2, 3, 4, 5, 6}},
      {{"Panic"}, "Error", {0, 2}},
      {{}, "Alert", {0}},
      {{}, "Trace", {}},
      {{"Alert", "Panic", "Error", "Warn", "Notice", "Info", "Debug", "", "Trace", "info"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minLevel);
    EXPECT_EQ(match(batch, {{"TEXT"}, {}, c.hidden, c.minLevel}), c.shown);
    // Levels alone are a query too.
    if (!c.hidden.empty() || !c.minLevel.empty()) {
      EXPECT_EQ(match(batch, {{}, {}, c.hidden, c.minLevel}), c.shown);
    }
  }
}

// Record 0 of a batch that continues its source's last record is the rest
// of a record of an earlier batch: never a match of this one.
TEST(MatchBatch, TheRestOfAnEarlierRecordIsNoMatch) {
  const model::Batch records = {record("needle rest"), record("needle"), record("none")};
  EXPECT_EQ(match(pack(records, false), termsOf("needle")), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(match(pack(records, true), termsOf("needle")), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(match(pack(records, true), termsOf("-needle")), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(match(pack({record("needle")}, true), termsOf("needle")),
            (std::vector<std::uint32_t>{}));
}

TEST(MatchBatch, FailsOnAMalformedBatch) {
  const Result<CompiledQuery> q = CompileQuery(termsOf("a"));
  ASSERT_TRUE(q.ok());
  const std::string good = pack({record("\U0001D11Ea"), record("\u00E9a"), record("a")});
  ASSERT_TRUE(MatchBatch(bytesOf(good), q.value).ok());

  std::string cut = good.substr(0, good.size() - 4);
  EXPECT_FALSE(MatchBatch(bytesOf(cut), q.value).ok());
  std::string magic = good;
  magic[0] = 'X';
  EXPECT_EQ(MatchBatch(bytesOf(magic), q.value).error, "not a record batch (magic)");
  EXPECT_FALSE(MatchBatch({}, q.value).ok());

  // The data ends (3 numbers) come before the 2 wide records' indexes: the
  // narrow "a" ends at 1, the first wide record (a pair, then "a") at 4.
  // Moved inside the pair, the ends still ascend, but cut a character in two.
  std::string inside = good;
  const std::size_t firstWideEnd = inside.size() - 4 * 2 - 4 * 2;
  ASSERT_EQ(transfer::ReadU32(reinterpret_cast<const unsigned char*>(inside.data()) + firstWideEnd),
            4u);
  inside[firstWideEnd] = 2;
  EXPECT_EQ(MatchBatch(bytesOf(inside), q.value).error,
            "the data of wide record 0 does not end between characters");
}

}  // namespace
}  // namespace lumaxo::store
