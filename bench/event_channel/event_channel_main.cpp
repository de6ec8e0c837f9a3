// Event channel benchmark: emits JSON events from a worker thread into the
// real window and times until the page's handler has seen the last event.
//
//   bench/event_channel/run.sh            (Xvfb, private bus, temporary HOME)
//
// The channel carries the program's small events; records go to the page as
// byte batches, which bench/transfer measures, and this channel refuses them
// (and any event larger than one script). Its events here carry records as
// JSON lists all the same, under an event of the benchmark's own: a payload
// of the same shape and size gives bench/transfer/run.sh its yardstick.
//
// Runs: 100,000 events of one record; 10,000 events of 1,000 records. For
// each: events/s and MB/s from the first emit to the page's last handler call, the longest stall of
// the user-interface loop (wall time, and the UI thread's own processor time in that stretch: the
// machines are shared, and a thread waiting for a core is not a thread at work) and of the page's
// script thread; all stalls in milliseconds. The page's own JSON.parse speed on the same kind of
// batch is measured in the same run as the yardstick (ratio).
#include <simdjson.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gtk/gtk_shell.h"
#include "gtk/loop_probe.h"
#include "json/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumaxo::shell::BoundObject;
using lumaxo::shell::CallOutcome;
using lumaxo::shell::Shell;

// The page reports through two calls: Ready once subscribed, Done per run.
class BenchObject : public BoundObject {
 public:
  CallOutcome Call(std::string_view method, std::string_view argsJson) override {
    std::lock_guard lock(mu_);
    if (method == "Ready") {
      ready_ = true;
    } else {
      done_ = std::string(argsJson);
      doneAt_ = Clock::now();
    }
    cv_.notify_all();
    return {"", ""};
  }
  bool Has(std::string_view method) const override { return method == "Ready" || method == "Done"; }

  void WaitReady() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // The next Done report: its JSON and when it arrived.
  std::pair<std::string, Clock::time_point> WaitDone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.has_value(); });
    auto out = std::make_pair(*done_, doneAt_);
    done_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::optional<std::string> done_;
  Clock::time_point doneAt_;
};

lumaxo::model::Batch makeBatch(std::size_t records, std::size_t offset) {
  lumaxo::model::Batch batch;
  batch.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t n = offset + i;
    batch.push_back({"Info", "job-" + std::to_string(n % 7), "bench-service", "2023-03-03 14:05:09",
                     "handleRequest",
                     "request " + std::to_string(n) +
                         " handled in 12 ms; user=alice path=/api/v1/items?page=3\n"});
  }
  return batch;
}

std::string eventArgs(const lumaxo::model::Batch& batch) {
  std::string args = "[";
  lumaxo::json::AppendLogList(args, batch);
  args += R"(,{"source":"bench","continues":false}])";
  return args;
}

struct Report {
  double events = 0, records = 0, pageMs = 0, pageStallMs = 0, bytes = 0;
  std::string lastData;
};

Report parseReport(const std::string& argsJson) {
  Report r;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(argsJson).get(doc)) return r;
  simdjson::dom::element o = doc.at(0);
  auto number = [&](const char* key) {
    double v = 0;
    if (o[key].get_double().get(v)) {
      int64_t i = 0;
      if (!o[key].get_int64().get(i)) v = static_cast<double>(i);
    }
    return v;
  };
  r.events = number("events");
  r.records = number("records");
  r.pageMs = number("pageMs");
  r.pageStallMs = number("pageStallMs");
  r.bytes = number("bytes");
  std::string_view last;
  if (!o["lastData"].get_string().get(last)) r.lastData = std::string(last);
  return r;
}

void drive(Shell* shell, BenchObject* bench) {
  bench->WaitReady();
  lumaxo::gtk::StartLoopProbe();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lumaxo::gtk::TakeLongestLoopStall();

  std::printf("%-24s %7s %9s %7s %7s %7s %9s %7s %8s %8s %10s %s\n", "run", "events", "records",
              "MB", "emit s", "s", "events/s", "MB/s", "UI wall", "UI cpu", "page stall", "check");
  double channelMBs = 0;

  auto runOne = [&](const char* name, std::size_t events, const std::string& args,
                    std::size_t recordsPerEvent, const std::string& lastData) {
    shell->Emit("benchStart", "[\"" + std::string(name) + "\"," + std::to_string(events) + "]");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lumaxo::gtk::TakeLongestLoopStall();
    auto start = Clock::now();
    for (std::size_t i = 0; i < events; ++i) shell->Emit("benchRecords", args);
    double emitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto [json, doneAt] = bench->WaitDone();
    double seconds = std::chrono::duration<double>(doneAt - start).count();
    lumaxo::gtk::LoopStall ui = lumaxo::gtk::TakeLongestLoopStall();
    Report r = parseReport(json);
    double mb = static_cast<double>(args.size()) * static_cast<double>(events) / 1e6;
    bool ok = r.events == static_cast<double>(events) &&
              r.records == static_cast<double>(events * recordsPerEvent) && r.lastData == lastData;
    std::printf("%-24s %7zu %9.0f %7.1f %7.3f %7.3f %9.0f %7.1f %8.1f %8.1f %10.1f %s\n", name,
                events, r.records, mb, emitSeconds, seconds, events / seconds, mb / seconds,
                ui.wallMs, ui.cpuMs, r.pageStallMs, ok ? "whole" : "MISMATCH");
    std::fflush(stdout);
    return mb / seconds;
  };

  {
    lumaxo::model::Batch one = makeBatch(1, 42);
    runOne("100,000 x 1 record", 100000, eventArgs(one), 1, one[0].Data);
  }
  {
    lumaxo::model::Batch thousand = makeBatch(1000, 0);
    channelMBs =
        runOne("10,000 x 1,000 records", 10000, eventArgs(thousand), 1000, thousand.back().Data);
  }

  shell->Emit("baseline", "[1000,200]");
  auto [json, at] = bench->WaitDone();
  (void)at;
  Report base = parseReport(json);
  double parseMBs = base.bytes / 1e6 / (base.pageMs / 1000.0);
  std::printf(
      "\npage JSON.parse of the same batches: %.1f MB/s; channel (10,000 x 1,000) / "
      "JSON.parse = %.2f\n",
      parseMBs, channelMBs / parseMBs);
  std::fflush(stdout);
  shell->Quit();
}

}  // namespace

int main() {
  lumaxo::gtk::CaptureToolkitLog();
  static BenchObject bench;
  lumaxo::shell::WindowOptions options;
  options.title = "Lumaxo event channel benchmark";
  options.width = options.minWidth = options.maxWidth = 300;
  options.height = options.minHeight = options.maxHeight = 265;
  options.bound = &bench;
  options.startup = [](Shell* shell) { std::thread(drive, shell, &bench).detach(); };
  const lumaxo::Result<void> run = lumaxo::gtk::Run(options);
  if (!run.ok()) {
    std::fprintf(stderr, "event_channel_bench: %s\n", run.error.c_str());
    return 1;
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
