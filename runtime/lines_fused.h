// The steps a loop over the lines of a text input file is built from when it
// runs several statements at once: the next line looked at where it lies in
// the ReadAhead, taken, searched in those bytes and assigned, and the text
// store's room for the line and the operands of its statements. Part of the
// batch door that runtime/rt.h declares; the polls of many statements at
// once are beside RtPoll in runtime/rt_inline.h.
//
// Each step answers only where the statement-by-statement form would take
// its own usual way and nothing can fail, move or pump; anywhere else it
// says no and changes nothing, and the caller runs that turn plainly. So
// whatever the caller commits is what the plain statements would have left.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "runtime/channelio.h"
#include "runtime/frame.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

// The next line of a channel, not yet taken: its bytes in the ReadAhead,
// the bytes that may be loaded from there, and where the position goes.
struct LineAhead {
  const uint8_t* bytes;
  uint32_t length;
  uint32_t readable;
  uint32_t next;
};

// A walk of lines by the masks of their bytes, 64 at a time (one bit a
// byte: CR, LF, NUL and the bytes of a pattern's screen), in the bytes of
// file offsets start to end from offset at, a line's start: how many lines
// it took, where the last of them starts and ends, and the position after
// it. Made with the widest vectors the processor has, chosen once at run
// time (runtime/lines_masks.cpp); the portable form, and whether the wide
// one is chosen, are there for the tests that hold the two against each
// other.
struct LineWalk {
  uint32_t count, lastStart, lastEnd, next;
};
constexpr uint32_t kLineBlock = 64;
// The bytes of a pattern the walk stops at: its first two, side by side,
// and two more from kScreenFar on. Lines of other elements that share the
// pattern's opening bytes ("<jps:" for the start marker) pass, and a line
// that holds the pattern always has them. A place is looked for in the
// bytes as they lie, whatever line ends fall between its bytes: within
// kScreenReach bytes of the end held, where the far ones may not be held,
// the first two alone make a place.
struct LineScreen {
  uint8_t first, second, far0, far1;
};
constexpr uint32_t kScreenFar = 5;
constexpr uint32_t kScreenReach = kScreenFar + 2;
// The screen of a pattern of kScreenReach bytes or more.
constexpr LineScreen LinesScreenOf(std::string_view pattern) {
  return {static_cast<uint8_t>(pattern[0]), static_cast<uint8_t>(pattern[1]), static_cast<uint8_t>(pattern[kScreenFar]),
          static_cast<uint8_t>(pattern[kScreenFar + 1])};
}
LineWalk LinesWalkBlocks(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, const LineScreen& screen);
LineWalk LinesWalkBlocksPortable(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at,
                                 const LineScreen& screen);
bool LinesWalkBlocksWide();

// A walk of lines through windows of 64 bytes from a line's start, each
// window used for every line it holds whole: the lines without a place of
// the pattern's first two bytes are counted, and each line that holds one
// is listed for the caller to look at, up to kLinesHeldMost of them. The
// walk ends before the first line the masks cannot vouch for (a NUL, an
// empty line, a line that no window from its start holds whole, or one
// whose window would pass the bytes held), or before a line to list when
// the list is full. It moves nothing: the caller takes the lines up to the
// first listed one it refuses (LineCursor::TakeWalked).
struct LineHeld {
  uint32_t start, end, next;  // the line's first byte, its CR, the next line's start
  uint32_t place;             // the first place, from the line's start
  uint64_t firsts;            // the places of the pattern's first byte, bit i for byte i
  uint32_t before;            // the lines counted before it in the walk
};
constexpr uint32_t kLinesHeldMost = 128;
struct LineWalkHeld {
  uint32_t without, held;
  uint32_t lastStart, lastEnd, next;  // the last line of the walk, and the position after it
  bool full;                          // the list filled up: the walk can go on from next
  LineHeld lines[kLinesHeldMost];
};
void LinesWalkHolding(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first, uint8_t second,
                      LineWalkHeld* out);
void LinesWalkHoldingPortable(const uint8_t* bytes, uint32_t start, uint32_t end, uint32_t at, uint8_t first,
                              uint8_t second, LineWalkHeld* out);
// Where the line that ends just before offset at starts, a line's start:
// after the CR before its own, or from, the start of a run of lines.
uint32_t LinesStartBefore(const uint8_t* bytes, uint32_t start, uint32_t from, uint32_t at);
// The CR of the line before the line that starts at offset next: just
// before it, or before the LF that follows it.
uint32_t LinesEndBefore(const uint8_t* bytes, uint32_t start, uint32_t next);

// The state of the line channel for a run of turns: the text input file
// that the end test and the line read would find without the table, or
// null.
[[gnu::always_inline]] inline ChannelState* RtLinesChannel(int32_t channel) {
  const ChannelsState& c = Runtime.channels;
  if (static_cast<uint16_t>(channel) != c.lineChannel || c.lineChannel == 0 || c.lineKind != FkTextInput)
    return nullptr;
  return c.lineState;
}

// The lines of a text input channel from its position on, as the end test
// and the line read would give them: each ends in a CR inside a window of
// 64 bytes that the ReadAhead holds, has no NUL and at least one byte. The
// window marks where CRs and LFs stand, and no CR past its first NUL; the
// line read's own marks in the ReadAhead are left as they are, and stay
// true, since the bytes do not change until a refill, which only the plain
// line read makes.
struct LineCursor {
  uint32_t position;  // the channel's, kept here between the lines
  ChannelState* cs;
  const uint8_t* bytes;  // of file offset start
  uint32_t start;
  uint32_t end;  // no further than the file's size
  uint32_t windowAt = 0;
  // The CRs of the window from the position on that come before its first
  // NUL, one bit a byte: a line ends at the lowest. Taking a line clears
  // that bit alone, so from line to line the only chain is that clear and
  // not the position, which each line gets from its own end.
  uint64_t ends = 0;
  // LF: the next line's start comes from a shift, not from a load that
  // would wait for this line's end.
  uint64_t feeds = 0;

  explicit LineCursor(ChannelState* c)
      : position(c->position),
        cs(c),
        bytes(c->readAhead.bytes.get()),
        start(c->readAhead.start),
        end(c->readAhead.end < c->size ? c->readAhead.end : c->size) {}

  // The next line, not yet taken; false at the end of the file and for
  // every line the plain line read must take.
  [[gnu::always_inline]] bool Peek(LineAhead* out) {
    const uint32_t at = position;
    if (uint64_t{at} + 2 > cs->size) return false;
    uint64_t e = ends;
    // The end's LF bit must lie in the window too.
    if (e == 0 || __builtin_ctzll(e) + 1 >= 64) {
      if (at < start || at >= end || end - at < 64) return false;
      Mark(at);
      e = ends;
      if (e == 0 || __builtin_ctzll(e) + 1 >= 64) return false;
    }
    const auto lineEnd = static_cast<uint32_t>(__builtin_ctzll(e));
    const uint32_t span = windowAt + lineEnd - at;
    if (span == 0) return false;  // an empty line
    out->bytes = bytes + (at - start);
    out->length = span;
    out->readable = end - at;
    out->next = windowAt + lineEnd + 1 + static_cast<uint32_t>((feeds >> (lineEnd + 1)) & 1);
    return true;
  }
  // The line peeked was taken: the channel's position is at its next.
  [[gnu::always_inline]] void Took(const LineAhead& line) {
    position = line.next;
    ends &= ends - 1;
  }

  // No line the cursor gives from here on is longer than this.
  [[gnu::always_inline]] uint32_t Longest() const { return position < end ? end - position : 0; }

  // The lines from the position on that Peek would give and that hold no
  // place of the pattern's screen (LineScreen), taken 64 bytes at a
  // time by their masks, without looking at them one by one: as many as
  // there are up to the first line that the masks cannot vouch for (a NUL,
  // an empty line, such a place, a line end whose next byte is not held).
  // None of them is longer than longest: the walk looks at no byte past
  // the one after such a line's end. Gives how many, and the last of them
  // in *last; taken, as by Took.
  uint32_t SkipWithout(std::string_view pattern, uint32_t longest, LineAhead* last) {
    const uint32_t at = position;
    if (pattern.size() < kScreenReach || at < start || at >= end) return 0;
    // A line of longest bytes from at: its CR, and the byte after it.
    const uint64_t reach = uint64_t{longest} + 2;
    const uint32_t until = end - at > reach ? at + static_cast<uint32_t>(reach) : end;
    const LineWalk w = LinesWalkBlocks(bytes, start, until, at, LinesScreenOf(pattern));
    if (w.count == 0) return 0;
    last->bytes = bytes + (w.lastStart - start);
    last->length = w.lastEnd - w.lastStart;
    last->readable = end - w.lastStart;
    last->next = w.next;
    MoveTo(w.next);
    return w.count;
  }

  // The lines from the position on, by LinesWalkHolding, into *w; nothing
  // is taken yet. False where no walk can start.
  bool Walk(std::string_view pattern, LineWalkHeld* w) const {
    const uint32_t at = position;
    if (pattern.size() < 2 || at < start || at >= end) return false;
    LinesWalkHolding(bytes, start, end, at, static_cast<uint8_t>(pattern[0]), static_cast<uint8_t>(pattern[1]), w);
    return true;
  }
  // A line the walk listed, as Peek would give it.
  [[gnu::always_inline]] LineAhead Listed(const LineHeld& h) const {
    return {bytes + (h.start - start), h.end - h.start, end - h.start, h.next};
  }
  // The walk's lines taken up to the k-th listed one, or all of them when
  // k is how many it listed: how many lines, those counted in *without,
  // and the last in *last; taken, as by Took.
  uint32_t TakeWalked(const LineWalkHeld& w, uint32_t k, uint32_t* without, LineAhead* last) {
    uint32_t counted = w.without, lastStart = w.lastStart, lastEnd = w.lastEnd, next = w.next;
    if (k < w.held) {
      const LineHeld& h = w.lines[k];
      counted = h.before;
      next = h.start;
      // The first line refused with none before it: nothing is taken, and
      // no byte before the position is looked at (it may be the
      // read-ahead's first).
      if (counted + k == 0) return 0;
      if (k > 0 && w.lines[k - 1].before == counted) {
        lastStart = w.lines[k - 1].start;
        lastEnd = w.lines[k - 1].end;
      } else {
        lastEnd = LinesEndBefore(bytes, start, next);
        lastStart = LinesStartBefore(bytes, start, k > 0 ? w.lines[k - 1].next : position, lastEnd);
      }
    }
    const uint32_t taken = counted + k;
    if (taken == 0) return 0;
    *without += counted;
    last->bytes = bytes + (lastStart - start);
    last->length = lastEnd - lastStart;
    last->readable = end - lastStart;
    last->next = next;
    MoveTo(next);
    return taken;
  }

  // Lines up to offset next taken by a walk of their own.
  void MoveTo(uint32_t next) {
    position = next;
    ends = 0;  // the next Peek marks afresh from the new position
    feeds = 0;
  }

 private:
  static constexpr uint8_t kLineEndCR = 0x0D;
  static constexpr uint8_t kLineEndLF = 0x0A;
  void Mark(uint32_t at) {
    const uint8_t* p = bytes + (at - start);
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kLineEndCR));
    const __m128i nul = _mm_setzero_si128();
    const __m128i lf = _mm_set1_epi8(static_cast<char>(kLineEndLF));
    uint64_t c = 0, l = 0;
    __m128i nuls = nul;
    for (int i = 0; i < 64; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      c |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))} << i;
      l |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))} << i;
      nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(v, nul));
    }
    ends = c;
    // A line that holds a NUL finds no end before it and goes the plain way.
    if (_mm_movemask_epi8(nuls) != 0) [[unlikely]] {
      uint64_t z = 0;
      for (int i = 0; i < 64; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        z |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nul)))} << i;
      }
      ends = c & ((z & (0 - z)) - 1);
    }
    feeds = l;
    windowAt = at;
  }
};

// RtInstr's answer for a pattern of one byte or more in the line, searched
// from position from + 1 on: the position of the first place, or 0.
[[gnu::always_inline]] inline uint32_t RtLinesFind(const LineAhead& line, std::string_view pattern, uint32_t from) {
  const uint32_t n = line.length;
  const auto pl = static_cast<uint32_t>(pattern.size());
  if (from >= n || n < pl || from > n - pl) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
  if (n <= 32 && line.readable >= 32) {
    uint32_t hits = TextPlaces32(line.bytes, p[0]);
    if (pl > 1) hits &= TextPlaces32(line.bytes, p[1]) >> 1;
    hits &= (2u << (n - pl)) - 1;
    hits &= ~0u << from;
    for (; hits; hits &= hits - 1) {
      const auto at = static_cast<uint32_t>(__builtin_ctz(hits));
      if (pl <= 2 || TextSameBytes(line.bytes + at + 2, p + 2, pl - 2)) return at + 1;
    }
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(line.bytes), n);
  const size_t found = text.find(pattern, from);
  return found == std::string_view::npos ? 0 : static_cast<uint32_t>(found) + 1;
}

// Where the line variable's block starts when it is the store's last block
// and the operand stack has the two entries a search takes; -1 otherwise.
// A line assigned to it then takes that block's place, as RtLineInput
// would leave it, so the start stays the same from line to line.
[[gnu::always_inline]] inline int64_t RtTextLastBlockOf(const TextValue* v) {
  const TextState& s = Runtime.text;
  if (!s.stack || s.depth + 2 > kTextStackEntries || v->kind != TkVariable) return -1;
  const uint8_t* old = v->bytes;
  if (!old || !TextInStore(old - kBlockHeader)) return -1;
  uint32_t oldLength;
  std::memcpy(&oldLength, old - 4, 4);
  if (old + oldLength != s.space + s.used) return -1;
  return old - kBlockHeader - s.space;
}

// The bytes the store has from block start at to its end: a line of n
// bytes there, and after it operands that take extra bytes more at the
// most, fit when n + kBlockHeader + extra is no more.
[[gnu::always_inline]] inline size_t RtTextRoomFrom(int64_t at) {
  return Runtime.text.units * kTextUnit - static_cast<size_t>(at);
}

// The room a pushed temporary of n bytes takes.
constexpr uint32_t RtTextTempRoom(size_t n) { return static_cast<uint32_t>(n + kBlockHeader); }

// A line peeked on channel state cs taken: the position moves to its next,
// as the line read leaves it.
[[gnu::always_inline]] inline void RtLineTake(ChannelState* cs, const LineAhead& line) { cs->position = line.next; }

// The line assigned to v as the line read assigns it: in v's place when
// the room was checked (RtTextLastBlockOf, RtTextRoomFrom), else by a copy,
// the line read's own way.
inline void RtLineAssign(TextValue* v, const LineAhead& line) {
  if (!TextAssignInPlace(v, line.bytes, line.length)) TextAssignCopy(v, line.bytes, line.length);
}

// Whether a cut of n bytes fits the store's scratch, where RtVal's short
// way reads it.
constexpr bool RtCutFitsScratch(uint32_t n) { return n <= kScratchSize; }

// RtVal of a short decimal text straight into a single, where RtVal takes
// its short way and the narrowing store raises nothing; false otherwise,
// with *out untouched, and the statement goes its plain way.
inline bool RtValSingleShort(const uint8_t* p, uint32_t n, float* out, uint32_t readable) {
  if (ValExactTileSingleAhead(p, n, readable, out)) return true;
  if (ValShortTileSingle(p, n, out)) return true;
  long double value;
  if (!ValShortDecimal(p, n, &value)) return false;
  const auto single = static_cast<float>(value);
  uint32_t bits;
  __builtin_memcpy(&bits, &single, sizeof bits);
  if ((bits & 0x7F800000u) == 0x7F800000u) return false;  // the store overflows: error 6
  *out = single;
  return true;
}
