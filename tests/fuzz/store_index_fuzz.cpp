// A session's index file, whatever its bytes, beside segments that hold six
// batches, one of them with a damaged frame header and the last cut short:
// the scan keeps entries of ascending numbers with summaries of their own
// numbers; LoadIndex opens the session to exactly the batches that
// RebuildIndex finds in the segments alone, at the same places with the same
// summaries; and a writer opened on the file goes on so that what it appends
// reads back.
//
// The corpus (corpus/store_index) holds index files of this session: whole,
// cut, with gaps, of other places, and longer than the segments.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/segment.h"
#include "store/session_index.h"
#include "store/session_writer.h"
#include "transfer/shared_batch.h"

using namespace lumaxo;
using namespace lumaxo::store;

namespace {

struct Fixture {
  std::string folder;
  std::vector<IndexEntry> sound;  // RebuildIndex's entries

  Fixture() {
    char pattern[] = "/tmp/lumaxo-index-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    folder = pattern;
    transfer::SharedBatchWriter writer;
    std::string segments[2] = {SegmentHeader(), SegmentHeader()};
    for (std::uint64_t n = 1; n <= 6; ++n) {
      writer.Begin();
      for (std::uint64_t r = 0; r < n + 1; ++r) {
        writer.Add(r % 2 ? "job-a" : "작업", r % 3 ? "Info" : "", "svc", "t" + std::to_string(r),
                   "f", std::string(r * 5, 'x'));
      }
      const Result<std::span<const unsigned char>> batch = writer.Pack("tcp:x#1", n == 4);
      if (!batch.ok()) std::abort();
      std::string& file = segments[(n - 1) / 3];
      std::size_t at = file.size();
      AppendFrame(file, n, {reinterpret_cast<const char*>(batch.value.data()), batch.value.size()});
      if (n == 2) file[at + 9] ^= 1;  // its frame header's number
      if (n == 6) file.resize(at + 40);
    }
    for (int s = 0; s < 2; ++s) Write(SegmentName(static_cast<std::uint32_t>(s + 1)), segments[s]);
    std::filesystem::remove(folder + "/" + std::string(kIndexFileName));
    Result<SessionIndex> rebuilt = RebuildIndex(folder);
    if (!rebuilt.ok() || rebuilt.value.entries.size() != 4) std::abort();
    sound = std::move(rebuilt.value.entries);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }

  // In place, not cut to nothing first: ext4 flushes such a file on close.
  void Write(const std::string& name, std::string_view bytes) const {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
      std::abort();
    }
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture kFixture;
  const std::string file(reinterpret_cast<const char*>(data), size);

  const IndexScan scan = ScanIndex(file);
  if (!scan.error.empty() && (!scan.index.entries.empty() || !scan.index.skipped.empty())) {
    std::abort();
  }
  if (scan.soundEnd > size) std::abort();
  std::uint64_t last = 0;
  for (const IndexEntry& e : scan.index.entries) {
    if (e.Number() <= last || e.batch.segment == 0) std::abort();
    last = e.Number();
    if (!e.summary.starts_with("{\"number\":" + std::to_string(e.Number()) + ",")) std::abort();
  }

  kFixture.Write(std::string(kIndexFileName), file);
  const Result<SessionIndex> loaded = LoadIndex(kFixture.folder);
  if (!loaded.ok() || loaded.value.entries != kFixture.sound) std::abort();
  if (loaded.value.rebuilt > loaded.value.entries.size()) std::abort();

  // The writer goes on after whatever it finds, up to the segments' last
  // batch, and what it appends is read back after the sound entries.
  bool appended = false;
  {
    Result<IndexWriter> writer = IndexWriter::Open(kFixture.folder, 5);
    if (!writer.ok() || writer.value.Last() > 5) std::abort();
    for (const IndexEntry& e : kFixture.sound) {
      if (e.Number() <= writer.value.Last()) continue;
      if (!writer.value.Append(e).ok()) std::abort();
      appended = true;
    }
  }
  const Result<SessionIndex> read = ReadIndex(kFixture.folder);
  if (!read.ok()) std::abort();
  if (appended &&
      (read.value.entries.empty() || !(read.value.entries.back() == kFixture.sound.back()))) {
    std::abort();
  }
  return 0;
}
