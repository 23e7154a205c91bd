#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>

#include "runtime/lines_fused.h"

namespace {

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;

// The masks of one block, as the vectors at hand give them.
struct Masks {
  uint64_t cr, lf, nul, first, second;
};

// Every x86-64 processor has SSE2: four loads of 16 bytes a block.
struct Sse2 {
  __m128i cr = _mm_set1_epi8(kCR), lf = _mm_set1_epi8(kLF), nul = _mm_setzero_si128(), a, b, c, d;
  Sse2(uint8_t first, uint8_t second, uint8_t far0 = 0, uint8_t far1 = 0)
      : a(_mm_set1_epi8(static_cast<char>(first))),
        b(_mm_set1_epi8(static_cast<char>(second))),
        c(_mm_set1_epi8(static_cast<char>(far0))),
        d(_mm_set1_epi8(static_cast<char>(far1))) {}
  static uint64_t Places(__m128i v, __m128i c) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
  }
  // Whether the block at p holds no byte the walk must stop at, looking
  // kScreenReach bytes past it: no NUL, no place of the screen's bytes, no
  // CR that an empty line may follow (CR CR, or CR and any byte and CR, as
  // CR LF CR is: a line of one byte after a bare CR also sends the block
  // to the exact look, which is rare and changes nothing); and its CRs.
  bool Plain(const uint8_t* p, uint64_t* crs) const {
    __m128i any = nul;
    uint64_t cs = 0;
    for (int i = 0; i < 64; i += 16) {
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
      const __m128i v5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kScreenFar));
      const __m128i v6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kScreenFar + 1));
      const __m128i c0 = _mm_cmpeq_epi8(v0, cr);
      const __m128i empty = _mm_and_si128(c0, _mm_or_si128(_mm_cmpeq_epi8(v1, cr), _mm_cmpeq_epi8(v2, cr)));
      const __m128i place = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, a), _mm_cmpeq_epi8(v1, b)),
                                          _mm_and_si128(_mm_cmpeq_epi8(v5, c), _mm_cmpeq_epi8(v6, d)));
      any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(empty, place), _mm_cmpeq_epi8(v0, nul)));
      cs |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(c0))} << i;
    }
    *crs = cs;
    return _mm_movemask_epi8(any) == 0;
  }
  // The places i of the block at p whose next byte is the screen's second
  // and whose bytes kScreenFar and one more on are its far ones, looking
  // kScreenReach bytes past it.
  uint64_t Far(const uint8_t* p) const {
    uint64_t m = 0;
    for (int i = 0; i < 64; i += 16) {
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i v5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kScreenFar));
      const __m128i v6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kScreenFar + 1));
      const __m128i all =
          _mm_and_si128(_mm_cmpeq_epi8(v1, b), _mm_and_si128(_mm_cmpeq_epi8(v5, c), _mm_cmpeq_epi8(v6, d)));
      m |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(all))} << i;
    }
    return m;
  }
  // Whether the n bytes (1 to 64) at p and at q are the same; 64 bytes
  // are read at each.
  static bool Same(const uint8_t* p, const uint8_t* q, uint32_t n) {
    uint64_t equal = 0;
    for (int i = 0; i < 64; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
      equal |= Places(a, b) << i;
    }
    return (equal | (n < 64 ? ~uint64_t{0} << n : 0)) == ~uint64_t{0};
  }
  // The masks of the block's first `bytes` bytes; none of the rest.
  template <int bytes>
  Masks First(const uint8_t* p) const {
    Masks m{};
    for (int i = 0; i < bytes; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      m.cr |= Places(v, cr) << i;
      m.lf |= Places(v, lf) << i;
      m.nul |= Places(v, nul) << i;
      m.first |= Places(v, a) << i;
      m.second |= Places(v, b) << i;
    }
    return m;
  }
  Masks Half(const uint8_t* p) const { return First<32>(p); }
  Masks Block(const uint8_t* p) const { return First<64>(p); }
};

// Two loads of 32 bytes a block, where the processor has AVX2.
#define VELMORA_WIDE gnu::target("avx2,popcnt,bmi,bmi2")
struct Avx2 {
  __m256i cr, lf, nul, a, b, c, d;
  [[VELMORA_WIDE]] Avx2(uint8_t first, uint8_t second, uint8_t far0 = 0, uint8_t far1 = 0)
      : cr(_mm256_set1_epi8(kCR)),
        lf(_mm256_set1_epi8(kLF)),
        nul(_mm256_setzero_si256()),
        a(_mm256_set1_epi8(static_cast<char>(first))),
        b(_mm256_set1_epi8(static_cast<char>(second))),
        c(_mm256_set1_epi8(static_cast<char>(far0))),
        d(_mm256_set1_epi8(static_cast<char>(far1))) {}
  [[VELMORA_WIDE]] static uint64_t Places(__m256i low, __m256i high, __m256i c) {
    const auto l = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, c)));
    const auto h = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, c)));
    return l | uint64_t{h} << 32;
  }
  [[VELMORA_WIDE]] bool Plain(const uint8_t* p, uint64_t* crs) const {
    __m256i any = nul;
    uint64_t cs = 0;
    for (int i = 0; i < 64; i += 32) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
      const __m256i v5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + kScreenFar));
      const __m256i v6 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + kScreenFar + 1));
      const __m256i c0 = _mm256_cmpeq_epi8(v0, cr);
      const __m256i empty = _mm256_and_si256(c0, _mm256_or_si256(_mm256_cmpeq_epi8(v1, cr), _mm256_cmpeq_epi8(v2, cr)));
      const __m256i place = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, a), _mm256_cmpeq_epi8(v1, b)),
                                             _mm256_and_si256(_mm256_cmpeq_epi8(v5, c), _mm256_cmpeq_epi8(v6, d)));
      any = _mm256_or_si256(any, _mm256_or_si256(_mm256_or_si256(empty, place), _mm256_cmpeq_epi8(v0, nul)));
      cs |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(c0))} << i;
    }
    *crs = cs;
    return _mm256_testz_si256(any, any) != 0;
  }
  [[VELMORA_WIDE]] uint64_t Far(const uint8_t* p) const {
    uint64_t m = 0;
    for (int i = 0; i < 64; i += 32) {
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      const __m256i v5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + kScreenFar));
      const __m256i v6 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + kScreenFar + 1));
      const __m256i all = _mm256_and_si256(_mm256_cmpeq_epi8(v1, b),
                                           _mm256_and_si256(_mm256_cmpeq_epi8(v5, c), _mm256_cmpeq_epi8(v6, d)));
      m |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(all))} << i;
    }
    return m;
  }
  [[VELMORA_WIDE]] static bool Same(const uint8_t* p, const uint8_t* q, uint32_t n) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
    const uint64_t equal = low | uint64_t{high} << 32;
    return (equal | (n < 64 ? ~uint64_t{0} << n : 0)) == ~uint64_t{0};
  }
  [[VELMORA_WIDE]] static uint64_t HalfPlaces(__m256i low, __m256i of) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, of)));
  }
  [[VELMORA_WIDE]] Masks Half(const uint8_t* p) const {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {HalfPlaces(low, cr), HalfPlaces(low, lf), HalfPlaces(low, nul), HalfPlaces(low, a), HalfPlaces(low, b)};
  }
  [[VELMORA_WIDE]] Masks Block(const uint8_t* p) const {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {Places(low, high, cr), Places(low, high, lf), Places(low, high, nul), Places(low, high, a),
            Places(low, high, b)};
  }
};

// The walk itself, the same for both vector widths (see LineCursor::SkipWithout).
// Most blocks hold nothing to stop at: they are told by one test over the
// block and the two bytes after it, and only count their line ends. From
// the first block that holds something on, each block's lines are looked
// at through its masks. Where the last line taken lies is worked out once,
// at the end, from the last block that had one.
template <typename Vectors>
LineWalk Walk(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, const LineScreen& screen) {
  const Vectors v(screen.first, screen.second, screen.far0, screen.far1);
  LineWalk w{0, 0, 0, at};
  // The last block with a line end taken: where it is, and its ends taken.
  uint32_t endsAt = 0;
  uint64_t endsTaken = 0;
  uint32_t blockAt = at;
  // The walk starts at a line's start: an empty line there is for the masks.
  if (end - at > 0 && bytes[at - start] != kCR) {
    for (; end - blockAt >= kLineBlock + kScreenReach; blockAt += kLineBlock) {
      uint64_t crs;
      if (!v.Plain(bytes + (blockAt - start), &crs)) break;
      if (crs) {
        w.count += static_cast<uint32_t>(__builtin_popcountll(crs));
        endsAt = blockAt;
        endsTaken = crs;
      }
    }
  }
  // Where lines start in the block, for the empty ones: at the walk's
  // start; after a plain block none that starts in this one's first bytes
  // is empty, since the test looked two bytes past it. And whether the
  // block before ended in the screen's first byte with its place left to
  // this block: a plain block looked at its last byte's place itself.
  uint64_t starts = blockAt == at ? 1 : 0;
  uint64_t firstLast = 0;
  for (; end - blockAt >= kLineBlock; blockAt += kLineBlock) {
    const uint8_t* p = bytes + (blockAt - start);
    const Masks m = v.Block(p);
    // A line starts after each CR, and after the LF that follows one.
    starts |= ((m.cr << 1) & ~m.lf) | ((m.cr & (m.lf >> 1)) << 2);
    // Where the screen's far bytes are held, a place is its four bytes, the
    // last byte's too; in the last blocks, its first two.
    const bool far = end - blockAt >= kLineBlock + kScreenReach;
    const uint64_t places = far ? m.first & v.Far(p) : m.first & (m.second >> 1);
    uint64_t bad = m.nul | places | (m.cr & starts);
    if (firstLast & m.second) bad |= 1;  // the line open since the block before holds the place
    // A CR in the block's last byte: the next byte says where the next
    // line starts, and must be held too.
    uint64_t lfAfter = 0;
    if (m.cr >> 63) {
      if (blockAt + kLineBlock < end)
        lfAfter = p[kLineBlock] == kLF;
      else
        bad |= uint64_t{1} << 63;
    }
    const uint64_t ended = bad ? m.cr & ((bad & (0 - bad)) - 1) : m.cr;
    if (ended) {
      w.count += static_cast<uint32_t>(__builtin_popcountll(ended));
      endsAt = blockAt;
      endsTaken = ended;
    }
    if (bad) break;
    // What the block's last bytes start in the next one.
    starts = (m.cr >> 63) << lfAfter | ((m.cr >> 62) & (m.lf >> 63) & 1);
    firstLast = far ? 0 : m.first >> 63;
  }
  if (w.count) {
    // The byte after the last line's CR is held: a CR in a block's last byte
    // is taken only then.
    w.lastEnd = endsAt + static_cast<uint32_t>(63 - __builtin_clzll(endsTaken));
    w.next = w.lastEnd + 1 + (bytes[w.lastEnd + 1 - start] == kLF ? 1 : 0);
    w.lastStart = LinesStartBefore(bytes, start, at, w.lastEnd);
  }
  return w;
}

// The walk that lists the lines holding the pattern's first two bytes (see
// LinesWalkHolding).
template <typename Vectors>
void WalkHolding(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first, uint8_t second,
                 LineWalkHeld* r) {
  // A CR in a window's last byte has its next byte outside: the line it
  // ends is left to the next window.
  constexpr uint64_t kEnds = ~uint64_t{0} >> 1;
  const Vectors v(first, second);
  uint32_t without = 0, held = 0;
  uint32_t pos = at;
  bool done = false, full = false;
  // The lines between the last two lines listed, of gapLength bytes from
  // gapAt, ending in an LF: gapLines of them, each whole in a window and
  // walked without a stop. The same bytes after a listed line are the same
  // lines, so they are counted at once, and the next window starts after
  // them, where the line after them starts.
  uint32_t gapAt = 0, gapLength = 0, gapLines = 0;
  // After the same lines were taken at once, the window starts at a value
  // line, mostly a short one: the masks of the window's first half do for
  // it and for the same lines after it. Where no line of the half is whole
  // in it, the whole window is looked at from the same start.
  constexpr uint64_t kHalfEnds = ~uint64_t{0} >> 33;
  bool half = false;
  while (!done && end - pos >= kLineBlock) {
    const uint32_t ws = pos;
    const bool halfWindow = half;
    half = false;
    const Masks m = halfWindow ? v.Half(bytes + (ws - start)) : v.Block(bytes + (ws - start));
    const uint64_t cr = m.cr & (halfWindow ? kHalfEnds : kEnds);
    // A line starts at the window's start, after each CR, and after the
    // LF that follows one.
    const uint64_t starts = 1 | ((m.cr << 1) & ~m.lf) | ((m.cr & (m.lf >> 1)) << 2);
    const uint64_t places = m.first & (m.second >> 1);
    const uint64_t stopsAll = places | m.nul | (cr & starts);
    uint32_t rel = 0;  // the next line's start in the window
    for (;;) {
      uint32_t stop = rel;
      // A line that opens with a place, the commonest of the listed ones,
      // is its own first stop: no line ends before it.
      if (rel >= 64 || !((places >> rel) & 1)) {
        const uint64_t from = rel < 64 ? ~uint64_t{0} << rel : 0;
        const uint64_t stops = stopsAll & from;
        stop = stops ? static_cast<uint32_t>(__builtin_ctzll(stops)) : 64;
        const uint64_t ended = cr & from & (stop < 64 ? (uint64_t{1} << stop) - 1 : ~uint64_t{0});
        if (ended) {
          without += static_cast<uint32_t>(__builtin_popcountll(ended));
          const auto h = static_cast<uint32_t>(63 - __builtin_clzll(ended));
          rel = h + 1 + static_cast<uint32_t>((m.lf >> (h + 1)) & 1);
        }
        if (stop == 64) break;  // on to a window from the next line
      }
      const uint64_t before = (uint64_t{1} << stop) - 1;
      // A NUL or an empty line.
      if (!((places >> stop) & 1)) {
        done = true;
        break;
      }
      const uint64_t after = cr & ~before;
      if (!after) break;  // the line goes on past the window
      const auto e = static_cast<uint32_t>(__builtin_ctzll(after));
      if ((m.nul & ((uint64_t{1} << e) - 1) & ~before) || held == kLinesHeldMost) {
        full = held == kLinesHeldMost;
        done = true;
        break;
      }
      LineHeld& line = r->lines[held++];
      line.start = ws + rel;
      line.end = ws + e;
      line.next = ws + e + 1 + static_cast<uint32_t>((m.lf >> (e + 1)) & 1);
      line.place = stop - rel;
      line.firsts = (m.first >> rel) & ((uint64_t{1} << (e - rel)) - 1);
      line.before = without;
      rel = line.next - ws;
      if (gapLength == 0 && held >= 2) {
        const LineHeld& previous = r->lines[held - 2];
        const uint32_t length = line.start - previous.next;
        if (length - 1 < kLineBlock && bytes[line.start - 1 - start] == kLF) {
          gapAt = previous.next;
          gapLength = length;
          gapLines = line.before - previous.before;
        }
      }
      // Where a window fits after the same lines, they are taken without
      // one; no earlier window of the walk could have stopped at the end.
      if (gapLength && end - line.next >= gapLength + kLineBlock) {
        if (Vectors::Same(bytes + (line.next - start), bytes + (gapAt - start), gapLength)) {
          without += gapLines;
          rel += gapLength;
          half = true;
          break;
        }
        gapLength = 0;  // other lines: the next two listed tell the gap again
      }
    }
    if (rel == 0) {
      if (halfWindow && !done) continue;  // the whole window, from the same start
      break;  // no line of this window's start is whole in it
    }
    pos = ws + rel;
  }
  r->without = without;
  r->held = held;
  r->full = full;
  r->next = pos;
  if (without + held) {
    r->lastEnd = LinesEndBefore(bytes, start, pos);
    r->lastStart = LinesStartBefore(bytes, start, at, r->lastEnd);
  }
}

[[gnu::flatten]] LineWalk WalkSse2(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at,
                                   const LineScreen& screen) {
  return Walk<Sse2>(bytes, start, end, at, screen);
}

[[VELMORA_WIDE, gnu::flatten]] LineWalk WalkAvx2(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at,
                                                 const LineScreen& screen) {
  return Walk<Avx2>(bytes, start, end, at, screen);
}
[[gnu::flatten]] void WalkHoldingSse2(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first,
                                      uint8_t second, LineWalkHeld* out) {
  WalkHolding<Sse2>(bytes, start, end, at, first, second, out);
}

[[VELMORA_WIDE, gnu::flatten]] void WalkHoldingAvx2(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at,
                                                    uint8_t first, uint8_t second, LineWalkHeld* out) {
  WalkHolding<Avx2>(bytes, start, end, at, first, second, out);
}
#undef VELMORA_WIDE

using WalkForm = LineWalk (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, const LineScreen&);

bool Wide() {
  __builtin_cpu_init();  // the choice may be made before any constructor has run
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}

}  // namespace

LineWalk LinesWalkBlocks(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, const LineScreen& screen) {
  static const WalkForm chosen = Wide() ? WalkAvx2 : WalkSse2;
  return chosen(bytes, start, end, at, screen);
}

LineWalk LinesWalkBlocksPortable(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at,
                                 const LineScreen& screen) {
  return WalkSse2(bytes, start, end, at, screen);
}

bool LinesWalkBlocksWide() { return Wide(); }

using WalkHoldingForm = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, LineWalkHeld*);

void LinesWalkHolding(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first, uint8_t second,
                      LineWalkHeld* out) {
  static const WalkHoldingForm chosen = Wide() ? WalkHoldingAvx2 : WalkHoldingSse2;
  chosen(bytes, start, end, at, first, second, out);
}

void LinesWalkHoldingPortable(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first,
                              uint8_t second, LineWalkHeld* out) {
  WalkHoldingSse2(bytes, start, end, at, first, second, out);
}

uint32_t LinesEndBefore(const uint8_t* bytes, uint32_t start, uint32_t next) {
  return next - 1 - (bytes[next - 1 - start] == kLF ? 1 : 0);
}

uint32_t LinesStartBefore(const uint8_t* bytes, uint32_t start, uint32_t from, uint32_t at) {
  for (uint32_t j = at; j-- > from;)
    if (bytes[j - start] == kCR) return j + 1 + (bytes[j + 1 - start] == kLF ? 1 : 0);
  return from;
}
