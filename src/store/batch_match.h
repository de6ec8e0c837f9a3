// Which records of a stored batch a plain search shows, found in the batch's
// bytes as they are stored, so that the page need not fetch every batch it let
// go to search it: it asks which records match (App.MatchBatches) and fetches
// only what it shows.
//
// A record matches as the page's filter (frontend/src/store/logFilter.js)
// matches it: each included term is found in its data or its function name,
// without regard to letter case, and no excluded term in either; and its
// level is neither hidden nor below the minimum. The page's table of search
// cases (frontend/src/store/searchCases.js) is what both are tested against.
// Only ASCII terms are taken: the page searches the others itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lumaxo::store {

// The terms of a plain search text, cut as the page's parseTerms cuts them.
// Blanks (JavaScript's \s, non-ASCII ones too) separate terms; a term that
// starts with "-" is excluded; a term in double quotes keeps its blanks (an
// unclosed quote runs to the end). A lone "-" and "" are no term; a "-" or a
// quote inside a word is part of it.
//   error  db            => include [error, db]
//   error -retry         => include [error], exclude [retry]
//   "connection reset"   => include [connection reset]
//   -"dry run" x         => include [x], exclude [dry run]
//   req-7 a"b            => include [req-7, a"b]
//   "-1" -               => include [-1]
//   "open                => include [open]
struct SearchTerms {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};
SearchTerms ParseTerms(std::string_view text);

// A search as the page asks for it: its terms (ParseTerms), the levels whose
// records it hides, and its minimum level ("" for none).
struct BatchQuery {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> hiddenLevels;
  std::string minLevel;
};

// A query ready to match batches with (CompileQuery).
struct CompiledQuery {
  struct Term {
    std::string lower;  // ASCII letters in lower case
    std::string fold;   // per byte: 0x20 for a letter (either case matches), else 0
    // The two places of the term a scan tests before the whole of it: the
    // bytes least likely in log text.
    std::size_t rare1 = 0, rare2 = 0;
  };
  std::vector<Term> include;  // each once, longest first
  std::vector<Term> exclude;
  std::vector<std::string> hiddenLevels;
  std::string minLevel;
};

// Refuses a query with a term that is not all ASCII (the page searches those
// itself), an empty term, or one that hides nothing (the page shows every
// record then, and does not ask). Levels alone are a query.
//   include [error] exclude [retry]      => ok
//   minLevel Info                        => ok
//   include [café]                       => "the term \"café\" is not ASCII ..."
//   include [] exclude [] hidden [] ""   => "nothing to search for: ..."
Result<CompiledQuery> CompileQuery(const BatchQuery& query);

// Record indexes start to start + length - 1.
struct MatchRun {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  friend bool operator==(const MatchRun&, const MatchRun&) = default;
};

// The records of `batch` (transfer/byte_batch.h) that `query` matches, as
// ascending runs, adjacent ones merged. Record 0 of a batch that continues
// its source's last record is never one: it is the rest of a record of an
// earlier batch, which the page shows there. Each record is matched on the
// data it holds in this batch: a record that later batches continue is
// matched on its start alone (the page holds what continuations appended).
// Fails, saying why, on a batch the page would refuse for its layout.
Result<std::vector<MatchRun>> MatchBatch(std::span<const unsigned char> batch,
                                         const CompiledQuery& query);

}  // namespace lumaxo::store
