/*
 * Tests the JSON writer and readers for log records, login requests and answers, job maps and
 * string members against exact expected texts, error messages and round trips. The writer cases
 * pin each escape class and the ASCII form. The reader cases pin key matching, nulls, the wording
 * of refusals and that a refusal leaves no partial value. randomRecords feeds the round-trip and
 * large-text tests. collectRuns checks the run-wise decoder against the whole-text decoder, for
 * text in memory and for text pulled through a TextReader, with the shared detail::pieceBytes and
 * detail::windowBytes set per case and restored at the end.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "json/detail/pieces.h"

namespace lumaxo {

// Readable failures: the fields instead of the object's bytes.
void PrintTo(const model::LogData& r, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(r.Level) << ", " << ::testing::PrintToString(r.JobId)
      << ", " << ::testing::PrintToString(r.ServiceName) << ", " << ::testing::PrintToString(r.Time)
      << ", " << ::testing::PrintToString(r.FunctionName) << ", "
      << ::testing::PrintToString(r.Data) << "}";
}

namespace json {
namespace {

using namespace std::string_literals;

// AppendString writes the quotes itself, so the result is the whole literal: the two input
// characters a and a double quote come out as five characters, the quote, a, a backslash, the
// escaped quote and the closing quote.
std::string asJson(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// The arguments follow model::LogData's aggregate order, which is also the key order the expected
// JSON texts below use.
model::LogData record(std::string level, std::string jobId, std::string serviceName,
                      std::string time, std::string functionName, std::string data) {
  return model::LogData{level, jobId, serviceName, time, functionName, data};
}

TEST(JsonWriter, escapes_each_character_class) {
  const std::string fffd = "\\ufffd";
  struct Case {
    std::string in;
    std::string out;  // without the quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain / text ~ 'x' \x7f", "plain / text ~ 'x' \x7f"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {"\x01\x08\x0b\x0c\x1f"s + '\0', "\\u0001\\u0008\\u000b\\u000c\\u001f\\u0000"},
      {"<b>&amp;", "\\u003cb\\u003e\\u0026amp;"},
      {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // neighbours of U+2028/9
      {"한국어 é € \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "한국어 é € \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      // Each byte that is not part of valid UTF-8 is replaced on its own.
      {"a\x80z", "a" + fffd + "z"},                     // lone continuation
      {"\xBF\xBF", fffd + fffd},                        // continuations only
      {"\xC0\x80", fffd + fffd},                        // overlong NUL
      {"\xC1\xBF", fffd + fffd},                        // overlong
      {"\xE0\x9F\xBF", fffd + fffd + fffd},             // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},  // overlong 4-byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate U+D800
      {"\xED\xBF\xBF", fffd + fffd + fffd},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},  // invalid lead
      {"\xFE\xFF", fffd + fffd},                        //
      {"ok\xE2\x82", "ok" + fffd + fffd},               // cut at the end
      {"\xF0\x9F\x98", fffd + fffd + fffd},             // cut at the end
      {"\xC3", fffd},                                   // cut at the end
      {"\xE2\x82<", fffd + fffd + "\\u003c"},           // cut by ASCII
      {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},              // valid, then cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The expected text adds the surrounding quotes, since the writer always emits them.
    EXPECT_EQ(asJson(c.in), "\"" + c.out + "\"");
  }
}

// The form for page scripts: pure ASCII, and read back the same as the
// ordinary form.
TEST(JsonWriter, ascii_form_keeps_the_values_in_pure_ascii) {
  struct Case {
    std::string in;
    std::string out;  // without the quotes
  };
  const Case cases[] = {
      {"plain <&> \"q\" \n", "plain \\u003c\\u0026\\u003e \\\"q\\\" \\n"},
      {"\xC3\xA9\xE2\x82\xAC", "\\u00e9\\u20ac"},
      {"\xED\x95\x9C\xEA\xB8\x80 x", "\\ud55c\\uae00 x"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\\ud83d\\ude00\\udbff\\udfff"},
      {"a\xE2\x80\xA8z", "a\\u2028z"},
      {"\xFF\xC3", "\\ufffd\\ufffd"},
      {"\xC2\x80\xDF\xBF\xEF\xBF\xBF", "\\u0080\\u07ff\\uffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string ascii;
    AppendStringAscii(ascii, c.in);
    EXPECT_EQ(ascii, "\"" + c.out + "\"");
    // The ASCII text and the ordinary text must decode to the same string. Only the ASCII decode
    // is asserted to succeed, and the ordinary one's value is compared as is.
    const auto back = DecodeString(ascii);
    const auto plain = DecodeString(asJson(c.in));
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.value, plain.value);
  }
}

// Long texts go through a block-wise scan: a special byte must be found at
// every offset within and across blocks.
TEST(JsonWriter, finds_special_bytes_at_every_offset) {
  // Each raw special sits among 70 plain bytes at every offset from 0 to 69, for example at 3 as
  // aaa, the special, then 67 b's. A boundary of the block-wise scan therefore falls before,
  // inside and after it. The é case checks that a valid multibyte character is left unescaped
  // wherever it falls.
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"}, {">", "\\u003e"},    {"&", "\\u0026"},    {"\"", "\\\""},
      {"\\", "\\\\"},   {"\x1f", "\\u001f"}, {"\xFF", "\\ufffd"}, {"\xE2\x80\xA9", "\\u2029"},
      {"é", "é"}};
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t at = 0; at < 70; ++at) {
      SCOPED_TRACE(escaped + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(70 - at, 'b');
      // The plain bytes must come through unchanged on both sides, so a scan that skips or repeats
      // bytes around the special also fails.
      EXPECT_EQ(asJson(before + raw + after), "\"" + before + escaped + after + "\"");
    }
  }
}

TEST(JsonWriter, writes_records_compactly_with_all_keys_in_order) {
  // An empty batch gives just the brackets, with no white space.
  EXPECT_EQ(EncodeLogList({}), "[]");
  const model::Batch batch = {record("Info", "job-7", "svc", "2023-03-03 14:05:09", "f", "a<b\nc"),
                              model::LogData{}};
  // All six keys are always written in this order, even for empty fields, with no spaces. Data
  // gets the same escaping as any string, so < and the newline appear as escapes.
  EXPECT_EQ(EncodeLogList(batch),
            R"([{"level":"Info","jobId":"job-7","serviceName":"svc","time":"2023-03-03 14:05:09",)"
            R"("functionName":"f","data":"a\u003cb\nc"},)"
            R"({"level":"","jobId":"","serviceName":"","time":"","functionName":"","data":""}])");

  // The leading x checks that AppendLogList adds after existing content instead of replacing it.
  std::string appended = "x";
  AppendLogList(appended, batch);
  EXPECT_EQ(appended, "x" + EncodeLogList(batch));

  const model::LoginRequest login{"kim", "p\"w", "Lumaxo", "1.0.0", "10.0.0.2 / "};
  // The login keys come out as userId, password, appName, appVersion, ipAddress, with the quote in
  // the password escaped.
  EXPECT_EQ(EncodeLoginRequest(login),
            R"({"userId":"kim","password":"p\"w","appName":"Lumaxo","appVersion":"1.0.0",)"
            R"("ipAddress":"10.0.0.2 / "})");
}

TEST(JsonReader, decodes_log_lists) {
  const std::string full =
      R"({"level":"Info","jobId":"j","serviceName":"s","time":"t","functionName":"f","data":"d"})";
  const model::LogData fullRecord = record("Info", "j", "s", "t", "f", "d");
  struct Case {
    std::string name;
    std::string in;
    model::Batch out;
  };
  // Keys match without regard to letter case, and the long s folds to s. An exact-case key beats a
  // folded one in either order, and among equally folded keys the last wins. A null value neither
  // sets nor clears a field. Unknown keys may hold any JSON value, including numbers that do not
  // fit 64 bits, and are skipped. A null element gives an empty record.
  const Case cases[] = {
      {"all six keys", "[" + full + "]", {fullRecord}},
      {"empty array", " [ ]\n\t", {}},
      {"top-level null", " null ", {}},
      {"null element", "[null," + full + "]", {model::LogData{}, fullRecord}},
      {"missing keys", R"([{"data":"only"},{}])", {record("", "", "", "", "", "only"), {}}},
      {"null fields",
       R"([{"level":null,"data":"d","time":null}])",
       {record("", "", "", "", "", "d")}},
      {"extra keys of any type",
       R"([{"no":17,"level":"Warn","x":{"a":[1,2.5e3,true,null]},"y":[],"z":false}])",
       {record("Warn", "", "", "", "", "")}},
      {"other order and letter case",
       R"([{"DATA":"d","Time":"t","FUNCTIONNAME":"f","jobid":"j","LeVeL":"Info","ServiceName":"s"}])",
       {fullRecord}},
      {"exact key wins after folded",
       R"([{"LEVEL":"folded","level":"exact"}])",
       {record("exact", "", "", "", "", "")}},
      {"exact key wins before folded",
       R"([{"level":"exact","Level":"folded"}])",
       {record("exact", "", "", "", "", "")}},
      {"last of equal keys wins",
       R"([{"Data":"1","DATA":"2"}])",
       {record("", "", "", "", "", "2")}},
      {"null does not undo a value",
       R"([{"data":"kept","data":null}])",
       {record("", "", "", "", "", "kept")}},
      {"escaped key", R"([{"\u006cevel":"Debug"}])", {record("Debug", "", "", "", "", "")}},
      {"long s folds to s",
       "[{\"\xC5\xBF"
       "erviceName\":\"s\"}]",
       {record("", "", "s", "", "", "")}},
      {"escapes in values",
       R"([{"data":"\"\\\/\b\f\n\r\t\u003c\u00e9\ud83d\ude00"}])",
       {record("", "", "", "", "", "\"\\/\b\f\n\r\t<\xC3\xA9\xF0\x9F\x98\x80")}},
      {"invalid UTF-8 in a value",
       "[{\"data\":\"a\xFF\xC0\x80z\xE2\x82\"}]",
       {record("", "", "", "", "", "a\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD")}},
      {"invalid UTF-8 in an unknown key",
       "[{\"d\xFF\":1,\"data\":\"x\"}]",
       {record("", "", "", "", "", "x")}},
      {"numbers beyond 64 bits in unknown keys",
       R"([{"no":123456789012345678901234567890,"x":[1e400,-2E-400,0.5]}])",
       {model::LogData{}}},
      {"lone surrogate escapes",
       R"([{"data":"\ud800|\udfff|\ud800\u0041|\\ud800"}])",
       {record("", "", "", "", "", "\uFFFD|\uFFFD|\uFFFDA|\\ud800")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<model::Batch> result = DecodeLogList(c.in);
    // EXPECT rather than ASSERT, so a failing case still lets the rest run and report.
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, c.out);
  }
}

TEST(JsonReader, rejects_what_is_not_a_log_list) {
  struct Case {
    std::string name;
    std::string in;
    std::string error;  // a part of the expected message
  };
  // Messages are matched by substring. Element numbers count from 1, as "Log record 2" for the
  // second element shows. A known field holding a number, even one too large to read such as
  // 1e400, is refused by its type, while the same number under an unknown key is accepted.
  const Case cases[] = {
      {"empty", "", "empty"},
      {"only white space", " \n ", "Not valid JSON"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "byte-order mark"},
      {"object at top", R"({"level":"Info"})", "found an object"},
      {"string at top", R"("[]")", "found a string"},
      {"number at top", "12", "found a number"},
      {"boolean at top", "true", "found a boolean"},
      {"string element", R"([{}, "x"])", "Log record 2 is a string"},
      {"number element", "[1]", "Log record 1 is a number"},
      {"array element", "[[]]", "Log record 1 is an array"},
      {"boolean element", "[false]", "is a boolean"},
      {"number field", R"([{"level":1}])", "Log record 1: \"level\" is a number"},
      {"boolean field", R"([{},{"Data":true}])", "Log record 2: \"Data\" is a boolean"},
      {"object field", R"([{"time":{}}])", "\"time\" is an object"},
      {"array field", R"([{"jobId":["a"]}])", "\"jobId\" is an array"},
      {"huge number field", R"([{"time":1e400}])", "\"time\" is a number"},
      {"trailing garbage", "[] x", "Not valid JSON"},
      {"second value", "[][]", "Not valid JSON"},
      {"unclosed array", R"([{"level":"Info"})", "Not valid JSON"},
      {"unclosed string", R"([{"level":"Info}])", "Not valid JSON"},
      {"trailing comma", "[{},]", "Not valid JSON"},
      {"bad literal in unknown key", R"([{"no":tru}])", "Not valid JSON"},
      {"bad number in unknown key", R"([{"no":01}])", "Not valid JSON"},
      {"bad escape", R"([{"data":"\x"}])", "Not valid JSON"},
      {"raw control character", "[{\"data\":\"a\x01\"}]", "Not valid JSON"},
      {"invalid UTF-8 outside strings", "[\xFF]", "Not valid JSON"},
      {"single quotes", "[{'level':'Info'}]", "Not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<model::Batch> result = DecodeLogList(c.in);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    // A refusal must leave no records behind, so a caller never sees part of a list.
    EXPECT_TRUE(result.value.empty());
  }
}

TEST(JsonReader, decodes_log_maps) {
  // For a duplicate job key the last wins, so job-1 keeps only record b. An empty key is kept as
  // an entry, and a null job value gives an empty batch.
  const auto result =
      DecodeLogMap(R"({"job-1":[{"data":"a"},null],"":[],"job-2":null,"job-1":[{"data":"b"}]})");
  ASSERT_TRUE(result.ok()) << result.error;
  const std::map<std::string, model::Batch> expected = {
      {"job-1", {record("", "", "", "", "", "b")}}, {"", {}}, {"job-2", {}}};
  EXPECT_EQ(result.value, expected);

  // A top-level null decodes as an empty map rather than an error.
  EXPECT_TRUE(DecodeLogMap("null").ok());
  EXPECT_TRUE(DecodeLogMap("null").value.empty());

  // Map errors name the job first, and record numbers inside a job are counted within that job and
  // written with a lowercase "log record".
  const std::pair<std::string, std::string> failures[] = {
      {"[]", "found an array"},
      {R"({"j":"x"})", "Job \"j\": expected an array of log records or null, found a string"},
      {R"({"j":[{},{"level":2}]})", "Job \"j\": log record 2: \"level\" is a number"},
      {R"({"j":[{}]} {})", "Not valid JSON"},
  };
  for (const auto& [in, error] : failures) {
    SCOPED_TRACE(in);
    const auto failed = DecodeLogMap(in);
    EXPECT_NE(failed.error.find(error), std::string::npos) << failed.error;
    EXPECT_TRUE(failed.value.empty());
  }
}

TEST(JsonReader, decodes_strings) {
  // null decodes to an empty string, white space around the value is allowed, and invalid UTF-8
  // inside the string is repaired to U+FFFD rather than refused.
  const std::pair<std::string, std::string> good[] = {
      {R"("job-7")", "job-7"},
      {R"( "a\"b\u003c" )", "a\"b<"},
      {"null", ""},
      {"\"\xFF\"", "\uFFFD"},
  };
  for (const auto& [in, out] : good) {
    SCOPED_TRACE(in);
    const auto result = DecodeString(in);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, out);
  }
  // Refused: empty text, a number, a string inside an array, two strings in a row, an unclosed
  // string and a cut-off literal.
  for (const std::string bad : {"", "7", "[\"a\"]", "\"a\" \"b\"", "\"a", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeString(bad).ok());
  }
}

TEST(JsonReader, decodes_objects_of_strings_and_string_lists) {
  using Members = std::vector<StringMember>;
  // The third field of a StringMember is true when the JSON value was an array, so
  // "minLevel":"Info" gives {"Info"} with false. A member whose value is null, like hidden, is
  // dropped, and an empty array is kept with true.
  const std::pair<std::string, Members> good[] = {
      {R"({"include":["a","b"],"minLevel":"Info"})",
       {{"include", {"a", "b"}, true}, {"minLevel", {"Info"}, false}}},
      {R"({"exclude":[],"hidden":null,"x":"\u00e9"})",
       {{"exclude", {}, true}, {"x", {"\u00E9"}, false}}},
      {"{}", {}},
      {"null", {}},
  };
  for (const auto& [in, out] : good) {
    SCOPED_TRACE(in);
    const auto result = DecodeStringMembers(in);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, out);
  }
  const std::pair<std::string, std::string> bad[] = {
      {R"({"include":[1]})", "Member \"include\": expected a JSON string, found a number."},
      {R"({"include":["a",null]})", "Member \"include\": expected a JSON string, found null."},
      {R"({"minLevel":true})",
       "Member \"minLevel\": expected a JSON string or an array of strings, found a boolean."},
      {R"({"include":[["a"]]})", "Member \"include\": expected a JSON string, found an array."},
      {R"(["a"])", "Expected a JSON object, found an array."},
      {R"({"a":"b")", "Not valid JSON"},
  };
  for (const auto& [in, error] : bad) {
    SCOPED_TRACE(in);
    const auto failed = DecodeStringMembers(in);
    // rfind with position 0 checks that the message starts with the expected text, which is
    // stricter than the substring match the other tests use.
    EXPECT_EQ(failed.error.rfind(error, 0), 0u) << failed.error;
  }
}

TEST(JsonReader, decodes_the_login_answer) {
  struct Case {
    std::string in;
    std::string code, message, error;
  };
  // Keys fold case as in log records, and unknown members of any type are skipped. A null code or
  // message leaves the field empty. On every failure both fields must stay empty, which the two
  // checks after the branch verify for all cases.
  const Case cases[] = {
      {R"({"code":"000","message":"ok","result":{"token":[1,2,{"a":null}]}})", "000", "ok", ""},
      {R"({"Code":"101","MESSAGE":"비밀번호 오류","extra":3.5})", "101", "비밀번호 오류", ""},
      {R"({"code":null,"result":"anything"})", "", "", ""},
      {"null", "", "", ""},
      {"{}", "", "", ""},
      {R"({"code":0})", "", "", "\"code\" is a number"},
      {R"({"message":["x"]})", "", "", "\"message\" is an array"},
      {R"(["000"])", "", "", "found an array"},
      {R"("000")", "", "", "found a string"},
      {"", "", "", "empty"},
      {"<html>", "", "", "Not valid JSON"},
      {R"({"code":"000"} x)", "", "", "Not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto result = DecodeCommonResponse(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error;
    } else {
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
    EXPECT_EQ(result.value.Code, c.code);
    EXPECT_EQ(result.value.Message, c.message);
  }
}

TEST(JsonReader, splits_arrays_into_raw_elements) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // Elements come back as their raw text with the white space around them dropped. Brackets,
  // commas and escaped quotes inside strings do not end an element, and an invalid byte is left
  // for the element's own decoder.
  const Case cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"null", {}},
      {R"(["job-7",[{"data":"a]"}]])", {R"("job-7")", R"([{"data":"a]"}])"}},
      {" [ 1 , -2.5e3,true ,null, {\"a\":{\"b\":[]}} ]\n",
       {"1", "-2.5e3", "true", "null", R"({"a":{"b":[]}})"}},
      {R"(["quote \" and ] and \\", "\\"])", {R"("quote \" and ] and \\")", R"("\\")"}},
      {"[\"\xFF\"]", {"\"\xFF\""}},  // the element's decoder repairs it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto result = SplitArray(c.in);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, c.out);
    // The views point into c.in, which outlives them here, and they are copied to strings only to
    // compare with the same expected elements.
    const auto views = SplitArrayViews(c.in);
    EXPECT_EQ(std::vector<std::string>(views.value.begin(), views.value.end()), c.out);
  }
  // SplitArray refuses as the log-list reader does, with the same "found a" wording for a
  // non-array, and leaves no elements on any failure.
  const std::pair<std::string, std::string> failures[] = {
      {"", "empty"},           {"{}", "found an object"}, {"\"[]\"", "found a string"},
      {"5", "found a number"}, {"[1,]", "Not valid"},     {"[1", "Not valid"},
      {"[1 2]", "Not valid"},  {"[1] x", "Not valid"},    {"[{]}", "Not valid"},
      {"[\"a]", "Not valid"},  {"nul", "Not valid"},      {"\xEF\xBB\xBF[]", "byte-order mark"},
  };
  for (const auto& [in, error] : failures) {
    SCOPED_TRACE(in);
    const auto result = SplitArray(in);
    EXPECT_NE(result.error.find(error), std::string::npos) << result.error;
    EXPECT_TRUE(result.value.empty());
  }
}

// Records whose texts hold every kind of character the writer treats apart.
model::Batch randomRecords(std::size_t count, unsigned seed) {
  // The pieces cover quotes, backslash, slash, control characters, NUL, the HTML-special bytes,
  // multibyte characters, U+2028 and U+2029, JSON punctuation and a long plain run, so every
  // writer branch gets exercised.
  const std::string pieces[] = {"a",
                                "Zz 09",
                                "\"",
                                "\\",
                                "/",
                                "\n",
                                "\r",
                                "\t",
                                "\b",
                                "\x01",
                                "<",
                                ">",
                                "&",
                                "'",
                                "é",
                                "한국",
                                "€",
                                "\xF0\x9F\x98\x80",
                                "\xE2\x80\xA8",
                                "\xE2\x80\xA9",
                                std::string(1, '\0'),
                                std::string(40, 'x'),
                                "\x7f",
                                "[{]}:,"};
  // A fixed seed gives the same records on every run, so a failure repeats.
  std::mt19937 random(seed);
  auto text = [&] {
    std::string t;
    // Each text joins 0 to 11 pieces, from random() % 12, so empty fields occur as well.
    for (int n = random() % 12; n > 0; --n) t += pieces[random() % std::size(pieces)];
    return t;
  };
  model::Batch batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(record(text(), text(), text(), text(), text(), text()));
  }
  return batch;
}

// Whatever the texts hold, what is written reads back the same.
TEST(JsonRoundTrip, decodes_what_was_encoded) {
  const model::Batch batch = randomRecords(300, 7);
  // 300 records with seed 7 must decode to an equal batch, field for field.
  const Result<model::Batch> list = DecodeLogList(EncodeLogList(batch));
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_EQ(list.value, batch);

  std::string map = "{";
  // The job key holds quotes, so the map decoder must unescape keys to find "job \"1\"" again.
  AppendString(map, "job \"1\"");
  map += ":";
  AppendLogList(map, batch);
  map += "}";
  const auto maps = DecodeLogMap(map);
  ASSERT_TRUE(maps.ok()) << maps.error;
  EXPECT_EQ(maps.value.at("job \"1\""), batch);

  for (const model::LogData& r : batch) {
    // Each data field alone must also round-trip through AppendString and DecodeString.
    const auto single = DecodeString(asJson(r.Data));
    ASSERT_TRUE(single.ok()) << single.error;
    EXPECT_EQ(single.value, r.Data);
  }
}

// Reads `text` with DecodeLogListInRuns, checks that each run was told the
// same total as the result, and gives back the runs' records joined, with
// the number of runs.
struct Runs {
  // Holds the joined records, and the decoder's error when decoding fails.
  Result<model::Batch> joined;
  std::size_t runs = 0;
  // The sum of the Data sizes in each run, used to check that a run ends only once it has reached
  // its byte budget.
  std::vector<std::size_t> dataBytes;  // of each run
};
template <class Decode>
Runs collectRuns(Decode decode) {
  // The handler must never get an empty run. The count the decoder returns must equal the number
  // of records handed on, and the total passed with the last run must equal that count.
  Runs out;
  std::size_t told = 0;
  const Result<std::size_t> count =
      decode([&](std::span<const model::LogData> run, std::size_t total) {
        EXPECT_FALSE(run.empty());
        out.joined.value.insert(out.joined.value.end(), run.begin(), run.end());
        ++out.runs;
        std::size_t bytes = 0;
        for (const model::LogData& r : run) bytes += r.Data.size();
        out.dataBytes.push_back(bytes);
        // Only the total from the last call is kept, and it is compared with the returned count
        // after decoding.
        told = total;
      });
  // The error is copied in every case, so joined carries the decoder's outcome together with the
  // records.
  out.joined.error = count.error;
  if (count.ok()) {
    EXPECT_EQ(count.value, out.joined.value.size());
    if (out.runs > 0) {
      EXPECT_EQ(told, count.value);
    }
  }
  return out;
}
// runBytes is the Data byte budget per run for the in-memory overload.
Runs decodeInRuns(std::string_view text, std::size_t runBytes) {
  return collectRuns(
      [&](const LogRunHandler& run) { return DecodeLogListInRuns(text, runBytes, run); });
}

// Texts of several MB are read in pieces; they must be accepted, refused and
// numbered exactly as a small text is, whole or handed on in runs (which a
// text that fails never starts).
TEST(JsonReader, reads_large_texts_like_small_ones) {
  // 40000 records make a text above 4 MiB, which the assert confirms so that the piece-wise path
  // is actually taken.
  const model::Batch batch = randomRecords(40000, 11);
  const std::string list = EncodeLogList(batch);
  ASSERT_GT(list.size(), std::size_t{4} << 20);
  const std::string n = std::to_string(batch.size());
  // The number an element appended after the whole batch would carry, 40001 here, as it must
  // appear in error messages.
  const std::string next = std::to_string(batch.size() + 1);
  // Without the final bracket, cases can append further elements and close the list themselves.
  const std::string body = list.substr(0, list.size() - 1);  // without the final ']'

  // White space around a large list is accepted, as it is around a small one.
  const Result<model::Batch> whole = DecodeLogList(" \n" + list + "\n ");
  ASSERT_TRUE(whole.ok()) << whole.error;
  EXPECT_EQ(whole.value, batch);

  // Runs of about 64 KiB of data, and small texts (read whole) in runs too.
  for (const std::string& text : {" \n" + list + "\n ", body + ",null]", std::string("null"),
                                  std::string("[]"), EncodeLogList(randomRecords(30, 3))}) {
    SCOPED_TRACE(text.substr(0, 40));
    // Each text is decoded in runs of about 64 KiB of Data, and the joined records must equal a
    // single whole decode.
    const Runs runs = decodeInRuns(text, std::size_t{64} << 10);
    const Result<model::Batch> once = DecodeLogList(text);
    ASSERT_TRUE(runs.joined.ok()) << runs.joined.error;
    EXPECT_EQ(runs.joined.value, once.value);
    // A run ends once it holds the bytes asked for (the last: the rest).
    EXPECT_EQ(runs.runs, once.value.empty() ? 0u : runs.dataBytes.size());
    // Every run but the last must hold at least 64 KiB of data, and the last takes what remains.
    for (std::size_t i = 0; i + 1 < runs.dataBytes.size(); ++i) {
      EXPECT_GE(runs.dataBytes[i], std::size_t{64} << 10) << "run " << i;
    }
    // A text above 4 MiB must be split into three runs or more.
    if (text.size() > (std::size_t{4} << 20)) {
      EXPECT_GE(runs.runs, 3u);
    }
  }

  // The appended null becomes an empty record at the end, one past the original count.
  const Result<model::Batch> withNull = DecodeLogList(body + ",null]");
  ASSERT_TRUE(withNull.ok()) << withNull.error;
  EXPECT_EQ(withNull.value.size(), batch.size() + 1);
  EXPECT_EQ(withNull.value.back(), model::LogData{});

  // Invalid UTF-8 near the end of a large text is repaired as it is in a small one.
  const Result<model::Batch> repaired = DecodeLogList(body + ",{\"data\":\"a\xFFz\"}]");
  ASSERT_TRUE(repaired.ok()) << repaired.error;
  EXPECT_EQ(repaired.value.back().Data, "a\uFFFDz");

  // Failures near the end of a large text give the same messages as in small texts. Record numbers
  // count across the whole list. Dropping the last closing brace before closing the array leaves
  // the last record unclosed.
  const std::pair<std::string, std::string> failures[] = {
      {body + ",]", "Not valid JSON"},
      {body, "Not valid JSON"},
      {list + " x", "Not valid JSON"},
      {list + list, "Not valid JSON"},
      {body.substr(0, body.size() - 1) + "]]", "Not valid JSON"},
      {body + ",1]", "Log record " + next + " is a number"},
      {body + ",{\"level\":5}]", "Log record " + next + ": \"level\" is a number"},
      {"[{\"level\":true}," + list.substr(1), "Log record 1: \"level\" is a boolean"},
      {body + ",\"x\xFF]", "Not valid JSON"},
  };
  for (const auto& [in, error] : failures) {
    // The trace shows the last 40 characters, where each fault sits.
    SCOPED_TRACE(error + " / " + in.substr(in.size() - 40));
    const Result<model::Batch> failed = DecodeLogList(in);
    EXPECT_NE(failed.error.find(error), std::string::npos) << failed.error;
    EXPECT_TRUE(failed.value.empty());
    // The run-wise decoder with 1 MiB runs must report the same error and start no run, so no
    // records from a failing text are handed on.
    const Runs runs = decodeInRuns(in, std::size_t{1} << 20);
    EXPECT_EQ(runs.joined.error, failed.error);
    EXPECT_EQ(runs.runs, 0u);
  }

  const auto map = DecodeLogMap("{\"a\":" + list + ", \"b\\u0021\" : null,\"a\":" + list + "}");
  ASSERT_TRUE(map.ok()) << map.error;
  EXPECT_EQ(map.value.size(), 2u);
  EXPECT_EQ(map.value.at("a"), batch);
  EXPECT_TRUE(map.value.at("b!").empty());

  // After the large first job, the second element of job b is refused, numbered within that job.
  const auto badMap = DecodeLogMap("{\"a\":" + list + ",\"b\":[null,7]}");
  EXPECT_NE(badMap.error.find("Job \"b\": log record 2 is a number"), std::string::npos)
      << badMap.error;
  // Both maps are refused: the first lacks its closing brace and the second has a trailing comma.
  EXPECT_FALSE(DecodeLogMap("{\"a\":" + list + ",\"b\":[]").ok());
  EXPECT_FALSE(DecodeLogMap("{\"a\":" + list + ",}").ok());
}

// A text from a reader (a file) goes through a window that is refilled as
// the scan goes on: however the reads and the window cut it, it must decode,
// fail and be handed on exactly as the same text in memory does.
TEST(JsonReader, reads_a_text_from_a_reader_as_one_in_memory) {
  // 24000 records make more than 2 MiB, enough to need many pieces and window refills.
  const std::string list = EncodeLogList(randomRecords(24000, 5));
  ASSERT_GT(list.size(), std::size_t{2} << 20);  // read in pieces as it is
  const std::string body = list.substr(0, list.size() - 1);
  // 3000 elements of five bytes each, so short values fall across read and piece edges many times.
  std::string nulls;  // short values, which a read can cut anywhere
  for (int i = 0; i < 3000; ++i) nulls += ",null";
  // The texts cover success, repair, each kind of refusal, white space, null, empty text and a
  // byte-order mark, large and small.
  const std::string texts[] = {
      " \n" + list + "\n ",
      body + nulls + "]",
      body + ",{\"data\":\"a\xFFz\"}]",
      body + ",]",
      body,
      list + " x",
      body + ",1]",
      list + list,
      "null",
      "",
      "\xEF\xBB\xBF[]",
      EncodeLogList(randomRecords(30, 3)),
  };
  struct Cut {
    // pieceBytes and windowBytes set the shared detail sizes for parsing and buffering, and
    // maxRead caps each single read.
    std::size_t pieceBytes, windowBytes, maxRead;
  };
  // The cuts run from sizes like a normal file read down to the smallest ones, where every record
  // spans many reads.
  const Cut cuts[] = {
      {std::size_t{1} << 20, std::size_t{8} << 20, std::size_t{1} << 30},  // as a file is read
      {std::size_t{64} << 10, 4096, 1000},  // values cut by reads and the window
      {7, 1, 13},                           // a piece per record, tiny reads
  };
  struct Restore {
    // These are shared settings that other tests rely on. The guard restores the values seen when
    // it was built when the test ends, even if a failed ASSERT returns early.
    std::size_t piece = detail::pieceBytes, window = detail::windowBytes;
    ~Restore() {
      detail::pieceBytes = piece;
      detail::windowBytes = window;
    }
  } restore;
  for (const Cut& cut : cuts) {
    detail::pieceBytes = cut.pieceBytes;
    detail::windowBytes = cut.windowBytes;
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(cut.pieceBytes) + " / " + text.substr(0, 30) + " ... " +
                   text.substr(text.size() - std::min<std::size_t>(text.size(), 30)));
      std::size_t reads = 0;
      // Fails for an offset past the end. At the end itself it returns 0 bytes, which marks the
      // end of the text.
      const TextReader reader = [&](std::uint64_t offset, std::span<char> to) {
        ++reads;
        Result<std::size_t> n;
        if (offset > text.size()) {
          n.error = "read past the end";
          return n;
        }
        // Reads of varying length, none longer than the cut allows.
        const std::size_t most = 1 + (offset * 7919 + reads) % cut.maxRead;
        // most lies between 1 and maxRead. For example, with maxRead 13, offset 0 and the first
        // read it is 1 + 1 % 13 = 2 bytes.
        n.value = std::min({to.size(), text.size() - offset, most});
        std::copy_n(text.data() + offset, n.value, to.data());
        return n;
      };
      const Runs fromReader = collectRuns([&](const LogRunHandler& run) {
        return DecodeLogListInRuns(reader, std::size_t{64} << 10, run);
      });
      const Runs inMemory = decodeInRuns(text, std::size_t{64} << 10);
      const Result<model::Batch> whole = DecodeLogList(text);
      // Whether it succeeds and what it holds must match a whole decode. On failure both values
      // are empty.
      EXPECT_EQ(fromReader.joined.ok(), whole.ok());
      EXPECT_EQ(fromReader.joined.value, whole.value);
      // The same pieces, so the same runs and the same words on failure.
      EXPECT_EQ(fromReader.joined.error, inMemory.joined.error);
      EXPECT_EQ(fromReader.runs, inMemory.runs);
    }
  }

  // A read that fails is the decoding's error, and a failure in the
  // checking read hands nothing on.
  for (const std::size_t failAt : {std::size_t{0}, std::size_t{1} << 20, list.size() - 10}) {
    SCOPED_TRACE(failAt);
    // Serves the text up to failAt and fails every read at or past it. failAt 0 fails the very
    // first read, and the last case fails just 10 bytes before the end.
    const TextReader failing = [&](std::uint64_t offset, std::span<char> to) {
      Result<std::size_t> n;
      if (offset >= failAt) {
        n.error = "read f.json: Input/output error";
        return n;
      }
      n.value = std::min<std::size_t>(to.size(), failAt - offset);
      std::copy_n(list.data() + offset, n.value, to.data());
      return n;
    };
    const Runs runs = collectRuns([&](const LogRunHandler& run) {
      return DecodeLogListInRuns(failing, std::size_t{64} << 10, run);
    });
    // The reader's message becomes the decoder's error unchanged, with nothing added.
    EXPECT_EQ(runs.joined.error, "read f.json: Input/output error");
    EXPECT_EQ(runs.runs, 0u);
  }

  // A failed read goes before the verdict on the piece that was parsed last:
  // the text after it was never seen. Here that piece alone is refused.
  detail::pieceBytes = 7;
  // With 7-byte pieces, the numeric level of the second record lies in the last piece. The reader
  // fails once it is asked for anything at or past the text's end.
  const std::string cutShort = R"([{"level":"a"},{"level":1})";
  const TextReader failsAtEnd = [&](std::uint64_t offset,
                                    std::span<char> to) -> Result<std::size_t> {
    if (offset >= cutShort.size()) return Fail("read f.json: Input/output error");
    const std::size_t n = std::min<std::size_t>(to.size(), cutShort.size() - offset);
    std::copy_n(cutShort.data() + offset, n, to.data());
    return Ok(n);
  };
  const Runs failedLast = collectRuns([&](const LogRunHandler& run) {
    return DecodeLogListInRuns(failsAtEnd, std::size_t{64} << 10, run);
  });
  // The read error wins over the refusal of that record.
  EXPECT_EQ(failedLast.joined.error, "read f.json: Input/output error");
  EXPECT_EQ(failedLast.runs, 0u);

  // A text that is shorter when it is read again (a file cut while it was
  // loaded) fails; it is not reported as loaded.
  std::size_t lastOffset = 0;
  // Set once a read goes back to an earlier offset, meaning the text is being read again. From
  // then on the reader reports only half the length.
  bool again = false;
  const TextReader shrinking = [&](std::uint64_t offset, std::span<char> to) {
    again = again || offset < lastOffset;
    lastOffset = offset;
    const std::size_t size = again ? list.size() / 2 : list.size();
    Result<std::size_t> n;
    // The inner min stops the subtraction from wrapping when the offset lies beyond the shortened
    // size, so such reads return 0 bytes.
    n.value = std::min<std::size_t>(to.size(), size - std::min<std::size_t>(offset, size));
    std::copy_n(list.data() + offset, n.value, to.data());
    return n;
  };
  const Runs cut = collectRuns([&](const LogRunHandler& run) {
    return DecodeLogListInRuns(shrinking, std::size_t{64} << 10, run);
  });
  // Confirms that the decoder did read the text a second time, so the shortened length was
  // actually seen.
  EXPECT_TRUE(again);
  EXPECT_NE(cut.joined.error.find("changed while it was being read"), std::string::npos)
      << cut.joined.error;
}

}  // namespace
}  // namespace json
}  // namespace lumaxo
