/*
 * Turns one checked batch into the JSON summary its header lays out, in one pass over the
 * reference table. Word indexes are first mapped to one canonical index per distinct text. Records
 * 1 to count-1 are then grouped into jobs keyed by their canonical job word, and each job counts
 * its levels and merges its record indexes into runs. Record 0 is written apart as the head, and
 * the output is appended by hand in the fixed key order.
 */
#include "store/batch_summary.h"

#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"
#include "store/detail/batch_words.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"

namespace lumaxo::store {
namespace {

using transfer::ReadU32;

// Marks a job word that has no job yet, and starts the cache below so that the first record always
// looks its level up.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Job {
  std::uint32_t id = 0;  // canonical word indexes
  std::uint32_t service = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> levels;  // first seen first
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;    // [start, length]
};

}  // namespace

Result<std::string> SummarizeBatch(std::span<const unsigned char> batch, std::uint64_t number) {
  const Result<transfer::BatchView> checked = transfer::CheckBatch(batch.data(), batch.size());
  if (!checked.ok()) return Fail(checked);
  const transfer::BatchView& v = checked.value;
  // Refused here because the head and the times read record 0 and record count-1.
  if (v.records == 0) return Fail("a batch of no records");

  detail::BatchWords words;
  if (Result<void> read = detail::ReadWords(v, words); !read.ok()) return Fail(read);
  // The writer lists a text once as a rule, not always: group by text.
  std::vector<std::uint32_t> canon(v.words);
  {
    // try_emplace keeps the first index seen for a text, so later repeats map to it: words api,
    // job-1, api give canon 0, 1, 0.
    std::unordered_map<std::string_view, std::uint32_t> first;
    first.reserve(v.words);
    for (std::uint32_t i = 0; i < v.words; ++i)
      canon[i] = first.try_emplace(words.text[i], i).first->second;
  }
  // The refs table holds kWordsPerRecord u32 word indexes per record, record after record. This
  // returns the canonical one, so equal texts compare equal as indexes.
  auto ref = [&](std::uint32_t record, std::size_t field) {
    return canon[ReadU32(v.refs + 4 * (transfer::kWordsPerRecord * record + field))];
  };
  // A record's words, in the order of its refs.
  constexpr std::size_t kJob = 0, kLevel = 1, kService = 2, kTime = 3;

  std::vector<Job> jobs;
  std::vector<std::uint32_t> jobOf(v.words, kNone);  // canonical job word => jobs index
  // (job, level) => index in that job's levels; most records repeat the one
  // before, which the cache answers.
  std::unordered_map<std::uint64_t, std::uint32_t> levelOf;
  std::uint32_t lastJob = kNone, lastLevel = kNone, lastSlot = 0;
  for (std::uint32_t r = 1; r < v.records; ++r) {
    const std::uint32_t id = ref(r, kJob), level = ref(r, kLevel);
    std::uint32_t& j = jobOf[id];
    if (j == kNone) {
      j = static_cast<std::uint32_t>(jobs.size());
      jobs.push_back({id, ref(r, kService), {}, {}});
    }
    Job& job = jobs[j];
    if (j != lastJob || level != lastLevel) {
      // The key packs the job's index above its canonical level word: job 2 with level word 7
      // gives 2<<32 | 7. A new key takes the next free slot of that job's levels.
      const auto [at, added] = levelOf.try_emplace(std::uint64_t{j} << 32 | level,
                                                   static_cast<std::uint32_t>(job.levels.size()));
      if (added) job.levels.emplace_back(level, 0);
      lastJob = j;
      lastLevel = level;
      lastSlot = at->second;
    }
    ++job.levels[lastSlot].second;
    // Records arrive in ascending order, so a run only grows at its end: with run [1,3], record 4
    // makes it [1,4], and record 6 starts [6,1].
    if (!job.runs.empty() && job.runs.back().first + job.runs.back().second == r) {
      ++job.runs.back().second;
    } else {
      job.runs.emplace_back(r, 1);
    }
  }

  auto text = [&](std::uint32_t word) { return words.text[word]; };
  std::string out;
  out.reserve(256 + 64 * jobs.size());
  out += "{\"number\":";
  out += std::to_string(number);
  out += ",\"count\":";
  out += std::to_string(v.records);
  out += ",\"source\":";
  json::AppendString(out, v.source);
  out += ",\"continues\":";
  out += (v.flags & transfer::kFlagContinues) != 0 ? "true" : "false";
  out += ",\"head\":{\"job\":";
  json::AppendString(out, text(ref(0, kJob)));
  out += ",\"level\":";
  json::AppendString(out, text(ref(0, kLevel)));
  out += ",\"service\":";
  json::AppendString(out, text(ref(0, kService)));
  out += "},\"jobs\":[";
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const Job& job = jobs[j];
    out += j == 0 ? "{\"id\":" : ",{\"id\":";
    json::AppendString(out, text(job.id));
    out += ",\"service\":";
    json::AppendString(out, text(job.service));
    out += ",\"levels\":{";
    for (std::size_t l = 0; l < job.levels.size(); ++l) {
      if (l > 0) out += ',';
      json::AppendString(out, text(job.levels[l].first));
      out += ':';
      out += std::to_string(job.levels[l].second);
    }
    out += "},\"runs\":[";
    for (std::size_t k = 0; k < job.runs.size(); ++k) {
      out += k == 0 ? "[" : ",[";
      out += std::to_string(job.runs[k].first);
      out += ',';
      out += std::to_string(job.runs[k].second);
      out += ']';
    }
    out += "]}";
  }
  out += "],\"times\":[";
  // For a batch of one record, both times come from record 0.
  json::AppendString(out, text(ref(0, kTime)));
  out += ',';
  json::AppendString(out, text(ref(v.records - 1, kTime)));
  out += "]}";
  return Ok(std::move(out));
}

}  // namespace lumaxo::store
