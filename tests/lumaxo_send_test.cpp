// The lumaxo-send program as a user runs it: its generated stream, sending a
// file or a stream generated as it goes over several connections to
// 127.0.0.1, and checking a save against the streams made again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ingest/parser.h"
#include "json/json.h"
#include "lumaxo-send/generator.h"
#include "lumaxo-send/sender.h"
#include "receiver_harness.h"
#include "recording_sink.h"
#include "stderr_capture.h"
#include "temp_dir.h"

namespace lumaxo {
namespace {

const std::string kProgram = LUMAXO_BINARY_DIR "/tools/lumaxo-send/lumaxo-send";

int runProgram(const std::string& args) {
  int status = std::system((kProgram + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything each of `n` connections to a 127.0.0.1 port sends, to its end,
// in the order they were accepted.
class Capture {
 public:
  explicit Capture(int n) : streams_(static_cast<std::size_t>(n)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, n) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return;
    }
    port_ = std::to_string(ntohs(a.sin_port));
    accepting_ = std::thread([this] {
      std::vector<std::thread> readers;
      for (std::string& stream : streams_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        readers.emplace_back([fd, &stream] {
          char buffer[65536];
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) stream.append(buffer, n);
          close(fd);
        });
      }
      for (auto& t : readers) t.join();
    });
  }
  ~Capture() {
    if (accepting_.joinable()) accepting_.join();
    close(listener_);
  }
  const std::string& Port() const { return port_; }
  // Waits for every connection's end.
  std::vector<std::string> Streams() {
    if (accepting_.joinable()) accepting_.join();
    return streams_;
  }

 private:
  int listener_ = -1;
  std::string port_;
  std::vector<std::string> streams_;
  std::thread accepting_;
};

// The messages of a SOCK_SEQPACKET pair, one a write, that `write` makes on
// its end.
std::vector<std::string> writesOf(const std::function<void(int)>& write) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  std::vector<std::string> messages;
  std::thread reader([&] {
    std::string buffer(1 << 16, '\0');
    for (ssize_t n; (n = recv(pair[1], buffer.data(), buffer.size(), 0)) > 0;)
      messages.emplace_back(buffer.data(), n);
  });
  write(pair[0]);
  shutdown(pair[0], SHUT_WR);
  reader.join();
  close(pair[0]);
  close(pair[1]);
  return messages;
}

TEST(LumaxoSend, writes_the_records_it_is_asked_for) {
  testing::TempDir dir;
  const auto out = dir.Path() / "stream.log";
  ASSERT_EQ(runProgram("--output " + out.string() +
                       " --count 400 --jobs 3 --levels 37 --plain --multiline 20 --large 5"),
            0);
  const std::string stream = testing::ReadFile(out);
  const ingest::ParseResult parsed = ingest::parsingLogData(stream);
  EXPECT_EQ(parsed.error, "");
  EXPECT_FALSE(parsed.startsWithContinuation);
  ASSERT_EQ(parsed.batch.size(), 400u);

  std::set<std::string> levels, jobs;
  bool multiLine = false, large = false;
  for (const model::LogData& r : parsed.batch) {
    levels.insert(r.Level);
    jobs.insert(r.JobId);
    multiLine |= r.Data.find('\n') != std::string::npos;
    large |= r.Data.size() >= 1024;
  }
  EXPECT_EQ(levels, (std::set<std::string>{"Error", "Debug"}));
  jobs.erase("Common");  // records without tag groups
  EXPECT_EQ(jobs, (std::set<std::string>{"job-01", "job-02", "job-03"}));
  EXPECT_TRUE(multiLine);
  EXPECT_TRUE(large);
  for (unsigned char c : stream) ASSERT_LT(c, 0x80) << "non-ASCII byte with --plain";
}

TEST(LumaxoSend, sends_a_file_over_each_connection) {
  testing::StderrCapture log;
  testing::RunningReceiver r = testing::StartReceiver();
  ASSERT_FALSE(r.port.empty());
  testing::TempDir dir;
  const auto file = dir.Path() / "in.log";
  ASSERT_EQ(runProgram("--output " + file.string() + " --count 300 --seed 9"), 0);
  ASSERT_EQ(runProgram("--port " + r.port + " --file " + file.string() +
                       " --connections 3 --write-size 1-200 --pause-us 100"),
            0);

  const model::Batch want = ingest::parsingLogData(testing::ReadFile(file)).batch;
  ASSERT_EQ(want.size(), 300u);
  // The program has closed its connections; the receiver may still be
  // reading the last bytes of each.
  for (int i = 0; i < 500; ++i) {
    auto events = testing::DecodeBatchEvents(*r.sink);
    ASSERT_TRUE(events.ok()) << events.error;
    auto joined = testing::JoinBySource(events.value);
    bool complete = joined.size() == 3;
    for (const auto& [source, records] : joined) complete &= records.size() >= want.size();
    if (complete) {
      for (const auto& [source, records] : joined) EXPECT_EQ(records, want) << source;
      return;
    }
    usleep(10'000);
  }
  FAIL() << "the receiver did not get three whole streams";
}

// What --output writes for several connections is what they send: a test
// can derive the records it expects without a receiver of its own.
TEST(LumaxoSend, writes_the_streams_of_several_connections_as_it_sends_them) {
  testing::StderrCapture log;
  testing::RunningReceiver r = testing::StartReceiver();
  ASSERT_FALSE(r.port.empty());
  testing::TempDir dir;
  const auto file = dir.Path() / "all.log";
  const std::string what = " --connections 3 --count 40 --seed 5 --multiline 30";
  ASSERT_EQ(runProgram("--output " + file.string() + what), 0);
  ASSERT_EQ(runProgram("--port " + r.port + what), 0);

  // A record without its time: the program stamps records with the clock
  // when it makes them, and the two runs may fall on either side of a second.
  auto key = [](const model::LogData& d) {
    return d.JobId + '\x1f' + d.Level + '\x1f' + d.FunctionName + '\x1f' + d.ServiceName + '\x1f' +
           d.Data;
  };
  std::multiset<std::string> want;
  for (const model::LogData& d : ingest::parsingLogData(testing::ReadFile(file)).batch)
    want.insert(key(d));
  ASSERT_EQ(want.size(), 120u);
  for (int i = 0; i < 500; ++i) {
    auto events = testing::DecodeBatchEvents(*r.sink);
    ASSERT_TRUE(events.ok()) << events.error;
    std::multiset<std::string> got;
    for (const auto& [source, records] : testing::JoinBySource(events.value)) {
      for (const model::LogData& d : records) got.insert(key(d));
    }
    if (got.size() >= want.size()) {
      EXPECT_EQ(got, want);
      return;
    }
    usleep(10'000);
  }
  FAIL() << "the receiver did not get the three streams";
}

// Streams generated as they are sent are the bytes --output writes of them,
// connection i from seed + i, whatever the cut.
TEST(LumaxoSend, sends_generated_streams_as_their_output_holds_them) {
  const std::string common = " --count 3000 --start-time 1780000000 --multiline 20";
  testing::TempDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    const auto file = dir.Path() / ("conn-" + std::to_string(i));
    ASSERT_EQ(
        runProgram("--output " + file.string() + " --seed " + std::to_string(11 + i) + common), 0);
    want.push_back(testing::ReadFile(file));
  }
  std::sort(want.begin(), want.end());
  for (const char* cut : {"", " --write-size 1-3000"}) {
    Capture capture(3);
    ASSERT_FALSE(capture.Port().empty());
    ASSERT_EQ(runProgram("--port " + capture.Port() + " --connections 3 --seed 11" + common + cut),
              0);
    std::vector<std::string> got = capture.Streams();
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << "cut:" << cut;
  }
}

TEST(LumaxoSend, writes_a_stream_in_blocks_as_it_writes_it_whole) {
  gen::StreamOptions o;
  o.seed = 4;
  const std::string stream = gen::Generate(o, 2000);
  const gen::WriteOptions cut{1, 700, 0};
  const std::vector<std::string> whole = writesOf([&](int fd) {
    std::mt19937_64 rng(9);
    ASSERT_TRUE(gen::WriteAll(fd, stream, cut, rng).ok());
  });
  ASSERT_GT(whole.size(), 100u);
  std::string joined;
  for (const std::string& w : whole) joined += w;
  ASSERT_EQ(joined, stream);

  // Blocks shorter than a write, just as long, longer, and empty.
  const std::vector<std::string> blocks = writesOf([&](int fd) {
    std::mt19937_64 rng(9);
    gen::StreamWriter writer(fd, cut, rng);
    const std::size_t sizes[] = {0, 1, 5000, 3, 699, 700, 701, 64, 12000};
    std::string_view rest = stream;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], rest.size());
      ASSERT_TRUE(writer.Write(rest.substr(0, n)).ok());
      rest.remove_prefix(n);
    }
    ASSERT_TRUE(writer.Finish().ok());
  });
  EXPECT_TRUE(blocks == whole);
}

// A Save As All of three generated streams, as the program writes one: each
// job's records in a file, the connections' records interleaved in the
// order they came; `damage` changes it before the check.
struct SaveCase {
  std::string name;
  std::function<void(std::map<std::string, model::Batch>&)> damage;
  std::string args;  // more options for the check
  int status;        // the check's exit status
  std::string says;  // a line of its report
};

TEST(LumaxoSend, checks_a_save_against_the_streams_made_again) {
  const std::string what =
      " --connections 3 --count 2000 --seed 21 --start-time 1780000000 --multiline 20";
  testing::TempDir dir;
  std::vector<model::Batch> sent;
  for (int i = 0; i < 3; ++i) {
    const auto file = dir.Path() / ("conn-" + std::to_string(i));
    ASSERT_EQ(runProgram("--output " + file.string() + " --count 2000 --seed " +
                         std::to_string(21 + i) + " --start-time 1780000000 --multiline 20"),
              0);
    sent.push_back(ingest::parsingLogData(testing::ReadFile(file)).batch);
    ASSERT_EQ(sent.back().size(), 2000u);
  }
  // Runs of each connection's records in turn, as reads of the connections
  // come one after another.
  auto interleave = [&](std::size_t run) {
    std::map<std::string, model::Batch> jobs;
    std::size_t at[3] = {0, 0, 0};
    for (std::size_t turn = 0; at[0] + at[1] + at[2] < 6000; ++turn) {
      const std::size_t c = turn % 3;
      const std::size_t n = std::min(run + turn % 7 * 11, sent[c].size() - at[c]);
      for (std::size_t i = at[c]; i < at[c] + n; ++i) jobs[sent[c][i].JobId].push_back(sent[c][i]);
      at[c] += n;
    }
    return jobs;
  };
  // The first two records of job-02 that came over the same connection,
  // found by their times' order: place of each in the job's file.
  auto sameConnectionPair = [&](const model::Batch& job) {
    for (const model::Batch& stream : sent) {
      std::vector<std::size_t> places;
      for (const model::LogData& r : stream) {
        if (r.JobId != "job-02") continue;
        places.push_back(std::find(job.begin(), job.end(), r) - job.begin());
        if (places.size() == 2 && job[places[0]] != job[places[1]]) return places;
      }
    }
    return std::vector<std::size_t>{};
  };
  const std::vector<SaveCase> cases = {
      {"whole", nullptr, " --all-jobs", 0, "missing 0; not sent, twice or out of order 0"},
      {"some jobs saved", [](auto& jobs) { jobs.erase("job-03"); }, "", 0, "check: every"},
      {"a job not saved", [](auto& jobs) { jobs.erase("job-03"); }, " --all-jobs", 1,
       "job job-03: no file"},
      {"a record lost", [](auto& jobs) { jobs["job-02"].erase(jobs["job-02"].begin() + 30); }, "",
       1, "missing 1;"},
      {"a record twice",
       [](auto& jobs) { jobs["job-02"].insert(jobs["job-02"].begin() + 60, jobs["job-02"][30]); },
       "", 1, "twice or out of order 1"},
      {"a byte changed", [](auto& jobs) { jobs["job-02"][30].Data.back() ^= 1; }, "", 1,
       "check: FAILED"},
      {"a record of another job", [](auto& jobs) { jobs["job-02"][30].JobId = "job-01"; }, "", 1,
       "check: FAILED"},
      {"two records of a connection swapped",
       [&](auto& jobs) {
         model::Batch& job = jobs["job-02"];
         const std::vector<std::size_t> pair = sameConnectionPair(job);
         ASSERT_EQ(pair.size(), 2u);
         std::swap(job[pair[0]], job[pair[1]]);
       },
       "", 1, "check: FAILED"},
      {"another start", nullptr, " --start-time 1780000001", 1, "check: FAILED"},
  };
  for (std::size_t run : {1, 40}) {
    for (const SaveCase& c : cases) {
      std::map<std::string, model::Batch> jobs = interleave(run);
      if (c.damage) c.damage(jobs);
      const auto folder = dir.Path() / ("saved-" + std::to_string(run) + "-" + c.name);
      std::filesystem::create_directory(folder);
      for (const auto& [job, records] : jobs) {
        dir.Write((folder.filename() / ("20261216120000_" + job + ".json")).string(),
                  json::EncodeLogList(records));
      }
      const auto report = dir.Path() / "report";
      const int status =
          runProgram("--check '" + folder.string() + "'" + what + c.args + " >" + report.string());
      const std::string text = testing::ReadFile(report);
      EXPECT_EQ(status, c.status) << c.name << ", runs of " << run << ":\n" << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << c.name << ":\n" << text;
    }
  }
  // A file cut short, and one that is no saved log.
  std::map<std::string, model::Batch> jobs = interleave(40);
  const std::string list = json::EncodeLogList(jobs["job-02"]);
  for (const auto& [name, text] : std::map<std::string, std::string>{
           {"cut", list.substr(0, list.size() - 100)}, {"not a log", "{\"level\":\"Info\"}"}}) {
    const auto folder = dir.Path() / ("broken " + name);
    std::filesystem::create_directory(folder);
    dir.Write((folder.filename() / "20261216120000_job-02.json").string(), text);
    EXPECT_EQ(runProgram("--check '" + folder.string() + "'" + what + " >/dev/null"), 1) << name;
  }
}

TEST(LumaxoSend, refuses_unknown_options_and_bad_values) {
  for (const char* args : {"--bogus", "--count", "--count x", "--write-size 9-3", "--levels 1a",
                           "--check /tmp --count 3", "--start-time x"}) {
    EXPECT_EQ(runProgram(args), 2) << args;
  }
  EXPECT_EQ(runProgram("--help >/dev/null"), 0);
}

}  // namespace
}  // namespace lumaxo
