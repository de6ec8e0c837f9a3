// The text layer that the parser, the JSON writer and reader and the event
// channel share: each case is written out by hand from the standards.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/escape.h"
#include "text/json_scan.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace lumaxo::text {
namespace {

std::size_t sequenceLength(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return Utf8SequenceLength(p, p + bytes.size());
}

TEST(Utf8, accepts_well_formed_sequences_only) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not a well-formed sequence
    std::uint32_t codePoint;
  };
  const std::vector<Case> cases = {
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xA9", 2, 0xE9},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead
      {"\x80", 0, 0},              // lone continuation
      {"\xE2\x82", 0, 0},          // cut short
      {"\xC3\x41", 0, 0},          // continuation missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
      EXPECT_EQ(Utf8CodePoint(p, c.length), c.codePoint);
      EXPECT_EQ(Utf8Width(c.bytes.data(), c.bytes.size()), c.length);
    } else {
      EXPECT_EQ(Utf8Width(c.bytes.data(), c.bytes.size()), 1u);
    }
  }
}

TEST(Utf8, finds_a_character_cut_at_the_end_of_a_read) {
  EXPECT_EQ(Utf8IncompleteTail("ab\xE2\x82", 4), 2u);
  EXPECT_EQ(Utf8IncompleteTail("ab\xF0", 3), 1u);
  EXPECT_EQ(Utf8IncompleteTail("ab\xE2\x82\xAC", 5), 0u);  // whole
  EXPECT_EQ(Utf8IncompleteTail("ab\xED\xA0", 4), 0u);      // a surrogate never completes
  EXPECT_EQ(Utf8CharStartBefore("a\xE2\x82\xAC", 4), 1u);
  EXPECT_EQ(Utf8CharStartBefore("a\x82\xAC", 3), 2u);  // stray bytes are one each
}

TEST(Escape, writes_units_and_pairs_in_lower_case_hex) {
  std::string out;
  AppendUnitEscape(out, 0x1F);
  EXPECT_EQ(AppendCodePointEscape(out, 0xFFFD), 1u);
  EXPECT_EQ(AppendCodePointEscape(out, 0x1F600), 2u);
  EXPECT_EQ(out, "\\u001f\\ufffd\\ud83d\\ude00");
}

// Every character outside ASCII the program writes into ASCII-only text
// goes through AppendCharEscape: the JSON writer's ASCII form and the event
// channel's payloads. A wrong unit count would make the page cut records in
// the wrong place; a wrong byte count would swallow or repeat input.
TEST(Escape, writes_each_non_ascii_character_as_its_code_point_or_ufffd) {
  struct Case {
    std::string bytes;
    std::string escaped;
    std::size_t bytesRead;
    unsigned units;
  };
  const std::vector<Case> cases = {
      {"\xC2\x80", "\\u0080", 2, 1},
      {"\xC3\xA9z", "\\u00e9", 2, 1},  // stops after the character
      {"\xE2\x80\xA8", "\\u2028", 3, 1},
      {"\xEF\xBF\xBF", "\\uffff", 3, 1},
      {"\xF0\x9F\x98\x80", "\\ud83d\\ude00", 4, 2},
      {"\xF4\x8F\xBF\xBF", "\\udbff\\udfff", 4, 2},
      {"\xFF", "\\ufffd", 1, 1},
      {"\x80\x80", "\\ufffd", 1, 1},      // a stray continuation byte alone
      {"\xE2\x82", "\\ufffd", 1, 1},      // cut short: the lead byte alone
      {"\xED\xA0\x80", "\\ufffd", 1, 1},  // an encoded surrogate
      {"\xC0\x80", "\\ufffd", 1, 1},      // overlong
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    std::string out = "x";
    const CharEscape escape = AppendCharEscape(out, p, p + c.bytes.size());
    EXPECT_EQ(out, "x" + c.escaped) << testing::PrintToString(c.bytes);
    EXPECT_EQ(escape.bytes, c.bytesRead) << testing::PrintToString(c.bytes);
    EXPECT_EQ(escape.units, c.units) << testing::PrintToString(c.bytes);
  }
}

TEST(Trim, drops_what_the_caller_calls_blank_at_both_ends_only) {
  const auto spaceOrTab = [](char c) { return c == ' ' || c == '\t'; };
  struct Case {
    std::string_view in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},         {" \t ", ""},     {"a", "a"},       {"  a b\t", "a b"},
      {"\ta\v", "a\v"}, {"\va\t", "\va"}, {"a  b", "a  b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, spaceOrTab), c.out) << c.in;
}

TEST(JsonScan, reads_the_number_grammar) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"0", 1},     {"-0", 2}, {"12", 2},  {"-0.5e3", 6}, {"1E+2", 4},
      {"1e-2,", 4}, {"01", 1}, {"3]", 1},  {"-", 0},      {"1.", 0},
      {".5", 0},    {"1e", 0}, {"2e+", 0}, {"+1", 0},     {"1.e3", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNumberLength(c.text.data(), c.text.data() + c.text.size()), c.length) << c.text;
  }
  EXPECT_TRUE(IsJsonNumber("-1.25E-7"));
  EXPECT_FALSE(IsJsonNumber("01"));
  EXPECT_FALSE(IsJsonNumber(""));
}

TEST(JsonScan, skips_strings_and_nested_values) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t end;
  };
  constexpr std::size_t kNpos = std::string_view::npos;
  const std::vector<Case> cases = {
      {R"("a\"b",1)", 0, 6},
      {R"("a\\",1)", 0, 5},
      {R"("not closed)", 0, kNpos},
      {R"([1,{"a":"]"}],2)", 0, 13},
      {R"({"a":[1,2]} )", 0, 11},
      {R"([1,})", 0, kNpos},
      {R"([[1])", 0, kNpos},
      {"true,", 0, 4},
      {"-1.5]", 0, 4},
      {"[1, 2 ]", 4, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(SkipValue(c.text, c.at), c.end) << c.text;
}

}  // namespace
}  // namespace lumaxo::text
