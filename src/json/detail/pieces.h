// How large log lists are cut for reading. Only tests change these:
// with tiny pieces, small inputs take the path that large files take, and
// can be compared against a whole parse of the same text.
#pragma once

#include <cstddef>

namespace lumaxo::json::detail {

// Texts of at least twice this size are read in pieces of about this size.
extern std::size_t pieceBytes;
// A text from a reader is read into a window of at least this size.
extern std::size_t windowBytes;

}  // namespace lumaxo::json::detail
