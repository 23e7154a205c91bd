#include "tools/prepare/tuple_runs.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace published {
namespace {

constexpr size_t kBlock = 64;

// Bit i set where byte i of the 64 at p is a blank.
uint64_t Blanks(const char* p) {
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r'),
                lf = _mm_set1_epi8('\n');
  uint64_t mask = 0;
  for (size_t i = 0; i < kBlock; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    mask |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(blank))} << i;
  }
  return mask;
}

}  // namespace

size_t TupleRuns(std::string_view list, size_t most, std::vector<std::string_view>& out) {
  const char* const base = list.data();
  const size_t n = list.size();
  size_t taken = 0;
  if (most == 0) return 0;
  // Where the open run started, and whether the byte before the block was
  // a blank (the list starts as after one).
  size_t from = 0;
  uint64_t blankBefore = 1;
  size_t at = 0;
  for (; n - at >= kBlock; at += kBlock) {
    const uint64_t blanks = Blanks(base + at);
    const uint64_t shifted = blanks << 1 | blankBefore;
    // A run starts at a byte that is no blank after one that is, and ends
    // at a blank after a byte that is none.
    uint64_t starts = ~blanks & shifted;
    uint64_t ends = blanks & ~shifted;
    blankBefore = blanks >> 63;
    while (starts | ends) {
      const uint64_t next = (starts | ends) & (0 - (starts | ends));
      const auto i = static_cast<size_t>(__builtin_ctzll(next));
      if (starts & next) {
        from = at + i;
        starts ^= next;
      } else {
        out.emplace_back(base + from, at + i - from);
        if (++taken == most) return at + i;
        ends ^= next;
      }
    }
  }
  // The bytes after the last whole block, one at a time, the open run
  // carried in.
  bool open = !blankBefore;
  for (; at < n; ++at) {
    const bool blank = IsTupleBlank(base[at]);
    if (!blank && !open) from = at;
    if (blank && open) {
      out.emplace_back(base + from, at - from);
      if (++taken == most) return at;
    }
    open = !blank;
  }
  if (open) out.emplace_back(base + from, n - from);
  return n;
}

size_t TupleRunsPlain(std::string_view list, size_t most, std::vector<std::string_view>& out) {
  size_t i = 0, taken = 0;
  while (i < list.size() && taken < most) {
    while (i < list.size() && IsTupleBlank(list[i])) ++i;
    const size_t from = i;
    while (i < list.size() && !IsTupleBlank(list[i])) ++i;
    if (i > from) {
      out.push_back(list.substr(from, i - from));
      ++taken;
    }
  }
  return taken == most ? i : list.size();
}

// The type before the comma is a few bytes, fewer than a call to memchr
// costs: they are looked at eight at a time while the tuple has eight more.
size_t TupleComma(std::string_view tuple) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  size_t i = 0;
  for (; tuple.size() - i >= sizeof(uint64_t); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, tuple.data() + i, sizeof word);
    const uint64_t x = word ^ (kOnes * ',');
    // A byte of x that is zero sets its high bit here, and the lowest bit
    // set is always such a byte's.
    const uint64_t zero = (x - kOnes) & ~x & kHighs;
    if (zero) return i + static_cast<size_t>(__builtin_ctzll(zero)) / 8;
  }
  for (; i < tuple.size(); ++i)
    if (tuple[i] == ',') return i;
  return std::string_view::npos;
}

bool IsPlainDecimal(std::string_view v, size_t longest) {
  if (v.empty() || v.size() > longest) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  }
  return digits > 0 && i == v.size();
}

bool TupleValueIsPlain(std::string_view tuple, size_t comma, size_t longest) {
  constexpr size_t kWord = sizeof(uint64_t);
  const std::string_view v = tuple.substr(comma + 1);
  if (tuple.size() < kWord || v.empty() || v.size() >= kWord || v.size() > longest) return IsPlainDecimal(v, longest);
  uint64_t word;
  std::memcpy(&word, tuple.data() + tuple.size() - kWord, sizeof word);
  // The value's bytes down to the word's low end, zeros above them.
  word >>= 8 * (kWord - v.size());
  const uint64_t x = word ^ 0x3030303030303030;
  // High bit of each byte that is not a digit: x of 10 or more.
  uint64_t odd = (((x & 0x7F7F7F7F7F7F7F7F) + 0x7676767676767676) | x) & 0x8080808080808080;
  odd &= (uint64_t{1} << (8 * v.size())) - 1;
  size_t digits = v.size();
  if (v[0] == '-') {
    odd &= ~uint64_t{0x80};
    --digits;
  }
  if (odd) {
    // One point, and nothing else.
    const auto at = static_cast<size_t>(__builtin_ctzll(odd)) / 8;
    if ((odd & (odd - 1)) != 0 || v[at] != '.') return false;
    --digits;
  }
  return digits > 0;
}

}  // namespace published
