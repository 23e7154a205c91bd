// The tuples of a tile's tuple list: its runs of bytes other than blanks
// (space, tab, CR, LF), in order. A list holds one tuple per line in the
// published form, but any blank separates two.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace published {

// Whether c separates tuples.
constexpr bool IsTupleBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The runs of list appended to out, at most `most` of them, found 64 bytes
// at a time: how far into list they reach (list.size() once it has no
// run left), where the next call goes on.
size_t TupleRuns(std::string_view list, size_t most, std::vector<std::string_view>& out);
// The same a byte at a time: the form the one above is tested against.
size_t TupleRunsPlain(std::string_view list, size_t most, std::vector<std::string_view>& out);

// Where the first comma of a tuple stands (npos: none), looked for a word
// of eight bytes at a time.
size_t TupleComma(std::string_view tuple);

// Whether v is a plain decimal ([-]digits[.digits], a digit at least) of
// at most `longest` bytes, a byte at a time: the reference of the one below.
bool IsPlainDecimal(std::string_view v, size_t longest);
// The same for the value after the comma at `comma` that ends a tuple,
// read in one word where the tuple's last eight bytes hold all of it.
bool TupleValueIsPlain(std::string_view tuple, size_t comma, size_t longest);

}  // namespace published
