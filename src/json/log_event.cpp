/*
 * Decodes the packed batch and the "addLogData" argument list built around it. DecodePackedBatch
 * parses the JSON with simdjson, takes its count, text, lengths and words members, then turns
 * lengths into six numbers per record: five word indexes for JobId, Level, ServiceName, Time and
 * FunctionName, and the length of Data in UTF-16 units. takeUnits then cuts each record's data
 * from the shared text in record order. DecodeAddLogData splits the two-element argument list,
 * decodes the first element as a packed batch and the second as the origin object.
 */
#include "json/log_event.h"

#include <simdjson.h>

#include <string>
#include <vector>

#include "text/utf8.h"

namespace lumaxo::json {
namespace {

// UTF-8 bytes that hold the first `units` UTF-16 units of text from `at`;
// false when the units end inside a character or past the text.
bool takeUnits(std::string_view text, std::size_t& at, std::size_t units, std::string& out) {
  const std::size_t begin = at;
  while (units > 0) {
    if (at >= text.size()) return false;
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t bytes = text::Utf8LeadLength(lead);  // simdjson checked the text
    // A four-byte UTF-8 character is a surrogate pair in UTF-16, so it counts as two units. For
    // "é😀" with units 3: é takes 2 bytes and 1 unit, 😀 takes 4 bytes and 2 units, so at moves 6.
    // With units 2, the 😀 needs 2 but only 1 is left, so this returns false.
    const std::size_t width = bytes == 4 ? 2 : 1;
    if (width > units || at + bytes > text.size()) return false;
    units -= width;
    at += bytes;
  }
  out.assign(text.substr(begin, at - begin));
  return true;
}

}  // namespace

Result<model::Batch> DecodePackedBatch(std::string_view json) {
  Result<model::Batch> out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) {
    out.error = "not JSON";
    return out;
  }
  std::uint64_t count = 0;
  std::string_view text, lengths;
  simdjson::dom::array wordList;
  // get() returns a nonzero error code when a member is missing or has the wrong type, so any of
  // these fails the whole batch.
  if (root["count"].get(count) || root["text"].get(text) || root["lengths"].get(lengths) ||
      root["words"].get(wordList)) {
    out.error = "not a packed batch";
    return out;
  }
  std::vector<std::string_view> words;
  for (simdjson::dom::element word : wordList) {
    std::string_view w;
    if (word.get(w)) {
      out.error = "a word is no string";
      return out;
    }
    words.push_back(w);
  }

  // Base-32 numbers: a last digit from one alphabet, the others from another.
  constexpr std::string_view last = "0123456789abcdefghijklmnopqrstuv";
  constexpr std::string_view more = "ABCDEFGHIJKLMNOPQRSTUVWXYZwxyz-_";
  std::vector<std::size_t> numbers;
  std::size_t value = 0;
  bool open = false;
  // Each number is any run of digits from `more` ended by one digit from `last`. For example, "B1"
  // gives 1*32+1 = 33, and "1" alone gives 1.
  for (char c : lengths) {
    if (const std::size_t d = more.find(c); d != std::string_view::npos) {
      value = value * 32 + d;
      open = true;
    } else if (const std::size_t f = last.find(c); f != std::string_view::npos) {
      numbers.push_back(value * 32 + f);
      value = 0;
      open = false;
    } else {
      out.error = "bad lengths text";
      return out;
    }
  }
  // When `open` is true, the text ended inside a number, before its final digit.
  if (open || numbers.size() != count * 6) {
    out.error = "lengths do not hold six numbers a record";
    return out;
  }

  std::size_t at = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t* n = &numbers[r * 6];
    model::LogData& record = out.value.emplace_back();
    std::string* fields[] = {&record.JobId, &record.Level, &record.ServiceName, &record.Time,
                             &record.FunctionName};
    for (int k = 0; k < 5; ++k) {
      if (n[k] >= words.size()) {
        out.error = "word index out of range";
        return out;
      }
      fields[k]->assign(words[n[k]]);
    }
    if (!takeUnits(text, at, n[5], record.Data)) {
      out.error = "a length does not fit the text";
      return out;
    }
  }
  // The records stay decoded, but text beyond the last record still makes the batch an error.
  if (at != text.size()) out.error = "text left over after the last record";
  return out;
}

Result<AddLogData> DecodeAddLogData(std::string_view argsJson) {
  Result<AddLogData> out;
  auto parts = SplitArrayViews(argsJson);
  if (!parts.ok()) {
    out.error = "args: " + parts.error;
    return out;
  }
  if (parts.value.size() != 2) {
    out.error = "args hold " + std::to_string(parts.value.size()) + " values, not 2";
    return out;
  }
  auto batch = DecodePackedBatch(parts.value[0]);
  if (!batch.ok()) {
    out.error = "batch: " + batch.error;
    return out;
  }
  out.value.batch = std::move(batch.value);

  simdjson::dom::parser parser;
  simdjson::dom::object origin;
  std::string_view source;
  bool continues = false;
  const std::string meta(parts.value[1]);
  // The origin object must have exactly two members: source as a string and continues as a
  // boolean. Any extra member fails.
  if (parser.parse(meta).get(origin) || origin.size() != 2 || origin["source"].get(source) ||
      origin["continues"].get(continues)) {
    out.error = "not a {source, continues} object: " + meta;
    return out;
  }
  out.value.source = std::string(source);
  out.value.continues = continues;
  return out;
}

}  // namespace lumaxo::json
