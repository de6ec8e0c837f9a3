// lumaxo-send: sends log records to a Lumaxo receiver, for trying the viewer
// out and for driving it in tests and benchmarks.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaxo-send/check.h"
#include "lumaxo-send/generator.h"
#include "lumaxo-send/sender.h"
#include "util/result.h"

namespace {

using lumaxo::Fail;
using lumaxo::Ok;
using lumaxo::Result;

// Printed by --help; the defaults it states match the initializers of Options and StreamOptions,
// so a change to one belongs in both.
constexpr const char* kHelp = R"(Usage: lumaxo-send [options]

Sends log records in Lumaxo's wire format to a receiver, for example

  <6> 2026-12-15T14:05:09+09:00 node1 payd[812]: [job-07][billing] invoice 17 sent

with the local date and zone offset. Records are generated as they are sent,
unless --file is given.

Where to:
  --host HOST            receiver's host (default 127.0.0.1)
  --port PORT            receiver's port (default 20716)
  --connections N        send over N connections at once, each its own stream
                         (default 1)
  --output PATH          write the generated stream to PATH instead of sending
                         it ("-" for standard output); with --connections N,
                         the N connections' streams one after another

What:
  --file PATH            send the bytes of this file (on every connection)
  --count N              records per connection (default 100)
  --jobs N               number of job ids, job-01 .. job-NN (default 20)
  --levels DIGITS        level digits to draw from, 1 Alert .. 7 Debug
                         (default 1234567)
  --message-size MIN-MAX bytes of an ordinary message (default 15-50)
  --multiline PERCENT    share of messages of several lines (default 5)
  --large PERCENT        share of messages of 1 to 4 KB (default 1)
  --plain                ASCII-only messages (no quotes, backslashes, tabs or
                         non-ASCII text)
  --seed N               random seed (default 1; connection i uses seed + i)
  --start-time SECONDS   the first record's time, in seconds since the epoch
                         (default: now); with it, the same options give the
                         same bytes, in the same time zone

How:
  --rate N               records per second per connection (default: as fast
                         as possible)
  --write-size MIN-MAX   cut the stream into writes of random sizes in bytes
  --pause-us MAX         pause 0 to MAX microseconds after each write
  --summary              once sent, print the records, bytes and seconds

Check (instead of sending):
  --check FOLDER         compare the log files a Save As All (or a Save As)
                         wrote into FOLDER with the streams these options
                         generate (give the options they were sent with,
                         --start-time among them): every record of each job
                         with a file there, equal, each connection's records
                         in the order sent, once. Exit status 0 when so, 1
                         when not
  --all-jobs             with --check: every job sent must have a file

  --help                 show this text
)";

// Everything read from the command line; stream feeds each connection's Generator and writes feeds
// its StreamWriter.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "20716";
  int connections = 1;
  std::optional<std::string> output;
  std::optional<std::string> file;
  std::optional<std::string> check;
  bool allJobs = false;
  bool summary = false;
  std::size_t count = 100;
  double rate = 0;
  lumaxo::gen::StreamOptions stream;
  lumaxo::gen::WriteOptions writes;
};

// Accepts only the whole text as an unsigned decimal number: empty text, a sign, spaces, trailing
// characters as in "12x" and values beyond std::size_t all fail.
bool parseNumber(std::string_view text, std::size_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads "MIN-MAX", or one number for both: "15-50" gives 15 and 50, "30" gives 30 and 30; "50-15"
// and "-5" fail.
bool parseRange(std::string_view text, std::size_t& low, std::size_t& high) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parseNumber(text, low)) return false;
    high = low;
    return true;
  }
  return parseNumber(text.substr(0, dash), low) && parseNumber(text.substr(dash + 1), high) &&
         low <= high;
}

// Fails, saying why, unless all arguments were understood.
Result<void> parseArgs(int argc, char** argv, Options& o, bool& help) {
  // Options are read left to right, a later one overriding an earlier; --help stops reading, so
  // arguments after it go unchecked.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return Ok();
    }
    if (arg == "--plain") {
      o.stream.richText = false;
      continue;
    }
    if (arg == "--all-jobs" || arg == "--summary") {
      (arg == "--summary" ? o.summary : o.allJobs) = true;
      continue;
    }
    static constexpr std::string_view kWithValue[] = {
        "--host",       "--port",   "--connections",  "--output",    "--file",  "--count",
        "--jobs",       "--levels", "--message-size", "--multiline", "--large", "--seed",
        "--start-time", "--rate",   "--write-size",   "--pause-us",  "--check"};
    // An argument not in the list fails, so a stray value or a misspelt option is reported.
    if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue))
      return Fail("unknown option " + std::string(arg) + " (see --help)");
    if (i + 1 >= argc) return Fail("missing value after " + std::string(arg));
    // The next argument is taken as the value whatever it is, even one beginning with "--".
    std::string_view value = argv[++i];
    std::size_t n = 0, m = 0;
    auto bad = [&] {
      return Fail("bad value for " + std::string(arg) + ": " + std::string(value));
    };
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      o.port = value;
    } else if (arg == "--connections") {
      // Connection counts stay within 1 to 10000, each getting its own thread, and fit the int.
      if (!parseNumber(value, n) || n < 1 || n > 10000) return bad();
      o.connections = static_cast<int>(n);
    } else if (arg == "--output") {
      o.output = std::string(value);
    } else if (arg == "--file") {
      o.file = std::string(value);
    } else if (arg == "--count") {
      if (!parseNumber(value, o.count)) return bad();
    } else if (arg == "--jobs") {
      if (!parseNumber(value, n) || n < 1 || n > 99999) return bad();
      o.stream.jobs = static_cast<int>(n);
    } else if (arg == "--levels") {
      // Only digits, at least one; digits outside 1 to 7 are allowed and sent as they are.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return bad();
      o.stream.levels = value;
    } else if (arg == "--message-size") {
      if (!parseRange(value, o.stream.minMessage, o.stream.maxMessage)) return bad();
    } else if (arg == "--multiline" || arg == "--large") {
      // A whole percent from 0 to 100, stored as a share: 5 becomes 0.05.
      if (!parseNumber(value, n) || n > 100) return bad();
      (arg == "--large" ? o.stream.largeShare : o.stream.multiLineShare) = n / 100.0;
    } else if (arg == "--seed") {
      if (!parseNumber(value, n)) return bad();
      o.stream.seed = n;
    } else if (arg == "--start-time") {
      // Up to the year 9999, which the records' four-digit year holds.
      if (!parseNumber(value, n) || n > 253'402'300'799) return bad();
      o.stream.startSeconds = static_cast<std::int64_t>(n);
    } else if (arg == "--check") {
      o.check = std::string(value);
    } else if (arg == "--rate") {
      // A whole number of records per second; 0 leaves sending unpaced.
      if (!parseNumber(value, n)) return bad();
      o.rate = static_cast<double>(n);
    } else if (arg == "--write-size") {
      // "0-0" fails, since m is 0, but a minimum of 0 passes; StreamWriter raises it to 1.
      if (!parseRange(value, n, m) || m == 0) return bad();
      o.writes.minWrite = n;
      o.writes.maxWrite = m;
    } else if (arg == "--pause-us") {
      // At most ten seconds of pause after each write.
      if (!parseNumber(value, n) || n > 10'000'000) return bad();
      o.writes.maxPauseMicros = static_cast<int>(n);
    }
  }
  // Without --start-time the streams began at the sender's clock, which cannot be produced again,
  // so --check refuses to run.
  if (o.check && !o.stream.startSeconds) {
    return Fail("--check needs the --start-time the streams were sent with");
  }
  return Ok();
}

// Blocks of the generated stream or the file handed to the writer: large
// enough that a write call sends much, small enough to stay in the caches.
constexpr std::size_t kBlockBytes = 1 << 20;

// Writes the file's bytes in blocks, never holding it whole.
Result<void> sendFile(const std::string& path, lumaxo::gen::StreamWriter& writer,
                      std::atomic<std::uint64_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::string block(kBlockBytes, '\0');
  // A short final read sets eof and fail, ending the loop after its bytes are written; a read of 0
  // bytes at the exact end breaks out.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (Result<void> written = writer.Write(std::string_view(block).substr(0, n)); !written.ok())
      return written;
    // Counted only once the writer has taken the block.
    bytes += n;
  }
  // bad() tells a read error apart from the ordinary end of the file.
  if (in.bad()) return Fail("cannot read " + path);
  // Finish sends whatever the writer still holds of the last cut write.
  return writer.Finish();
}

// Sends one connection's stream, adding the bytes handed to the writer to
// `bytes`.
Result<void> sendOne(const Options& o, int index, std::atomic<std::uint64_t>& bytes) {
  Result<int> c = lumaxo::gen::Connect(o.host, o.port);
  if (!c.ok()) return Fail(c);
  // Write sizes and pauses draw from a generator apart from the records', seeded differently, so
  // cutting never changes the records: seed 1, connection 2 gives records seed 3 and writes seed
  // 7921.
  std::mt19937_64 rng(o.stream.seed * 7919 + index);
  Result<void> written;
  if (o.file) {
    lumaxo::gen::StreamWriter writer(c.value, o.writes, rng);
    written = sendFile(*o.file, writer, bytes);
  } else if (o.rate > 0) {
    lumaxo::gen::StreamOptions stream = o.stream;
    // Connection i generates with seed + i, as writeOutput does.
    stream.seed += index;
    lumaxo::gen::Generator gen(stream);
    std::string record;
    // Slots count from one start, so a late record goes out at once and the following ones catch
    // up instead of the delay adding up: at rate 100, record 250 is due 2.5 s after start.
    const auto start = std::chrono::steady_clock::now();
    // Stops at the first failed write.
    for (std::size_t sent = 0; sent < o.count && written.ok(); ++sent) {
      // One record at a time, each at its slot, cut on its own.
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(sent / o.rate)));
      // Each record is cut on its own by WriteAll with a new StreamWriter, so its writes differ
      // from the block path's for the same seed.
      record.clear();
      gen.Next(record);
      written = lumaxo::gen::WriteAll(c.value, record, o.writes, rng);
      bytes += record.size();
    }
  } else {
    // Generated as it goes: a stream of any size in a block's memory, cut
    // into writes as the same stream from a file would be.
    lumaxo::gen::StreamOptions stream = o.stream;
    stream.seed += index;
    lumaxo::gen::Generator gen(stream);
    lumaxo::gen::StreamWriter writer(c.value, o.writes, rng);
    std::string block;
    for (std::size_t sent = 0; sent < o.count && written.ok();) {
      block.clear();
      // Fills a block until it reaches kBlockBytes or the count runs out; the last record may
      // carry it past kBlockBytes.
      for (; sent < o.count && block.size() < kBlockBytes; ++sent) gen.Next(block);
      // The writer keeps its cut sizes across blocks, holding back a write that spans two.
      written = writer.Write(block);
      bytes += block.size();
    }
    // Finishes only when every block went out.
    if (written.ok()) written = writer.Finish();
  }
  // The socket is shut for writing and closed whether or not sending failed; the error, if any, is
  // returned.
  shutdown(c.value, SHUT_WR);
  close(c.value);
  return written;
}

// Writes each connection's stream, in connection order, to a file or standard output instead of a
// socket; write sizes and pauses do not apply. Returns the exit status.
int writeOutput(const Options& o) {
  std::string stream;
  FILE* out = *o.output == "-" ? stdout : std::fopen(o.output->c_str(), "wb");
  if (out == nullptr) {
    // errno is saved before building the message, whose calls may change it.
    const int err = errno;
    const std::string why = lumaxo::util::ErrnoMessage("cannot write " + *o.output, err);
    std::fprintf(stderr, "lumaxo-send: %s\n", why.c_str());
    return 1;
  }
  for (int i = 0; i < o.connections; ++i) {
    lumaxo::gen::StreamOptions options = o.stream;
    options.seed += static_cast<std::uint64_t>(i);  // as sendOne seeds connection i
    lumaxo::gen::Generator gen(options);
    for (std::size_t done = 0; done < o.count;) {
      stream.clear();
      // At most 10000 records a batch, so memory stays bounded for any --count.
      std::size_t n = std::min<std::size_t>(o.count - done, 10000);
      gen.Append(stream, n);
      done += n;
      if (std::fwrite(stream.data(), 1, stream.size(), out) != stream.size()) break;
    }
  }
  // ferror catches a failed fwrite of any batch; closing or flushing can still fail while writing
  // out buffered bytes, so that result counts too.
  bool ok = !std::ferror(out);
  if (out != stdout)
    ok = std::fclose(out) == 0 && ok;
  else
    ok = std::fflush(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "lumaxo-send: cannot write %s\n", o.output->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Exit status: 2 for bad arguments, 0 for --help, otherwise 0 on success and 1 on failure.
int main(int argc, char** argv) {
  Options o;
  bool help = false;
  if (Result<void> parsed = parseArgs(argc, argv, o, help); !parsed.ok()) {
    std::fprintf(stderr, "lumaxo-send: %s\n", parsed.error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // --check runs instead of sending and takes precedence over --output.
  if (o.check) {
    lumaxo::gen::CheckOptions check;
    check.stream = o.stream;
    check.connections = o.connections;
    check.count = o.count;
    check.allJobs = o.allJobs;
    const lumaxo::gen::CheckReport report = lumaxo::gen::CheckSaved(*o.check, check);
    std::fputs(report.text.c_str(), stdout);
    return report.ok ? 0 : 1;
  }
  if (o.output) return writeOutput(o);

  // Read by every connection as it sends: a file it cannot open fails now,
  // before any connection.
  if (o.file && !std::ifstream(*o.file, std::ios::binary)) {
    std::fprintf(stderr, "lumaxo-send: cannot read %s\n", o.file->c_str());
    return 1;
  }

  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> bytes{0};
  // Timed from before the first thread starts, so --summary includes connecting.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < o.connections; ++i) {
    // One thread per connection; everything is captured by reference except i, so each thread sees
    // its own index.
    threads.emplace_back([&, i] {
      std::string error;
      // An exception leaving the thread would end the process; here it becomes that connection's
      // error.
      try {
        error = sendOne(o, i, bytes).error;
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        // errors is shared by all threads, so appending is serialized.
        std::lock_guard lock(mu);
        errors.push_back(error);
      }
    });
  }
  // Errors are printed after every thread has finished, so their lines do not interleave.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) std::fprintf(stderr, "lumaxo-send: %s\n", e.c_str());
  // Printed only when every connection succeeded; with --file no records are counted, so only
  // bytes are given.
  if (o.summary && errors.empty()) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::string records;
    if (!o.file)
      records = std::to_string(o.count * static_cast<std::size_t>(o.connections)) + " records, ";
    std::printf("sent: %s%llu bytes over %d connections in %.3f s\n", records.c_str(),
                static_cast<unsigned long long>(bytes.load()), o.connections, took.count());
  }
  return errors.empty() ? 0 : 1;
}
