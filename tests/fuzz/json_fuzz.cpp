// Fuzzes the JSON reader and writer. Besides crashes and undefined behaviour
// it checks what they promise:
//   - a log list or log map read in pieces (as large texts are), and a log
//     list read from a reader a few bytes at a time (as files are), gets the
//     same verdict and the same records as when it is parsed whole;
//   - whatever is read, written again, reads back the same;
//   - any text written as a JSON string reads back as that text (with U+FFFD
//     for the bytes that are not UTF-8);
//   - records packed for the page as a byte batch pass the page's check and
//     read back as the same records would from a log list (their ends in
//     UTF-16 units fit the texts exactly).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "json/detail/pieces.h"
#include "json/json.h"
#include "text/utf8.h"
#include "transfer/batch_decoder.h"
#include "transfer/shared_batch.h"

namespace {

using namespace lumaxo::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

template <class Decode>
void compareWholeAndPieces(std::string_view text, Decode decode, const char* what) {
  detail::pieceBytes = std::size_t{1} << 40;
  const auto whole = decode(text);
  detail::pieceBytes = 1 + text.size() % 7;
  const auto pieces = decode(text);
  check(whole.ok() == pieces.ok(), what);
  check(whole.value == pieces.value, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  compareWholeAndPieces(text, DecodeLogList, "log list: pieces and whole differ");
  compareWholeAndPieces(text, DecodeLogMap, "log map: pieces and whole differ");
  compareWholeAndPieces(
      text,
      [](std::string_view t) {
        // The runs joined, and nothing handed on from a list that fails.
        lumaxo::Result<lumaxo::model::Batch> joined;
        const auto count = DecodeLogListInRuns(
            t, 1 + t.size() % 5, [&](std::span<const lumaxo::model::LogData> run, std::size_t) {
              joined.value.insert(joined.value.end(), run.begin(), run.end());
            });
        joined.error = count.error;
        check(count.ok() ? count.value == joined.value.size() : joined.value.empty(),
              "log list in runs: count or failure wrong");
        return joined;
      },
      "log list in runs: pieces and whole differ");
  {
    // From a reader, through a window of a few bytes refilled by short
    // reads: the same verdict and records as the text parsed whole.
    detail::pieceBytes = 1 + text.size() % 7;
    detail::windowBytes = 1 + text.size() % 3;
    const TextReader reader = [&](std::uint64_t offset, std::span<char> to) {
      lumaxo::Result<std::size_t> n;
      n.value = std::min({to.size(), text.size() - offset, 1 + offset % 5});
      std::copy_n(text.data() + offset, n.value, to.data());
      return n;
    };
    lumaxo::model::Batch joined;
    const auto count = DecodeLogListInRuns(
        reader, 1 + text.size() % 5, [&](std::span<const lumaxo::model::LogData> run, std::size_t) {
          joined.insert(joined.end(), run.begin(), run.end());
        });
    // The same pieces in memory fail with the same words.
    const auto inMemory = DecodeLogListInRuns(
        text, 1 + text.size() % 5, [](std::span<const lumaxo::model::LogData>, std::size_t) {});
    check(count.error == inMemory.error, "log list from a reader: error differs");
    detail::pieceBytes = std::size_t{1} << 40;
    const auto whole = DecodeLogList(text);
    check(count.ok() == whole.ok(), "log list from a reader: verdict differs");
    if (whole.ok()) check(joined == whole.value, "log list from a reader: records differ");
  }
  {
    detail::pieceBytes = 1 + text.size() % 7;
    const auto inRuns =
        DecodeLogListInRuns(text, 3, [](std::span<const lumaxo::model::LogData>, std::size_t) {});
    check(inRuns.ok() == DecodeLogList(text).ok(), "log list in runs: verdict differs");
  }

  const auto list = DecodeLogList(text);
  if (list.ok()) {
    const auto again = DecodeLogList(EncodeLogList(list.value));
    check(again.ok() && again.value == list.value, "log list does not read back");
  }

  std::string quoted;
  AppendString(quoted, text);
  const auto back = DecodeString(quoted);
  check(back.ok(), "written string does not read");
  check(lumaxo::text::IsUtf8(back.value), "read string is not UTF-8");
  if (lumaxo::text::IsUtf8(text)) check(back.value == text, "written string reads back changed");

  // The input cut into records of six fields at every 0x1F byte.
  lumaxo::model::Batch records(1);
  int field = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0x1F) continue;
    lumaxo::model::LogData& r = records.back();
    std::string* const slots[] = {&r.Level, &r.JobId,        &r.ServiceName,
                                  &r.Time,  &r.FunctionName, &r.Data};
    slots[field]->assign(text.substr(start, i - start));
    start = i + 1;
    if (++field == 6 && i < size) {
      records.emplace_back();
      field = 0;
    }
  }
  static lumaxo::transfer::SharedBatchWriter writer;
  writer.Begin();
  for (const lumaxo::model::LogData& r : records) writer.Add(r);
  const auto packed = writer.Pack(records[0].JobId, records.size() % 2 == 0);
  check(packed.ok(), "records were not packed");
  const auto unpacked = lumaxo::transfer::ReadBatch(packed.value.data(), packed.value.size());
  const auto viaList = DecodeLogList(EncodeLogList(records));
  check(unpacked.ok(), "packed batch does not read back");
  check(viaList.ok() && unpacked.value.records == viaList.value, "packed batch reads back changed");
  check(unpacked.value.continues == (records.size() % 2 == 0), "continuation changed");
  std::string source;
  AppendString(source, records[0].JobId);
  check(unpacked.value.source == DecodeString(source).value, "source reads back changed");

  const auto split = SplitArrayViews(text);
  for (std::string_view element : split.value) {
    check(element.data() >= text.data() && element.data() + element.size() <= text.data() + size,
          "element outside the input");
  }
  (void)DecodeCommonResponse(text);
  return 0;
}
