// The shell's toolkit-free parts: how event payloads become page scripts (and
// are rebuilt by the real page-side script, run in node), which URL paths name
// page files, and where the security policy goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "gtk/bridge_script.h"
#include "gtk/detail/event_pump.h"
#include "gtk/event_channel.h"
#include "gtk/page_assets.h"
#include "temp_dir.h"

namespace lumaxo::gtk {
namespace {

TEST(EncodeEvent, writes_small_payloads_as_one_compact_ascii_item) {
  struct Case {
    std::string args;
    std::string item;
  };
  const std::vector<Case> cases = {
      {"[]", R"(["e",[]])"},
      {" [ 1 , -2.5e+3 , true , null , {\"a\" : [ ] } ] ",
       R"(["e",[1,-2.5e+3,true,null,{"a":[]}]])"},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", R"(["e",["\u00e9\u20ac\ud83d\ude00"]])"},
      {"[\"a\xE2\x80\xA8z\"]", R"(["e",["a\u2028z"]])"},
      // Bytes that are not UTF-8, an overlong form and an encoded surrogate.
      {"[\"\xFF\xC0\xAF\xED\xA0\x80!\"]", R"(["e",["\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd!"]])"},
      {R"(["q\"b\\s\/\n\u00e9"])", R"(["e",["q\"b\\s\/\n\u00e9"]])"},
  };
  for (const auto& c : cases) {
    EncodedEvent e = EncodeEvent("e", c.args);
    ASSERT_EQ(e.error, "") << c.args;
    ASSERT_EQ(e.items.size(), 1u) << c.args;
    EXPECT_EQ(e.items[0].str(), c.item) << c.args;
  }
}

TEST(EncodeEvent, refuses_what_is_not_one_json_array) {
  const std::vector<std::string> bad = {
      "",
      "{}",
      "\"x\"",
      "[1,]",
      "[1 2]",
      "[\"abc",
      "[tru]",
      "[01]",
      "[1] x",
      "[\"a\nb\"]",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[alert(1)]",
      "[1]);f([2",
      "[{\"a\" 1}]",
      "[{1:2}]",
      "[-]",
      "[1.]",
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const auto& args : bad) {
    EncodedEvent e = EncodeEvent("e", args);
    EXPECT_NE(e.error, "") << args;
    EXPECT_TRUE(e.items.empty()) << args;
  }
}

// A payload vouched for skips the check but must be cut exactly as the
// checked route cuts the same text.
TEST(EncodeTrustedEvent, cuts_compact_ascii_payloads_like_the_checked_route) {
  std::string batch = "[";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) batch += ',';
    batch += R"({"level":"Info","data":"line \")" + std::to_string(i) + R"(\"\n\ud55c\u00e9"})";
  }
  batch += "]";
  const std::string args = "[" + batch + R"(,{"source":"tcp:127.0.0.1:9#1","continues":true}])";
  for (std::size_t limit : {std::size_t{64}, std::size_t{300}, kPieceLimit}) {
    SCOPED_TRACE(limit);
    EncodedEvent checked = EncodeEvent("addLogData", args, limit);
    EncodedEvent trusted = EncodeTrustedEvent("addLogData", args, limit);
    ASSERT_EQ(checked.error, "");
    EXPECT_EQ(trusted.error, "");
    ASSERT_EQ(trusted.items.size(), checked.items.size());
    for (std::size_t i = 0; i < checked.items.size(); ++i) {
      EXPECT_EQ(trusted.items[i].str(), checked.items[i].str()) << "item " << i;
    }
    EXPECT_EQ(trusted.bytes, checked.bytes);
    EXPECT_EQ(checked.items.size() > 1, limit < args.size());
  }
}

TEST(TakeScript, joins_queued_items_up_to_the_target_size) {
  std::deque<Item> items;
  for (const char* args : {"[]", "[1]", "[\"0123456789012345678901234567890123456789\"]", "[2]"}) {
    for (auto& item : EncodeEvent("e", args).items) items.push_back(std::move(item));
  }
  const std::string f(kDeliverFunction);
  std::string script = "left over";
  std::vector<std::string> taken;
  ASSERT_TRUE(
      TakeScript(items, script, 40, [&](const Item& item) { taken.push_back(item.str()); }));
  EXPECT_EQ(script, f + R"(([["e",[]],["e",[1]]]);)");
  // Told of each item as it goes, in order.
  EXPECT_EQ(taken, (std::vector<std::string>{R"(["e",[]])", R"(["e",[1]])"}));
  // An item larger than the target still goes, alone.
  ASSERT_TRUE(TakeScript(items, script, 40));
  EXPECT_EQ(script, f + R"(([["e",["0123456789012345678901234567890123456789"]]]);)");
  ASSERT_TRUE(TakeScript(items, script, 40));
  EXPECT_EQ(script, f + R"(([["e",[2]]]);)");
  EXPECT_FALSE(TakeScript(items, script, 40));
}

// The event queue's bound without a page: threads other than the
// user-interface thread wait at it; a lost page or a closed queue lets them go.
TEST(EventPump, holds_other_threads_at_its_bound_until_the_page_is_lost_or_the_queue_closed) {
  using namespace std::chrono_literals;
  constexpr auto kStuck = 20s;
  auto event = [](std::size_t size) {
    return EncodeEvent("e", "[\"" + std::string(size, 'x') + "\"]");
  };
  auto bytesOf = [](const EncodedEvent& e) {
    std::size_t n = 0;
    for (const Item& item : e.items) n += detail::ItemBytes(item);
    return n;
  };
  detail::EventPump pump(1000);  // no view and no page yet: nothing leaves

  // The user-interface thread never waits, even past the bound.
  auto ui = std::async(std::launch::async, [&] { pump.Enqueue("e", event(1500), true); });
  ASSERT_EQ(ui.wait_for(kStuck), std::future_status::ready) << "the UI thread waited";
  const std::size_t first = pump.Budget().held();
  EXPECT_EQ(first, bytesOf(event(1500)));

  auto other = std::async(std::launch::async, [&] { pump.Enqueue("e", event(10), false); });
  ASSERT_TRUE(pump.Budget().WaitForWaiters(1, kStuck)) << "a thread passed the full queue";
  // The page dies: what was queued for it goes, and the waiter's event is
  // queued for the next page.
  EXPECT_EQ(pump.PageLost(), first);
  ASSERT_EQ(other.wait_for(kStuck), std::future_status::ready) << "a lost page freed nobody";
  EXPECT_EQ(pump.Budget().held(), bytesOf(event(10)));

  pump.Enqueue("e", event(2000), true);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { pump.Enqueue("e", event(10), false); }));
  }
  ASSERT_TRUE(pump.Budget().WaitForWaiters(3, kStuck));
  // The window goes: everyone is let go, and nobody waits again.
  pump.Close();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kStuck), std::future_status::ready) << "a waiter outlived Close";
  }
  auto later = std::async(std::launch::async, [&] { pump.Enqueue("e", event(5000), false); });
  ASSERT_EQ(later.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(pump.Budget().held(), 0u);
}

// What the pump does with a message's batches once the page's process has
// answered: delivered ones go, those to retry come back in their first order
// with their attempts counted, and the rest are told as lost records.
TEST(EventPump, sends_batches_back_in_order_and_gives_up_on_refused_or_tired_ones) {
  using transfer::BatchStatus;
  auto batch = [](std::uint64_t order, std::uint32_t records, int attempts = 0) {
    Item item;
    item.batch = std::make_shared<transfer::SharedBatch>();
    item.batch->records = records;
    item.order = order;
    item.attempts = attempts;
    return item;
  };
  std::vector<Item> message;
  message.push_back(batch(1, 10));
  message.push_back(batch(2, 20));
  message.push_back(batch(3, 30, 6));  // its last attempt
  message.push_back(batch(4, 40));
  message.push_back(batch(5, 50));
  const std::vector<BatchReply> replies = {{BatchStatus::Delivered, "ok"},
                                           {BatchStatus::Retry, "no document yet"},
                                           {BatchStatus::Retry, "no document yet"},
                                           {BatchStatus::Refused, "malformed: x"},
                                           {BatchStatus::Retry, "an earlier batch"}};
  detail::RepliedBatches sorted = detail::SortReplies(std::move(message), replies, 7);
  ASSERT_EQ(sorted.again.size(), 2u);
  EXPECT_EQ(sorted.again[0].order, 2u);
  EXPECT_EQ(sorted.again[0].attempts, 1);
  EXPECT_EQ(sorted.again[1].order, 5u);
  EXPECT_EQ(sorted.retryWhy, "no document yet");
  EXPECT_EQ(sorted.lostRecords, 70u);  // the tired one and the refused one
  EXPECT_EQ(sorted.lostWhy, "malformed: x");

  // A second message's batches come back after the first's are queued again:
  // all go before what was queued since, in their first order.
  std::deque<Item> queue;
  queue.push_back(batch(9, 1));
  detail::Requeue(queue, std::move(sorted.again));
  std::vector<Item> later;
  later.push_back(batch(3, 1, 1));
  later.push_back(batch(7, 1, 1));
  detail::Requeue(queue, std::move(later));
  std::vector<std::uint64_t> orders;
  for (const Item& item : queue) orders.push_back(item.order);
  EXPECT_EQ(orders, (std::vector<std::uint64_t>{2, 3, 5, 7, 9}));
}

// Runs the page-side bridge script in node with a stand-in for the web view,
// feeds it the scripts the shell would send, and prints what the handlers of
// the subscribed events received, one JSON line per event.
std::string deliverInNode(const std::vector<std::pair<std::string, std::string>>& events,
                          std::size_t pieceLimit, std::size_t scriptTarget, std::size_t* scripts,
                          std::size_t* largestScript) {
  testing::TempDir dir;
  std::deque<Item> queue;
  for (const auto& [name, args] : events) {
    EncodedEvent e = EncodeEvent(name, args, pieceLimit);
    EXPECT_EQ(e.error, "") << args.substr(0, 200);
    for (auto& item : e.items) queue.push_back(std::move(item));
  }
  std::string program =
      "const window = globalThis;\n"
      "window.webkit = { messageHandlers: { lumaxo: { postMessage: () => Promise.resolve(null) } } "
      "};\n"
      "window.document = { readyState: 'complete' };\n";
  program += BridgeScript();
  program +=
      "\nconst seen = [];\n"
      "for (const name of ['addLogData', 'other']) {\n"
      "  window.lumaxo.on(name, (...args) => seen.push(JSON.stringify([name, args])));\n"
      "}\n";
  *scripts = 0;
  *largestScript = 0;
  std::string script;
  while (TakeScript(queue, script, scriptTarget)) {
    ++*scripts;
    *largestScript = std::max(*largestScript, script.size());
    program += script + "\n";
  }
  program += "process.stdout.write(seen.join('\\n'));\n";
  auto path = dir.Write("deliver.js", program);
  std::string command = "node " + path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

TEST(EventDelivery, page_rebuilds_split_events_whole_and_in_order) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  // Records with text that needs escapes, non-ASCII and a character outside
  // the basic plane, so that string pieces end next to escapes.
  std::string batch = "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) batch += ',';
    batch += R"({"level":"Info","jobId":"job-)" + std::to_string(i % 3) + R"(","data":"line \")" +
             std::to_string(i) + R"(\"\n)" +
             "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 <tag> & more text to make it long \\\\\"}";
  }
  batch += "]";
  std::string longText = "\"";
  for (int i = 0; i < 50; ++i) longText += "\xF0\x9F\x98\x80\\u00e9\\\"ab";
  longText += "\"";
  const std::vector<std::pair<std::string, std::string>> events = {
      {"other", "[]"},
      {"addLogData", "[" + batch + R"(,{"source":"tcp:127.0.0.1:5#1","continues":false}])"},
      {"nobody", "[1]"},
      {"other",
       "[{\"big\":" + batch + ",\"text\":" + longText + ",\"n\":[[],{},[" + batch + "]]}]"},
      {"addLogData", R"([[],{"source":"file:1","continues":false}])"},
  };
  std::size_t scripts = 0, largest = 0;
  std::string out = deliverInNode(events, 256, 600, &scripts, &largest);

  std::string expected =
      "[\"other\",[]]\n"
      "[\"addLogData\",[" +
      batch +
      R"(,{"source":"tcp:127.0.0.1:5#1","continues":false}]])"
      "\n"
      "[\"other\",[{\"big\":" +
      batch + ",\"text\":" + longText + ",\"n\":[[],{},[" + batch +
      "]]}]]\n"
      "[\"addLogData\",[[],{\"source\":\"file:1\",\"continues\":false}]]";
  // JSON.stringify writes the characters themselves where the input had
  // escapes; compare after the same normalisation in node.
  testing::TempDir dir;
  auto file = dir.Write("expected.json", expected);
  std::string norm = "node -e \"const fs=require('fs');process.stdout.write(fs.readFileSync('" +
                     file.string() +
                     "','utf8').split('\\n').map(l=>JSON.stringify(JSON.parse(l))).join('\\n'))\"";
  FILE* pipe = popen(norm.c_str(), "r");
  std::string normalised;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) normalised.append(buf, n);
  pclose(pipe);

  EXPECT_EQ(out, normalised);
  EXPECT_GT(scripts, 20u);  // the large events really were cut up
  EXPECT_LT(largest, 1200u);
}

TEST(CountRecords, adds_each_batch_count_and_starts_again_at_a_reset) {
  const struct {
    const char* name;
    std::string args;
    std::uint64_t after;
  } steps[] = {
      {"addLogData", R"([{"count":3,"text":"abc"},{"source":"s","continues":false}])", 3},
      {"addLogData", R"([{"count":12345678901,"text":""}])", 12345678904},
      {"fileProgress", R"([{"count":7}])", 12345678904},
      {"addLogData", R"([{"text":"","count":9}])", 12345678904},  // not the packed form
      {"addLogData", "[]", 12345678904},
      {"resetLogData", "[]", 0},
      {"addLogData", R"([{"count":2,"text":"ab"}])", 2},
  };
  std::atomic<std::uint64_t> records{0};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    lumaxo::gtk::detail::CountRecords(records, step.name, step.args);
    EXPECT_EQ(records.load(), step.after);
  }
}

TEST(ResourcePath, maps_url_paths_to_page_files_and_refuses_the_rest) {
  struct Case {
    std::string url;
    std::string resource;
  };
  const std::vector<Case> cases = {
      {"/", "/lumaxo/page/index.html"},
      {"", "/lumaxo/page/index.html"},
      {"/index.html", "/lumaxo/page/index.html"},
      {"/assets/index-6b6ed656.js", "/lumaxo/page/assets/index-6b6ed656.js"},
      {"/assets/../index.html", ""},
      {"/./index.html", ""},
      {"//etc/passwd", ""},
      {"/assets/", ""},
      {"/assets\\..\\x", ""},
      {"assets/x.js", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResourcePath(c.url), c.resource) << c.url;
}

TEST(MimeType, names_every_type_the_page_uses) {
  EXPECT_EQ(MimeType("/lumaxo/page/index.html"), "text/html");
  EXPECT_EQ(MimeType("/lumaxo/page/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(MimeType("/lumaxo/page/assets/style-1.css"), "text/css");
  EXPECT_EQ(MimeType("/lumaxo/page/assets/nunito-latin-400-normal-1.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("/lumaxo/page/assets/blob"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, goes_first_into_the_documents_head) {
  const std::string meta = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                           std::string(kContentSecurityPolicy) + "\">";
  EXPECT_EQ(
      WithContentSecurityPolicy("<html><HEAD lang=\"en\"><script src=x></script></head></html>"),
      "<html><HEAD lang=\"en\">" + meta + "<script src=x></script></head></html>");
  EXPECT_EQ(WithContentSecurityPolicy("<body><header>h</header><head></head>"),
            "<body><header>h</header><head>" + meta + "</head>");
  EXPECT_EQ(WithContentSecurityPolicy("<p>no head</p>"), "<head>" + meta + "</head><p>no head</p>");
}

}  // namespace
}  // namespace lumaxo::gtk
