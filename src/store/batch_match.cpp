#include "store/batch_match.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "store/detail/batch_words.h"
#include "text/utf8.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"

namespace lumaxo::store {
namespace {

using transfer::ReadU32;
using Term = CompiledQuery::Term;

constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// JavaScript's \s, which the page's parseTerms cuts at: the ASCII blanks and
// these.
constexpr char32_t kWideBlanks[] = {0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};

// The length of the character at text[i] (a byte that starts none counts as
// one), and whether it is a blank.
std::size_t characterAt(std::string_view text, std::size_t i, bool& blank) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  const unsigned char c = *p;
  if (c < 0x80) {
    blank = c == ' ' || (c >= '\t' && c <= '\r');
    return 1;
  }
  const std::size_t n = text::Utf8SequenceLength(p, end);
  if (n == 0) {
    blank = false;
    return 1;
  }
  char32_t code = c & (0xFFu >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) code = code << 6 | (p[k] & 0x3Fu);
  blank = std::find(std::begin(kWideBlanks), std::end(kWideBlanks), code) != std::end(kWideBlanks);
  return n;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// How common a byte is in log text, by its lower case: higher is more common.
// A scan tests a term's two least common bytes first, so that it stops at
// few places that are no match.
int commonness(unsigned char c) {
  static constexpr std::string_view kMostCommonFirst =
      " e0t1a2:o3i4-n5s6r7.8l9cd/u_h=m,p[]gf\"y()bw'vk>x<;+j|q#z";
  const std::size_t at = kMostCommonFirst.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kMostCommonFirst.size() - at);
}

Term compileTerm(std::string_view text) {
  Term t;
  t.lower.resize(text.size());
  t.fold.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    t.lower[i] = static_cast<char>(letter ? c | 0x20 : c);
    t.fold[i] = static_cast<char>(letter ? 0x20 : 0);
  }
  auto rank = [&](std::size_t i) { return commonness(static_cast<unsigned char>(t.lower[i])); };
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (rank(i) < rank(t.rare1)) t.rare1 = i;
  }
  // A second place with another byte where there is one: the same byte twice
  // rules out less.
  bool other = false;
  t.rare2 = t.rare1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == t.rare1) continue;
    const bool differs = t.lower[i] != t.lower[t.rare1];
    if (t.rare2 == t.rare1 || (differs && !other) ||
        (differs == other && rank(i) < rank(t.rare2))) {
      t.rare2 = i;
      other = differs;
    }
  }
  return t;
}

// Whether the term is at p. An ASCII term compared byte by byte, letters
// either case, is what the page's case-insensitive (non-unicode) regular
// expression of the escaped term finds in the decoded text: there no
// character outside ASCII folds to one inside it, and the texts are
// well-formed UTF-8, whose bytes of a character outside ASCII are all 0x80 or
// more and so never equal a byte of the term.
bool termAt(const unsigned char* p, const Term& t) {
  const auto* lower = reinterpret_cast<const unsigned char*>(t.lower.data());
  const auto* fold = reinterpret_cast<const unsigned char*>(t.fold.data());
  const std::size_t n = t.lower.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t got, want, either;
    std::memcpy(&got, p + i, 8);
    std::memcpy(&want, lower + i, 8);
    std::memcpy(&either, fold + i, 8);
    if ((got | either) != want) return false;
  }
  for (; i < n; ++i) {
    if ((p[i] | fold[i]) != lower[i]) return false;
  }
  return true;
}

using Lanes = unsigned char __attribute__((vector_size(16)));

Lanes load(const unsigned char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes splat(unsigned char c) {
  Lanes v;
  for (std::size_t i = 0; i < sizeof v; ++i) v[i] = c;
  return v;
}

// The first place from `from` on where the term lies wholly before `to`, or
// kNotFound. Thirty-two places at a time are tested at the term's two rare
// bytes, and only the places that pass both are compared whole.
std::size_t findTerm(const unsigned char* text, std::size_t from, std::size_t to, const Term& t) {
  const std::size_t n = t.lower.size();
  if (to < from || to - from < n) return kNotFound;
  const std::size_t last = to - n;  // the last place it may start
  const auto want1 = splat(static_cast<unsigned char>(t.lower[t.rare1]));
  const auto fold1 = splat(static_cast<unsigned char>(t.fold[t.rare1]));
  const auto want2 = splat(static_cast<unsigned char>(t.lower[t.rare2]));
  const auto fold2 = splat(static_cast<unsigned char>(t.fold[t.rare2]));
  std::size_t q = from;
  // Places q .. q + 31 start at most at `last`: every byte read is before
  // `to`. Two vectors a step, and one test of both for the usual no place.
  auto test = [&](std::size_t at) {
    return ((load(text + at + t.rare1) | fold1) == want1) &
           ((load(text + at + t.rare2) | fold2) == want2);
  };
  for (; q + 32 <= last + 1; q += 32) {
    const auto first = test(q), second = test(q + 16);
    std::uint64_t words[4];
    std::memcpy(words, &first, 16);
    std::memcpy(words + 2, &second, 16);
    if ((words[0] | words[1] | words[2] | words[3]) == 0) continue;
    for (std::size_t h = 0; h < 4; ++h) {
      if constexpr (std::endian::native == std::endian::big) words[h] = __builtin_bswap64(words[h]);
      // Each lane is 0 or 0xFF: the lowest set bit is the first lane's.
      for (std::uint64_t bits = words[h]; bits != 0;) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctzll(bits)) / 8;
        if (termAt(text + q + 8 * h + lane, t)) return q + 8 * h + lane;
        bits &= ~(std::uint64_t{0xFF} << (8 * lane));
      }
    }
  }
  for (; q <= last; ++q) {
    if (termAt(text + q, t)) return q;
  }
  return kNotFound;
}

// Whether `text` holds the term anywhere.
bool holds(std::string_view text, const Term& t) {
  return findTerm(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size(), t) !=
         kNotFound;
}

// The page's order of levels, most severe first; "" is a record without one.
constexpr std::string_view kLevels[] = {"Alert",  "Panic", "Error", "Warn",
                                        "Notice", "Info",  "Debug", ""};

int levelRank(std::string_view level) {
  const auto* it = std::find(std::begin(kLevels), std::end(kLevels), level);
  return it == std::end(kLevels) ? -1 : static_cast<int>(it - std::begin(kLevels));
}

// The page's belowMinimum: a minimum hides records of a less severe level,
// of none, and of one it does not know; an unknown minimum hides them all.
bool belowMinimum(std::string_view level, std::string_view minLevel) {
  if (minLevel.empty()) return false;
  const int rank = level.empty() ? -1 : levelRank(level);
  return rank < 0 || rank > levelRank(minLevel);
}

// The 8 bytes at p, the first lowest.
std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Per byte of the 8 of well-formed UTF-8 in `w`: the UTF-16 units the bytes
// up to it make. A byte that is not a continuation byte (10xxxxxx) makes
// one, a lead byte of four (11110xxx) two; a multiply adds them up from the
// first byte on (at most 16 a byte, so no sum spills into the next). The
// last byte holds the word's units.
std::uint64_t unitsUpTo(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t continuation = (w & ~(w << 1) & kHigh) >> 7;
  const std::uint64_t leadOfFour = (w & (w << 1) & (w << 2) & (w << 3) & kHigh) >> 7;
  return (kOnes - continuation + leadOfFour) * kOnes;
}

int unitsOf(unsigned char c) { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; }

// Where each record's data lies in the data text, in bytes, in the text's
// order (the narrow records, then the wide ones): slot k is bytes
// Bound(k) .. Bound(k + 1), and record Record(k).
//
// The narrow records' ends are bytes already. The wide records' ends are
// UTF-16 units, found in bytes by counting along the text, which is done
// only as far as a search needs to know: a term found nowhere needs no end
// but the text's. The data text is taken to be well-formed UTF-8, as the
// program's writer makes it and the store's checksums keep it; an end found
// inside a character fails the batch.
class Slots {
 public:
  explicit Slots(const transfer::BatchView& v)
      : v_(v),
        narrow_(v.records - v.wideRecords),
        known_(narrow_),
        at_(v.narrowUnits),
        units_(v.narrowUnits) {
    bounds_.resize(std::size_t{v.records} + 1);
    bounds_[0] = 0;
    for (std::uint32_t k = 0; k < narrow_; ++k) bounds_[k + 1] = ReadU32(v.dataEnds + 4 * k);
    if (v.wideRecords == 0) return;
    bounds_[v.records] = static_cast<std::uint32_t>(v.dataText.size());
    recordOf_.resize(v.records);
    std::uint32_t nextWide = 0, slot = 0;
    for (std::uint32_t r = 0; r < v.records; ++r) {
      if (nextWide < v.wideRecords && ReadU32(v.wide + 4 * std::size_t{nextWide}) == r) {
        recordOf_[narrow_ + nextWide++] = r;
      } else {
        recordOf_[slot++] = r;
      }
    }
  }

  std::uint32_t Record(std::uint32_t k) const { return recordOf_.empty() ? k : recordOf_[k]; }
  // Valid for k up to Known() and for the last, Count().
  std::uint32_t Bound(std::uint32_t k) const { return bounds_[k]; }
  std::uint32_t Known() const { return known_; }
  const std::uint32_t* Bounds() const { return bounds_.data(); }

  // Finds the bounds up to Bound(k).
  Result<void> KnowUpTo(std::uint32_t k) {
    while (known_ < k) {
      if (Result<void> next = walk(); !next.ok()) return next;
    }
    return Ok();
  }
  // Finds the bounds up to the slot that holds byte `at` (before the text's
  // end): then Bound(Known()) > at.
  Result<void> KnowPast(std::size_t at) {
    while (known_ < v_.records && bounds_[known_] <= at) {
      if (Result<void> next = walk(); !next.ok()) return next;
    }
    return Ok();
  }

 private:
  // Finds the end of slot known_ (a wide record's) in bytes.
  Result<void> walk() {
    const auto* text = reinterpret_cast<const unsigned char*>(v_.dataText.data());
    const std::size_t bytes = v_.dataText.size();
    const std::uint32_t end = ReadU32(v_.dataEnds + 4 * std::size_t{known_});
    // Whole words while they end before the record's end, then in the word
    // where it ends, the first byte whose units reach it.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    for (; units_ < end && at_ + 8 <= bytes; at_ += 8) {
      const std::uint64_t upTo = unitsUpTo(load8(text + at_));
      const std::uint64_t n = upTo >> 56;
      if (units_ + n < end) {
        units_ += n;
        continue;
      }
      // Each byte's sum is at most 16: or'ed with 0x80, it stays at 0x80 or
      // more after the remainder is taken, and keeps its top bit only where
      // it reaches the remainder.
      const std::uint64_t reached = ((upTo | kHigh) - (end - units_) * kOnes) & kHigh;
      const unsigned byte = static_cast<unsigned>(__builtin_ctzll(reached)) / 8;
      units_ += upTo >> (8 * byte) & 0xFF;
      at_ += byte + 1;
      break;
    }
    while (units_ < end && at_ < bytes) units_ += static_cast<std::uint64_t>(unitsOf(text[at_++]));
    while (at_ < bytes && (text[at_] & 0xC0) == 0x80) ++at_;  // the last character's rest
    if (units_ != end || (known_ + 1 == v_.records && at_ != bytes)) {
      return Fail("the data of wide record " + std::to_string(known_ - narrow_) +
                  " does not end between characters");
    }
    bounds_[++known_] = static_cast<std::uint32_t>(at_);
    return Ok();
  }

  const transfer::BatchView& v_;
  const std::uint32_t narrow_;
  std::vector<std::uint32_t> bounds_;
  std::vector<std::uint32_t> recordOf_;  // empty: slot k is record k
  std::uint32_t known_;                  // bounds_[0 .. known_] are known
  std::size_t at_;                       // bounds_[known_] in bytes, and in units
  std::uint64_t units_;
};

// Marks found[k] for each slot k with pending[k] whose data holds the term.
// A scan over each stretch of pending slots; a place found is mapped to its
// slot through the bounds, and the scan goes on at the slot's end, since
// that slot is settled either way: a term that runs over the slot's end is
// not in it, and neither is one found further on, which would run over too.
Result<void> scanData(const transfer::BatchView& v, Slots& s, const Term& t,
                      const std::vector<char>& pending, std::vector<char>& found) {
  const auto* text = reinterpret_cast<const unsigned char*>(v.dataText.data());
  const std::uint32_t count = v.records;
  const std::size_t n = t.lower.size();
  std::uint32_t k = 0;
  while (k < count) {
    if (pending[k] == 0) {
      ++k;
      continue;
    }
    std::uint32_t j = k;
    while (j < count && pending[j] != 0) ++j;
    // The stretch's bounds; the text's end is known from the start.
    if (Result<void> known = s.KnowUpTo(j == count ? k : j); !known.ok()) return known;
    const std::size_t to = s.Bound(j);
    std::size_t from = s.Bound(k);
    std::uint32_t slot = k;
    for (;;) {
      const std::size_t at = findTerm(text, from, to, t);
      if (at == kNotFound) break;
      if (Result<void> known = s.KnowPast(at); !known.ok()) return known;
      if (s.Bound(slot + 1) <= at) {
        const std::uint32_t* bounds = s.Bounds();
        const std::uint32_t last = std::min(j, s.Known());
        slot = static_cast<std::uint32_t>(
            std::upper_bound(bounds + slot + 1, bounds + last + 1, at) - bounds - 1);
      }
      if (at + n <= s.Bound(slot + 1)) found[slot] = 1;
      from = s.Bound(slot + 1);
    }
    k = j;
  }
  return Ok();
}

}  // namespace

SearchTerms ParseTerms(std::string_view text) {
  SearchTerms terms;
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool blank = false;
  while (i < n) {
    const std::size_t length = characterAt(text, i, blank);
    if (blank) {
      i += length;
      continue;
    }
    const bool excluded = text[i] == '-';
    if (excluded) ++i;
    std::string_view term;
    if (i < n && text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      const std::size_t end = close == std::string_view::npos ? n : close;
      term = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const std::size_t start = i;
      while (i < n) {
        const std::size_t step = characterAt(text, i, blank);
        if (blank) break;
        i += step;
      }
      term = text.substr(start, i - start);
    }
    if (!term.empty()) (excluded ? terms.exclude : terms.include).emplace_back(term);
  }
  return terms;
}

Result<CompiledQuery> CompileQuery(const BatchQuery& query) {
  if (query.include.empty() && query.exclude.empty() && query.hiddenLevels.empty() &&
      query.minLevel.empty()) {
    return Fail("nothing to search for: no term and no level hidden");
  }
  for (const auto* terms : {&query.include, &query.exclude}) {
    for (const std::string& term : *terms) {
      if (term.empty()) return Fail("an empty term");
      if (!isAscii(term)) {
        return Fail("the term \"" + term +
                    "\" is not ASCII: the page searches for such terms itself");
      }
    }
  }
  CompiledQuery compiled;
  std::vector<std::string> include;
  for (const std::string& term : query.include) {
    if (std::find(include.begin(), include.end(), term) == include.end()) include.push_back(term);
  }
  // Longer terms first: a longer term tends to be the rarer, and leaves
  // fewer records for the next to test.
  std::stable_sort(include.begin(), include.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& term : include) compiled.include.push_back(compileTerm(term));
  for (const std::string& term : query.exclude) compiled.exclude.push_back(compileTerm(term));
  compiled.hiddenLevels = query.hiddenLevels;
  compiled.minLevel = query.minLevel;
  return Ok(std::move(compiled));
}

Result<std::vector<MatchRun>> MatchBatch(std::span<const unsigned char> batch,
                                         const CompiledQuery& query) {
  const Result<transfer::BatchView> checked = transfer::CheckBatch(batch.data(), batch.size());
  if (!checked.ok()) return Fail(checked);
  const transfer::BatchView& v = checked.value;
  const std::uint32_t count = v.records;
  std::vector<MatchRun> runs;
  if (count == 0) return Ok(std::move(runs));

  detail::BatchWords words;
  if (Result<void> read = detail::ReadWords(v, words); !read.ok()) return Fail(read);
  auto wordOf = [&](std::uint32_t record, std::size_t field) {
    return ReadU32(v.refs + 4 * (transfer::kWordsPerRecord * record + field));
  };
  constexpr std::size_t kLevel = 1, kFunction = 4;

  Slots slots(v);

  // By slot: still shown so far. A level is looked at once per word.
  std::vector<char> shown(count, 0);
  {
    std::vector<std::int8_t> hiddenWord(v.words, -1);
    const bool levelsHide = !query.hiddenLevels.empty() || !query.minLevel.empty();
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t r = slots.Record(k);
      if (r == 0 && (v.flags & transfer::kFlagContinues) != 0) continue;
      if (levelsHide) {
        std::int8_t& hidden = hiddenWord[wordOf(r, kLevel)];
        if (hidden < 0) {
          const std::string_view level = words.text[wordOf(r, kLevel)];
          hidden = std::find(query.hiddenLevels.begin(), query.hiddenLevels.end(), level) !=
                       query.hiddenLevels.end() ||
                   belowMinimum(level, query.minLevel);
        }
        if (hidden != 0) continue;
      }
      shown[k] = 1;
    }
  }

  std::vector<char> pending(count), found(count);
  std::vector<std::int8_t> nameHolds(v.words);
  bool left = true;  // a record still shown
  auto apply = [&](const Term& t, bool wanted) -> Result<void> {
    // Function names first, each word tested once: a record whose name holds
    // the term needs no scan of its data.
    std::fill(nameHolds.begin(), nameHolds.end(), -1);
    bool any = false;
    for (std::uint32_t k = 0; k < count; ++k) {
      pending[k] = 0;
      found[k] = 0;
      if (shown[k] == 0) continue;
      const std::uint32_t w = wordOf(slots.Record(k), kFunction);
      if (nameHolds[w] < 0) nameHolds[w] = holds(words.text[w], t) ? 1 : 0;
      if (nameHolds[w] != 0) {
        found[k] = 1;
      } else {
        pending[k] = 1;
        any = true;
      }
    }
    if (any) {
      if (Result<void> scanned = scanData(v, slots, t, pending, found); !scanned.ok()) {
        return scanned;
      }
    }
    left = false;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (shown[k] != 0 && (found[k] != 0) != wanted) shown[k] = 0;
      left = left || shown[k] != 0;
    }
    return Ok();
  };
  for (const auto& [terms, wanted] : {std::pair{&query.include, true}, {&query.exclude, false}}) {
    for (const Term& t : *terms) {
      if (!left) break;
      if (Result<void> applied = apply(t, wanted); !applied.ok()) return Fail(applied);
    }
  }

  std::vector<char> matched(count, 0);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (shown[k] != 0) matched[slots.Record(k)] = 1;
  }
  for (std::uint32_t r = 0; r < count; ++r) {
    if (matched[r] == 0) continue;
    if (!runs.empty() && runs.back().start + runs.back().length == r) {
      ++runs.back().length;
    } else {
      runs.push_back({r, 1});
    }
  }
  return Ok(std::move(runs));
}

}  // namespace lumaxo::store
