// Sends record batches through the web process extension into a real web
// view and checks or times what the page receives.
//
//   transfer_probe check   the page's records equal the JSON path's, and the
//                          records the program's decoder reads from the same
//                          bytes, for a table of texts; a malformed batch is
//                          refused, one
//                          that cannot be read is answered "retry" with the
//                          rest of its message; the page gets each batch's
//                          number and flags, and a message whose numbers or
//                          flags it could not file batches under is refused;
//                          exit status 0 when all hold
//   transfer_probe bench   a 100 MiB batch (three times) and 1,000 batches of
//                          about 100 KB: pack time, delivery time, MB/s
//
// Run under an X server (bench/transfer/run.sh, tests/transfer_desktop).
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtk/page_transfer.h"
#include "json/json.h"
#include "transfer/batch_decoder.h"
#include "transfer/byte_batch.h"
#include "transfer/shared_batch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumaxo;
using namespace lumaxo::gtk;
using namespace lumaxo::transfer;

WebKitWebView* gView = nullptr;
int gStatus = 0;
std::string gMode;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string src = LUMAXO_SOURCE_DIR;
  std::string body, type = "text/javascript";
  if (path == "/index.html") {
    body =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>transfer probe"
        "</title><script type=\"module\" src=\"/probe.js\"></script></head>"
        "<body><p id=\"status\">loading</p></body></html>";
    type = "text/html";
  } else if (path == "/probe.js") {
    body = readFile(src + "/bench/transfer/probe.js");
  } else if ((path.starts_with("/transfer/") || path.starts_with("/store/")) &&
             path.ends_with(".js") && path.find("..") == std::string::npos &&
             std::filesystem::is_regular_file(src + "/frontend/src" + path)) {
    // The page's own modules, whatever the decoder and the record list
    // import from one another.
    body = readFile(src + "/frontend/src" + path);
  } else {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(int status) {
  gStatus = status;
  gtk_main_quit();
}

// ---------------------------------------------------------------- check

int gFailures = 0;
void expect(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++gFailures;
}

model::Batch checkRecords() {
  // Each case's data, with the short texts varied alongside.
  const std::vector<std::string> data = {
      "plain ASCII line",
      "h\xC3\xA9llo w\xC3\xB6rld \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",  // é ö 한국어
      "beyond: \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E",                       // U+1F600 U+1D11E
      "cut three \xE2\x82",  // a cut sequence: one U+FFFD per byte
      "\xAC after a cut",    // its continuation, in the next record
      "cut four \xF0\x9F\x98",
      "overlong \xC0\xAF surrogate \xED\xA0\x80 high \xF4\x90\x80\x80 \xFF\xFE",
      "",
      "\xEF\xBB\xBF"
      "starts with a byte-order mark",
      std::string("nul \0 tab \t cr \r lf \n", 22),
      "script-like <b>&amp;</b> \xE2\x80\xA8 \xE2\x80\xA9 \"quoted\" \\",
  };
  model::Batch batch;
  for (std::size_t i = 0; i < data.size(); ++i) {
    model::LogData r;
    r.JobId = i < 6 ? "job-1" : (i == 7 ? "" : "j\xFFob-\xEA\xB0\x80");
    r.Level = i % 3 == 0 ? "Info" : (i % 3 == 1 ? "Warn" : "");
    r.ServiceName = i == 7 ? "" : "svc \xF0\x9F\x98\x80";
    r.Time = "2023-03-03 14:05:0" + std::to_string(i % 10);
    r.FunctionName = i == 8 ? "\xE2\x82" : "handle";
    r.Data = data[i];
    batch.push_back(r);
  }
  return batch;
}

using OneDone = std::function<void(BatchReply)>;

// The slots the probe's batches travel in, as the program's.
BatchSlots gSlots;

void sendOne(SharedBatch batch, OneDone done) {
  SharedBatches one;
  one.push_back(std::make_shared<SharedBatch>(std::move(batch)));
  SendBatchesToPage(gView, std::move(one), [done = std::move(done)](std::vector<BatchReply> r) {
    done(r.size() == 1 ? std::move(r[0])
                       : BatchReply{transfer::BatchStatus::Refused, "not one reply"});
  });
}

// A batch of a hand-made message: its descriptor and what the message says
// of it.
struct Sent {
  int fd = -1;
  std::size_t size = 0;
  std::uint64_t number = 1;
  std::uint32_t flags = 0;
};

// A message of descriptors with the sizes, numbers and flags given, past the
// sender's own checks (the descriptors are closed here); `sizesOnly` writes
// the parameters of the protocol before numbers ("at"). `done` gets the
// reply's (status, text) pairs, or none when it had another shape.
void sendMessage(std::vector<Sent> batches, std::function<void(std::vector<BatchReply>)> done,
                 bool sizesOnly = false) {
  GUnixFDList* list = g_unix_fd_list_new();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(sizesOnly ? "at" : "a(ttu)"));
  for (const Sent& b : batches) {
    g_unix_fd_list_append(list, b.fd, nullptr);
    ::close(b.fd);
    if (sizesOnly) {
      g_variant_builder_add(&builder, "t", static_cast<guint64>(b.size));
    } else {
      g_variant_builder_add(&builder, "(ttu)", static_cast<guint64>(b.size),
                            static_cast<guint64>(b.number), static_cast<guint32>(b.flags));
    }
  }
  GVariant* params = g_variant_builder_end(&builder);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      std::string(transfer::kBatchMessage).c_str(), params, list);
  g_object_unref(list);
  using Done = std::function<void(std::vector<BatchReply>)>;
  webkit_web_view_send_message_to_page(
      gView, message, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        std::vector<BatchReply> out;
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (reply != nullptr) {
          out = BatchRepliesOf(reply);
          g_object_unref(reply);
        }
        (*done)(std::move(out));
      },
      new Done(std::move(done)));
}

void sendRaw(int fd, std::size_t size, OneDone done) {
  sendMessage({{fd, size}}, [done = std::move(done)](std::vector<BatchReply> r) {
    done(r.size() == 1 ? std::move(r[0])
                       : BatchReply{transfer::BatchStatus::Refused, "not one reply"});
  });
}

int memfdWith(const std::string& bytes) {
  int fd = memfd_create("probe", MFD_CLOEXEC);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  return fd;
}

bool is(const BatchReply& r, transfer::BatchStatus status, std::string_view words) {
  return r.status == status && r.text.find(words) != std::string::npos;
}

// The number and flags the page's function was called with, from its
// answer in check mode ([records, meta, {number, flags}]).
std::string numberAndFlags(const BatchReply& r) {
  const auto parts = json::SplitArrayViews(r.text);
  return parts.ok() && parts.value.size() == 3 ? std::string(parts.value[2]) : "";
}

// A message whose parameters say something the page could not file the
// batch under is refused whole, each batch answered; the page's function
// gets a number and flags as the message gives them, the largest number
// exactly.
void checkNumbers(const std::string& good, std::function<void()> next) {
  using transfer::BatchStatus;
  struct Case {
    std::vector<Sent> batches;
    bool sizesOnly;
    std::string why;
  };
  auto cases = std::make_shared<std::vector<Case>>(std::vector<Case>{
      {{{memfdWith(good), good.size(), 1, 4}}, false, "unknown flags 4"},
      {{{memfdWith(good), good.size(), 0, transfer::kBatchStored}},
       false,
       "a stored batch without a number"},
      {{{memfdWith(good), good.size(), transfer::kMaxBatchNumber + 1, 0}}, false, "beyond"},
      {{{memfdWith(good), good.size()}, {memfdWith(good), good.size()}}, true, "descriptors"},
  });
  auto step = std::make_shared<std::function<void(std::size_t)>>();
  *step = [good, cases, step, next](std::size_t i) {
    if (i == cases->size()) {
      sendMessage(
          {{memfdWith(good), good.size(), transfer::kMaxBatchNumber,
            transfer::kBatchAgain | transfer::kBatchStored},
           {memfdWith(good), good.size(), 0, 0}},
          [next](std::vector<BatchReply> r) {
            expect(r.size() == 2 && r[0].delivered() &&
                       numberAndFlags(r[0]) == "{\"number\":9007199254740991,\"flags\":3}" &&
                       r[1].delivered() && numberAndFlags(r[1]) == "{\"number\":0,\"flags\":0}",
                   "the page's function gets each batch's number and flags: " +
                       (r.empty() ? std::string() : numberAndFlags(r[0])));
            next();
          });
      return;
    }
    Case& c = (*cases)[i];
    const std::size_t count = c.batches.size();
    const std::string why = c.why;
    sendMessage(
        std::move(c.batches),
        [step, i, count, why](std::vector<BatchReply> r) {
          bool refused = r.size() == count;
          for (const BatchReply& one : r) refused = refused && is(one, BatchStatus::Refused, why);
          expect(refused, "a message is refused whole: " + why +
                              (r.empty() ? std::string() : " (" + r[0].text + ")"));
          (*step)(i + 1);
        },
        c.sizesOnly);
  };
  (*step)(0);
}

// Several batches in one message: each is answered on its own, in order; a
// malformed one does not take the others with it, while one that cannot be
// read holds back the rest of the message, to be sent again in order; a
// message with no descriptors or more than a message may carry is refused
// whole.
void checkMessages(const std::string& good, const std::string& bad) {
  using transfer::BatchStatus;
  sendMessage({{memfdWith(good), good.size()},
               {memfdWith(bad), bad.size()},
               {memfdWith(good), good.size()},
               {memfdWith(good), good.size() + 1},
               {memfdWith(good), good.size()}},
              [good](std::vector<BatchReply> r) {
                expect(r.size() == 5, "five batches in a message get five replies");
                expect(r.size() == 5 && r[0].delivered() && !r[0].text.empty() &&
                           is(r[1], BatchStatus::Refused, "malformed") && r[2].delivered() &&
                           r[2].text == r[0].text,
                       "the malformed one is refused, the ones beside it delivered");
                expect(r.size() == 5 && is(r[3], BatchStatus::Retry, "smaller than the batch") &&
                           is(r[4], BatchStatus::Retry, "earlier batch"),
                       "a batch that cannot be read and the one after it are to be sent again");
                sendMessage({}, [good](std::vector<BatchReply> r) {
                  expect(r.size() == 1 && is(r[0], BatchStatus::Refused, "descriptors"),
                         "a message without descriptors is refused");
                  std::vector<Sent> many;
                  for (std::size_t i = 0; i <= transfer::kMaxBatchesPerMessage; ++i)
                    many.push_back({memfdWith(good), good.size()});
                  sendMessage(many, [good](std::vector<BatchReply> r) {
                    bool refused = r.size() == transfer::kMaxBatchesPerMessage + 1;
                    for (const BatchReply& one : r)
                      refused = refused && is(one, BatchStatus::Refused, "descriptors");
                    expect(refused,
                           "a message with too many descriptors is refused, each batch answered");
                    checkNumbers(good, [] { finish(gFailures == 0 ? 0 : 1); });
                  });
                });
              });
}

void runCheck() {
  static model::Batch records = checkRecords();
  static SharedBatchWriter writer;
  writer.Begin();
  for (const model::LogData& r : records) writer.Add(r);
  Result<SharedBatch> packed = writer.Finish(
      "tcp:127.0.0.1:5000#\xFF"
      "1",
      true, gSlots);
  expect(packed.ok(), "a batch is packed into shared memory " + packed.error);
  std::string sent(packed.value.size, '\0');
  expect(pread(packed.value.slot.fd(), sent.data(), sent.size(), 0) ==
             static_cast<ssize_t>(sent.size()),
         "the packed batch reads back from its slot");
  static Result<DecodedBatch> decoded;
  decoded = ReadBatch(sent.data(), sent.size());
  expect(decoded.ok(), "the program's decoder reads the batch " + decoded.error);
  // As the shell numbers a batch the store keeps.
  packed.value.number = 7;
  packed.value.flags = transfer::kBatchStored;
  sendOne(std::move(packed.value), [](BatchReply r) {
    const std::string& reply = r.text;
    expect(r.delivered(), "the page took the batch " + r.text);
    expect(numberAndFlags(r) == "{\"number\":7,\"flags\":2}",
           "the shell's message gives the page the batch's number and flags: " + numberAndFlags(r));
    auto parts = json::SplitArrayViews(reply);
    bool shaped = parts.ok() && parts.value.size() == 3;
    expect(shaped, "the page answered [records, meta, {number, flags}]");
    if (shaped) {
      // What the page reads today: the JSON writer's text, read back.
      auto expected = json::DecodeLogList(json::EncodeLogList(records));
      auto got = json::DecodeLogList(parts.value[0]);
      expect(got.ok() && got.value.size() == records.size(), "as many records as sent");
      for (std::size_t i = 0; got.ok() && i < got.value.size() && i < records.size(); ++i) {
        const model::LogData &a = got.value[i], &b = expected.value[i];
        expect(a.JobId == b.JobId && a.Level == b.Level && a.ServiceName == b.ServiceName &&
                   a.Time == b.Time && a.FunctionName == b.FunctionName && a.Data == b.Data,
               "record " + std::to_string(i) + " reads as on the JSON path");
        expect(decoded.ok() && i < decoded.value.records.size() && decoded.value.records[i] == a,
               "record " + std::to_string(i) + " reads as the program's decoder reads it");
      }
      expect(decoded.ok() &&
                 decoded.value.source ==
                     "tcp:127.0.0.1:5000#\xEF\xBF\xBD"
                     "1" &&
                 decoded.value.continues,
             "the program's decoder reads the source and continuation as the page");
      expect(parts.value[1] ==
                 "{\"source\":\"tcp:127.0.0.1:5000#\xEF\xBF\xBD"
                 "1\",\"continues\":true}",
             "the source and continuation arrive: " + std::string(parts.value[1]));
    }
    // The slot that batch travelled in carries the next one: a smaller batch
    // in memory that still holds the end of the larger one.
    static SharedBatchWriter w2;
    w2.Begin();
    w2.Add(records[0]);
    Result<SharedBatch> small = w2.Finish("s", false, gSlots);
    expect(gSlots.Made() == 1, "one slot carried both batches");
    std::string bytes(small.value.size, '\0');
    expect(pread(small.value.slot.fd(), bytes.data(), bytes.size(), 0) ==
               static_cast<ssize_t>(bytes.size()),
           "a packed batch reads back whole");
    sendOne(std::move(small.value), [bytes](BatchReply r) {
      expect(r.delivered() && r.text.find("\"continues\":false") != std::string::npos,
             "a batch in a reused slot is delivered: " + r.text);
      std::string bad = bytes;
      bad[4 * transfer::kRecords] = 2;  // a record more than the tables hold
      sendRaw(memfdWith(bad), bad.size(), [bytes, bad](BatchReply r) {
        expect(is(r, transfer::BatchStatus::Refused, "malformed"),
               "a malformed batch is refused: " + r.text);
        // And the page still takes the next good one.
        sendRaw(memfdWith(bytes), bytes.size(), [bytes, bad](BatchReply r) {
          expect(r.delivered() && !r.text.empty(),
                 "a good batch after them is delivered " + r.text);
          checkMessages(bytes, bad);
        });
      });
    });
  });
}

// ---------------------------------------------------------------- bench

struct Run {
  std::string name;
  std::size_t batches = 0, recordsPerBatch = 0;
  std::size_t sent = 0, done = 0, inFlight = 0, messages = 0;
  double packSeconds = 0, pageMs = 0, bytes = 0, dataBytes = 0;
  Clock::time_point start;
  std::vector<double> deliverSeconds;
  bool whole = true;
};

// The same records as the event channel benchmark sends.
std::string dataFor(std::size_t n) {
  return "request " + std::to_string(n) +
         " handled in 12 ms; user=alice path=/api/v1/items?page=3\n";
}

// The records' data, made before the clock starts: the pack time is the
// writer's alone.
std::vector<std::string> gData;

void fillBatch(SharedBatchWriter& w, std::size_t records, std::size_t offset, double& dataBytes) {
  w.Begin(records * 96);
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t n = offset + i;
    const std::string& data = gData[n % gData.size()];
    dataBytes += static_cast<double>(data.size());
    static const std::string kJobs[7] = {"job-0", "job-1", "job-2", "job-3",
                                         "job-4", "job-5", "job-6"};
    w.Add(kJobs[n % 7], "Info", "bench-service", "2023-03-03 14:05:09", "handleRequest", data);
  }
}

// Batches are packed on a thread of their own, as the program packs them on
// its connection and loader threads, and sent from the main loop.
struct Packed {
  Result<SharedBatch> batch;
  std::string expectLast;
};

struct Pipeline {
  Run* run = nullptr;
  std::function<void()> next;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Packed> ready;  // packed, not yet sent
  std::thread packer;
  bool failed = false;
};

// As the program: two messages on their way.
constexpr std::size_t kMaxInFlight = 2;
constexpr std::size_t kMaxReady = 64;

void sendReady(Pipeline* p);

void pack(Pipeline* p) {
  static SharedBatchWriter writer;
  Run* run = p->run;
  for (std::size_t index = 0; index < run->batches; ++index) {
    {
      std::unique_lock lock(p->mutex);
      p->room.wait(lock, [p] { return p->ready.size() < kMaxReady; });
    }
    auto packStart = Clock::now();
    fillBatch(writer, run->recordsPerBatch, index * run->recordsPerBatch, run->dataBytes);
    Packed packed{writer.Finish("bench", false, gSlots),
                  gData[(index * run->recordsPerBatch + run->recordsPerBatch - 1) % gData.size()]};
    run->packSeconds += since(packStart);
    const bool ok = packed.batch.ok();
    if (!ok) std::fprintf(stderr, "packing failed: %s\n", packed.batch.error.c_str());
    {
      std::lock_guard lock(p->mutex);
      if (ok) {
        run->bytes += static_cast<double>(packed.batch.value.size);
        p->ready.push_back(std::move(packed));
      } else {
        p->failed = true;
      }
    }
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          return sendReady(static_cast<Pipeline*>(data)), G_SOURCE_REMOVE;
        },
        p);
    if (!ok) return;
  }
}

// Sends what is packed as the program's event pump does: the batches ready
// one after another share a message (JoinsMessage), at most kMaxInFlight
// messages wait for the page.
void sendReady(Pipeline* p) {
  Run* run = p->run;
  for (;;) {
    SharedBatches batches;
    std::vector<std::string> expectLast;
    {
      std::lock_guard lock(p->mutex);
      if (p->failed) {
        if (p->packer.joinable()) p->packer.join();
        finish(1);
        return;
      }
      if (run->inFlight >= kMaxInFlight || p->ready.empty()) return;
      std::size_t bytes = 0;
      while (!p->ready.empty() &&
             JoinsMessage(batches.size(), bytes, p->ready.front().batch.value.size)) {
        bytes += p->ready.front().batch.value.size;
        batches.push_back(std::make_shared<SharedBatch>(std::move(p->ready.front().batch.value)));
        expectLast.push_back(std::move(p->ready.front().expectLast));
        p->ready.pop_front();
      }
    }
    p->room.notify_one();
    run->sent += batches.size();
    run->messages++;
    run->inFlight++;
    auto sentAt = Clock::now();
    SendBatchesToPage(
        gView, std::move(batches),
        [p, run, sentAt, expectLast = std::move(expectLast)](std::vector<BatchReply> replies) {
          run->deliverSeconds.push_back(since(sentAt));
          run->inFlight--;
          if (replies.size() != expectLast.size()) run->whole = false;
          run->done += expectLast.size();
          for (std::size_t i = 0; i < replies.size() && i < expectLast.size(); ++i) {
            const BatchReply& r = replies[i];
            if (!r.delivered()) {
              std::fprintf(stderr, "delivery failed: %s\n", r.text.c_str());
              run->whole = false;
            }
            // {"records":N,"units":U,"ms":M,"last":"..."}
            auto ms = r.text.find("\"ms\":");
            if (ms != std::string::npos) run->pageMs += std::atof(r.text.c_str() + ms + 5);
            std::string lastJson;
            json::AppendString(lastJson, expectLast[i]);
            if (r.text.find("\"last\":" + lastJson) == std::string::npos ||
                r.text.find("\"records\":" + std::to_string(run->recordsPerBatch) + ",") ==
                    std::string::npos) {
              run->whole = false;
            }
          }
          if (run->done == run->batches) {
            p->packer.join();
            auto next = std::move(p->next);
            delete p;
            next();
          } else {
            sendReady(p);
          }
        });
  }
}

void pump(Run* run, std::function<void()> next) {
  auto* p = new Pipeline;
  p->run = run;
  p->next = std::move(next);
  p->packer = std::thread(pack, p);
}

void report(const Run& r) {
  double seconds = since(r.start);
  double mb = r.bytes / 1e6;
  double maxDeliver = 0;
  for (double d : r.deliverSeconds) maxDeliver = std::max(maxDeliver, d);
  std::printf("%-26s %6zu %6zu %9zu %8.1f %7.3f %8.3f %9.1f %8.3f %8.3f %s\n", r.name.c_str(),
              r.batches, r.messages, r.batches * r.recordsPerBatch, mb, r.packSeconds, seconds,
              mb / seconds, maxDeliver, r.pageMs / 1000.0, r.whole ? "whole" : "MISMATCH");
  std::fflush(stdout);
}

void runBench() {
  std::printf("%-26s %6s %6s %9s %8s %7s %8s %9s %8s %8s %s\n", "run", "batches", "msgs", "records",
              "MB", "pack s", "total s", "MB/s", "max dlv", "decode s", "check");
  // About 100 MiB of data a batch: ~100 bytes a record.
  const std::size_t bigRecords = (100u << 20) / 96;
  for (std::size_t n = 0; n < bigRecords; ++n) gData.push_back(dataFor(n));
  static std::vector<Run> runs;
  runs.reserve(8);
  static std::function<void(std::size_t)> step = [](std::size_t i) {
    if (i > 0) report(runs[i - 1]);
    if (i == 4) {
      std::printf(
          "(msgs: messages the batches travelled in; max dlv: longest send-to-reply of one "
          "message, which includes the page's "
          "decoding; total: first pack to last reply; batches are packed on a thread of "
          "their own while earlier ones are delivered)\n");
      finish(0);
      return;
    }
    Run* run = &runs[i];
    run->start = Clock::now();
    pump(run, [i] { step(i + 1); });
  };
  for (int k = 0; k < 3; ++k) {
    Run r;
    r.name = "1 x 100 MiB batch #" + std::to_string(k + 1);
    r.batches = 1;
    r.recordsPerBatch = bigRecords;
    runs.push_back(r);
  }
  Run small;
  small.name = "1,000 x 100 KB batches";
  small.batches = 1000;
  small.recordsPerBatch = 1000;  // ~100 KB of data each
  runs.push_back(small);
  step(0);
}

// The page says it is ready once its delivery function is in place.
void onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool started = false;
  if (started) return;
  started = true;
  if (gMode == "check") {
    runCheck();
  } else {
    runBench();
  }
}

}  // namespace

int main(int argc, char** argv) {
  gMode = argc > 1 ? argv[1] : "bench";
  if (gMode != "check" && gMode != "bench") {
    std::fprintf(stderr, "usage: transfer_probe check|bench\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "transfer_probe: no display\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (Result<void> used = UseWebExtension(context, ExecutableDir()); !used.ok()) {
    std::fprintf(stderr, "transfer_probe: %s\n", used.error.c_str());
    return 2;
  }
  webkit_web_context_register_uri_scheme(context, "lumaxo-probe", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lumaxo-probe");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lumaxo-probe");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::probeReady", G_CALLBACK(onReady), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "probeReady");
  gView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The page's console on standard output: a page that fails to load says why.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(gView),
                                                              TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(gView));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(gView, ("lumaxo-probe://app/index.html?mode=" + gMode).c_str());
  gtk_main();
  std::fflush(nullptr);
  std::_Exit(gStatus);
}
