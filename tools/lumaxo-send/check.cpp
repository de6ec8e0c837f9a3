#include "lumaxo-send/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string_view>
#include <vector>

#include "text/utf8.h"
#include "util/result.h"
#include "util/retry.h"

namespace lumaxo::gen {
namespace {

// A record's fields in the order the saved files hold them.
constexpr std::string_view kKeys[] = {"level", "jobId",        "serviceName",
                                      "time",  "functionName", "data"};
constexpr char kFieldEnd = '\x1f';
// Records generated per connection at a time, when a file needs more.
constexpr std::size_t kChunk = 4096;
// Saved records of one file read before the next file's turn: files are read
// side by side so that no connection's records wait long in memory.
constexpr int kTurn = 16384;
// How far past a record expected next a saved record is looked for before it
// counts as not sent: a lost stretch of records shorter than this is told as
// such, and the check goes on in step after it.
constexpr std::size_t kLookAhead = 4096;
// Records of the same content on two connections leave more than one reading
// of which connection a saved record came from; this many are followed.
constexpr std::size_t kMostReadings = 64;
constexpr std::size_t kProblemsShown = 10;
// A check this wrong (another seed, another start) says nothing more by
// going on, and each record not found costs a look far ahead.
constexpr std::uint64_t kProblemsToStop = 1000;

// A 64-bit hash of a record's fields (MurmurHash3's mixing, 8 bytes a step):
// the records compared are not chosen to collide.
std::uint64_t hashKey(std::string_view key) {
  constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL, kC2 = 0x4cf5ad432745937fULL;
  auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  auto step = [&](std::uint64_t w) {
    w *= kC1;
    w = rotl(w, 31);
    w *= kC2;
    h ^= w;
    h = rotl(h, 27) * 5 + 0x52dce729;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    step(w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  step(tail ^ (static_cast<std::uint64_t>(n) << 56));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::string withSeparators(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A record is compared as its fields in the order of kKeys, each ended by
// kFieldEnd.
void appendField(std::string& key, std::string_view value) {
  key += value;
  key += kFieldEnd;
}

// Reads the records of a saved log file one at a time, through a buffer.
// The file must be the compact or spaced JSON the program writes: an array of
// objects whose keys are kKeys in that order, every value a string.
class SavedReader {
 public:
  // A buffer per file, and every file of a save open at once.
  static constexpr std::size_t kBufferBytes = 1 << 20;

  explicit SavedReader(const std::string& path)
      : path_(path), buffer_(std::make_unique_for_overwrite<char[]>(kBufferBytes)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = util::ErrnoMessage("cannot read " + path, errno);
  }
  ~SavedReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  SavedReader(const SavedReader&) = delete;
  SavedReader& operator=(const SavedReader&) = delete;

  // The next record's key (see appendField) in `key`; false at the end of
  // the array or at an error (then Error() says what).
  bool Next(std::string& key) {
    if (!error_.empty() || ended_) return false;
    skipSpace();
    const int c = get();
    if (!begun_) {
      begun_ = true;
      if (c != '[') return fail("the file does not begin with [");
      skipSpace();
      if (peek() == ']') {
        get();
        return end();
      }
    } else if (c == ']') {
      return end();
    } else if (c != ',') {
      return fail("no , or ] after a record");
    }
    return readRecord(key);
  }
  const std::string& Error() const { return error_; }

 private:
  bool end() {
    ended_ = true;
    skipSpace();
    if (peek() != -1) return fail("text after the array");
    return false;
  }

  bool fail(std::string why) {
    if (!error_.empty()) return false;  // the first error says what went wrong
    error_ = path_ + ": " + std::move(why) + " (record " + std::to_string(records_ + 1) + ")";
    return false;
  }

  bool fill() {
    if (pos_ < end_) return true;
    const ssize_t n =
        util::RetryInterrupted([&] { return ::read(fd_, buffer_.get(), kBufferBytes); });
    if (n < 0) {
      fail(util::ErrnoMessage("read", errno));
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
  int peek() { return fill() ? static_cast<unsigned char>(buffer_[pos_]) : -1; }
  int get() { return fill() ? static_cast<unsigned char>(buffer_[pos_++]) : -1; }
  void skipSpace() {
    for (int c = peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = peek()) ++pos_;
  }

  bool readRecord(std::string& key) {
    skipSpace();
    if (get() != '{') return fail("a record that is no object");
    key.clear();
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      skipSpace();
      if (i > 0 && get() != ',') return fail("a record with fewer fields than six");
      skipSpace();
      name_.clear();
      if (!readString(name_)) return false;
      if (name_ != kKeys[i]) {
        return fail("field " + std::to_string(i + 1) + " is \"" + name_ + "\", not \"" +
                    std::string(kKeys[i]) + "\"");
      }
      skipSpace();
      if (get() != ':') return fail("no : after a field name");
      skipSpace();
      if (!readString(key)) return false;
      key += kFieldEnd;
    }
    skipSpace();
    if (get() != '}') return fail("a record with more fields than six");
    ++records_;
    return true;
  }

  static int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool readHex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(get());
      if (d < 0) return fail("a bad \\u escape");
      out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  // Appends the string's text, unescaped, to `out`.
  bool readString(std::string& out) {
    if (get() != '"') return fail("a value that is no string");
    for (;;) {
      if (!fill()) return fail("the file ends inside a string");
      const char* p = buffer_.get() + pos_;
      const char* e = buffer_.get() + end_;
      const char* q = p;
      while (q < e && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      out.append(p, q);
      pos_ += static_cast<std::size_t>(q - p);
      if (q == e) continue;
      const int c = get();
      if (c == '"') return true;
      if (c != '\\') return fail("a control character in a string");
      const int escaped = get();
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(escaped);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!readHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (get() != '\\' || get() != 'u' || !readHex4(low) || low < 0xDC00 || low > 0xDFFF)
              return fail("a high surrogate without its low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::AppendUtf8(out, cp);
          break;
        }
        default:
          return fail("a bad escape");
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool begun_ = false, ended_ = false;
  std::uint64_t records_ = 0;
  std::string name_;
  std::string error_;
};

// One record still to be found: its hash and its place in its connection.
struct Expected {
  std::uint64_t hash;
  std::uint64_t index;
};

// A reading of which records of each connection a file has shown so far:
// per connection, how many of its queued records.
using Reading = std::vector<std::size_t>;

struct JobCheck {
  std::string name;
  std::unique_ptr<SavedReader> reader;
  std::vector<std::deque<Expected>> queues;  // per connection, in the order sent
  std::vector<Reading> readings;             // never empty
  bool ended = false;
  bool pending = false;  // a saved record read and not yet placed
  std::string key;       // that record
  std::uint64_t hash = 0;
};

// The streams made again, a chunk at a time, in step over the connections.
class Streams {
 public:
  explicit Streams(const CheckOptions& o)
      : left_(static_cast<std::size_t>(o.connections), o.count),
        made_(static_cast<std::size_t>(o.connections), 0) {
    for (int i = 0; i < o.connections; ++i) {
      StreamOptions stream = o.stream;
      stream.seed += static_cast<std::uint64_t>(i);  // as lumaxo-send seeds connection i
      generators_.emplace_back(stream);
    }
  }
  bool Done() const {
    return std::all_of(left_.begin(), left_.end(), [](std::size_t n) { return n == 0; });
  }
  // Makes up to kChunk records of each connection; `take(connection, index,
  // job, key)` gets each.
  template <class Take>
  void More(Take&& take) {
    for (std::size_t c = 0; c < generators_.size(); ++c) {
      for (std::size_t k = 0; k < kChunk && left_[c] > 0; ++k, --left_[c]) {
        text_.clear();
        generators_[c].Next(text_, fields_);
        key_.clear();
        appendField(key_, fields_.level);
        appendField(key_, fields_.job);
        appendField(key_, fields_.service);
        appendField(key_, fields_.time);
        appendField(key_, fields_.function);
        appendField(key_, std::string_view(text_).substr(fields_.dataBegin,
                                                         fields_.dataEnd - fields_.dataBegin));
        take(c, made_[c]++, fields_.job, key_);
      }
    }
  }

 private:
  std::vector<Generator> generators_;
  std::vector<std::size_t> left_;
  std::vector<std::uint64_t> made_;
  std::string text_, key_;
  Fields fields_;
};

class Checker {
 public:
  Checker(const std::string& folder, const CheckOptions& o) : o_(o), streams_(o) {
    findFiles(folder);
  }

  CheckReport Run() {
    while (turn()) {
    }
    // The rest of the streams, for the count of records sent and not found.
    for (JobCheck& job : jobs_) {
      job.ended = true;
      dropFound(job);
    }
    while (!streams_.Done()) more();
    for (const auto& [name, job] : jobsByName_) {
      report_.recordsSent += job.sent;
      if (job.sent > 0) ++report_.jobsSent;
      if (o_.allJobs && job.check < 0) {
        problem("job " + name + ": no file, " + withSeparators(job.sent) + " records sent");
      }
    }
    if (jobs_.empty()) problem("no saved log file in the folder");
    report_.jobsSaved = jobs_.size();
    return finishReport();
  }

 private:
  struct Job {
    std::uint64_t sent = 0;
    long check = -1;  // its index in jobs_, -1 without a file
  };

  void problem(std::string text) {
    if (++problems_ <= kProblemsShown) shown_.push_back(std::move(text));
  }

  void findFiles(const std::string& folder) {
    static const std::regex kName(R"(\d{14}_(.+)\.json)");
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      paths.push_back(entry.path());
    }
    if (ec) problem("cannot list " + folder + ": " + ec.message());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::smatch m;
      const std::string name = path.filename().string();
      if (!std::regex_match(name, m, kName)) {
        problem("a file that is no saved log: " + name);
        continue;
      }
      Job& job = jobsByName_[m[1].str()];
      if (job.check >= 0) {
        problem("a second file of job " + m[1].str() + ": " + name);
        continue;
      }
      job.check = static_cast<long>(jobs_.size());
      JobCheck& check = jobs_.emplace_back();
      check.name = m[1].str();
      check.reader = std::make_unique<SavedReader>(path.string());
      check.queues.resize(static_cast<std::size_t>(o_.connections));
      check.readings.emplace_back(static_cast<std::size_t>(o_.connections), 0);
    }
  }

  void more() {
    streams_.More(
        [&](std::size_t c, std::uint64_t index, std::string_view name, const std::string& key) {
          auto at = jobsByName_.find(name);
          if (at == jobsByName_.end()) at = jobsByName_.emplace(std::string(name), Job()).first;
          ++at->second.sent;
          if (at->second.check < 0) return;
          JobCheck& job = jobs_[static_cast<std::size_t>(at->second.check)];
          ++report_.recordsToFind;
          job.queues[c].push_back({hashKey(key), index});
          if (job.ended) dropFound(job);
        });
  }

  // One turn of every file still read; false once all have ended.
  bool turn() {
    if (problems_ >= kProblemsToStop) {
      if (!stopped_) problem("stopped after " + withSeparators(problems_) + " problems");
      stopped_ = true;
      return false;
    }
    bool open = false, placed = false;
    for (JobCheck& job : jobs_) {
      if (job.ended) continue;
      open = true;
      for (int k = 0; k < kTurn; ++k) {
        if (!job.pending) {
          if (!job.reader->Next(job.key)) {
            if (!job.reader->Error().empty()) problem(job.reader->Error());
            job.ended = true;
            dropFound(job);
            break;
          }
          ++report_.recordsSaved;
          job.hash = hashKey(job.key);
          job.pending = true;
        }
        if (!place(job)) break;
        job.pending = false;
        placed = true;
      }
    }
    // Every file waits for records not made yet.
    if (open && !placed) more();
    return open;
  }

  // Places the pending saved record of `job` as the next record of a
  // connection in some reading; false when that needs records not made yet.
  bool place(JobCheck& job) {
    const bool done = streams_.Done();
    std::vector<Reading> next;
    bool unknown = false;
    for (const Reading& r : job.readings) {
      for (std::size_t c = 0; c < r.size(); ++c) {
        if (r[c] >= job.queues[c].size()) {
          unknown |= !done;
          continue;
        }
        if (job.queues[c][r[c]].hash != job.hash) continue;
        Reading moved = r;
        ++moved[c];
        if (next.size() < kMostReadings && std::find(next.begin(), next.end(), moved) == next.end())
          next.push_back(std::move(moved));
      }
    }
    if (!next.empty()) {
      job.readings = std::move(next);
      ++report_.recordsFound;
      dropFound(job);
      return true;
    }
    if (unknown) return false;
    // Not next in any connection: perhaps records were lost in front of it.
    // It is looked for a little further on, once that much is made.
    if (!done) {
      const Reading& r = job.readings.front();
      for (std::size_t c = 0; c < r.size(); ++c) {
        if (job.queues[c].size() < r[c] + kLookAhead) return false;
      }
    }
    placeFurtherOn(job);
    return true;
  }

  // The pending record found further on in a connection (the records in
  // between lost, or saved elsewhere), or not at all.
  void placeFurtherOn(JobCheck& job) {
    Reading r = job.readings.front();
    std::size_t bestC = 0, bestSkip = kLookAhead;
    for (std::size_t c = 0; c < r.size(); ++c) {
      const std::size_t end = std::min(job.queues[c].size(), r[c] + kLookAhead);
      for (std::size_t i = r[c] + 1; i < end && i - r[c] < bestSkip; ++i) {
        if (job.queues[c][i].hash == job.hash) {
          bestC = c;
          bestSkip = i - r[c];
        }
      }
    }
    if (bestSkip < kLookAhead) {
      problem("job " + job.name + ": " + withSeparators(bestSkip) + " record(s) of connection " +
              std::to_string(bestC + 1) + " missing or out of order before its record #" +
              withSeparators(job.queues[bestC][r[bestC] + bestSkip].index + 1));
      report_.missing += bestSkip;
      r[bestC] += bestSkip + 1;
      ++report_.recordsFound;
    } else {
      ++report_.unexpected;
      problem("job " + job.name +
              ": a record not sent, or saved twice or out of order: " + describe(job.key));
    }
    job.readings.assign(1, std::move(r));
    dropFound(job);
  }

  static std::string describe(std::string_view key) {
    std::string shown;
    for (char c : key.substr(0, 160)) {
      if (c == kFieldEnd) {
        shown += " | ";
      } else if (c == '\n') {
        shown += "\\n";
      } else {
        shown += c;
      }
    }
    return shown;
  }

  // Lets go of the records that every reading has placed. Once the file
  // has ended, what is left queued was not found in it.
  void dropFound(JobCheck& job) {
    for (std::size_t c = 0; c < job.queues.size(); ++c) {
      std::size_t least = job.readings.front()[c];
      for (const Reading& r : job.readings) least = std::min(least, r[c]);
      if (job.ended && least < job.queues[c].size()) {
        noteMissing(job, c, least);
        least = job.queues[c].size();
      }
      auto& queue = job.queues[c];
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(least));
      for (Reading& r : job.readings) r[c] = r[c] > least ? r[c] - least : 0;
    }
  }

  void noteMissing(const JobCheck& job, std::size_t c, std::size_t from) {
    const std::size_t n = job.queues[c].size() - from;
    report_.missing += n;
    auto& [first, count] = notFound_[{job.name, c}];
    if (count == 0) first = job.queues[c][from].index;
    count += n;
  }

  CheckReport finishReport() {
    for (const auto& [where, missing] : notFound_) {
      problem("job " + where.first + ": " + withSeparators(missing.second) +
              " record(s) of connection " + std::to_string(where.second + 1) +
              " not in its file, the first its record #" + withSeparators(missing.first + 1));
    }
    report_.ok = problems_ == 0;
    std::string& t = report_.text;
    t += "saved: " + withSeparators(report_.jobsSaved) + " files, " +
         withSeparators(report_.recordsSaved) + " records\n";
    t += "sent: " + withSeparators(report_.jobsSent) + " jobs, " +
         withSeparators(report_.recordsSent) + " records over " + std::to_string(o_.connections) +
         " connections; " + withSeparators(report_.recordsToFind) + " of them in the jobs saved\n";
    t += "found: " + withSeparators(report_.recordsFound) +
         " records equal to one sent, in the order sent; missing " +
         withSeparators(report_.missing) + "; not sent, twice or out of order " +
         withSeparators(report_.unexpected) + "\n";
    for (const std::string& p : shown_) t += "problem: " + p + "\n";
    if (problems_ > shown_.size()) {
      t += "problem: ... and " + withSeparators(problems_ - shown_.size()) + " more\n";
    }
    t += report_.ok ? "check: every record of the jobs saved is there, equal, in order, once\n"
                    : "check: FAILED\n";
    return report_;
  }

  CheckOptions o_;
  Streams streams_;
  std::vector<JobCheck> jobs_;
  std::map<std::string, Job, std::less<>> jobsByName_;
  // (job, connection) -> (index of the first record not found, how many)
  std::map<std::pair<std::string, std::size_t>, std::pair<std::uint64_t, std::uint64_t>> notFound_;
  CheckReport report_;
  std::uint64_t problems_ = 0;
  bool stopped_ = false;
  std::vector<std::string> shown_;
};

}  // namespace

CheckReport CheckSaved(const std::string& folder, const CheckOptions& options) {
  return Checker(folder, options).Run();
}

}  // namespace lumaxo::gen
