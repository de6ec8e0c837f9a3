// The shell's toolkit-free parts: how event payloads become page scripts (and
// reach their subscribers through the real page-side script, run in node),
// which URL paths name page files, and where the security policy goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "gtk/bridge_script.h"
#include "gtk/detail/event_pump.h"
#include "gtk/event_channel.h"
#include "gtk/page_assets.h"
#include "gtk/page_transfer.h"
#include "temp_dir.h"
#include "util/result.h"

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
    Result<Item> e = EncodeEvent("e", c.args);
    ASSERT_TRUE(e.ok()) << c.args << ": " << e.error;
    EXPECT_EQ(e.value.text, c.item) << c.args;
    EXPECT_EQ(e.value.batch, nullptr);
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
    EXPECT_FALSE(EncodeEvent("e", args).ok()) << args;
  }
}

// Records reach the page only as byte batches, and no event grows past what
// one script may hold: the page's literal parser is never handed a huge one.
TEST(EncodeEvent, refuses_records_and_events_larger_than_a_script) {
  const std::string batch =
      R"([{"count":1,"text":"a","lengths":"000001","words":["j"]},{"source":"s","continues":false}])";
  Result<Item> records = EncodeEvent("addLogData", batch);
  EXPECT_FALSE(records.ok());
  EXPECT_NE(records.error.find("byte batches"), std::string::npos) << records.error;
  EXPECT_FALSE(EncodeEvent("addLogData", "[]").ok());
  EXPECT_TRUE(EncodeEvent("addLogDatum", batch).ok());

  // ["e",["xx...x"]] is 10 bytes beside the text.
  const std::string fits = "[\"" + std::string(kScriptBytes - 10, 'x') + "\"]";
  Result<Item> largest = EncodeEvent("e", fits);
  ASSERT_TRUE(largest.ok()) << largest.error;
  EXPECT_EQ(largest.value.size(), kScriptBytes);
  Result<Item> over = EncodeEvent("e", "[\"" + std::string(kScriptBytes - 9, 'x') + "\"]");
  EXPECT_FALSE(over.ok());
  EXPECT_NE(over.error.find(std::to_string(kScriptBytes + 1) + " bytes"), std::string::npos)
      << over.error;
  // Counted as written: one non-ASCII character takes six bytes.
  EXPECT_FALSE(EncodeEvent("e", "[\"" + std::string(kScriptBytes - 15, 'x') + "\xC3\xA9\"]").ok());
}

TEST(TakeScript, joins_queued_items_up_to_the_target_size) {
  std::deque<Item> items;
  for (const char* args : {"[]", "[1]", "[\"0123456789012345678901234567890123456789\"]", "[2]"}) {
    items.push_back(EncodeEvent("e", args).value);
  }
  const std::string f(kDeliverFunction);
  std::string script = "left over";
  std::vector<std::string> taken;
  ASSERT_TRUE(TakeScript(items, script, 40, [&](const Item& item) { taken.push_back(item.text); }));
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
    return EncodeEvent("e", "[\"" + std::string(size, 'x') + "\"]").value;
  };
  auto bytesOf = [](const Item& item) { return detail::ItemBytes(item); };
  detail::EventPump pump(1000);  // no view and no page yet: nothing leaves

  // The user-interface thread never waits, even past the bound.
  auto ui = std::async(std::launch::async, [&] { pump.Enqueue(event(1500), true); });
  ASSERT_EQ(ui.wait_for(kStuck), std::future_status::ready) << "the UI thread waited";
  const std::size_t first = pump.Budget().held();
  EXPECT_EQ(first, bytesOf(event(1500)));

  auto other = std::async(std::launch::async, [&] { pump.Enqueue(event(10), false); });
  ASSERT_TRUE(pump.Budget().WaitForWaiters(1, kStuck)) << "a thread passed the full queue";
  // The page dies: what was queued for it goes, and the waiter's event is
  // queued for the next page.
  EXPECT_EQ(pump.PageLost(), first);
  ASSERT_EQ(other.wait_for(kStuck), std::future_status::ready) << "a lost page freed nobody";
  EXPECT_EQ(pump.Budget().held(), bytesOf(event(10)));

  pump.Enqueue(event(2000), true);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { pump.Enqueue(event(10), false); }));
  }
  ASSERT_TRUE(pump.Budget().WaitForWaiters(3, kStuck));
  // The window goes: everyone is let go, and nobody waits again.
  pump.Close();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kStuck), std::future_status::ready) << "a waiter outlived Close";
  }
  auto later = std::async(std::launch::async, [&] { pump.Enqueue(event(5000), false); });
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

// A batch the page asked for again is queued only while its session lasts,
// and its fetch hears once what became of it: handed to the page when the
// page delivered or refused it, not when it never went, was dropped with a
// lost page, or was tried too often; not yet while it is to be sent again.
TEST(EventPump, tells_a_fetch_what_became_of_each_batch_it_asked_for_again) {
  std::vector<std::string> heard;
  auto settled = [&heard](std::string name) {
    return [&heard, name](bool handed) { heard.push_back(name + (handed ? " handed" : " not")); };
  };
  auto sized = [](std::size_t size) {
    transfer::SharedBatch b;
    b.size = size;
    return b;
  };
  detail::EventPump pump(1000);  // no view and no page yet: nothing leaves
  pump.EnqueueAgain(
      sized(100), [] { return false; }, settled("ended session"));
  EXPECT_EQ(heard, (std::vector<std::string>{"ended session not"}));
  EXPECT_EQ(pump.Budget().held(), 0u);
  pump.EnqueueAgain(
      sized(100), [] { return true; }, settled("queued"));
  EXPECT_EQ(heard.size(), 1u) << "told before it went";
  EXPECT_EQ(pump.Budget().held(), 100u);
  EXPECT_EQ(pump.PageLost(), 100u);
  EXPECT_EQ(heard.back(), "queued not");

  heard.clear();
  using transfer::BatchStatus;
  auto fetched = [&](const std::string& name, int attempts = 0) {
    Item item;
    item.batch = std::make_shared<transfer::SharedBatch>();
    item.attempts = attempts;
    item.watch = std::make_shared<BatchWatch>(settled(name));
    return item;
  };
  std::vector<Item> message;
  message.push_back(fetched("delivered"));
  message.push_back(fetched("refused"));
  message.push_back(fetched("tired", 6));
  message.push_back(fetched("again"));
  detail::RepliedBatches sorted =
      detail::SortReplies(std::move(message),
                          {{BatchStatus::Delivered, "ok"},
                           {BatchStatus::Refused, "the page's delivery function failed"},
                           {BatchStatus::Retry, "no document yet"},
                           {BatchStatus::Retry, "no document yet"}},
                          7);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"delivered handed", "refused handed", "tired not"}));
  ASSERT_EQ(sorted.again.size(), 1u);
  sorted.again.clear();
  EXPECT_EQ(heard.back(), "again not");
}

// Runs the page-side bridge script in node with a stand-in for the web view,
// feeds it the scripts the shell would send, and prints what the handlers of
// the subscribed events received, one JSON line per event.
std::string deliverInNode(const std::vector<std::pair<std::string, std::string>>& events,
                          std::size_t scriptTarget, std::size_t* scripts) {
  testing::TempDir dir;
  std::deque<Item> queue;
  for (const auto& [name, args] : events) {
    Result<Item> e = EncodeEvent(name, args);
    EXPECT_TRUE(e.ok()) << args.substr(0, 200) << ": " << e.error;
    queue.push_back(std::move(e.value));
  }
  std::string program =
      "const window = globalThis;\n"
      "window.webkit = { messageHandlers: { lumaxo: { postMessage: () => Promise.resolve(null) } } "
      "};\n"
      "window.document = { readyState: 'complete' };\n";
  program += BridgeScript();
  program +=
      "\nconst seen = [];\n"
      "for (const name of ['fileProgress', 'other']) {\n"
      "  window.lumaxo.on(name, (...args) => seen.push(JSON.stringify([name, args])));\n"
      "}\n";
  *scripts = 0;
  std::string script;
  while (TakeScript(queue, script, scriptTarget)) {
    ++*scripts;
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

TEST(EventDelivery, page_hands_each_event_to_its_subscribers_in_order) {
  if (!haveNode()) GTEST_SKIP() << "node is not installed";
  // Text that needs escapes, non-ASCII and a character outside the basic
  // plane; events without subscribers between the others.
  const std::string text = R"("line \"1\"\n\\ <tag> & )"
                           "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 \xE2\x80\xA8\"";
  const std::vector<std::pair<std::string, std::string>> events = {
      {"other", "[]"},
      {"fileProgress", R"([{"kind":"load","file":"a.json","done":1,"total":2}])"},
      {"nobody", "[1]"},
      {"other", "[" + text + R"(,{"n":[[],{},[1,2.5,true,null]]}])"},
      {"fileProgress", R"([{"kind":"load","file":"b.json","finished":true}])"},
      {"other", "[" + text + "," + text + "]"},
  };
  std::size_t scripts = 0;
  std::string out = deliverInNode(events, 120, &scripts);

  std::string expected;
  for (const auto& [name, args] : events) {
    if (name == "nobody") continue;
    if (!expected.empty()) expected += "\n";
    expected += "[\"" + name + "\"," + args + "]";
  }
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
  EXPECT_GT(scripts, 2u);             // the events went in several scripts
  EXPECT_LT(scripts, events.size());  // and some shared one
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

TEST(WebExtensionFolder, is_the_folder_beside_the_program_and_nowhere_else) {
  lumaxo::testing::TempDir tmp;
  const std::filesystem::path bin = tmp.Path() / "bin";
  std::filesystem::create_directories(bin);
  // Lying about: in the program folder itself, and in the current folder.
  tmp.Write("bin/liblumaxo-webext.so", "x");
  tmp.Write("liblumaxo-webext.so", "x");
  auto missing = FindWebExtensionFolder(bin.string());
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error.find((bin / "lumaxo-web-extensions/liblumaxo-webext.so").string()),
            std::string::npos)
      << missing.error;
  EXPECT_FALSE(FindWebExtensionFolder("").ok());

  std::filesystem::create_directories(bin / "lumaxo-web-extensions");
  tmp.Write("bin/lumaxo-web-extensions/liblumaxo-webext.so", "x");
  auto found = FindWebExtensionFolder(bin.string());
  ASSERT_TRUE(found.ok()) << found.error;
  EXPECT_EQ(found.value, (bin / "lumaxo-web-extensions").string());

  // Installed: the library folder's lumaxo/web-extensions, relative to bin/.
  lumaxo::testing::TempDir prefix;
  std::filesystem::create_directories(prefix.Path() / "bin");
  const std::filesystem::path installed =
      (prefix.Path() / "bin" / LUMAXO_BIN_TO_LIBDIR / "lumaxo/web-extensions").lexically_normal();
  std::filesystem::create_directories(installed);
  prefix.Write(std::filesystem::relative(installed / "liblumaxo-webext.so", prefix.Path()).string(),
               "x");
  auto atPrefix = FindWebExtensionFolder((prefix.Path() / "bin").string());
  ASSERT_TRUE(atPrefix.ok()) << atPrefix.error;
  EXPECT_EQ(atPrefix.value, installed.string());
}

}  // namespace
}  // namespace lumaxo::gtk
