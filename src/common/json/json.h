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
// malformed JSON, empty input and trailing non-space are errors; invalid UTF-8
// in strings reads as U+FFFD.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "repository/model/model.h"

namespace lumaxo::json {

// A decoded value, or the reason it could not be decoded (error non-empty).
template <class T>
struct Result {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// ---- writing ----
void AppendString(std::string& out, std::string_view text);  // with quotes
void AppendLogData(std::string& out, const LogData& record);
void AppendLogList(std::string& out, const Batch& records);
std::string EncodeLogList(const Batch& records);
std::string EncodeLoginRequest(const LoginRequest& request);

// ---- reading ----
// A log file / list argument: an array of objects (null elements give empty
// records), or the literal null (empty list).
Result<Batch> DecodeLogList(std::string_view json);
// A map from job id to log list (the "Save As All" argument).
Result<std::map<std::string, Batch>> DecodeLogMap(std::string_view json);
// A JSON string value.
Result<std::string> DecodeString(std::string_view json);
// The login service's answer: an object or null.
Result<CommonResponse> DecodeCommonResponse(std::string_view json);
// The top-level elements of a JSON array, each as its raw JSON text (the
// bridge's argument list).
Result<std::vector<std::string>> SplitArray(std::string_view json);

}  // namespace lumaxo::json
