// Reading the few JSON shapes the program accepts (json.h). This file reads
// the small ones: a string, the login answer, an object of strings (a
// search), and the bridge's argument list cut into its elements. The reader's other parts:
//
//   reader_lists.cpp    log lists and maps of them, from memory
//   reader_runs.cpp     a log list in runs, read twice (Load Files)
//   reader_records.cpp  log records from parsed arrays, in reused storage
//   reader_decoder.cpp  the parser, and parsing repaired text again
//   reader_repair.cpp   repair of text the parser refuses but the program reads
//   reader_window.cpp   reading a file on as a scan needs it
//   reader_errors.cpp   the wording of every failure
//   detail/scan.h       cutting large lists into pieces
//   detail/fields.h     matching keys to a record's fields

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/detail/decoder.h"
#include "json/detail/errors.h"
#include "json/detail/fields.h"
#include "json/detail/scan.h"
#include "json/detail/window.h"
#include "json/json.h"
#include "text/json_scan.h"

namespace lumaxo::json {
namespace {

namespace dom = simdjson::dom;
using namespace detail;  // NOLINT(google-build-using-namespace): the reader's own parts

// What a value found where an array belongs is, or "" when it is no JSON
// value at all.
std::string_view typeNameOf(std::string_view value) {
  if (value[0] == '{') return "an object";
  if (value[0] == '"') return "a string";
  if (value == "true" || value == "false") return "a boolean";
  if (text::IsJsonNumber(value)) return "a number";
  return "";
}

}  // namespace

Result<std::string> DecodeString(std::string_view json) {
  return Decode<std::string>(json, [](dom::element root, std::string& out) -> Result<void> {
    const dom::element_type type = root.type();
    if (type == dom::element_type::NULL_VALUE) return Ok();
    if (type != dom::element_type::STRING) {
      return WrongShape(Found("Expected a JSON string", type));
    }
    out.assign(AsString(root));
    return Ok();
  });
}

Result<model::CommonResponse> DecodeCommonResponse(std::string_view json) {
  return Decode<model::CommonResponse>(
      json, [](dom::element root, model::CommonResponse& out) -> Result<void> {
        const dom::element_type type = root.type();
        if (type == dom::element_type::NULL_VALUE) return Ok();
        if (type != dom::element_type::OBJECT) {
          return WrongShape(Found("Expected a JSON object", type));
        }
        return ReadFields(AsObject(root), kCommonResponseFields, out, Where{});
      });
}

Result<std::vector<StringMember>> DecodeStringMembers(std::string_view json) {
  return Decode<std::vector<StringMember>>(
      json, [](dom::element root, std::vector<StringMember>& out) -> Result<void> {
        const dom::element_type type = root.type();
        if (type == dom::element_type::NULL_VALUE) return Ok();
        if (type != dom::element_type::OBJECT) {
          return WrongShape(Found("Expected a JSON object", type));
        }
        for (dom::key_value_pair field : AsObject(root)) {
          const dom::element_type valueType = field.value.type();
          if (valueType == dom::element_type::NULL_VALUE) continue;
          auto where = [&] { return "Member \"" + std::string(field.key) + "\": "; };
          StringMember member{std::string(field.key), {}, false};
          if (valueType == dom::element_type::STRING) {
            member.values.emplace_back(AsString(field.value));
          } else if (valueType == dom::element_type::ARRAY) {
            member.array = true;
            for (dom::element item : AsArray(field.value)) {
              if (item.type() != dom::element_type::STRING) {
                return WrongShape(where() + Found("expected a JSON string", item.type()));
              }
              member.values.emplace_back(AsString(item));
            }
          } else {
            return WrongShape(where() +
                              Found("expected a JSON string or an array of strings", valueType));
          }
          out.push_back(std::move(member));
        }
        return Ok();
      });
}

Result<std::vector<std::string_view>> SplitArrayViews(std::string_view json) {
  if (Result<void> start = CheckStart(json); !start.ok()) return Fail(start);
  const std::size_t i = SkipSpace(json, 0);
  if (i == json.size()) return NotJson(simdjson::EMPTY);
  if (json[i] != '[') {
    const std::size_t end = text::SkipValue(json, i);
    if (end == std::string_view::npos || SkipSpace(json, end) != json.size()) {
      return NotJson(simdjson::TAPE_ERROR);
    }
    const std::string_view value = json.substr(i, end - i);
    if (value == "null") return Ok(std::vector<std::string_view>{});
    const std::string_view type = typeNameOf(value);
    if (type.empty()) return NotJson(simdjson::TAPE_ERROR);
    return Fail("Expected a JSON array, found " + std::string(type) + ".");
  }
  std::vector<std::string_view> elements;
  Window text(json);
  const std::size_t end = ForEachElement(text, i, [&](std::size_t start, std::size_t stop) {
    elements.push_back(json.substr(start, stop - start));
    return true;
  });
  if (end == std::string_view::npos || SkipSpace(json, end) != json.size()) {
    return NotJson(simdjson::TAPE_ERROR);
  }
  return Ok(std::move(elements));
}

Result<std::vector<std::string>> SplitArray(std::string_view json) {
  Result<std::vector<std::string_view>> views = SplitArrayViews(json);
  if (!views.ok()) return Fail(views);
  return Ok(std::vector<std::string>(views.value.begin(), views.value.end()));
}

}  // namespace lumaxo::json
