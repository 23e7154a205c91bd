// The steps a loop over the lines of a text input file is built from when it
// runs several statements at once: the next line looked at where it lies in
// the ReadAhead, a search in those bytes, the text store's room for the
// line and the operands of its statements, and the polls of a whole loop
// turn in one step.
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

// Whether the statement-by-statement form runs: the reference that the
// fused steps are compared with.
[[gnu::always_inline]] inline bool RtPlainSteps() { return Runtime.frame.plainSteps; }

// The polls of count statements at once, when none of them would reach
// FramePoll: the gate must be at least count. False, with nothing done,
// otherwise; the statements then poll one by one.
[[gnu::always_inline]] inline bool RtPollTake(uint32_t count) {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  if (static_cast<uint32_t>(word) < count) return false;
  f.pollWord = word - count * kPollStep;
  return true;
}

// The state of the line channel for a run of turns: the text input file
// that the end test and the line read would find without the table, or
// null.
[[gnu::always_inline]] inline ChannelState* LinesChannel(int32_t channel) {
  const ChannelsState& c = Runtime.channels;
  if (static_cast<uint16_t>(channel) != c.lineChannel || c.lineChannel == 0 || c.lineKind != FkTextInput)
    return nullptr;
  return c.lineState;
}

// The end test says "not yet" and the line read takes its marked way: the
// line ends in a CR inside the marks, has no NUL and at least one byte. The
// marks may be made afresh here, as the line read would make them. False
// for every other line (the end of the file included).
[[gnu::always_inline]] inline bool LinesPeek(ChannelState* cs, LineAhead* out) {
  const uint32_t at = cs->position;
  if (uint64_t{at} + 2 > cs->size) return false;
  ReadAhead& ra = cs->readAhead;
  uint32_t rel = at - ra.marksAt;
  uint64_t stops = rel < ra.marksLength ? (ra.crMarks | ra.nulMarks) >> rel : 0;
  if (stops == 0 || rel + static_cast<uint32_t>(__builtin_ctzll(stops)) + 1 >= ra.marksLength) {
    const uint32_t end = ra.end < cs->size ? ra.end : cs->size;
    if ((rel == 0 && ra.marksLength != 0) || at >= end || at < ra.start || end - at < 64) return false;
    MarkStops(&ra, ra.bytes.get() + (at - ra.start), at);
    rel = 0;
    stops = ra.crMarks | ra.nulMarks;
    if (stops == 0 || __builtin_ctzll(stops) + 1 >= 64) return false;
  }
  const auto span = static_cast<uint32_t>(__builtin_ctzll(stops));
  if (span == 0 || !((ra.crMarks >> (rel + span)) & 1)) return false;
  out->bytes = ra.bytes.get() + (at - ra.start);
  out->length = span;
  out->readable = ra.end - at;
  out->next = at + span + 1 + static_cast<uint32_t>((ra.lfMarks >> (rel + span + 1)) & 1);
  return true;
}

// RtInstr's answer for a pattern of one byte or more in the line, searched
// from position from + 1 on: the position of the first place, or 0.
[[gnu::always_inline]] inline uint32_t LinesFind(const LineAhead& line, const TextValue& pattern, uint32_t from) {
  const uint32_t n = line.length;
  const uint32_t pl = pattern.length;
  if (from >= n || n < pl || from > n - pl) return 0;
  const uint8_t* p = pattern.bytes;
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
  const size_t found = text.find(std::string_view(reinterpret_cast<const char*>(p), pl), from);
  return found == std::string_view::npos ? 0 : static_cast<uint32_t>(found) + 1;
}

// Where the line variable's block starts when it is the store's last block
// and the operand stack has the two entries a search takes; -1 otherwise.
// A line assigned to it then takes that block's place, as RtLineInput
// would leave it, so the start stays the same from line to line.
[[gnu::always_inline]] inline int64_t TextLastBlockOf(const TextValue* v) {
  const TextState& s = Runtime.text;
  if (!s.stack || s.depth + 2 > kTextStackEntries || v->kind != TkVariable) return -1;
  const uint8_t* old = v->bytes;
  if (!old || !TextInStore(old - kBlockHeader)) return -1;
  uint32_t oldLength;
  std::memcpy(&oldLength, old - 4, 4);
  if (old + oldLength != s.space + s.used) return -1;
  return old - kBlockHeader - s.space;
}

// Whether a line of n bytes at block start at, and after it operands that
// take extra bytes more at the most, fit the store as it is.
[[gnu::always_inline]] inline bool TextRoomAt(int64_t at, uint32_t n, uint32_t extra) {
  const TextState& s = Runtime.text;
  return s.units * kTextUnit - static_cast<size_t>(at) >= size_t{n} + kBlockHeader + extra;
}

// The room a pushed temporary of n bytes takes.
constexpr uint32_t TextTempRoom(uint32_t n) { return n + static_cast<uint32_t>(kBlockHeader); }
