// A session's index: batch summaries agree with an oracle that works from
// the records alone, and a session opens with every batch its segments hold,
// whatever happened to its index file or segments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "store/batch_summary.h"
#include "store/segment.h"
#include "store/session_index.h"
#include "store/session_reader.h"
#include "store/session_writer.h"
#include "temp_dir.h"
#include "transfer/batch_decoder.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"
#include "transfer/shared_batch.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;

// Views the string's bytes as unsigned char without copying; the span is only valid while `s`
// lives unchanged. Calls like `bytesOf(pack(...))` are sound only because the temporary string
// lives to the end of the full expression that uses the span.
std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Builds one batch the way the program's writer does: Begin, one Add per record, then Pack with
// the source and the continues flag. The packed bytes are copied into a returned string, so the
// caller holds them after the local writer is gone. An empty `records` still packs a batch; tests
// use that to check refusals.
std::string pack(const model::Batch& records, std::string_view source, bool continues) {
  transfer::SharedBatchWriter writer;
  writer.Begin();
  for (const model::LogData& r : records) writer.Add(r);
  const Result<std::span<const unsigned char>> packed = writer.Pack(source, continues);
  EXPECT_TRUE(packed.ok()) << packed.error;
  return {reinterpret_cast<const char*>(packed.value.data()), packed.value.size()};
}

// Every record gets FunctionName "f", and Data defaults to "text", so only the fields a summary
// reports vary between records.
model::LogData record(std::string job, std::string level, std::string service, std::string time,
                      std::string data = "text") {
  model::LogData r;
  r.JobId = std::move(job);
  r.Level = std::move(level);
  r.ServiceName = std::move(service);
  r.Time = std::move(time);
  r.FunctionName = "f";
  r.Data = std::move(data);
  return r;
}

// ---- the summary as data, from the JSON and from the oracle ----

struct JobSummary {
  // `levels` and `runs` are vectors rather than maps, so the defaulted == also compares their
  // order. For `levels` that is first-seen order; each `runs` pair is (first record index,
  // length).
  std::string id, service;
  std::vector<std::pair<std::string, std::uint64_t>> levels;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

// The defaulted == compares every field, so a summary matches only if its key values, job order
// and level order all match.
struct Summary {
  std::uint64_t number = 0, count = 0;
  std::string source;
  bool continues = false;
  std::string headJob, headLevel, headService;
  std::vector<JobSummary> jobs;
  std::string firstTime, lastTime;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// Printed by gtest when two summaries differ. Source, continues and head service are not printed,
// so a mismatch in those alone shows the same text on both sides.
std::ostream& operator<<(std::ostream& os, const Summary& s) {
  os << "#" << s.number << " count " << s.count << " head " << s.headJob << "/" << s.headLevel
     << " jobs:";
  for (const JobSummary& j : s.jobs) {
    os << " [" << j.id << " " << j.service << " levels";
    for (const auto& [l, n] : j.levels) os << " " << l << "=" << n;
    os << " runs";
    for (const auto& [a, n] : j.runs) os << " " << a << "+" << n;
    os << "]";
  }
  return os << " times " << s.firstTime << ".." << s.lastTime;
}

// The keys of `object`, in order.
std::vector<std::string> keysOf(dom::object object) {
  std::vector<std::string> keys;
  // The key is a view into the parser's buffer; emplace_back copies it into a std::string that
  // outlives the parser.
  for (dom::key_value_pair field : object) keys.emplace_back(field.key);
  return keys;
}

using Keys = std::vector<std::string>;

// Reads a summary with an independent JSON parser, checking every key's
// place and every value's type on the way (simdjson throws on a wrong one).
Summary parse(const std::string& json) {
  // The parsed document lives in this parser, and every dom value below is a view into it. That is
  // why each string is copied into the returned Summary before the function ends.
  dom::parser parser;
  const dom::object o = parser.parse(json).get_object();
  // JSON objects are unordered, but the key order is checked too. EXPECT rather than ASSERT lets
  // parsing go on, and a missing key then throws at its lookup.
  EXPECT_EQ(keysOf(o), (Keys{"number", "count", "source", "continues", "head", "jobs", "times"}));
  Summary s;
  s.number = o["number"].get_uint64();
  s.count = o["count"].get_uint64();
  s.source = std::string(o["source"].get_string().value());
  s.continues = o["continues"].get_bool();
  const dom::object head = o["head"].get_object();
  EXPECT_EQ(keysOf(head), (Keys{"job", "level", "service"}));
  s.headJob = std::string(head["job"].get_string().value());
  s.headLevel = std::string(head["level"].get_string().value());
  s.headService = std::string(head["service"].get_string().value());
  for (dom::element j : o["jobs"].get_array()) {
    const dom::object job = j.get_object();
    EXPECT_EQ(keysOf(job), (Keys{"id", "service", "levels", "runs"}));
    JobSummary js;
    js.id = std::string(job["id"].get_string().value());
    js.service = std::string(job["service"].get_string().value());
    // Iterating the object yields keys in document order, so the writer's level order is kept for
    // the comparison with the oracle.
    for (dom::key_value_pair level : job["levels"].get_object()) {
      js.levels.emplace_back(std::string(level.key), level.value.get_uint64().value());
    }
    for (dom::element run : job["runs"].get_array()) {
      // Each run must be a two-element [start, length] array.
      const dom::array pair = run.get_array();
      EXPECT_EQ(pair.size(), 2u);
      js.runs.emplace_back(pair.at(0).get_uint64().value(), pair.at(1).get_uint64().value());
    }
    s.jobs.push_back(std::move(js));
  }
  // `times` holds exactly the first and the last record's time, in that order.
  const dom::array times = o["times"].get_array();
  EXPECT_EQ(times.size(), 2u);
  s.firstTime = std::string(times.at(0).get_string().value());
  s.lastTime = std::string(times.at(1).get_string().value());
  return s;
}

// A text as a JSON string of the program's writer reads back (each byte that
// is not UTF-8 becomes U+FFFD).
std::string asWritten(std::string_view text) {
  std::string quoted;
  // The text is quoted by the program's own JSON writer, then parsed back. The oracle therefore
  // expects the exact text a reader gets after escaping and any replacement of bad bytes.
  json::AppendString(quoted, text);
  dom::parser parser;
  return std::string(parser.parse(quoted).get_string().value());
}

// What the summary must say, worked out from the records the other way
// round: each job's record indexes gathered first, its runs and level
// counts read off them.
Summary oracle(const model::Batch& records, std::uint64_t number, std::string_view source,
               bool continues) {
  // `records` must not be empty, because index 0 is read unchecked. The head is record 0 alone,
  // and jobs are built from record 1 on.
  Summary s;
  s.number = number;
  s.count = records.size();
  s.source = asWritten(source);
  s.continues = continues;
  s.headJob = asWritten(records[0].JobId);
  s.headLevel = asWritten(records[0].Level);
  s.headService = asWritten(records[0].ServiceName);
  s.firstTime = asWritten(records.front().Time);
  s.lastTime = asWritten(records.back().Time);
  // Job ids in first-seen order, starting at record 1. Record 0 shows only in the head. In the
  // documented example, job-1's records 1..597 and 599 give runs [1,597] and [599,1], and record 0
  // is in no run.
  std::vector<std::string> ids;
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (std::find(ids.begin(), ids.end(), records[r].JobId) == ids.end()) {
      ids.push_back(records[r].JobId);
    }
  }
  for (const std::string& id : ids) {
    // `at` holds this job's record indexes in ascending order and is never empty, since `id` came
    // from one of those records.
    std::vector<std::size_t> at;
    for (std::size_t r = 1; r < records.size(); ++r) {
      if (records[r].JobId == id) at.push_back(r);
    }
    JobSummary j;
    j.id = asWritten(id);
    // A job's service is that of its first record after the head. Later records of the job with
    // other services do not change it.
    j.service = asWritten(records[at.front()].ServiceName);
    std::vector<std::string> levels;
    for (std::size_t r : at) {
      if (std::find(levels.begin(), levels.end(), records[r].Level) == levels.end()) {
        levels.push_back(records[r].Level);
      }
    }
    for (const std::string& level : levels) {
      // count_if tallies each level over the job's own records only, in the order the levels were
      // first seen.
      j.levels.emplace_back(asWritten(level),
                            std::count_if(at.begin(), at.end(), [&](std::size_t r) {
                              return records[r].Level == level;
                            }));
    }
    // Splits `at` into maximal stretches of consecutive indexes. For example, at = {1,2,3,7} gives
    // runs (1,3) and (7,1).
    for (std::size_t k = 0; k < at.size();) {
      std::size_t end = k + 1;
      while (end < at.size() && at[end] == at[end - 1] + 1) ++end;
      j.runs.emplace_back(at[k], end - k);
      k = end;
    }
    s.jobs.push_back(std::move(j));
  }
  return s;
}

// ---- summaries ----

// The examples of batch_summary.h, to the byte.
TEST(BatchSummary, WritesTheDocumentedExamples) {
  // 600 records: record 0 plus r = 1..599. Record 598 is job-2, and r = 150, 300, 450 are Error.
  // That leaves job-1 with 599 - 1 - 3 = 595 Info records. The time's last digit is r / 60, so the
  // last record (r = 599) ends in 9.
  model::Batch example{record("job-1", "Info", "api", "2026-12-16 10:00:00")};
  for (int r = 1; r < 600; ++r) {
    if (r == 598) {
      example.push_back(record("job-2", "Debug", "db", "2026-12-16 10:00:08"));
    } else {
      example.push_back(record("job-1", r % 150 == 0 ? "Error" : "Info", "api",
                               "2026-12-16 10:00:0" + std::to_string(r / 60)));
    }
  }
  struct Case {
    const char* name;
    model::Batch records;
    const char* source;
    bool continues;
    std::uint64_t number;
    std::string json;
  };
  const Case cases[] = {
      {"the header's example", example, "tcp:10.0.0.5:4100#3", true, 12,
       R"({"number":12,"count":600,"source":"tcp:10.0.0.5:4100#3","continues":true,)"
       R"("head":{"job":"job-1","level":"Info","service":"api"},)"
       R"("jobs":[{"id":"job-1","service":"api","levels":{"Info":595,"Error":3},)"
       R"("runs":[[1,597],[599,1]]},)"
       R"({"id":"job-2","service":"db","levels":{"Debug":1},"runs":[[598,1]]}],)"
       R"("times":["2026-12-16 10:00:00","2026-12-16 10:00:09"]})"},
      {"one record",
       {record("j", "", "s", "T")},
       "load:a.json",
       false,
       1,
       R"({"number":1,"count":1,"source":"load:a.json","continues":false,)"
       R"("head":{"job":"j","level":"","service":"s"},"jobs":[],"times":["T","T"]})"},
      {"texts escaped as JSON wants, UTF-8 kept",
       {record("a\"b<c", "Info", "서비스", "t\n0"), record("작업\\1", "", "\x01", "t1")},
       "tcp:[::1]:9#1",
       false,
       2,
       R"({"number":2,"count":2,"source":"tcp:[::1]:9#1","continues":false,)"
       R"("head":{"job":"a\"b\u003cc","level":"Info","service":"서비스"},)"
       R"("jobs":[{"id":"작업\\1","service":"\u0001","levels":{"":1},"runs":[[1,1]]}],)"
       R"("times":["t\n0","t1"]})"},
  };
  // Each case is checked twice: byte for byte against the fixed text, and parsed against the
  // oracle. The fixed texts thereby also check the oracle.
  for (const Case& c : cases) {
    const Result<std::string> summary =
        SummarizeBatch(bytesOf(pack(c.records, c.source, c.continues)), c.number);
    ASSERT_TRUE(summary.ok()) << c.name << ": " << summary.error;
    EXPECT_EQ(summary.value, c.json) << c.name;
    EXPECT_EQ(parse(summary.value), oracle(c.records, c.number, c.source, c.continues)) << c.name;
  }
}

// Random batches of mixed jobs and levels, runs long and short, ids that
// are JavaScript's own names or not ASCII, and batches of one record.
TEST(BatchSummary, AgreesWithTheOracleOnRandomBatches) {
  const std::vector<std::string> jobs = {"job-1",       "job-2",         "작업-3",   "__proto__",
                                         "constructor", "a\"b\\c</x>",   "x\u2028y", "",
                                         "😀",           "hasOwnProperty"};
  const std::vector<std::string> levels = {"Info", "Error", "Debug", "", "경고", "__proto__"};
  const std::vector<std::string> services = {"api", "db", "서비스", ""};
  // A fixed seed makes every trial reproducible from the trial number printed on failure.
  std::mt19937 rng(2026);
  for (int trial = 0; trial < 300; ++trial) {
    // Every tenth trial is a one-record batch, whose `jobs` must come out empty. The others hold 1
    // to 400 records.
    const std::size_t count = trial % 10 == 0 ? 1 : 1 + rng() % 400;
    const unsigned stick = rng() % 100;  // how often a record keeps the job before
    model::Batch records;
    std::string job = jobs[rng() % jobs.size()];
    for (std::size_t r = 0; r < count; ++r) {
      // A draw below `stick` keeps the current job, so `stick` 0 redraws for every record
      // (possibly the same job), while 99 keeps it for long runs.
      if (rng() % 100 >= stick) job = jobs[rng() % jobs.size()];
      records.push_back(record(job, levels[rng() % levels.size()],
                               services[rng() % services.size()],
                               "2026-12-16 10:" + std::to_string(r), rng() % 3 ? "ascii" : "é"));
    }
    // Odd trials use a TCP-style source carrying the trial number; even trials use a non-ASCII
    // source, which has to survive asWritten.
    const std::string source = trial % 2 ? "tcp:127.0.0.1:5000#" + std::to_string(trial) : "로드";
    const bool continues = rng() % 2;
    const std::uint64_t number = 1 + rng() % 100000;
    const Result<std::string> summary =
        SummarizeBatch(bytesOf(pack(records, source, continues)), number);
    ASSERT_TRUE(summary.ok()) << summary.error;
    ASSERT_EQ(parse(summary.value), oracle(records, number, source, continues))
        << "trial " << trial;
  }
}

// The writer lists a text once only while its table of recent words
// remembers it: with thousands of other words a job's id comes again under
// a new index, and it is still one job.
TEST(BatchSummary, AJobWhoseIdTheBatchListsTwiceIsOneJob) {
  // Jobs follow r % 7 (job-a for residues 0..3, job-b otherwise), so each job's runs are short and
  // many. Warn falls on every fifth record.
  model::Batch records;
  for (int r = 0; r < 6000; ++r) {
    model::LogData rec = record(r % 7 < 4 ? "job-a" : "job-b", r % 5 ? "Info" : "Warn", "svc",
                                "time " + std::to_string(r));
    // A distinct function name per record adds 6000 more texts, filling the writer's table of
    // recent words so that job ids fall out of it and get listed again.
    rec.FunctionName = "fn " + std::to_string(r);
    records.push_back(std::move(rec));
  }
  const std::string batch = pack(records, "tcp:x#1", false);
  // CheckBatch reports the word count without decoding records. The assertion below needs it to
  // prove that some text really was listed twice.
  const Result<transfer::BatchView> view = transfer::CheckBatch(batch.data(), batch.size());
  ASSERT_TRUE(view.ok());
  // 2 jobs, 2 levels, 1 service, 6000 times and functions: more words means
  // some text is listed twice.
  ASSERT_GT(view.value.words, 2u + 2 + 1 + 6000 * 2);
  const Result<std::string> summary = SummarizeBatch(bytesOf(batch), 3);
  ASSERT_TRUE(summary.ok()) << summary.error;
  EXPECT_EQ(parse(summary.value), oracle(records, 3, "tcp:x#1", false));
}

// Where the batch's word ends are.
std::size_t wordEndsAt(const std::string& batch) {
  // `field(i)` reads the i-th 32-bit field of the batch header.
  auto field = [&](std::size_t i) {
    return transfer::ReadU32(reinterpret_cast<const unsigned char*>(batch.data()) + 4 * i);
  };
  // Skips the header and then the data, word and source areas, each padded to a multiple of 4. The
  // result is the offset of the first word end, which the test then rewrites.
  return transfer::kBatchHeaderBytes + transfer::PadTo4(field(transfer::kDataBytes)) +
         transfer::PadTo4(field(transfer::kWordBytes)) +
         transfer::PadTo4(field(transfer::kSourceBytes));
}

// A batch the program's writer never makes but the checker lets through: a
// word end inside a character beyond U+FFFF. The page then holds half a pair
// in each word, and the summary says what the page reads.
TEST(BatchSummary, AWordEndInsideACharacterReadsAsThePageReadsIt) {
  // "😀" lies beyond U+FFFF and so takes two units. The assertion below checks that the first word
  // end is 2 before changing it to 1.
  const model::Batch records = {record("😀", "L", "s", "t"), record("😀", "L", "s", "u")};
  std::string batch = pack(records, "tcp:x#1", false);
  const std::size_t at = wordEndsAt(batch);
  ASSERT_EQ(transfer::ReadU32(reinterpret_cast<const unsigned char*>(batch.data()) + at), 2u);
  batch[at] = 1;  // "😀" | "L" becomes high half | low half + "L"
  // The reference is the page's own decoding of the altered bytes, not the records that were
  // packed. The oracle is therefore fed `page.value.records`.
  const Result<transfer::DecodedBatch> page = transfer::ReadBatch(batch.data(), batch.size());
  ASSERT_TRUE(page.ok()) << page.error;
  const Result<std::string> summary = SummarizeBatch(bytesOf(batch), 1);
  ASSERT_TRUE(summary.ok()) << summary.error;
  const Summary s = parse(summary.value);
  EXPECT_EQ(s, oracle(page.value.records, 1, "tcp:x#1", false));
  EXPECT_EQ(s.headLevel, "\uFFFD\uFFFD\uFFFDL");
}

// Bytes changed anywhere: a summary exactly when the page reads the batch,
// and then the one its records give; the one exception, a data text that
// does not decode, is left to the store's checksums.
TEST(BatchSummary, SummarizesExactlyWhatThePageReads) {
  // 12 records mixing an ASCII and a Korean job, "😀" as every other level, and "é" as data for
  // every fourth record, so a flipped bit can land inside multi-byte text.
  model::Batch records;
  for (int r = 0; r < 12; ++r) {
    records.push_back(record(r % 3 ? "작업" : "job", r % 2 ? "Info" : "😀", "s",
                             "t" + std::to_string(r), r % 4 ? "a" : "é"));
  }
  const std::string sound = pack(records, "tcp:x#1", true);
  std::mt19937 rng(11);
  int read = 0, refused = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string batch = sound;
    // One or two single-bit flips per trial, at uniformly random byte positions anywhere in the
    // batch.
    for (unsigned k = 0, n = 1 + rng() % 2; k < n; ++k) {
      batch[rng() % batch.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    const Result<transfer::DecodedBatch> page = transfer::ReadBatch(batch.data(), batch.size());
    const Result<std::string> summary = SummarizeBatch(bytesOf(batch), 5);
    if (!page.ok() && page.error.starts_with("the data text decodes to")) continue;
    // A page that reads but holds no records counts as refused, because SummarizeBatch refuses an
    // empty batch, as the next test shows.
    const bool readable = page.ok() && !page.value.records.empty();
    ASSERT_EQ(summary.ok(), readable) << "trial " << trial << ": " << summary.error << page.error;
    if (!readable) {
      ++refused;
      continue;
    }
    ++read;
    // The oracle gets the page's source and continues flag, since a flip may have changed those
    // too.
    ASSERT_EQ(parse(summary.value),
              oracle(page.value.records, 5, page.value.source, page.value.continues))
        << "trial " << trial;
  }
  // The trials reach both sides.
  EXPECT_GT(read, 100);
  // Both thresholds must be met, so the check covers batches that read as well as batches that are
  // refused.
  EXPECT_GT(refused, 100);
}

TEST(BatchSummary, RefusesABatchOfNoRecordsAndWhatIsNoBatch) {
  // An empty batch must fail with exactly this message; 64 bytes of 'x' and an empty span only
  // need to fail.
  EXPECT_EQ(SummarizeBatch(bytesOf(pack({}, "tcp:x#1", false)), 1).error, "a batch of no records");
  EXPECT_FALSE(SummarizeBatch(bytesOf(std::string(64, 'x')), 1).ok());
  EXPECT_FALSE(SummarizeBatch({}, 1).ok());
}

// ---- the index ----

// A session of 12 batches in 3 segments of 4, and its index, as the
// program's writers leave it.
struct Session {
  // `dir` is declared before `folder`, so it is built first and `folder` can read its path.
  testing::TempDir dir;
  std::string folder = dir.Path().string();
  std::vector<std::string> batches;  // batch n is batches[n - 1]
  std::vector<IndexEntry> entries;   // what every sound open gives

  Session() {
    // A fixed seed, so every Session holds the same batches and the same entries in every test.
    std::mt19937 rng(5);
    for (std::uint64_t n = 1; n <= 12; ++n) {
      model::Batch records;
      // Each batch holds 1 to 30 records over jobs job-0..job-2, with 0 to 49 bytes of data each,
      // so summaries and frame sizes vary.
      for (std::size_t r = 0, count = 1 + rng() % 30; r < count; ++r) {
        records.push_back(record("job-" + std::to_string(rng() % 3), rng() % 2 ? "Info" : "Error",
                                 "s", "t" + std::to_string(r), std::string(rng() % 50, 'd')));
      }
      // The continues flag is true for batches 1, 5 and 9, the first of each segment.
      batches.push_back(pack(records, "tcp:x#" + std::to_string(n), n % 4 == 1));
    }
    for (std::uint32_t segment = 1; segment <= 3; ++segment) {
      std::string file = SegmentHeader();
      // Segment k holds batches 4k-3 to 4k; segment 2, for example, holds batches 5 to 8.
      for (std::uint64_t n = 4 * segment - 3; n <= 4 * segment; ++n) {
        // `at` is taken before the frame is appended. It is where the batch body will start, just
        // past its frame header, which is the offset an entry stores.
        const std::uint64_t at = file.size() + kFrameHeaderBytes;
        AppendFrame(file, n, batches[n - 1]);
        const Result<std::string> summary = SummarizeBatch(bytesOf(batches[n - 1]), n);
        EXPECT_TRUE(summary.ok());
        entries.push_back(
            {{segment, {n, at, static_cast<std::uint32_t>(batches[n - 1].size())}}, summary.value});
      }
      dir.Write(SegmentName(segment), file);
    }
    // The index is written only after every segment is on disk, one AppendBatch per batch in
    // ascending order, then synced.
    Result<IndexWriter> index = IndexWriter::Open(folder);
    EXPECT_TRUE(index.ok()) << index.error;
    for (const IndexEntry& e : entries) {
      EXPECT_TRUE(index.value.AppendBatch(e.batch, bytesOf(batches[e.Number() - 1])).ok());
    }
    EXPECT_TRUE(index.value.Sync().ok());
  }

  fs::path Path(std::string_view name) const { return dir.Path() / name; }
  fs::path IndexPath() const { return Path(kIndexFileName); }
  std::string Read(std::string_view name) const { return testing::ReadFile(Path(name)); }
  // Replaces a file's bytes in place: a file cut to nothing and written
  // again is flushed on close by ext4, which a test that does it thousands
  // of times waits for.
  void Write(std::string_view name, const std::string& bytes) const {
    const std::string path = Path(name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Writing from offset 0 and then truncating to the new length leaves exactly `bytes`, even
    // when the old file was longer.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ::close(fd);
  }
  // The entries numbered in `numbers`.
  std::vector<IndexEntry> Only(const std::set<std::uint64_t>& numbers) const {
    std::vector<IndexEntry> out;
    for (const IndexEntry& e : entries) {
      if (numbers.contains(e.Number())) out.push_back(e);
    }
    return out;
  }
  // Where batch n's frame begins and ends in its segment.
  std::uint64_t FrameStart(std::uint64_t n) const {
    // An entry stores the body offset, so the frame begins one frame header earlier. FrameEnd then
    // adds the frame's full size as FrameBytes gives it.
    return entries[n - 1].batch.frame.offset - kFrameHeaderBytes;
  }
  std::uint64_t FrameEnd(std::uint64_t n) const {
    return FrameStart(n) + FrameBytes(entries[n - 1].batch.frame.bytes);
  }
};

// XOR with 0x20 always changes the byte, and flipping it twice restores it.
void flip(std::string& bytes, std::uint64_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x20); }

// On a sound session all three readers agree with the entries as written. LoadIndex reads nothing
// from the segments, while RebuildIndex reads all 12. The index file must have owner read and
// write permissions only.
TEST(SessionIndex, EntriesAreWhereTheirBatchesAreWithTheirSummaries) {
  const Session s;
  const Result<SessionIndex> read = ReadIndex(s.folder);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.value.entries, s.entries);
  EXPECT_TRUE(read.value.skipped.empty());
  for (const IndexEntry& e : read.value.entries) {
    const Result<std::string> batch = ReadStoredBatch(s.folder, e.batch);
    ASSERT_TRUE(batch.ok()) << batch.error;
    EXPECT_EQ(batch.value, s.batches[e.Number() - 1]);
  }
  const Result<SessionIndex> loaded = LoadIndex(s.folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.value.entries, s.entries);
  EXPECT_TRUE(loaded.value.skipped.empty());
  EXPECT_EQ(loaded.value.rebuilt, 0u);
  const Result<SessionIndex> rebuilt = RebuildIndex(s.folder);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error;
  EXPECT_EQ(rebuilt.value.entries, s.entries);
  EXPECT_EQ(rebuilt.value.rebuilt, 12u);
  EXPECT_EQ(fs::status(s.IndexPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// However the index or the segments are broken, a session opens with every
// batch the segments soundly hold (what RebuildIndex finds from them alone)
// and with no other; the index spares reading what it covers.
TEST(SessionIndex, OpensWithEverySoundBatchWhateverIsBroken) {
  const std::set<std::uint64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    const char* name;
    std::function<void(const Session&)> breakIt;
    std::set<std::uint64_t> expected;
    // For example, in "index cut inside its 5th entry" four entries survive and the other 8 are
    // read from the segments.
    std::uint64_t rebuilt;  // entries read from the segments
    bool damageSaid;        // something is said skipped
  };
  const Case cases[] = {
      {"nothing broken", [](const Session&) {}, all, 0, false},
      {"no index", [](const Session& s) { fs::remove(s.IndexPath()); }, all, 12, true},
      {"index cut inside its 5th entry",
       [](const Session& s) {
         std::string index = s.Read(kIndexFileName);
         std::uint64_t at = kIndexHeaderBytes;
         for (int k = 0; k < 4; ++k) {
           std::string one;
           AppendIndexFrame(one, s.entries[k]);
           at += one.size();
         }
         s.Write(kIndexFileName, index.substr(0, at + 40));
       },
       all, 8, true},
      {"a byte of the 3rd entry's summary changed",
       [](const Session& s) {
         std::string index = s.Read(kIndexFileName);
         std::string two;
         AppendIndexFrame(two, s.entries[0]);
         AppendIndexFrame(two, s.entries[1]);
         // The offset walks past the file header, two whole entry frames, the third frame's header
         // and its fixed entry bytes, then 3 more: a byte inside the third entry's summary. Only
         // that entry is re-read.
         flip(index, kIndexHeaderBytes + two.size() + kFrameHeaderBytes + kIndexEntryBytes + 3);
         s.Write(kIndexFileName, index);
       },
       all, 1, true},
      {"the first entry's frame header changed",
       [](const Session& s) {
         std::string index = s.Read(kIndexFileName);
         // Byte 9 of the first frame's header. Only that entry is re-read, so the entries after it
         // are still used.
         flip(index, kIndexHeaderBytes + 9);
         s.Write(kIndexFileName, index);
       },
       all, 1, true},
      {"an index of another version",
       [](const Session& s) {
         std::string index = s.Read(kIndexFileName);
         // Changing byte 8 makes the whole index unusable, and all 12 batches come from the
         // segments.
         index[8] = 2;
         s.Write(kIndexFileName, index);
       },
       all, 12, true},
      {"not an index", [](const Session& s) { s.Write(kIndexFileName, "{\"entries\":[]}"); }, all,
       12, true},
      {"index shorter than the segments",
       [](const Session& s) {
         // An index listing batches 1..7 is sound but short. The 5 batches after it are read from
         // the segments, and nothing is reported skipped.
         ASSERT_TRUE(WriteIndex(s.folder, std::span(s.entries).first(7)).ok());
       },
       all, 5, false},
      {"index with gaps",
       [](const Session& s) {
         ASSERT_TRUE(WriteIndex(s.folder, s.Only({2, 3, 7, 9, 10})).ok());
       },
       all, 7, false},
      {"index longer than the segments: the last one cut after batch 10",
       [](const Session& s) {
         // Batches 11 and 12 are gone from the segments, so their index entries are dropped and
         // reported, with nothing read from the segments.
         s.Write(SegmentName(3), s.Read(SegmentName(3)).substr(0, s.FrameEnd(10)));
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       0,
       true},
      {"the last segment cut inside batch 12",
       [](const Session& s) {
         s.Write(SegmentName(3), s.Read(SegmentName(3)).substr(0, s.FrameStart(12) + 40));
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       0,
       true},
      {"a segment gone",
       [](const Session& s) { fs::remove(s.Path(SegmentName(2))); },
       {1, 2, 3, 4, 9, 10, 11, 12},
       0,
       true},
      {"a segment's header changed",
       [](const Session& s) {
         std::string seg = s.Read(SegmentName(2));
         flip(seg, 1);
         s.Write(SegmentName(2), seg);
       },
       {1, 2, 3, 4, 9, 10, 11, 12},
       0,
       true},
      {"batch 6's frame header changed",
       [](const Session& s) {
         std::string seg = s.Read(SegmentName(2));
         flip(seg, s.FrameStart(6) + 17);
         s.Write(SegmentName(2), seg);
       },
       {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12},
       0,
       true},
      {"an index of other places (another session's)",
       [](const Session& s) {
         std::vector<IndexEntry> moved = s.entries;
         // Each offset is shifted by 8, so no entry points at a real frame, and all 12 batches are
         // read again from the segments.
         for (IndexEntry& e : moved) e.batch.frame.offset += 8;
         ASSERT_TRUE(WriteIndex(s.folder, moved).ok());
       },
       all, 12, true},
      {"index and segments both broken",
       [](const Session& s) {
         // Segment 2's removal takes batches 5 to 8, and the flip in batch 3's frame takes batch
         // 3. The index still covers 1, 2 and 12, so the 4 re-read are 4, 9, 10 and 11.
         ASSERT_TRUE(WriteIndex(s.folder, s.Only({1, 2, 5, 6, 7, 8, 12})).ok());
         fs::remove(s.Path(SegmentName(2)));
         std::string seg = s.Read(SegmentName(1));
         flip(seg, s.FrameStart(3) + 2);
         s.Write(SegmentName(1), seg);
       },
       {1, 2, 4, 9, 10, 11, 12},
       4,
       true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh Session, so no damage carries over between cases.
    const Session s;
    c.breakIt(s);
    // RebuildIndex reads the segments alone and serves as the truth that LoadIndex must match.
    const Result<SessionIndex> rebuilt = RebuildIndex(s.folder);
    ASSERT_TRUE(rebuilt.ok()) << c.name << ": " << rebuilt.error;
    EXPECT_EQ(rebuilt.value.entries, s.Only(c.expected)) << c.name;
    const Result<SessionIndex> loaded = LoadIndex(s.folder);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error;
    EXPECT_EQ(loaded.value.entries, s.Only(c.expected)) << c.name;
    EXPECT_EQ(loaded.value.rebuilt, c.rebuilt) << c.name;
    EXPECT_EQ(!loaded.value.skipped.empty(), c.damageSaid) << c.name;
    for (const std::string& line : loaded.value.skipped) {
      EXPECT_FALSE(line.empty()) << c.name;
    }
    // Written back, the index alone covers everything.
    ASSERT_TRUE(WriteIndex(s.folder, loaded.value.entries).ok()) << c.name;
    const Result<SessionIndex> again = LoadIndex(s.folder);
    EXPECT_EQ(again.value.entries, s.Only(c.expected)) << c.name;
    EXPECT_EQ(again.value.rebuilt, 0u) << c.name;
  }
}

// Cut anywhere, or with any one byte changed, the index still opens to every
// batch: what it fails to say is read from the segments.
TEST(SessionIndex, AnIndexCutOrChangedAnywhereLosesNoBatch) {
  // Every cut length from 0 to the whole file, then every single-byte change; each load must still
  // give all 12 entries. These thousands of rewrites are why Write works in place.
  const Session s;
  const std::string index = s.Read(kIndexFileName);
  for (std::size_t cut = 0; cut <= index.size(); ++cut) {
    s.Write(kIndexFileName, index.substr(0, cut));
    const Result<SessionIndex> loaded = LoadIndex(s.folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    ASSERT_EQ(loaded.value.entries, s.entries) << "cut at " << cut;
  }
  for (std::size_t at = 0; at < index.size(); ++at) {
    std::string changed = index;
    flip(changed, at);
    s.Write(kIndexFileName, changed);
    const Result<SessionIndex> loaded = LoadIndex(s.folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    ASSERT_EQ(loaded.value.entries, s.entries) << "byte " << at << " changed";
  }
}

// The index checks where a batch is, not its body: a batch damaged after it
// was indexed stays listed, and reading it says so.
TEST(SessionIndex, ABatchDamagedAfterItWasIndexedFailsWhenRead) {
  const Session s;
  std::string seg = s.Read(SegmentName(2));
  // Byte 3 of batch 6's body (entries[5]) is changed; its frame header and place stay intact.
  flip(seg, s.entries[5].batch.frame.offset + 3);
  s.Write(SegmentName(2), seg);
  const Result<SessionIndex> loaded = LoadIndex(s.folder);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value.entries, s.entries);
  EXPECT_NE(ReadStoredBatch(s.folder, loaded.value.entries[5].batch).error.find("checksum"),
            std::string::npos);
  // RebuildIndex reads bodies, so it drops the damaged batch and finds 11.
  EXPECT_EQ(RebuildIndex(s.folder).value.entries.size(), 11u);
}

TEST(IndexWriter, GoesOnAfterItsLastSoundEntry) {
  const Session s;
  const std::string index = s.Read(kIndexFileName);
  std::vector<std::uint64_t> ends;  // where each entry's frame ends
  // 12 stands for "none found yet". Otherwise this is the 0-based position of the first entry
  // whose frame ends in padding.
  std::size_t padded = 12;          // the first entry whose frame has padding
  std::uint64_t at = kIndexHeaderBytes;
  for (const IndexEntry& e : s.entries) {
    std::string one;
    AppendIndexFrame(one, e);
    at += one.size();
    // A frame whose entry bytes plus summary are not a multiple of 8 carries padding, so cutting
    // its last byte cuts only padding.
    if (padded == 12 && (kIndexEntryBytes + e.summary.size()) % 8 != 0) padded = ends.size();
    ends.push_back(at);
  }
  // Without such an entry the padding case below would test nothing.
  ASSERT_LT(padded, 12u);
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t lastStored;
    std::uint64_t last;  // the writer goes on after this entry
  };
  // Cut inside entry 6, the writer goes on after entry 5. Cut only in padding, it keeps that entry
  // (number padded + 1). With `lastStored` 9 it stops at 9 although 12 are listed; a changed byte
  // 8 or an empty file gives 0.
  const Case cases[] = {
      {"whole", index, UINT64_MAX, 12},
      {"cut inside entry 6", index.substr(0, ends[4] + 50), UINT64_MAX, 5},
      {"cut in a frame's padding", index.substr(0, ends[padded] - 1), UINT64_MAX, padded + 1},
      {"entries past the segments' last batch", index, 9, 9},
      {"another version", index.substr(0, 8) + '\x07' + index.substr(9), UINT64_MAX, 0},
      {"empty", "", UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    s.Write(kIndexFileName, c.file);
    {
      // The writer lives in this block, so it is closed before ReadIndex looks at the file.
      Result<IndexWriter> w = IndexWriter::Open(s.folder, c.lastStored);
      ASSERT_TRUE(w.ok()) << c.name << ": " << w.error;
      EXPECT_EQ(w.value.Last(), c.last) << c.name;
      if (c.last > 0) {
        // Entries must ascend: appending the entry the writer already ends with must fail.
        EXPECT_FALSE(w.value.Append(s.entries[c.last - 1]).ok()) << c.name << ": not ascending";
      }
      // What the segments hold after it, appended again.
      for (std::uint64_t n = c.last + 1; n <= 12; ++n) {
        // Appending the remaining entries must rebuild exactly the original index, with nothing
        // skipped.
        ASSERT_TRUE(w.value.Append(s.entries[n - 1]).ok()) << c.name << " " << n;
      }
      ASSERT_TRUE(w.value.Sync().ok());
    }
    const Result<SessionIndex> read = ReadIndex(s.folder);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error;
    EXPECT_EQ(read.value.entries, s.entries) << c.name;
    EXPECT_TRUE(read.value.skipped.empty()) << c.name;
  }
}

TEST(IndexWriter, AppendsNothingForABatchThePageWouldRefuse) {
  const Session s;
  Result<IndexWriter> w = IndexWriter::Open(s.folder);
  ASSERT_TRUE(w.ok());
  const std::string empty = pack({}, "tcp:x#1", false);
  // An empty batch is refused before anything is written, so Last stays 12 and the file still
  // lists exactly the original entries.
  EXPECT_FALSE(w.value.AppendBatch({1, {13, 64, 40}}, bytesOf(empty)).ok());
  EXPECT_EQ(w.value.Last(), 12u);
  // A default-constructed writer, which was never opened, refuses to append.
  EXPECT_FALSE(IndexWriter().Append(s.entries[0]).ok());
  EXPECT_EQ(ReadIndex(s.folder).value.entries, s.entries);
}

}  // namespace
}  // namespace lumaxo::store
