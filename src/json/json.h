// JSON writing in the program's own format, and reading of the few shapes it
// accepts (log lists, bridge arguments, the login answer).
//
// Writer: compact, keys in field order, every field written. Strings escape
// '"' and '\\'; \n \r \t; other controls as \u00xx (lower-case hex); < > & as
// \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029; each byte that is not
// valid UTF-8 as \ufffd; everything else unchanged.
//
// Reader: keys match fields by exact name first, else ignoring letter case;
// unknown keys are ignored; missing or null leaves a field empty; wrong types,
// malformed JSON (a leading byte-order mark too), empty input and trailing
// non-space are errors; invalid UTF-8 in strings reads as U+FFFD. A key that
// names a field exactly wins over one that matches only ignoring case, in any
// order; among equal keys the last.
//
//   AppendString   a"b<c LF            =>  "a\"b\u003cc\n"
//   AppendString   bytes 61 FF 62      =>  "a\ufffdb"
//   DecodeLogList  null                =>  []
//   DecodeLogList  [null,{"LEVEL":"Info","no":3}]
//                                      =>  [{}, {Level "Info"}]
//   DecodeLogList  [{"level":1}]       =>  error: Log record 1: "level" is a
//                                          number; a string or null was expected.
//   DecodeLogList  {"level":"Info"}    =>  error: Expected a JSON array of log
//                                          records, found an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "util/result.h"

namespace lumaxo::json {

// ---- writing ----
void AppendString(std::string& out, std::string_view text);  // with quotes
// The same values, with every character outside ASCII as \uXXXX (a pair
// above U+FFFF): for text that goes into a page script.
void AppendStringAscii(std::string& out, std::string_view text);
void AppendLogData(std::string& out, const model::LogData& record);
void AppendLogList(std::string& out, const model::Batch& records);
std::string EncodeLogList(const model::Batch& records);
std::string EncodeLoginRequest(const model::LoginRequest& request);

// ---- reading ----
// A log file / list argument: an array of objects (null elements give empty
// records), or the literal null (empty list).
Result<model::Batch> DecodeLogList(std::string_view json);
// The same, for lists too large to hold decoded at once: `run(records,
// total)` is called with the records in order, in runs of about `runBytes`
// of data each, in memory that the next run reuses, and the number of
// records in the whole list. It is called only once the whole list is known
// to decode; a list that fails calls it never. Returns the number of records.
using LogRunHandler = std::function<void(std::span<const model::LogData>, std::size_t total)>;
Result<std::size_t> DecodeLogListInRuns(std::string_view json, std::size_t runBytes,
                                        const LogRunHandler& run);
// The same over a text that is read as it is needed (a file), so that a
// large one is never held whole: `read(offset, to)` copies the text from
// `offset` on into `to` and returns how many bytes it copied (fewer is
// fine; 0 at the end), or why it could not, which the decoding then returns.
// A large list is read twice, checked and then decoded; if the second read
// finds the text changed, the decoding fails after it may have handed on
// runs.
using TextReader = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> to)>;
Result<std::size_t> DecodeLogListInRuns(const TextReader& read, std::size_t runBytes,
                                        const LogRunHandler& run);
// A map from job id to log list (the "Save As All" argument).
Result<std::map<std::string, model::Batch>> DecodeLogMap(std::string_view json);
// A JSON string value.
Result<std::string> DecodeString(std::string_view json);
// An object whose members are each a string or an array of strings (a
// search the page sends), in order: each key with its strings, and whether
// they came as an array. A member that is null is left out; the whole may
// be null (no member).
//   {"include":["a","b"],"minLevel":"Info"}
//       =>  include [a, b] (an array), minLevel [Info]
//   {"include":[1]}  =>  error: Member "include": expected a JSON string, found a number.
struct StringMember {
  std::string key;
  std::vector<std::string> values;
  bool array = false;
  friend bool operator==(const StringMember&, const StringMember&) = default;
};
Result<std::vector<StringMember>> DecodeStringMembers(std::string_view json);
// The login service's answer: an object or null.
Result<model::CommonResponse> DecodeCommonResponse(std::string_view json);
// The top-level elements of a JSON array (or null: none), each as its raw
// JSON text (the bridge's argument list). Only the array's own structure is
// checked here; each element is checked by the decoder it is given to.
//   [ "a" , {"b":[1]} ]  =>  "\"a\"", "{\"b\":[1]}"
Result<std::vector<std::string>> SplitArray(std::string_view json);
// The same as views into `json`, which spares copying large arguments.
Result<std::vector<std::string_view>> SplitArrayViews(std::string_view json);

}  // namespace lumaxo::json
