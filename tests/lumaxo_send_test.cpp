// The lumaxo-send program as a user runs it: its generated stream, and
// sending a file over several connections to the receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>

#include "ingest/parser.h"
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

TEST(LumaxoSend, refuses_unknown_options_and_bad_values) {
  for (const char* args : {"--bogus", "--count", "--count x", "--write-size 9-3", "--levels 1a"}) {
    EXPECT_EQ(runProgram(args), 2) << args;
  }
  EXPECT_EQ(runProgram("--help >/dev/null"), 0);
}

}  // namespace
}  // namespace lumaxo
