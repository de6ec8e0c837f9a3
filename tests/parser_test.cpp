/*
 * Tests the log parser against a table of chunks, each paired with the records, continuation flag
 * and time-error flag it must give. The same table runs through ParseLogViews, and both results
 * are packed by SharedBatchWriter so the two paths are compared byte for byte. Other tests cut
 * chunks with RecordBoundaryAfter and require the pieces' records to add up to the whole parse.
 * The rest cover error-text content and length and the level mapping of makeLogObject.
 */
#include "ingest/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaxo-send/generator.h"
#include "transfer/shared_batch.h"

namespace lumaxo::ingest {
namespace {

// Arguments follow the aggregate order of LogData (level, job, service, time, function, data),
// which differs from the order SharedBatchWriter::Add takes below.
model::LogData rec(std::string level, std::string job, std::string service, std::string time,
                   std::string function, std::string data) {
  return model::LogData{std::move(level), std::move(job),      std::move(service),
                        std::move(time),  std::move(function), std::move(data)};
}

// A continuation is the text before the first record start in a chunk. It carries only Data, with
// every other field empty.
model::LogData cont(std::string data) { return rec("", "", "", "", "", std::move(data)); }

// A record head as senders write it, dated 2023-03-03 unless told otherwise.
std::string head(char level, const std::string& time, const std::string& date = "2023-03-03") {
  // Ends with "]: ", the head end the parser looks for. For example, head('6', "09:05:09") gives
  // "<6> 2023-03-03T09:05:09+09:00 node1 payd[812]: ".
  return std::string("<") + level + "> " + date + "T" + time + "+09:00 node1 payd[812]: ";
}

// One parse expectation. continuation is compared with startsWithContinuation, and timeError with
// whether error is non-empty.
struct Case {
  const char* name;
  std::string chunk;
  std::vector<model::LogData> want;
  bool continuation = false;
  bool timeError = false;
};

std::vector<Case> cases() {
  const std::string t5 = "2023-03-03 14:05:05";
  std::string exactWindow = "[j][" + std::string(195, 'x') + "] m";  // "]" is char 199
  std::string pastWindow = "[j][" + std::string(196, 'x') + "] m";   // "]" is char 200
  // 196 two-byte characters make the "]" after them character 197 and byte 393. The following "[]"
  // then closes at character 199, inside the window only if characters are counted.
  std::string wideWindow;  // multi-byte text: the window is counted in characters
  wideWindow = "[";
  for (int i = 0; i < 196; ++i) wideWindow += "\xC3\xA9";
  wideWindow += "][]x";
  std::string wideJob;
  for (int i = 0; i < 196; ++i) wideJob += "\xC3\xA9";

  // The groups map by count. Three leading groups give function, job and service, and two give job
  // and service. Otherwise the job is "Common" and the groups stay in Data, as with "[cache]" or
  // an unclosed "[a][b".
  return {
      {"example_1_two_whole_records",
       "<6> 2023-03-03T14:05:09+09:00 node1 payd[812]: [night-run][billing] invoice 17 sent\n"
       "<3> 2023-03-03T14:05:10+09:00 node1 payd[812]: [night-run][billing] card refused\n",
       {rec("Info", "night-run", "billing", "2023-03-03 14:05:09", "", "invoice 17 sent"),
        rec("Error", "night-run", "billing", "2023-03-03 14:05:10", "", "card refused")}},
      {"example_2_continuation_loses_its_record_end",
       "ry was too slow\n<7> 2023-03-03T14:05:11+09:00 node1 payd[812]: "
       "[sendMail][night-run][mailer]   queue empty\n"
       "<5> 2023-03-03T14:05:12+09:00 node1 payd[812]: [cache] warmed up\n",
       {cont("ry was too slow"),
        rec("Debug", "night-run", "mailer", "2023-03-03 14:05:11", "sendMail", "queue empty"),
        rec("Notice", "Common", "", "2023-03-03 14:05:12", "", "[cache] warmed up")},
       true},
      {"example_3_read_a_keeps_every_byte",
       "<6> 2023-03-03T14:05:14+09:00 node1 payd[812]: [night-run][billing] retry sche",
       {rec("Info", "night-run", "billing", "2023-03-03 14:05:14", "", "retry sche")}},
      {"example_3_read_b",
       "duled\n<6> 2023-03-03T14:05:15+09:00 node1 payd[812]: [night-run][billing] done\n",
       {cont("duled"), rec("Info", "night-run", "billing", "2023-03-03 14:05:15", "", "done")},
       true},
      {"example_4_unreadable_time_keeps_all_records",
       "<6> 2023-03-03T14:05:16+09:00 node1 payd[812]: [night-run][billing] ok\n"
       "<4> 2023-03-03T25:00:00+09:00 node1 payd[812]: [night-run][billing] bad hour\n",
       {rec("Info", "night-run", "billing", "2023-03-03 14:05:16", "", "ok"),
        rec("Warn", "night-run", "billing", "", "", "bad hour")},
       false,
       true},
      {"record_dated_another_day_keeps_its_date",
       head('6', "23:59:59", "2022-12-31") + "[j][s] m",
       {rec("Info", "j", "s", "2022-12-31 23:59:59", "", "m")}},
      {"leap_day",
       head('6', "00:00:00", "2024-02-29") + "m",
       {rec("Info", "Common", "", "2024-02-29 00:00:00", "", "m")}},
      {"no_calendar_date_makes_time_unreadable",
       head('6', "14:05:05", "2023-02-29") + "m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"month_13_is_unreadable",
       head('6', "14:05:05", "2023-13-01") + "m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"fraction_accepted_and_dropped",
       head('6', "14:05:05.250") + "m",
       {rec("Info", "Common", "", t5, "", "m")}},
      {"fraction_with_comma",
       head('6', "14:05:05,5") + "m",
       {rec("Info", "Common", "", t5, "", "m")}},
      {"one_digit_hour_padded",
       head('6', "9:05:09") + "m",
       {rec("Info", "Common", "", "2023-03-03 09:05:09", "", "m")}},
      {"one_digit_minute_is_unreadable",
       head('6', "14:5:05") + "m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"zulu_time_is_unreadable",
       "<6> 2023-03-03T14:05:05Z h]: m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"four_digit_offset_is_unreadable",
       "<6> 2023-03-03T14:05:05+0900 h]: m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"minute_60_is_unreadable",
       head('6', "14:60:05") + "m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"marker_mid_line_is_message_text",
       head('6', "14:05:05") + "[j][s] see <3> 2023-03-03T14:05:06+09:00 x]: y\n",
       {rec("Info", "j", "s", t5, "", "see <3> 2023-03-03T14:05:06+09:00 x]: y")}},
      {"chunk_starting_with_separator_is_text",
       "> 2023-03-03T14:05:05+09:00 h]: m\n",
       {cont("> 2023-03-03T14:05:05+09:00 h]: m")},
       true},
      {"chunk_starting_with_level_digit_is_text",
       "6> 2023-03-03T14:05:05+09:00 h]: m",
       {cont("6> 2023-03-03T14:05:05+09:00 h]: m")},
       true},
      {"text_without_record_start_loses_only_final_newline", "abc\n\n", {cont("abc\n")}, true},
      {"empty_continuation_not_emitted",
       "\n" + head('7', "14:05:05") + "m",
       {rec("Debug", "Common", "", t5, "", "m")}},
      {"empty_chunk", "", {}},
      {"newline_only", "\n", {}},
      {"multi_line_message",
       head('6', "14:05:05") + "[j][s] a\n  b\n\n" + head('4', "14:05:05") + "c",
       {rec("Info", "j", "s", t5, "", "a\n  b\n"), rec("Warn", "Common", "", t5, "", "c")}},
      {"carriage_return_stays",
       head('6', "14:05:05") + "a\r\n",
       {rec("Info", "Common", "", t5, "", "a\r")}},
      {"last_multibyte_character_kept",
       head('6', "14:05:05") + "caf\xC3\xA9",
       {rec("Info", "Common", "", t5, "", "caf\xC3\xA9")}},
      {"unknown_level_is_empty", head('x', "14:05:05") + "m", {rec("", "Common", "", t5, "", "m")}},
      {"newline_as_level_byte_is_no_start",
       "<\n> 2023-03-03T14:05:05+09:00 h]: m",
       {cont("<\n> 2023-03-03T14:05:05+09:00 h]: m")},
       true},
      {"groups_only_leading",
       head('6', "14:05:05") + "[a][b] list[0][1] done",
       {rec("Info", "a", "b", t5, "", "list[0][1] done")}},
      {"at_most_three_groups",
       head('6', "14:05:05") + "[f][j][s][x] msg",
       {rec("Info", "j", "s", t5, "f", "[x] msg")}},
      {"unclosed_second_group_is_no_tag",
       head('6', "14:05:05") + "[a][b",
       {rec("Info", "Common", "", t5, "", "[a][b")}},
      {"groups_must_touch",
       head('6', "14:05:05") + "[a] [b] m",
       {rec("Info", "Common", "", t5, "", "[a] [b] m")}},
      {"body_not_starting_with_group",
       head('6', "14:05:05") + " [a][b] m",
       {rec("Info", "Common", "", t5, "", " [a][b] m")}},
      {"empty_first_group", head('6', "14:05:05") + "[][s] m", {rec("Info", "", "s", t5, "", "m")}},
      {"only_spaces_dropped_before_message",
       head('6', "14:05:05") + "[a][b] \tm",
       {rec("Info", "a", "b", t5, "", "\tm")}},
      {"group_closing_at_char_199_counts",
       head('6', "14:05:05") + exactWindow,
       {rec("Info", "j", std::string(195, 'x'), t5, "", "m")}},
      {"group_closing_at_char_200_does_not",
       head('6', "14:05:05") + pastWindow,
       {rec("Info", "Common", "", t5, "", pastWindow)}},
      {"window_counts_characters_not_bytes",
       head('6', "14:05:05") + wideWindow,
       {rec("Info", wideJob, "", t5, "", "x")}},
      {"only_first_head_end_counts",
       head('6', "14:05:05") + "[a][b] x]: y",
       {rec("Info", "a", "b", t5, "", "x]: y")}},
      {"head_end_on_later_line_is_message",
       "<6> 2023-03-03T14:05:05+09:00 node1 hello\nsecond]: line",
       {rec("Info", "Common", "", t5, "", "node1 hello\nsecond]: line")}},
      {"no_head_end_keeps_text_after_time_word",
       "<6> 2023-03-03T14:05:05+09:00   [j][s]  ok\nmore",
       {rec("Info", "j", "s", t5, "", "ok\nmore")}},
      {"record_of_head_only",
       "<6> 2023-03-03T14:05:05+09:00",
       {rec("Info", "Common", "", t5, "", "")}},
      {"time_word_too_short",
       "<6> 2023-03-03T1:00 h]: m",
       {rec("Info", "Common", "", "", "", "m")},
       false,
       true},
      {"record_start_without_time",
       "<6> 2023-03-03\n",
       {rec("Info", "Common", "", "", "", "")},
       false,
       true},
  };
}

TEST(Parser, parses_examples_and_edge_cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each chunk is parsed on its own, so no state carries over from the previous case.
    const ParseResult got = parsingLogData(c.chunk);
    EXPECT_EQ(got.batch, c.want);
    EXPECT_EQ(got.startsWithContinuation, c.continuation);
    // The error text is printed on failure so a wrong or missing time message can be seen.
    EXPECT_EQ(!got.error.empty(), c.timeError) << got.error;
  }
}

// Both heads have bad times, hour 25 then minute 61. The checks below show that the error names
// the first, with its full time word and the field at fault.
TEST(Parser, reports_first_unreadable_time) {
  const ParseResult got =
      parsingLogData(head('6', "25:00:00") + "a\n" + head('6', "14:61:00") + "b");
  ASSERT_EQ(got.batch.size(), 2u);
  EXPECT_NE(got.error.find("2023-03-03T25:00:00"), std::string::npos) << got.error;
  EXPECT_NE(got.error.find("hour"), std::string::npos) << got.error;
}

// A 100000-digit time word must still yield one record. Its error text stays under 200 bytes, so
// the word is not copied whole into it.
TEST(Parser, error_text_of_runaway_time_word_is_bounded) {
  const ParseResult got = parsingLogData("<6> 2023-03-03T" + std::string(100000, '9') + " h]: m");
  ASSERT_EQ(got.batch.size(), 1u);
  EXPECT_LT(got.error.size(), 200u);
}

// The byte batch the shell packs for the page from the receiver's views, and
// from the same records as LogData.
std::string packedViews(const ViewBatch& views) {
  // Begin must come before Add. The views' fields are passed one by one, job first.
  transfer::SharedBatchWriter writer;
  writer.Begin();
  for (const LogView& v : views.records) {
    writer.Add(v.JobId, v.Level, v.ServiceName, v.Time(), v.FunctionName, v.Data);
  }
  // The packed bytes are copied into a string so that the two paths can be compared with a single
  // EXPECT_EQ.
  auto packed = writer.Pack("s", false);
  EXPECT_TRUE(packed.ok()) << packed.error;
  return std::string(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
}

std::string packedRecords(const model::Batch& records) {
  transfer::SharedBatchWriter writer;
  writer.Begin();
  for (const model::LogData& r : records) writer.Add(r);
  auto packed = writer.Pack("s", false);
  EXPECT_TRUE(packed.ok()) << packed.error;
  return std::string(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
}

// Views and LogData are different types, so equality is judged on their packed bytes rather than
// field by field.
TEST(Parser, view_path_writes_the_same_batch_as_log_data) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ViewBatch views;
    views.records.resize(3);  // stale content must not leak into the next parse
    views.error = "stale";
    ParseLogViews(c.chunk, views);
    EXPECT_EQ(packedViews(views), packedRecords(parsingLogData(c.chunk).batch));
    EXPECT_EQ(views.startsWithContinuation, c.continuation);
    EXPECT_EQ(!views.error.empty(), c.timeError);
  }
}

// The receiver parses a large read in pieces cut by RecordBoundaryAfter: the
// pieces' records, each later piece's first record joined to nothing, are
// the records of the whole.
TEST(Parser, pieces_cut_at_record_boundaries_parse_to_the_whole) {
  // Pairs each case's chunk with its name, plus one generated stream.
  std::vector<std::pair<std::string, std::string>> chunks;
  for (const Case& c : cases()) chunks.emplace_back(c.name, c.chunk);
  gen::StreamOptions o;
  o.seed = 7;
  o.multiLineShare = 0.3;
  o.largeShare = 0.05;
  // The generated stream begins with a line of text before any record start, so its first piece
  // must report a continuation.
  chunks.emplace_back("generated", "  the end of a record cut off\n" + gen::Generate(o, 400));
  for (const auto& [name, chunk] : chunks) {
    const ParseResult whole = parsingLogData(chunk);
    // Each piece size from 0 up to 4096 is tried. The check below that end exceeds at requires
    // progress even when 0 bytes are asked for.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{4096}}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(bytes));
      model::Batch joined;
      std::size_t pieces = 0;
      for (std::size_t at = 0; at < chunk.size(); ++pieces) {
        // Gives the end of the next piece starting at at, which is used as the next start.
        const std::size_t end = RecordBoundaryAfter(chunk, at, bytes);
        ASSERT_GT(end, at);
        const ParseResult part = parsingLogData(std::string_view(chunk).substr(at, end - at));
        // Only the first piece may start with a continuation, and only when the whole chunk does.
        // Every later cut must fall on a record start.
        EXPECT_EQ(part.startsWithContinuation, at == 0 && whole.startsWithContinuation);
        joined.insert(joined.end(), part.batch.begin(), part.batch.end());
        at = end;
      }
      // The joined records must match the whole parse in count and, field by field, in order.
      ASSERT_EQ(joined.size(), whole.batch.size());
      for (std::size_t i = 0; i < joined.size(); ++i) {
        const model::LogData &a = joined[i], &b = whole.batch[i];
        EXPECT_TRUE(a.Level == b.Level && a.JobId == b.JobId && a.ServiceName == b.ServiceName &&
                    a.Time == b.Time && a.FunctionName == b.FunctionName && a.Data == b.Data)
            << "record " << i;
      }
      // With 4096-byte pieces the generated stream must still split into more than five pieces, so
      // the cutting is actually exercised.
      if (name == "generated" && bytes == 4096) {
        EXPECT_GT(pieces, 5u);
      }
    }
  }
}

// Level text "1" to "7" maps to a name. Anything else, including "0", "8", empty text, two digits
// or a lone non-ASCII byte, gives an empty level, and all other fields stay empty.
TEST(Parser, make_log_object_maps_level_bytes) {
  const std::pair<std::string, std::string> table[] = {
      {"1", "Alert"}, {"2", "Panic"}, {"3", "Error"}, {"4", "Warn"}, {"5", "Notice"}, {"6", "Info"},
      {"7", "Debug"}, {"0", ""},      {"8", ""},      {"", ""},      {"66", ""},      {"\xE2", ""}};
  for (const auto& [text, level] : table) {
    const model::LogData got = makeLogObject(text);
    EXPECT_EQ(got, rec(level, "", "", "", "", "")) << "level text '" << text << "'";
  }
}

}  // namespace
}  // namespace lumaxo::ingest
