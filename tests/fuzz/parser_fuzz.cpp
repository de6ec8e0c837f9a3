// Fuzzes the record parser and the read carry. Besides crashes and undefined
// behaviour it checks the two promises they make:
//   - the view path and the LogData path give the same byte batch for the
//     page;
//   - any cutting of a stream into reads, passed through the carry, gives
//     (after joining continuations) the records of the whole stream.
// Input: the first byte seeds the read sizes, the rest is the stream.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ingest/carry.h"
#include "ingest/parser.h"
#include "json/json.h"
#include "random_reads.h"
#include "transfer/shared_batch.h"

namespace {

using lumaxo::ingest::ParseResult;
using lumaxo::ingest::parsingLogData;
using lumaxo::model::LogData;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parser_fuzz: %s\n", what);
    std::abort();
  }
}

std::string shown(const std::string& text) {
  std::string out;
  lumaxo::json::AppendString(out, text);
  return out;
}

// The batch the shell packs for the page, as bytes.
template <class AddAll>
std::string packed(AddAll addAll) {
  static lumaxo::transfer::SharedBatchWriter writer;
  writer.Begin();
  addAll(writer);
  const auto bytes = writer.Pack("s", false);
  check(bytes.ok(), "a batch was not packed");
  return std::string(reinterpret_cast<const char*>(bytes.value.data()), bytes.value.size());
}

void addBatch(std::vector<std::string>& page, const ParseResult& got) {
  for (std::size_t i = 0; i < got.batch.size(); ++i) {
    const LogData& r = got.batch[i];
    if (i == 0 && got.startsWithContinuation && !page.empty()) {
      // The page joins the decoded texts; compare their encodings.
      std::string& last = page.back();
      const std::string more = shown(r.Data);
      last.pop_back();  // the closing quote of the previous Data
      last.append(more, 1, std::string::npos);
    } else {
      page.push_back(shown(r.Level) + shown(r.JobId) + shown(r.ServiceName) + shown(r.Time) +
                     shown(r.FunctionName) + "|" + shown(r.Data));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const ParseResult whole = parsingLogData(stream);
  lumaxo::ingest::ViewBatch views;
  ParseLogViews(stream, views);
  const std::string viaViews = packed([&](lumaxo::transfer::SharedBatchWriter& w) {
    for (const lumaxo::ingest::LogView& v : views.records) {
      w.Add(v.JobId, v.Level, v.ServiceName, v.Time(), v.FunctionName, v.Data);
    }
  });
  const std::string viaLogData = packed([&](lumaxo::transfer::SharedBatchWriter& w) {
    for (const LogData& r : whole.batch) w.Add(r);
  });
  check(viaViews == viaLogData, "view and LogData paths differ");
  check(views.startsWithContinuation == whole.startsWithContinuation, "continuation flags differ");
  check(views.error == whole.error, "errors differ");

  std::vector<std::string> wholePage;
  addBatch(wholePage, whole);

  std::mt19937 rng(seed);
  const int maxRead = 1 + static_cast<int>(seed % 32);
  std::vector<std::string> page;
  const bool sawError = lumaxo::testing::ParseInRandomReads(
      stream, maxRead, rng, [&](const ParseResult& got) { addBatch(page, got); });

  // Past the carry's keep limit the text is parsed as it comes.
  if (stream.size() <= 64 * 1024) {
    check(page == wholePage, "cut stream gives other records than the whole stream");
    check(sawError == !whole.error.empty(), "time errors differ");
  }
  return 0;
}
