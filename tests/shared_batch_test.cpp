// Record batches in shared memory: the slots they travel in, the writer's
// layout, the checkers that the web process extension runs on every batch and
// every message, and where the extension is looked for.
#include "transfer/shared_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "temp_dir.h"
#include "transfer/batch_decoder.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"

namespace {

using namespace lumaxo;
using namespace lumaxo::transfer;
using lumaxo::transfer::BatchSlots;
using lumaxo::transfer::SharedBatch;
using lumaxo::transfer::SharedBatchWriter;
using lumaxo::transfer::SlotLease;

BatchSlots& slots() {
  static BatchSlots slots;
  return slots;
}

std::string bytesOf(const SharedBatch& b) {
  std::string out(b.size, '\0');
  EXPECT_EQ(pread(b.slot.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

std::size_t fileSize(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return static_cast<std::size_t>(st.st_size);
}

std::uint32_t u32(const std::string& s, std::size_t at) {
  return ReadU32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
void setU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// UTF-16 length of well-formed UTF-8.
std::uint32_t utf16Units(std::string_view s) {
  std::uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  return n;
}

// The worked example of byte_batch.h.
Result<SharedBatch> exampleBatch() {
  SharedBatchWriter w;
  w.Begin();
  w.Add("j", "Info", "s", "T", "f", "h\xC3\xA9");
  w.Add("j", "Warn", "s", "T", "f", "");
  return w.Finish("tcp:a#1", false, slots());
}

TEST(SharedBatch, writes_the_documented_example) {
  Result<SharedBatch> b = exampleBatch();
  ASSERT_TRUE(b.ok()) << b.error;
  std::string s = bytesOf(b.value);
  ASSERT_EQ(s.size(), 148u);
  const std::uint32_t header[] = {kBatchMagic, 2, 48, 0, 2, 6, 7, 12, 3, 12, 2, 1};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(u32(s, 4 * i), header[i]) << "header " << i;
  EXPECT_EQ(s.substr(0, 4), "LMXB");
  EXPECT_EQ(s.substr(48, 4), std::string("h\xC3\xA9\0", 4));
  EXPECT_EQ(s.substr(52, 12), "jInfosTfWarn");
  EXPECT_EQ(s.substr(64, 8), std::string("tcp:a#1\0", 8));
  const std::uint32_t tables[] = {1, 5, 6, 7, 8, 12, 0, 1, 2, 3, 4, 0, 5, 2, 3, 4, 0, 2, 0};
  for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(u32(s, 72 + 4 * i), tables[i]) << "table " << i;
}

// ---- the slots batches travel in

TEST(BatchSlots, lends_a_bounded_set_of_slots_and_waits_for_one_to_come_back) {
  using namespace std::chrono_literals;
  BatchSlots slots(2);
  auto a = slots.Acquire(true), b = slots.Acquire(true);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
  EXPECT_NE(a.value.fd(), b.value.fd());
  EXPECT_EQ(slots.Made(), 2u);
  EXPECT_EQ(slots.Out(), 2u);

  // All out: a producer waits until one comes home, and gets that one.
  const int aFd = a.value.fd();
  auto waiting = std::async(std::launch::async, [&] { return slots.Acquire(true); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "took a slot none had";
  a.value = SlotLease();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "a slot came home unseen";
  auto c = waiting.get();
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.value.fd(), aFd);
  EXPECT_EQ(slots.Made(), 2u);

  // The thread that gives slots back never waits: it gets a spare of its own.
  auto spare = slots.Acquire(false);
  ASSERT_TRUE(spare.ok()) << spare.error;
  EXPECT_NE(spare.value.fd(), b.value.fd());
  EXPECT_NE(spare.value.fd(), c.value.fd());
  EXPECT_EQ(slots.Made(), 2u);

  // Closing lets every waiter go, for good.
  auto stuck = std::async(std::launch::async, [&] { return slots.Acquire(true); });
  EXPECT_EQ(stuck.wait_for(100ms), std::future_status::timeout);
  slots.Close();
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready) << "a waiter outlived Close";
  EXPECT_FALSE(stuck.get().ok());
  b.value = SlotLease();
  EXPECT_FALSE(slots.Acquire(true).ok());
}

TEST(BatchSlots, give_back_memory_past_their_bound_and_carry_smaller_batches_after_larger) {
  BatchSlots slots(2, std::size_t{1} << 20);
  const std::string big(3 << 20, 'b'), small = "small";
  auto a = slots.Acquire(true);
  ASSERT_TRUE(a.ok());
  const int fd = a.value.fd();
  EXPECT_TRUE(a.value.Write(reinterpret_cast<const unsigned char*>(big.data()), big.size()).ok());
  EXPECT_EQ(fileSize(fd), big.size());
  a.value = SlotLease();
  // Past the bound it came home empty...
  EXPECT_EQ(fileSize(fd), 0u);
  auto again = slots.Acquire(true);
  ASSERT_EQ(again.value.fd(), fd);
  EXPECT_TRUE(
      again.value.Write(reinterpret_cast<const unsigned char*>(small.data()), small.size()).ok());
  again.value = SlotLease();
  // ...within it, it keeps its memory for the next batch.
  EXPECT_EQ(fileSize(fd), small.size());

  // A batch is the first `size` bytes, whatever a larger one left behind.
  SharedBatchWriter w;
  w.Begin();
  w.Add("job", "Info", "svc", "T", "f", std::string(100000, 'x'));
  Result<SharedBatch> first = w.Finish("one", false, slots);
  ASSERT_TRUE(first.ok()) << first.error;
  const int slot = first.value.slot.fd();
  first.value = SharedBatch();
  w.Begin();
  w.Add("job", "Info", "svc", "T", "f", "second");
  Result<SharedBatch> second = w.Finish("two", false, slots);
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.value.slot.fd(), slot);
  EXPECT_GT(fileSize(slot), second.value.size);
  const std::string bytes = bytesOf(second.value);
  Result<BatchView> checked = CheckBatch(bytes.data(), bytes.size());
  ASSERT_TRUE(checked.ok()) << checked.error;
  EXPECT_EQ(checked.value.dataText, "second");
}

// Each text reads as the JSON path reads it: each byte that is not part of
// well-formed UTF-8 is one U+FFFD, and a record's cut sequence never joins
// the next record's bytes.
TEST(SharedBatch, texts_read_as_the_json_path_reads_them) {
  const std::vector<std::string> texts = {
      "plain",
      "h\xC3\xA9llo \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
      "\xF0\x9F\x98\x80 beyond the basic plane \xF0\x9D\x84\x9E",
      "cut \xE2\x82",  // a decoder that replaces maximal parts writes one U+FFFD
      "\xAC continuation of the cut",
      "cut four \xF0\x9F\x98",
      "overlong \xC0\xAF surrogate \xED\xA0\x80 above \xF4\x90\x80\x80 \xFF\xFE \x80",
      "",
      "\xEF\xBB\xBF"
      "mark",
      std::string("nul \0 end", 9),
  };
  SharedBatchWriter w;
  w.Begin();
  for (const std::string& t : texts) w.Add(t, "Info", "", "T", "f", t);
  Result<SharedBatch> b = w.Finish("src", false, slots());
  ASSERT_TRUE(b.ok()) << b.error;
  std::string s = bytesOf(b.value);
  Result<BatchView> c = CheckBatch(s.data(), s.size());
  ASSERT_TRUE(c.ok()) << c.error;

  // The text holds the all-ASCII records first, then the others, each part
  // in record order; the ends follow the text.
  std::string narrow, wide;
  std::vector<std::uint32_t> narrowEnds, wideEnds, wideRecords;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string quoted;
    json::AppendString(quoted, texts[i]);
    auto read = json::DecodeString(quoted);
    ASSERT_TRUE(read.ok());
    const bool ascii = std::all_of(read.value.begin(), read.value.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
      narrow += read.value;
      narrowEnds.push_back(utf16Units(narrow));
    } else {
      wide += read.value;
      wideEnds.push_back(utf16Units(wide));
      wideRecords.push_back(static_cast<std::uint32_t>(i));
    }
    // The job id is the same text, so its word reads the same way.
    std::uint32_t word = ReadU32(c.value.refs + 4 * kWordsPerRecord * i);
    std::uint32_t from = word == 0 ? 0 : ReadU32(c.value.wordEnds + 4 * (word - 1));
    EXPECT_EQ(ReadU32(c.value.wordEnds + 4 * word) - from, utf16Units(read.value)) << "word " << i;
  }
  for (std::uint32_t& end : wideEnds) end += static_cast<std::uint32_t>(narrow.size());
  std::vector<std::uint32_t> ends = narrowEnds;
  ends.insert(ends.end(), wideEnds.begin(), wideEnds.end());
  ASSERT_EQ(c.value.records, texts.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(ReadU32(c.value.dataEnds + 4 * i), ends[i]) << "end " << i;
  }
  ASSERT_EQ(c.value.wideRecords, wideRecords.size());
  for (std::size_t i = 0; i < wideRecords.size(); ++i) {
    EXPECT_EQ(ReadU32(c.value.wide + 4 * i), wideRecords[i]) << "wide " << i;
  }
  EXPECT_EQ(c.value.narrowUnits, narrow.size());
  EXPECT_EQ(c.value.dataText, narrow + wide);
  EXPECT_EQ(c.value.dataUnits, utf16Units(narrow + wide));
}

TEST(SharedBatch, lists_each_short_text_once_and_refers_to_it) {
  SharedBatchWriter w;
  w.Begin();
  w.Add("a", "Info", "svc", "T1", "f", "1");
  w.Add("a", "Info", "svc", "T1", "f", "2");
  w.Add("b", "Warn", "svc", "T2", "f", "3");
  w.Add("a", "Warn", "svc", "T1", "g", "4");
  Result<SharedBatch> b = w.Finish("", false, slots());
  std::string s = bytesOf(b.value);
  Result<BatchView> c = CheckBatch(s.data(), s.size());
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.value.wordText, "aInfosvcT1fbWarnT2g");
  const std::uint32_t refs[] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6, 2, 7, 4, 0, 6, 2, 3, 8};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(ReadU32(c.value.refs + 4 * i), refs[i]) << i;
}

TEST(SharedBatch, each_batch_starts_afresh_on_a_reused_writer) {
  SharedBatchWriter w;
  w.Begin();
  w.Add("job", "Info", "svc", "T", "f", std::string(3 << 20, 'x'));  // grows the memory
  Result<SharedBatch> first = w.Finish("one", true, slots());
  w.Begin();
  w.Add("other", "Warn", "svc", "T", "f", "small");
  w.Begin();  // a batch begun twice keeps only the second
  w.Add("job", "Info", "svc", "T", "f", "second");
  Result<SharedBatch> second = w.Finish("two", false, slots());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value.slot.fd(), second.value.slot.fd());
  std::string a = bytesOf(first.value), b = bytesOf(second.value);
  Result<BatchView> ca = CheckBatch(a.data(), a.size()), cb = CheckBatch(b.data(), b.size());
  ASSERT_TRUE(ca.ok() && cb.ok()) << ca.error << cb.error;
  EXPECT_EQ(ca.value.dataText.size(), 3u << 20);
  EXPECT_EQ(ca.value.flags, kFlagContinues);
  EXPECT_EQ(cb.value.records, 1u);
  EXPECT_EQ(cb.value.dataText, "second");
  EXPECT_EQ(cb.value.wordText, "jobInfosvcTf");
  EXPECT_EQ(cb.value.source, "two");
  EXPECT_EQ(cb.value.flags, 0u);
}

TEST(SharedBatch, finishing_without_a_batch_is_an_error) {
  SharedBatchWriter w;
  Result<SharedBatch> b = w.Finish("s", false, slots());
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.value.slot.fd(), -1);
}

// ---- the checker

struct Malformed {
  const char* name;
  std::function<void(std::string&)> change;
  const char* error;  // a part of the expected error
};

TEST(BatchView, refuses_malformed_headers_and_lengths) {
  Result<SharedBatch> b = exampleBatch();
  ASSERT_TRUE(b.ok());
  const std::string good = bytesOf(b.value);
  ASSERT_TRUE(CheckBatch(good.data(), good.size()).ok());
  auto field = [](std::size_t f, std::uint32_t v) {
    return [f, v](std::string& s) { setU32(s, 4 * f, v); };
  };
  const Malformed cases[] = {
      {"empty", [](std::string& s) { s.clear(); }, "shorter than a header"},
      {"cut header", [](std::string& s) { s.resize(47); }, "shorter than a header"},
      {"magic", field(kMagic, 0x4C4D5842), "magic"},
      {"version", field(kVersion, 1), "version 1"},
      {"header size", field(kHeaderBytes, 52), "unknown header"},
      {"more wide records than records", field(kWideRecords, 3), "more wide records"},
      {"a wide record more than the table holds", field(kWideRecords, 2), "sections take"},
      {"a wide record that is not a record", [](std::string& s) { setU32(s, 144, 2); },
       "wide record 0 is 2 of 2"},
      {"the wide part taken as narrow", [](std::string& s) { setU32(s, 136, 2); },
       "narrow records are not ASCII"},
      {"flags", field(kFlags, 2), "unknown flags"},
      {"a record more", field(kRecords, 3), "sections take"},
      {"a record fewer", field(kRecords, 1), "sections take"},
      {"records wrap 32 bits", field(kRecords, 0xFFFFFFFF), "sections take"},
      {"words wrap 32 bits", field(kWords, 0x40000000), "sections take"},
      {"data bytes past the end", field(kDataBytes, 0xFFFFFFF0), "sections take"},
      {"source bytes past the end", field(kSourceBytes, 0xFFFFFFFF), "sections take"},
      {"a byte after the end", [](std::string& s) { s.push_back('\0'); }, "sections take"},
      {"cut end", [](std::string& s) { s.resize(s.size() - 4); }, "sections take"},
      {"more word units than bytes", field(kWordUnits, 13), "more UTF-16 units"},
      {"more data units than bytes", field(kDataUnits, 4), "more UTF-16 units"},
      {"a unit a byte of text that is not ASCII", field(kDataUnits, 3), "not ASCII"},
      {"word ends go back", [](std::string& s) { setU32(s, 72 + 4, 0); }, "word end 1 goes back"},
      {"word ends stop short", field(kWordUnits, 11), "word ends stop at 12 of 11"},
      {"data ends go back", [](std::string& s) { setU32(s, 136, 3); }, "data end 1 goes back"},
      {"data ends stop short",
       [](std::string& s) {
         setU32(s, 140, 1);
         setU32(s, 136, 1);
       },
       "data ends stop at 1 of 2"},
      {"a word index past the words", [](std::string& s) { setU32(s, 96 + 4 * 7, 6); },
       "record 1 names word 6 of 6"},
      {"a huge word index", [](std::string& s) { setU32(s, 96, 0xFFFFFFFF); },
       "record 0 names word"},
  };
  for (const Malformed& m : cases) {
    std::string s = good;
    m.change(s);
    Result<BatchView> c = CheckBatch(s.data(), s.size());
    EXPECT_FALSE(c.ok()) << m.name;
    EXPECT_NE(c.error.find(m.error), std::string::npos) << m.name << ": " << c.error;
  }
}

// What a message says of its batches (byte_batch.h): a size, a number and
// flags each, as the comment on CheckMessageBatches gives them; anything the
// page could not file a batch under refuses the whole message.
TEST(BatchView, checks_each_batch_number_and_flags_of_a_message) {
  const std::uint64_t kMax = kMaxBatchNumber;
  const struct {
    std::vector<MessageBatch> batches;
    std::size_t descriptors;
    const char* error;  // a part of it; "" for none
  } cases[] = {
      {{{10, 3, kBatchStored}}, 1, ""},
      {{{10, 0, 0}}, 1, ""},
      {{{10, kMax, kBatchAgain | kBatchStored}, {20, 1, 0}}, 2, ""},
      {{{10, 0, kBatchStored}}, 1, "a stored batch without a number"},
      {{{10, 0, kBatchAgain}}, 1, "a stored batch without a number"},
      {{{10, 1, 4}}, 1, "unknown flags 4"},
      {{{10, 1, 0}, {10, 2, 0x80000000u}}, 2, "unknown flags 2147483648"},
      {{{10, kMax + 1, 0}}, 1, "batch number 9007199254740992 is beyond"},
      {{}, 0, "not 1 to 16 descriptors"},
      {{{10, 1, 0}}, 2, "not 1 to 16 descriptors"},
      {{{10, 1, 0}, {10, 2, 0}}, 1, "not 1 to 16 descriptors"},
      {std::vector<MessageBatch>(17, {10, 1, 0}), 17, "not 1 to 16 descriptors"},
  };
  for (const auto& c : cases) {
    const Result<void> checked = CheckMessageBatches(c.batches, c.descriptors);
    SCOPED_TRACE(std::to_string(c.batches.size()) + " batches, " + std::to_string(c.descriptors) +
                 " descriptors: " + checked.error);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked.ok());
    } else {
      EXPECT_FALSE(checked.ok());
      EXPECT_NE(checked.error.find(c.error), std::string::npos);
    }
  }
  // The largest number is exact in the page's doubles; the next one is not.
  EXPECT_EQ(static_cast<std::uint64_t>(static_cast<double>(kMax)), kMax);
  EXPECT_EQ(static_cast<std::uint64_t>(static_cast<double>(kMax + 2)), kMax + 1);
}

TEST(BatchView, records_need_words) {
  // A header alone whose records have no words to refer to: 1 record with
  // 0 words takes 48 + 20 + 4 bytes.
  std::string s(72, '\0');
  const std::uint32_t header[] = {kBatchMagic, kBatchVersion, 48, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 12; ++i) setU32(s, 4 * i, header[i]);
  Result<BatchView> c = CheckBatch(s.data(), s.size());
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.error.find("records without words"), std::string::npos) << c.error;
}

TEST(BatchView, takes_an_empty_batch) {
  SharedBatchWriter w;
  w.Begin();
  Result<SharedBatch> b = w.Finish("", false, slots());
  std::string s = bytesOf(b.value);
  EXPECT_EQ(s.size(), kBatchHeaderBytes);
  Result<BatchView> c = CheckBatch(s.data(), s.size());
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.value.records, 0u);
}

// ---- reading a batch back as the page reads it (the decoder of the tests,
// fuzz targets and benchmarks)

// The bytes of the batch `records` packs into, in the writer's own memory.
std::string packed(const model::Batch& records, std::string_view source, bool continues) {
  SharedBatchWriter w;
  w.Begin();
  for (const model::LogData& r : records) w.Add(r);
  auto packed = w.Pack(source, continues);
  EXPECT_TRUE(packed.ok()) << packed.error;
  return std::string(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
}

model::LogData record(std::string level, std::string jobId, std::string serviceName,
                      std::string time, std::string functionName, std::string data) {
  return model::LogData{level, jobId, serviceName, time, functionName, data};
}

TEST(SharedBatch, packs_the_same_bytes_into_memory_as_into_a_slot) {
  Result<SharedBatch> b = exampleBatch();
  ASSERT_TRUE(b.ok()) << b.error;
  const std::string inMemory = packed(
      {record("Info", "j", "s", "T", "f", "h\xC3\xA9"), record("Warn", "j", "s", "T", "f", "")},
      "tcp:a#1", false);
  EXPECT_EQ(inMemory, bytesOf(b.value));
  SharedBatchWriter w;
  EXPECT_FALSE(w.Pack("s", false).ok());  // nothing begun
}

// Whatever the writer packs reads back as the records the JSON path reads:
// each text whole, each byte that is not UTF-8 as one U+FFFD, in UTF-16
// units that fit the texts exactly; with the source and the continuation.
TEST(BatchDecoder, reads_back_what_the_writer_packed) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "a",   "job", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
      "\\",  "\"",  "\n",       "\x01",         "\xE2\x80\xA8",
      "<&>", "",    "\xFF",     "\xE2\x82",     "\xED\xA0\x80"};
  auto text = [&] {
    std::string t;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 50; ++round) {
    model::Batch batch;
    for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
      batch.push_back(
          record(text(), "job-" + std::to_string(rng() % 4), text(), text(), text(), text()));
    }
    const std::string source = "tcp:127.0.0.1:5#" + text();
    const bool continues = round % 2 == 1;
    const std::string bytes = packed(batch, source, continues);
    Result<DecodedBatch> back = ReadBatch(bytes.data(), bytes.size());
    ASSERT_TRUE(back.ok()) << back.error;
    const auto viaJson = json::DecodeLogList(json::EncodeLogList(batch));
    ASSERT_TRUE(viaJson.ok()) << viaJson.error;
    EXPECT_EQ(back.value.records, viaJson.value) << "round " << round;
    auto sourceViaJson = json::DecodeString([&] {
      std::string quoted;
      json::AppendString(quoted, source);
      return quoted;
    }());
    EXPECT_EQ(back.value.source, sourceViaJson.value);
    EXPECT_EQ(back.value.continues, continues);
  }
  // The words are listed once each and their ends counted in UTF-16 units
  // ("é" one, "😀" two), as are the data's, the ASCII records' first.
  const model::Batch batch = {record("Info", "j1", "svc", "T", "f", "a\"\xC3\xA9\n"),
                              record("Warn", "j2", "", "T", "", "\xF0\x9F\x98\x80<"),
                              record("Info", "j1", "svc", "T", "f\xC3\xA9", std::string(40, 'x'))};
  const std::string bytes = packed(batch, "s", false);
  const Result<BatchView> c = CheckBatch(bytes.data(), bytes.size());
  ASSERT_TRUE(c.ok()) << c.error;
  EXPECT_EQ(c.value.wordText, "j1InfosvcTfj2Warnf\xC3\xA9");
  const std::uint32_t wordEnds[] = {2, 6, 9, 10, 11, 13, 17, 17, 19};
  ASSERT_EQ(c.value.words, std::size(wordEnds));
  for (std::size_t i = 0; i < std::size(wordEnds); ++i) {
    EXPECT_EQ(ReadU32(c.value.wordEnds + 4 * i), wordEnds[i]) << "word " << i;
  }
  const std::uint32_t dataEnds[] = {40, 44, 47};  // x*40, then a"é\n, then 😀<
  for (std::size_t i = 0; i < std::size(dataEnds); ++i) {
    EXPECT_EQ(ReadU32(c.value.dataEnds + 4 * i), dataEnds[i]) << "data end " << i;
  }
  Result<DecodedBatch> back = DecodeBatch(c.value);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.value.records, batch);
}

// The page's decoder reads what the checker lets through with TextDecoder and
// drops a batch whose texts do not come to the units its header gives; the
// decoder here does the same, byte for byte.
TEST(BatchDecoder, reads_malformed_text_as_the_page_does) {
  Result<SharedBatch> example = exampleBatch();
  ASSERT_TRUE(example.ok());
  const std::string good = bytesOf(example.value);  // data "" and "h\xC3\xA9" from byte 48
  auto changed = [&](std::size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  // A surrogate pair cut by a record's end, and the ASCII record's end moved
  // so that one of its units falls to the wide record.
  const std::string pair = [] {
    std::string s = packed({record("", "j", "", "", "",
                                   "\xF0\x9F\x98\x80"
                                   "a"),
                            record("", "j", "", "", "", "\xC3\xA9")},
                           "s", false);
    Result<BatchView> c = CheckBatch(s.data(), s.size());
    setU32(s,
           static_cast<std::size_t>(c.value.dataEnds -
                                    reinterpret_cast<const unsigned char*>(s.data())),
           1);
    return s;
  }();
  struct Case {
    const char* what;
    std::string bytes;
    std::string data;   // the wide record's data; "" when the batch is dropped
    std::string error;  // a part of the error when it is dropped
  };
  const Case cases[] = {
      {"as written", good, "h\xC3\xA9", ""},
      {"a cut sequence is one U+FFFD", changed(49, '\xE2'), "h\xEF\xBF\xBD", ""},
      {"a byte that starts nothing is one U+FFFD, and the text grows a unit", changed(49, '\xFF'),
       "", "decodes to 3 UTF-16 units, not 2"},
      {"an ASCII text where a character was counted", changed(50, 'x'), "",
       "decodes to 3 UTF-16 units, not 2"},
      {"a word that is not UTF-8 where the words claim ASCII",
       [&] {
         std::string s = good;
         s[52] = '\xC3';
         return s;
       }(),
       "", "not ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<DecodedBatch> read = ReadBatch(c.bytes.data(), c.bytes.size());
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error;
      ASSERT_EQ(read.value.records.size(), 2u);
      EXPECT_EQ(read.value.records[0].Data, c.data);
      EXPECT_EQ(read.value.records[1].Data, "");
    } else {
      EXPECT_FALSE(read.ok());
      EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
  }
  // The page's strings then hold half a pair each: U+D83D, then U+DE00 "a" "é".
  Result<DecodedBatch> halves = ReadBatch(pair.data(), pair.size());
  ASSERT_TRUE(halves.ok()) << halves.error;
  ASSERT_EQ(halves.value.records.size(), 2u);
  EXPECT_EQ(halves.value.records[0].Data, "\xED\xA0\xBD");
  EXPECT_EQ(halves.value.records[1].Data,
            "\xED\xB8\x80"
            "a\xC3\xA9");
  // The source is decoded without a count to meet: a bad byte is U+FFFD.
  const std::string badSource = changed(64, '\xFF');
  Result<DecodedBatch> source = ReadBatch(badSource.data(), badSource.size());
  ASSERT_TRUE(source.ok()) << source.error;
  EXPECT_EQ(source.value.source,
            "\xEF\xBF\xBD"
            "cp:a#1");
}

// ---- the page's fixture: the same records written both ways, read by the
// page's decoder test (frontend/src/transfer/byteBatch.test.js). Rewrite with
// LUMAXO_UPDATE_FIXTURES=1 after changing the layout on purpose.

model::Batch fixtureRecords() {
  const char* texts[] = {
      "plain ASCII",
      "h\xC3\xA9llo w\xC3\xB6rld \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
      "\xF0\x9F\x98\x80 beyond \xF0\x9D\x84\x9E",
      "cut \xE2\x82",
      "\xAC continues the cut",
      "cut four \xF0\x9F\x98",
      "overlong \xC0\xAF surrogate \xED\xA0\x80 above \xF4\x90\x80\x80 \xFF",
      "",
      "\xEF\xBB\xBF"
      "mark",
      "<b>&amp;</b> \xE2\x80\xA8 \"q\" \\ \t\n",
  };
  model::Batch batch;
  int i = 0;
  for (const char* t : texts) {
    model::LogData r;
    r.JobId = i < 5 ? "job-1" : "j\xFF\xC3\xA9";
    r.Level = i % 2 == 0 ? "Info" : "";
    r.ServiceName = i == 7 ? "" : "svc \xF0\x9F\x98\x80";
    r.Time = "12:00:0" + std::to_string(i);
    r.FunctionName = i == 3 ? "\xE2\x82" : "f";
    r.Data = t;
    batch.push_back(r);
    ++i;
  }
  return batch;
}

TEST(SharedBatch, page_fixture_matches_the_writers) {
  const std::filesystem::path dir =
      std::filesystem::path(LUMAXO_SOURCE_DIR) / "tests/fixtures/transfer";
  model::Batch records = fixtureRecords();
  SharedBatchWriter w;
  w.Begin();
  for (const model::LogData& r : records) w.Add(r);
  Result<SharedBatch> b = w.Finish("tcp:127.0.0.1:9#1", true, slots());
  ASSERT_TRUE(b.ok());
  const std::string batch = bytesOf(b.value);
  const std::string list = json::EncodeLogList(records);
  if (std::getenv("LUMAXO_UPDATE_FIXTURES") != nullptr) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "records.batch", std::ios::binary) << batch;
    std::ofstream(dir / "records.json", std::ios::binary) << list;
  }
  EXPECT_EQ(lumaxo::testing::ReadFile(dir / "records.batch"), batch);
  EXPECT_EQ(lumaxo::testing::ReadFile(dir / "records.json"), list);
}

// The page's decoder test reads the fixture's batch as the fixture's JSON
// (and drops it changed in these ways); so does the decoder here, which makes
// the two agree.
TEST(BatchDecoder, reads_the_page_fixture_as_the_page_does) {
  const std::filesystem::path dir =
      std::filesystem::path(LUMAXO_SOURCE_DIR) / "tests/fixtures/transfer";
  const std::string batch = lumaxo::testing::ReadFile(dir / "records.batch");
  const auto asJson = json::DecodeLogList(lumaxo::testing::ReadFile(dir / "records.json"));
  ASSERT_TRUE(asJson.ok()) << asJson.error;
  Result<DecodedBatch> read = ReadBatch(batch.data(), batch.size());
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.value.records, asJson.value);
  EXPECT_EQ(read.value.source, "tcp:127.0.0.1:9#1");
  EXPECT_TRUE(read.value.continues);
  EXPECT_EQ(read.value.records[2].Data, "\xF0\x9F\x98\x80 beyond \xF0\x9D\x84\x9E");
  EXPECT_EQ(read.value.records[3].Data, "cut \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(read.value.records[8].Data,
            "\xEF\xBB\xBF"
            "mark");

  const std::uint32_t wide = u32(batch, 4 * kWideRecords);
  const std::size_t refsAt = batch.size() - 4 * wide - 4 * 10 - 20 * 10;
  auto with = [&](std::size_t at, std::uint32_t value) {
    std::string s = batch;
    setU32(s, at, value);
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
  } dropped[] = {
      {"a cut header", batch.substr(0, 40)},
      {"another magic", with(0, 1)},
      {"another version", with(4, 1)},
      {"a record more than the tables hold", with(16, 11)},
      {"a byte after the end", batch + std::string(4, '\0')},
      {"data units that the text does not have", with(40, u32(batch, 40) - 1)},
      {"a word index past the words", with(refsAt, 9999)},
      {"data ends out of order", with(refsAt + 20 * 10, 4000)},
      {"more wide records than records", with(44, 11)},
      {"a wide record past the records", with(batch.size() - 4, 10)},
      {"wide records out of order", with(batch.size() - 4, 0)},
  };
  for (const auto& d : dropped) {
    EXPECT_FALSE(ReadBatch(d.bytes.data(), d.bytes.size()).ok()) << d.what;
  }
}

// ---- where the extension is found

}  // namespace
