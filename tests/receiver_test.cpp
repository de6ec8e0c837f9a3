// The receiver over real sockets on 127.0.0.1: many connections at once,
// streams cut into random writes, the log lines and the failure paths.
#include "ingest/receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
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
#include "text/utf8.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"
#include "util/byte_budget.h"

namespace lumaxo {
namespace {

using BatchEvent = transfer::DecodedBatch;
using testing::LocalAddress;
using testing::RecordingSink;
using testing::RunningReceiver;
using testing::StartReceiver;
using testing::StderrCapture;
using namespace std::chrono_literals;

std::vector<BatchEvent> decodeAll(const RecordingSink& sink) {
  auto decoded = testing::DecodeBatchEvents(sink);
  EXPECT_TRUE(decoded.ok()) << decoded.error;
  return decoded.value;
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

std::string describe(const model::LogData& r) {
  return "{" + r.Level + "|" + r.JobId + "|" + r.ServiceName + "|" + r.Time + "|" + r.FunctionName +
         "|" + r.Data + "}";
}

// Equal record lists, or the first place where they part.
::testing::AssertionResult sameRecords(const model::Batch& got, const model::Batch& want) {
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (!(got[i] == want[i])) {
      return ::testing::AssertionFailure() << "record " << i << " differs:\n got  "
                                           << describe(got[i]) << "\n want " << describe(want[i]);
    }
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure()
           << got.size() << " records, want " << want.size() << "; first extra: "
           << describe(got.size() > want.size() ? got[want.size()] : want[got.size()]);
  }
  return ::testing::AssertionSuccess();
}

TEST(Receiver, keeps_every_connection_stream_whole_when_cut_into_random_writes) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());

  constexpr int kConnections = 6;
  constexpr std::size_t kRecords = 2500;
  std::vector<std::string> streams(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    gen::StreamOptions o;
    o.seed = 1000 + i;
    o.multiLineShare = 0.15;
    o.largeShare = 0.03;
    streams[i] = gen::Generate(o, kRecords);
  }
  // One peer starts in the middle of a record, as after a reconnect.
  streams[0] = "ry was too slow\n  at retry (job.go:7)\n" + streams[0];

  std::vector<std::string> peers(kConnections);
  std::vector<std::thread> senders;
  for (int i = 0; i < kConnections; ++i) {
    senders.emplace_back([&, i] {
      Result<int> c = gen::Connect("127.0.0.1", r.port);
      ASSERT_TRUE(c.ok()) << c.error;
      peers[i] = LocalAddress(c.value);
      std::mt19937_64 rng(77 + i);
      gen::WriteOptions w{1, 700, 300};
      EXPECT_TRUE(gen::WriteAll(c.value, streams[i], w, rng).ok());
      // Returns once the receiver has closed its side: all emitted by then.
      gen::CloseAndDrain(c.value);
    });
  }
  for (auto& t : senders) t.join();

  std::vector<BatchEvent> events = decodeAll(*r.sink);
  auto joined = testing::JoinBySource(events);
  ASSERT_EQ(joined.size(), static_cast<std::size_t>(kConnections));
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i) + " from " + peers[i]);
    const std::string prefix = "tcp:" + peers[i] + "#";
    auto found = joined.end();
    for (auto it = joined.begin(); it != joined.end(); ++it) {
      if (it->first.rfind(prefix, 0) == 0) {
        ASSERT_EQ(found, joined.end()) << "two sources for one connection";
        found = it;
      }
    }
    ASSERT_NE(found, joined.end()) << "no events from " << prefix;
    const model::Batch whole = ingest::parsingLogData(streams[i]).batch;
    ASSERT_EQ(whole.size(), kRecords + (i == 0 ? 1 : 0));  // the generator's records all parse
    EXPECT_TRUE(sameRecords(found->second, whole));
    EXPECT_NE(log.Text().find("connection is closed from client; " + peers[i]), std::string::npos);
  }
}

TEST(Receiver, emits_one_event_per_read_and_logs_each_read) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  const std::string date = today();
  const std::vector<std::string> writes = {
      "<6> " + date + "T10:00:00+09:00 node1 payd[812]: [night-run][billing] first\n",
      "  second line\n",
      "<4> " + date + "T25:00:00+09:00 node1 payd[812]: [night-run][billing] bad hour\n",
      "<6> " + date + "T1",  // a head not complete yet: nothing to parse
  };
  Result<int> c = gen::Connect("127.0.0.1", r.port);
  ASSERT_TRUE(c.ok()) << c.error;
  const std::string peer = LocalAddress(c.value);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_TRUE(gen::WriteAll(c.value, writes[i], {}, rng).ok());
    // Waiting for the event makes each write exactly one read.
    ASSERT_TRUE(r.sink->WaitForEvents(i + 1, 10s)) << "no event for write " << i;
  }
  gen::CloseAndDrain(c.value);

  const std::vector<BatchEvent> events = decodeAll(*r.sink);
  ASSERT_EQ(events.size(), writes.size() + 1);  // plus what was kept back at the end
  for (const auto& e : events) EXPECT_EQ(e.source.rfind("tcp:" + peer + "#", 0), 0u) << e.source;

  const model::LogData first{"Info", "night-run", "billing", date + " 10:00:00", "", "first"};
  EXPECT_TRUE(sameRecords(events[0].records, {first}));
  EXPECT_FALSE(events[0].continues);

  // The newline held back from the first read belongs to the message.
  ASSERT_EQ(events[1].records.size(), 1u);
  EXPECT_TRUE(events[1].continues);
  EXPECT_EQ(events[1].records[0].Data, "\n  second line");

  const model::LogData bad{"Warn", "night-run", "billing", "", "", "bad hour"};
  EXPECT_TRUE(sameRecords(events[2].records, {bad}));
  EXPECT_FALSE(events[2].continues);

  // A read with no whole record yet still reaches the page: a batch of its
  // header and source alone.
  EXPECT_TRUE(events[3].records.empty());
  EXPECT_FALSE(events[3].continues);
  EXPECT_EQ(r.sink->Events()[3].batch.size(),
            transfer::kBatchHeaderBytes + transfer::PadTo4(events[3].source.size()));

  // At the end the kept head is parsed as it stands.
  ASSERT_EQ(events[4].records.size(), 1u);
  EXPECT_EQ(events[4].records[0].Level, "Info");
  EXPECT_EQ(events[4].records[0].Time, "");

  const std::string text = log.Text();
  for (const auto& w : writes) {
    EXPECT_NE(text.find("received length: " + std::to_string(w.size()) + " from " + peer + "\n"),
              std::string::npos)
        << w;
    // The chunk itself, its line ends written as escapes.
    std::string escaped;
    for (char ch : w) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    EXPECT_NE(text.find(escaped), std::string::npos) << "chunk not logged: " << w;
  }
  EXPECT_NE(text.find("fail to receive data parsing; err:"), std::string::npos);
  EXPECT_NE(text.find("connection is closed from client; " + peer), std::string::npos);
}

// A sender must not reach the user's terminal through the diagnostic log:
// neither escape sequences nor a line break that starts a forged entry.
TEST(Receiver, logs_received_control_bytes_as_escapes_on_one_line) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  const std::string date = today();
  const std::string forged = "2026-01-01 00:00:00.000000000Z \x1b[31;1m ERROR\x1b[0m forged";
  const struct {
    const char* what;
    std::string write;
    std::string logged;  // must appear in the log as it stands
  } cases[] = {
      {"escape sequences and a forged entry",
       "<6> " + date + "T10:00:00+09:00 h a[1]: [j][s] hi\x1b[2J\x07\tx\r\n" + forged + "\n",
       "hi\\x1b[2J\\x07\\tx\\r\\n2026-01-01 00:00:00.000000000Z \\x1b[31;1m ERROR\\x1b[0m "
       "forged\\n"},
      {"a record whose time is unreadable",
       "<4> " + date + "T25:00:00+09:00 h a[1]: [j][s] \x1b]0;owned\x07\x7f\n",
       "\\x1b]0;owned\\x07\\x7f"},
  };
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Result<int> c = gen::Connect("127.0.0.1", r.port);
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_TRUE(gen::WriteAll(c.value, cases[i].write, {}, rng).ok());
    gen::CloseAndDrain(c.value);
    EXPECT_NE(log.Text().find(cases[i].logged), std::string::npos);
  }
  const std::string text = log.Text();
  EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(text.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(text.find("\x07"), std::string::npos);
  EXPECT_EQ(text.find("\n" + forged), std::string::npos);
  EXPECT_NE(text.find("fail to receive data parsing; err:"), std::string::npos);
}

// The page decodes each text of a batch in one pass as UTF-8, so every text
// must be well-formed while carrying the same values as the JSON writer's
// form (each byte that is not UTF-8 becomes U+FFFD).
TEST(Receiver, writes_non_utf8_bytes_as_replacements_with_the_same_values) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  const std::string message = "\xED\x95\x9C\xEA\xB8\x80 caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF end";
  const std::string write = "<6> " + today() +
                            "T10:00:00+09:00 node1 payd[812]: [job\xC3\xA9\xFE][billing] " +
                            message + "\n";
  Result<int> c = gen::Connect("127.0.0.1", r.port);
  ASSERT_TRUE(c.ok()) << c.error;
  std::mt19937_64 rng(1);
  ASSERT_TRUE(gen::WriteAll(c.value, write, {}, rng).ok());
  gen::CloseAndDrain(c.value);

  const auto raw = r.sink->Events();
  ASSERT_FALSE(raw.empty());
  for (const auto& e : raw) {
    const Result<transfer::BatchView> checked =
        transfer::CheckBatch(e.batch.data(), e.batch.size());
    ASSERT_TRUE(checked.ok()) << checked.error;
    EXPECT_TRUE(text::IsUtf8(checked.value.dataText));
    EXPECT_TRUE(text::IsUtf8(checked.value.wordText));
    EXPECT_TRUE(text::IsUtf8(checked.value.source));
  }
  // What the ordinary writer's form reads back as.
  const auto want = json::DecodeLogList(json::EncodeLogList(ingest::parsingLogData(write).batch));
  ASSERT_TRUE(want.ok()) << want.error;
  const std::vector<BatchEvent> events = decodeAll(*r.sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(sameRecords(events[0].records, want.value));
  ASSERT_EQ(events[0].records.size(), 1u);
  EXPECT_EQ(events[0].records[0].JobId, "job\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(events[0].records[0].Data,
            "\xED\x95\x9C\xEA\xB8\x80 caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD end");
}

TEST(Receiver, peer_that_closes_without_sending_gives_no_event) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  Result<int> c = gen::Connect("127.0.0.1", r.port);
  ASSERT_TRUE(c.ok()) << c.error;
  const std::string peer = LocalAddress(c.value);
  gen::CloseAndDrain(c.value);
  EXPECT_NE(log.Text().find("connection is closed from client; " + peer), std::string::npos);
  EXPECT_TRUE(r.sink->Events().empty());
}

TEST(Receiver, run_logs_a_failed_listen_and_returns) {
  StderrCapture log;
  RunningReceiver first = StartReceiver();
  ASSERT_FALSE(first.port.empty());
  // A port held by a running receiver, numbers that name no port, a name
  // that is no service.
  const std::vector<std::string> ports = {first.port, "99999", "-1", "no-such-service"};
  for (const std::string& port : ports) {
    SCOPED_TRACE("port " + port);
    // A Run that wrongly listens never returns: leave it behind, detached.
    auto sink = std::make_shared<RecordingSink>();
    auto returned = std::make_shared<std::promise<void>>();
    auto done = returned->get_future();
    std::thread([port, sink, returned] {
      ingest::Run(port, *sink);
      returned->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Run kept running";
    EXPECT_NE(log.Text().find("fail to bind address to " + port + "\nerror : "), std::string::npos);
    EXPECT_TRUE(sink->Events().empty());
  }

  // The receiver that holds the port goes on.
  Result<int> c = gen::Connect("127.0.0.1", first.port);
  ASSERT_TRUE(c.ok()) << c.error;
  std::mt19937_64 rng(1);
  ASSERT_TRUE(gen::WriteAll(c.value,
                            "<6> " + today() + "T10:00:00+09:00 h a[1]: [j][s] still here\n", {},
                            rng)
                  .ok());
  gen::CloseAndDrain(c.value);
  auto events = decodeAll(*first.sink);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].records.size(), 1u);
  EXPECT_EQ(events[0].records[0].Data, "still here");
}

// The number the page is told (App.ListenPort) is the one Run listens on,
// and a text Run refuses is refused with Run's own error.
TEST(Receiver, port_number_reads_the_port_text_as_run_does) {
  const struct {
    std::string port;
    int number;         // when it is read
    std::string error;  // when it is refused
  } cases[] = {
      {"20716", 20716, ""},
      {"00080", 80, ""},
      {"65535", 65535, ""},
      {"", 0, ""},
      {"http", 80, ""},  // from the system's list of services
      {"65536", 0, "listen tcp :65536: invalid port"},
      {"99999999999999999999", 0, "listen tcp :99999999999999999999: invalid port"},
      {"-1", 0, "listen tcp :-1: unknown port"},
      {" 80", 0, "listen tcp : 80: unknown port"},
      {"no-such-service", 0, "listen tcp :no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("port \"" + c.port + "\"");
    const Result<int> number = ingest::PortNumber(c.port);
    EXPECT_EQ(number.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(number.value, c.number);
    }
  }
}

std::size_t virtualMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Under AddressSanitizer or ThreadSanitizer the allocator is the sanitizer's:
// freed blocks wait in a quarantine and every thread has shadow memory of its
// own, so resident memory says nothing about what the receiver keeps.
constexpr bool kSanitizerAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Counts events and drops them, so that only the receiver holds memory; and
// counts the times the reader said it went quiet.
class CountingSink : public events::EventSink {
 public:
  void Emit(std::string_view, std::string) override { ++count; }
  void EmitRecords(const events::RecordBatch&, std::string_view, bool) override { ++count; }
  void ReleaseThreadMemory() override { ++released; }
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> released{0};
};

TEST(Receiver, quiet_connection_gives_back_the_memory_of_a_large_read) {
  // Freed large blocks go straight back to the system, so that what stays
  // resident is what the connection keeps, not what the allocator caches.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  StderrCapture log;  // the reads are logged whole
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Room to queue the whole burst, so that one read takes it in one go.
  int queue = 64 << 20;
  if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &queue, sizeof queue) != 0) {
    close(fds[0]);
    close(fds[1]);
    GTEST_SKIP() << "cannot queue a large burst without CAP_NET_ADMIN";
  }
  std::string burst;
  const std::string line =
      "<6> " + today() + "T10:00:00+09:00 h a[1]: [job][svc] " + std::string(60, 'x') + "\n";
  while (burst.size() < (std::size_t{16} << 20)) burst += line;
  const std::size_t before = residentBytes();

  std::mt19937_64 rng(1);
  ASSERT_TRUE(gen::WriteAll(fds[1], burst, {}, rng).ok());
  burst = std::string();
  CountingSink sink;
  std::thread reader([fd = fds[0], &sink] { ingest::ConnHandler(fd, "burst:1", sink); });

  // The burst was read (the connection stays open and silent) ...
  int unread = 1;
  for (int i = 0; i < 1000 && (sink.count == 0 || unread > 0); ++i) {
    std::this_thread::sleep_for(10ms);
    ioctl(fds[0], FIONREAD, &unread);
  }
  ASSERT_EQ(unread, 0);
  // ... by reads of which one at least was large.
  std::size_t largest = 0;
  {
    const std::string text = log.Text();
    for (std::size_t at = 0; (at = text.find("received length: ", at)) != std::string::npos;) {
      at += 17;
      largest = std::max<std::size_t>(largest, std::stoull(text.substr(at, 20)));
    }
  }
  ASSERT_GE(largest, ingest::kLargeRead);

  // Once quiet, what the read occupied goes back to the system.
  if (!kSanitizerAllocator) {
    std::size_t after = residentBytes();
    for (int i = 0; i < 100 && after > before + (std::size_t{4} << 20); ++i) {
      std::this_thread::sleep_for(100ms);
      after = residentBytes();
    }
    EXPECT_LT(after, before + (std::size_t{4} << 20))
        << "resident before " << before << ", after the quiet time " << after;
  }
  // The sink was told too, so that it can let go of what it keeps for the
  // connection's next batch.
  for (int i = 0; i < 100 && sink.released == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(sink.released, 1u);

  // The connection still works after giving its pages back.
  const std::size_t events = sink.count;
  ASSERT_TRUE(gen::WriteAll(fds[1], line, {}, rng).ok());
  close(fds[1]);
  reader.join();
  EXPECT_GT(sink.count, events);
}

// Thousands of connections that each sent a line and then stay open must not
// each keep the memory of a read: after the quiet time a reader holds about
// its thread's own stack, whatever the size of its last read.
TEST(Receiver, quiet_connections_give_back_the_memory_of_small_reads) {
  StderrCapture log;
  auto sink = std::make_shared<CountingSink>();
  const std::string port = testing::StartReceiverWith(sink);
  ASSERT_FALSE(port.empty());
  constexpr int kConnections = 200;
  const std::string line =
      "<6> " + today() + "T10:00:00+09:00 h a[1]: [job][svc] " + std::string(300, 'x') + "\n";
  // A first connection's reader settles the allocator's own first costs.
  Result<int> warm = gen::Connect("127.0.0.1", port);
  ASSERT_TRUE(warm.ok()) << warm.error;
  ASSERT_EQ(send(warm.value, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  for (int i = 0; i < 500 && sink->count < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ingest::kQuietAfterMs + 500));
  const std::size_t before = residentBytes();

  std::vector<int> open;
  for (int i = 0; i < kConnections; ++i) {
    Result<int> c = gen::Connect("127.0.0.1", port);
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(send(c.value, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    open.push_back(c.value);
  }
  for (int i = 0; i < 1000 && sink->count < 1 + kConnections; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sink->count, 1u + kConnections);
  if (!kSanitizerAllocator) {
    std::size_t after = residentBytes();
    for (int i = 0; i < 40 && (after - before) / kConnections > (64u << 10); ++i) {
      std::this_thread::sleep_for(100ms);
      after = residentBytes();
    }
    EXPECT_LE((after - before) / kConnections, 64u << 10)
        << "resident before " << before << ", with " << kConnections << " quiet connections "
        << after;
  }
  // Every reader said it went quiet, and gave its memory back.
  for (int i = 0; i < 100 && sink->released < 1u + kConnections; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(sink->released, 1u + kConnections);
  for (int fd : open) close(fd);
  close(warm.value);
}

// At its descriptor limit the receiver leaves connections queued instead of
// taking the descriptors the rest of the program needs, and takes them, with
// every byte they sent, once descriptors are free again; it says so once
// rather than failing accept after accept.
TEST(Receiver, holds_back_connections_at_the_descriptor_limit_and_loses_none) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  // Once the harness's own probe connection has gone, a limit just above
  // what the process holds: the table is as full as the reserve allows.
  for (int i = 0;
       i < 500 && log.Text().find("connection is closed from client") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = fcntl(2, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  // The highest limit whose reserve leaves no room for a connection.
  long limit = lowest + 1;
  for (long l = lowest + 1; l <= 2L * lowest + 8; ++l) {
    if (l - ingest::DescriptorReserve(l) <= lowest) limit = l;
  }
  ASSERT_GE(limit, lowest + 2);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The sender is a process of its own, with descriptors to spare.
  const std::string sender = "ulimit -Sn " + std::to_string(saved.rlim_cur) + " && " +
                             std::string(LUMAXO_BINARY_DIR) +
                             "/tools/lumaxo-send/lumaxo-send --port " + r.port +
                             " --connections 20 --count 5 --rate 50 --seed 3";
  auto sent = std::async(std::launch::async, [&] { return std::system(sender.c_str()); });
  ASSERT_EQ(sent.get(), 0);  // everything sent, waiting in the listen queue
  std::this_thread::sleep_for(300ms);
  // The one accept already waiting when the limit fell may take one.
  EXPECT_LE(testing::JoinBySource(decodeAll(*r.sink)).size(), 1u)
      << "connections were taken past the reserve";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  std::size_t records = 0;
  for (int i = 0; i < 500 && records < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    records = 0;
    for (const auto& [source, list] : testing::JoinBySource(decodeAll(*r.sink))) {
      records += list.size();
    }
  }
  EXPECT_EQ(records, 100u);
  const std::string text = log.Text();
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
      ++n;
    return n;
  };
  EXPECT_EQ(count("holding back new connections"), 1u) << text.substr(0, 2000);
  EXPECT_EQ(count("fail to accept"), 0u);
}

TEST(Receiver, connection_without_a_receive_buffer_is_closed_and_others_go_on) {
  StderrCapture log;
  RunningReceiver r = StartReceiver();
  ASSERT_FALSE(r.port.empty());
  const std::size_t used = virtualMemoryBytes();
  if (used > (std::size_t{64} << 30)) GTEST_SKIP() << "address space reserved (sanitizer?)";

  // Room for a reader thread's stack, not for its 80 MB buffer.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = used + (40u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  Result<int> starved = gen::Connect("127.0.0.1", r.port);
  std::string starvedPeer;
  bool closedByReceiver = false;
  if (starved.ok()) {
    starvedPeer = LocalAddress(starved.value);
    timeval wait{10, 0};
    setsockopt(starved.value, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    closedByReceiver = recv(starved.value, &byte, 1, 0) == 0;
    close(starved.value);
  }
  setrlimit(RLIMIT_AS, &saved);
  ASSERT_TRUE(starved.ok()) << starved.error;
  EXPECT_TRUE(closedByReceiver);
  EXPECT_NE(log.Text().find("fail to allocate the receive buffer for " + starvedPeer),
            std::string::npos);

  Result<int> fed = gen::Connect("127.0.0.1", r.port);
  ASSERT_TRUE(fed.ok()) << fed.error;
  std::mt19937_64 rng(1);
  ASSERT_TRUE(gen::WriteAll(fed.value, "<6> " + today() + "T10:00:00+09:00 h a[1]: [j][s] served\n",
                            {}, rng)
                  .ok());
  gen::CloseAndDrain(fed.value);
  auto events = decodeAll(*r.sink);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source.rfind("tcp:" + starvedPeer + "#", 0), std::string::npos);
  ASSERT_EQ(events[0].records.size(), 1u);
  EXPECT_EQ(events[0].records[0].Data, "served");
}

}  // namespace
}  // namespace lumaxo

namespace lumaxo {
namespace {

// Holds events like the window's event queue: emitting packs the records
// and takes their batch's bytes from a budget, and only Drain, run by the
// test, passes them on and gives it back.
class BoundedSink : public events::EventSink {
 public:
  explicit BoundedSink(std::size_t limit) : budget(limit) {}

  void Emit(std::string_view name, std::string argsJson) override {
    hold({std::string(name), std::move(argsJson), {}});
  }
  void EmitRecords(const events::RecordBatch& records, std::string_view source,
                   bool continues) override {
    hold(testing::RecordsEvent(records, source, continues));
  }
  // Passes on what is held; returns the records passed on so far.
  std::size_t Drain() {
    std::vector<RecordingSink::Event> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(held_);
    }
    for (auto& e : taken) {
      budget.Give(bytesOf(e));
      if (e.batch.size() >= transfer::kBatchHeaderBytes) {
        records_ += transfer::ReadU32(reinterpret_cast<const unsigned char*>(e.batch.data()) +
                                      4 * transfer::kRecords);
      }
      out.Record(std::move(e));
    }
    return records_;
  }

  util::ByteBudget budget;
  RecordingSink out;

 private:
  static std::size_t bytesOf(const RecordingSink::Event& e) {
    return e.argsJson.size() + e.batch.size();
  }
  void hold(RecordingSink::Event e) {
    if (!budget.Take(bytesOf(e))) return;  // closed: the test is over
    std::lock_guard lock(mu_);
    held_.push_back(std::move(e));
  }

  std::mutex mu_;
  std::vector<RecordingSink::Event> held_;
  std::size_t records_ = 0;  // drainer only
};

// The kernel's largest receive and send buffers: what a connection can hold
// in flight while nobody reads it.
std::size_t socketBuffersMax() {
  auto third = [](const char* path, std::size_t fallback) {
    std::ifstream in(path);
    std::size_t low = 0, initial = 0, max = 0;
    return in >> low >> initial >> max ? max : fallback;
  };
  return third("/proc/sys/net/ipv4/tcp_rmem", 6 << 20) +
         third("/proc/sys/net/ipv4/tcp_wmem", 4 << 20);
}

// Waits up to `limit` for `done`; false on time-out.
template <class F>
bool waitUntil(F done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A sink that stops taking events (a frozen page) must stop the receiver
// reading, so the sender meets TCP's back-pressure; once the sink drains,
// every record arrives, in order. Every wait is bounded: a fault fails with
// its reason instead of hanging, and the sink is closed on the way out so
// that the receiver's thread never stays stuck in it.
TEST(Receiver, stops_reading_while_the_event_queue_is_full_and_loses_nothing) {
  StderrCapture log;  // every read is logged
  constexpr std::size_t kLimit = 64 << 10;
  auto sink = std::make_shared<BoundedSink>(kLimit);
  const std::string port = testing::StartReceiverWith(sink);
  ASSERT_FALSE(port.empty());

  const std::string head = "<6> " + today() + "T10:00:00+09:00 node1 payd[812]: [job][svc] ";
  const std::string padding(400, 'x');
  auto data = [&](std::size_t i) { return "record " + std::to_string(i) + " " + padding; };
  // A sender that is never held back passes this long before the end: the
  // sink's bound, a read and both sockets' buffers, several times over.
  const std::size_t maxRecords = (3 * socketBuffersMax() + (8 << 20)) / (head.size() + 420);

  Result<int> c = gen::Connect("127.0.0.1", port);
  ASSERT_TRUE(c.ok()) << c.error;
  // A fixed send buffer: what the sender's side holds does not grow.
  int sendBuffer = 64 << 10;
  setsockopt(c.value, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  timeval replyWait{30, 0};  // bounds CloseAndDrain's wait for the receiver's close
  setsockopt(c.value, SOL_SOCKET, SO_RCVTIMEO, &replyWait, sizeof replyWait);

  std::atomic<bool> stopWriting{false}, writerDone{false}, writeFailed{false}, stopDraining{false};
  std::atomic<std::size_t> written{0}, recordsWritten{0}, recordsOut{0};
  std::thread writer([&] {
    std::string chunk;
    std::size_t i = 0;
    while (!stopWriting && i < maxRecords) {
      chunk.clear();
      for (std::size_t end = std::min(i + 64, maxRecords); i < end; ++i) {
        chunk += head + data(i) + "\n";
      }
      std::string_view rest = chunk;
      while (!rest.empty()) {
        const ssize_t n = ::send(c.value, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          writeFailed = true;
          writerDone = true;
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        written += static_cast<std::size_t>(n);
      }
      recordsWritten = i;
    }
    writerDone = true;
  });
  std::thread drainer;
  // On any way out: the receiver's thread and the writer are let go, and
  // both threads joined.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    sink->budget.Close();
    stopWriting = true;
    stopDraining = true;
    if (!writerDone) shutdown(c.value, SHUT_RDWR);
    writer.join();
    if (drainer.joinable()) drainer.join();
    close(c.value);
  }};

  // Nothing drains: the receiver's thread ends up waiting on the full sink...
  ASSERT_TRUE(waitUntil([&] { return sink->budget.waiting() > 0 || writerDone; }, 60s))
      << "the receiver neither waited on the full sink nor read everything; " << written
      << " bytes written";
  ASSERT_EQ(sink->budget.waiting(), 1u)
      << "the receiver read the whole stream (" << written << " bytes) into a full sink";
  // ...and, as it reads no more, the writer stalls once the sockets' buffers
  // are full (no progress for a second), long before its end.
  std::size_t last = written, still = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (writerDone) return true;
        std::this_thread::sleep_for(100ms);
        const std::size_t now = written;
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 10;
      },
      60s))
      << "the writer kept going for a minute with the sink full";
  ASSERT_FALSE(writerDone) << "the whole stream (" << written
                           << " bytes) went through while the sink was full";
  EXPECT_EQ(sink->budget.waiting(), 1u);
  EXPECT_GE(sink->budget.held(), kLimit);
  RecordProperty("bytes_written_at_the_stall", std::to_string(written.load()));
  EXPECT_TRUE(sink->out.Events().empty());

  // Draining lets it go on: the writer ends its stream a little further on.
  stopWriting = true;
  drainer = std::thread([&] {
    while (!stopDraining) {
      recordsOut = sink->Drain();
      std::this_thread::sleep_for(1ms);
    }
    recordsOut = sink->Drain();
  });
  ASSERT_TRUE(waitUntil([&] { return writerDone.load(); }, 60s))
      << "the writer stayed stuck while the sink drained; " << written << " bytes written";
  ASSERT_FALSE(writeFailed) << "a write failed after " << written << " bytes";
  const std::size_t records = recordsWritten;
  RecordProperty("records_sent", std::to_string(records));
  // The receiver closes once it has read and passed on the end of the stream.
  gen::CloseAndDrain(c.value);
  c.value = -1;
  EXPECT_TRUE(waitUntil([&] { return recordsOut >= records; }, 60s))
      << recordsOut << " of " << records << " records came out";
  stopDraining = true;
  drainer.join();

  const auto joined = testing::JoinBySource(decodeAll(sink->out));
  ASSERT_EQ(joined.size(), 1u);
  const model::Batch& got = joined.begin()->second;
  ASSERT_EQ(got.size(), records);
  for (std::size_t i = 0; i < records; ++i) {
    ASSERT_EQ(got[i].Data, data(i)) << "record " << i;
  }
}

}  // namespace
}  // namespace lumaxo
