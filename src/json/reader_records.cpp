// Log records from parsed arrays (see detail/records.h). The loop over a
// piece's records and the matching of their keys (detail/fields.h) are
// compiled together here, so that the matching is inlined into it.

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/errors.h"
#include "json/detail/fields.h"
#include "json/detail/records.h"
#include "util/huge_pages.h"

namespace lumaxo::json::detail {

namespace dom = simdjson::dom;

void ReserveRecords(model::Batch& out, std::size_t count) {
  if (count <= out.capacity()) return;
  out.reserve(count);
  const std::size_t bytes = out.capacity() * sizeof(model::LogData);
  if (bytes >= util::kHugePagesWorthIt) util::AdviseHugePages(out.data(), bytes);
}

Result<void> ReadLogArray(dom::array array, RecordRun& out, std::size_t numbered,
                          const std::string_view* job) {
  const std::size_t needed = out.used + array.size();  // size() saturates at 2^24 - 1
  if (!out.checkOnly && needed > out.store.capacity()) {
    ReserveRecords(out.store, std::max(needed, 2 * out.store.capacity()));
  }
  std::size_t number = numbered;
  for (dom::element element : array) {
    ++number;
    const dom::element_type type = element.type();
    if (type == dom::element_type::OBJECT) {
      Result<void> read = ReadFields(AsObject(element), kLogDataFields, out.Next(),
                                     Where{job, number}, !out.checkOnly);
      if (!read.ok()) return read;
    } else if (type == dom::element_type::NULL_VALUE) {
      out.Next();
    } else {
      std::string message = Where{job, number}.Prefix();
      message.resize(message.size() - 2);  // "... log record 3" without ": "
      message.append(" is ").append(TypeName(type)).append("; an object or null was expected");
      return WrongShape(std::move(message));
    }
  }
  return Ok();
}

Result<void> ReadLogArray(dom::array array, model::Batch& out, const std::string_view* job) {
  const std::size_t numbered = out.size();
  RecordRun run{std::move(out), numbered};
  Result<void> read = ReadLogArray(array, run, run.used, job);
  out = std::move(run.store);
  return read;
}

}  // namespace lumaxo::json::detail
