// Receiver throughput over loopback, beside a plain loopback read of the same
// bytes in the same iteration (the machines are shared and noisy, so only the
// ratio is comparable between runs).
//
//   build/bench/receiver_bench
//
// Each iteration sends a generated stream (lumaxo-send's generator: ~115
// bytes a record, 20 job ids, all levels, some multi-line and some 1-4 KB
// messages, quotes, backslashes, tabs, non-ASCII) four times over one
// connection on 127.0.0.1, twice: once into a plain reader that only counts
// bytes, once into ConnHandler, which logs, carries and parses every read.
// The sink packs each read's records into a byte batch for the page, with one
// writer kept warm, as the shell's connection threads do (it keeps no slot).
// The diagnostic log (every chunk is logged) goes to /dev/null while the
// receiver runs.
//
// Counters:
//   MB_per_s, plain_MB_per_s   wall-clock speed of the receiver / plain read
//   x_plain                    receiver over plain, wall-clock (target >= 0.1)
//   MB_per_cpu_s, plain_...    the same per CPU second of the reading thread;
//   x_plain_cpu                the plain reader's thread does little (the
//                              sender's thread does most of the copying), so
//                              this ratio is the harsher one
//   faults_per_MB              page faults of the receiving thread
//   KB_per_read, batch_x_input read size; batch bytes per input byte

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ingest/receiver.h"
#include "lumaxo-send/generator.h"
#include "lumaxo-send/sender.h"
#include "transfer/shared_batch.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kStreamBytes = 64u << 20;
// Sent this many times over each connection: connections to a log viewer live
// long, so the per-connection start (fresh buffers) should not dominate.
constexpr int kRepeats = 4;
constexpr std::size_t kReceiveBufferSize = 81'920'000;

const std::string& stream() {
  static const std::string kBytes = [] {
    std::string s;
    s.reserve(kStreamBytes + 8192);
    lumaxo::gen::StreamOptions options;
    options.seed = 42;
    lumaxo::gen::Generator(options).AppendBytes(s, kStreamBytes);
    return s;
  }();
  return kBytes;
}

class CountingSink : public lumaxo::events::EventSink {
 public:
  void Emit(std::string_view, std::string argsJson) override {
    bytes += argsJson.size();
    ++events;
  }
  void EmitRecords(const lumaxo::events::RecordBatch& records, std::string_view source,
                   bool continues) override {
    writer.Begin(records.dataBytes());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const lumaxo::events::RecordFields r = records.at(i);
      writer.Add(r.jobId, r.level, r.serviceName, r.time, r.functionName, r.data);
    }
    const auto packed = writer.Pack(source, continues);
    bytes += packed.ok() ? packed.value.size() : 0;
    ++events;
  }
  lumaxo::transfer::SharedBatchWriter writer;
  std::size_t bytes = 0;
  std::size_t events = 0;
};

// One loopback connection: a thread writes `bytes` in 1 MB writes and closes;
// `serve` gets the accepted socket.
struct Timing {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of the serving thread
  long faults = 0;  // minor page faults of the serving thread
};

long threadFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class Serve>
Timing overLoopback(const std::string& bytes, Serve serve) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  std::thread sender([&] {
    lumaxo::Result<int> c = lumaxo::gen::Connect("127.0.0.1", port);
    if (!c.ok()) return;
    std::mt19937_64 rng(1);
    for (int i = 0; i < kRepeats; ++i) {
      lumaxo::gen::WriteAll(c.value, bytes, {1u << 20, 1u << 20, 0}, rng);
    }
    lumaxo::gen::CloseAndDrain(c.value);
  });
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
  const std::string peerText = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
  const auto start = Clock::now();
  const double cpuStart = threadCpuSeconds();
  const long faultsStart = threadFaults();
  serve(fd, peerText);
  const long faults = threadFaults() - faultsStart;
  const double cpuEnd = threadCpuSeconds();
  const auto end = Clock::now();
  sender.join();
  close(listener);
  return {std::chrono::duration<double>(end - start).count(), cpuEnd - cpuStart, faults};
}

void BM_ReceiverLoopback(benchmark::State& state) {
  const std::string& bytes = stream();
  std::unique_ptr<char[]> plainBuffer(new char[kReceiveBufferSize]);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Timing plain, receiver;
  std::size_t eventBytes = 0, events = 0;
  for (auto _ : state) {
    std::size_t received = 0;
    const Timing p = overLoopback(bytes, [&](int fd, const std::string&) {
      for (ssize_t n; (n = recv(fd, plainBuffer.get(), kReceiveBufferSize, 0)) > 0;) received += n;
      close(fd);
    });
    plain.wall += p.wall;
    plain.cpu += p.cpu;
    if (received != bytes.size() * kRepeats) state.SkipWithError("plain read lost bytes");

    CountingSink sink;
    const int savedStderr = dup(2);
    dup2(devNull, 2);
    const Timing r = overLoopback(bytes, [&](int fd, const std::string& peer) {
      lumaxo::ingest::ConnHandler(fd, peer, sink);
    });
    dup2(savedStderr, 2);
    close(savedStderr);
    receiver.wall += r.wall;
    receiver.cpu += r.cpu;
    receiver.faults += r.faults;
    eventBytes += sink.bytes;
    events += sink.events;
    state.SetIterationTime(r.wall);
    if (sink.events == 0) state.SkipWithError("no events");
  }
  close(devNull);
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes.size()) * kRepeats / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size() * kRepeats));
  state.counters["MB_per_s"] = mb * n / receiver.wall;
  state.counters["plain_MB_per_s"] = mb * n / plain.wall;
  state.counters["x_plain"] = plain.wall / receiver.wall;
  state.counters["MB_per_cpu_s"] = mb * n / receiver.cpu;
  state.counters["plain_MB_per_cpu_s"] = mb * n / plain.cpu;
  state.counters["x_plain_cpu"] = plain.cpu / receiver.cpu;
  state.counters["faults_per_MB"] = static_cast<double>(receiver.faults) / (mb * n);
  state.counters["KB_per_read"] = mb * 1e3 * n / static_cast<double>(events);
  state.counters["batch_x_input"] = static_cast<double>(eventBytes) / (mb * 1e6 * n);
}

}  // namespace

BENCHMARK(BM_ReceiverLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
