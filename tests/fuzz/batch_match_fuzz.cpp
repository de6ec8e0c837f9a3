// The search of a stored batch, whatever its bytes: it reads only inside
// them, its runs ascend within the batch's records, and over a batch the
// page would read as well-formed text it finds exactly the records a plain
// test of each decoded record finds.
//
// The corpus (corpus/batch_match) holds packed batches, narrow and wide.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "half_pair.h"
#include "store/batch_match.h"
#include "text/utf8.h"
#include "transfer/batch_decoder.h"
#include "transfer/batch_view.h"

using namespace lumaxo;

namespace {

std::string folded(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// The records the query shows, tested one by one; the levels are left to
// the unit tests (the queries here hide none).
std::vector<std::uint32_t> oracle(const transfer::DecodedBatch& batch,
                                  const store::BatchQuery& query) {
  auto found = [](const model::LogData& r, const std::string& term) {
    return folded(r.Data).find(folded(term)) != std::string::npos ||
           folded(r.FunctionName).find(folded(term)) != std::string::npos;
  };
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < batch.records.size(); ++i) {
    if (i == 0 && batch.continues) continue;
    const model::LogData& r = batch.records[i];
    bool shown = true;
    for (const std::string& t : query.include) shown = shown && found(r, t);
    for (const std::string& t : query.exclude) shown = shown && !found(r, t);
    if (shown) out.push_back(i);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that reading one byte past the end is caught.
  const std::vector<unsigned char> copy(data, data + size);
  static const store::BatchQuery kQueries[] = {
      {{"a"}, {}, {}, ""},
      {{"ab", "x"}, {"b c"}, {}, ""},
      {{}, {"e"}, {}, ""},
      {{"needle in a long haystack"}, {}, {}, ""},
  };
  const Result<transfer::BatchView> view = transfer::CheckBatch(copy.data(), copy.size());
  const Result<transfer::DecodedBatch> decoded =
      view.ok() ? transfer::DecodeBatch(view.value) : Result<transfer::DecodedBatch>{};
  bool wellFormed = decoded.ok() && text::IsUtf8(view.value.dataText);
  for (const model::LogData& r : decoded.value.records) {
    wellFormed = wellFormed && !fuzz::HoldsHalfPair(r.Data) && !fuzz::HoldsHalfPair(r.FunctionName);
  }
  for (const store::BatchQuery& query : kQueries) {
    const Result<store::CompiledQuery> compiled = store::CompileQuery(query);
    if (!compiled.ok()) std::abort();
    const Result<std::vector<store::MatchRun>> runs = store::MatchBatch(copy, compiled.value);
    if (!view.ok()) {
      if (runs.ok()) std::abort();  // a batch the page refuses is searched by no one
      continue;
    }
    if (!runs.ok()) {
      if (wellFormed) std::abort();
      continue;
    }
    std::vector<std::uint32_t> got;
    for (const store::MatchRun& run : runs.value) {
      if (run.length == 0 || (!got.empty() && run.start <= got.back() + 1) ||
          std::uint64_t{run.start} + run.length > view.value.records) {
        std::abort();
      }
      for (std::uint32_t i = 0; i < run.length; ++i) got.push_back(run.start + i);
    }
    if (wellFormed && got != oracle(decoded.value, query)) std::abort();
  }
  return 0;
}
