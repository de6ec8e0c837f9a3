// Matching an object's keys to the fields of a record. A key that names a
// field exactly wins over one that matches it only ignoring letter case, in
// whatever order they come; among equal keys the last one counts. Unknown
// keys are ignored, a null leaves the field as it is, any other type than a
// string is refused.
//
//   {"LEVEL":"a","level":"b","Level":"c"}  =>  Level "b"
//   {"ſervicename":"x"}                    =>  ServiceName "x" (U+017F)
//
// Inline: this runs for every key of every record of a file.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/errors.h"
#include "model/model.h"
#include "util/result.h"

namespace lumaxo::json::detail {

// Accessors for an element whose type has been checked.
inline simdjson::dom::object AsObject(simdjson::dom::element element) {
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return simdjson::dom::object{};
  return object;
}
inline simdjson::dom::array AsArray(simdjson::dom::element element) {
  simdjson::dom::array array;
  if (element.get_array().get(array) != simdjson::SUCCESS) return simdjson::dom::array{};
  return array;
}
inline std::string_view AsString(simdjson::dom::element element) {
  std::string_view text;
  if (element.get_string().get(text) != simdjson::SUCCESS) return std::string_view{};
  return text;
}

// How well a key names a field.
enum class Match { None, Folded, Exact };

// Equal ignoring letter case. `name` is ASCII; besides ASCII letters, the
// two non-ASCII letters whose lower case is ASCII (U+017F long s, U+212A
// Kelvin sign) match too.
inline bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char want : name) {
    const char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want + 32) : want;
    if (k >= key.size()) return false;
    char got = key[k];
    if (got >= 'A' && got <= 'Z') got = static_cast<char>(got + 32);
    if (got == lower) {
      ++k;
    } else if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// The fields of one kind of object: their keys and where each value goes.
template <class T, std::size_t N>
struct FieldTable {
  std::string_view keys[N];
  std::string T::*members[N];
};

inline constexpr FieldTable<model::LogData, 6> kLogDataFields = {
    {"level", "jobId", "serviceName", "time", "functionName", "data"},
    {&model::LogData::Level, &model::LogData::JobId, &model::LogData::ServiceName,
     &model::LogData::Time, &model::LogData::FunctionName, &model::LogData::Data}};

inline constexpr FieldTable<model::CommonResponse, 2> kCommonResponseFields = {
    {"code", "message"}, {&model::CommonResponse::Code, &model::CommonResponse::Message}};

// Reads an object's keys into `target` (see the top of this file). With
// `keep` false the values are only checked, not copied.
template <class T, std::size_t N>
Result<void> ReadFields(simdjson::dom::object object, const FieldTable<T, N>& table, T& target,
                        const Where& where, bool keep = true) {
  namespace dom = simdjson::dom;
  Match best[N] = {};
  // Objects of one list mostly give their keys in one order: looking first
  // where the last key's successor was saves most comparisons.
  std::size_t next = 0;
  for (dom::key_value_pair field : object) {
    std::size_t index = N;
    Match match = Match::None;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = next + k < N ? next + k : next + k - N;
      if (field.key == table.keys[i]) {
        index = i;
        match = Match::Exact;
        next = i + 1 < N ? i + 1 : 0;
        break;
      }
    }
    if (index == N) {
      for (std::size_t i = 0; i < N; ++i) {
        if (EqualFold(field.key, table.keys[i])) {
          index = i;
          match = Match::Folded;
          break;
        }
      }
      if (index == N) continue;  // unknown keys are ignored
    }
    const dom::element_type type = field.value.type();
    if (type == dom::element_type::STRING) {
      if (keep && match >= best[index]) {
        (target.*table.members[index]).assign(AsString(field.value));
        best[index] = match;
      }
    } else if (type != dom::element_type::NULL_VALUE) {
      std::string message = where.Prefix();
      message.append("\"").append(field.key).append("\" is ").append(TypeName(type));
      message.append("; a string or null was expected");
      return WrongShape(std::move(message));
    }
  }
  return Ok();
}

}  // namespace lumaxo::json::detail
