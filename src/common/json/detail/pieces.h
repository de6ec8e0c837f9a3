// How large log lists are cut for reading. Only the fuzz target changes it:
// with tiny pieces, small inputs take the path that large files take, and
// can be compared against a whole parse of the same text.
#pragma once

#include <cstddef>

namespace lumaxo::json::detail {

// Texts of at least twice this size are read in pieces of about this size.
extern std::size_t pieceBytes;

}  // namespace lumaxo::json::detail
