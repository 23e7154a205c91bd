// The Rt operations that run for every statement, cell or tile line, inline
// where they are called: each tests for its usual case here and leaves
// everything else to the whole operation, out of line in its module. rt.h
// declares them; this header, which needs the runtime's state, defines them.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "runtime/channelio.h"
#include "runtime/channels.h"
#include "runtime/console.h"
#include "runtime/frame.h"
#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

// ---------------------------------------------------------------- frame

// The statement boundary: one test of the gate and one step of gate and
// countdown together. A gate of 0 (the countdown run out, or an
// interruption pending) sends the word as it was to FramePoll. Either way
// the word is stored before anything is called, so a statement's store of it
// is dead whichever way the next statement goes: only the last statement
// before a call makes it reach memory.
constexpr uint64_t kPollStep = (uint64_t{1} << 32) | 1;  // gate and countdown
[[gnu::always_inline]] inline void RtPoll() {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  if (static_cast<uint32_t>(word) != 0) [[likely]] {
    f.pollWord = word - kPollStep;
    return;
  }
  f.pollWord = 0;  // FramePoll sets it right before anything looks
  FramePoll(word);
}

[[gnu::always_inline]] inline void RtSetLine(uint16_t line) { Runtime.frame.currentLine = line; }
[[gnu::always_inline]] inline uint16_t RtCurrentLine() { return Runtime.frame.currentLine; }

// The quiet half of FramePoll: steps the countdown, or finds the pump idle
// and no interruption pending, and sets the word (true); false with nothing
// done, and FramePollBusy is the rest of that poll.
inline bool FramePollQuiet(uint64_t word) {
  FrameState& f = Runtime.frame;
  auto countdown = static_cast<uint32_t>(word >> 32);
  const bool pump = countdown == 0;
  countdown = pump ? f.pollInterval : countdown - 1;
  if ((pump && !ConsolePumpIdle()) || f.interruptionPending) [[unlikely]]
    return false;
  // One store of the whole word: the statement after reads it whole.
  f.pollWord = (uint64_t{countdown} << 32) | countdown;
  return true;
}

// The batch door's polls: many statements' at once, each exactly as its
// own RtPoll would have gone.

// How many statements may poll now before one reaches FramePoll: the gate.
[[gnu::always_inline]] inline uint32_t RtPollRoom() { return static_cast<uint32_t>(Runtime.frame.pollWord); }

// The polls of count statements at once, when none of them would reach
// FramePoll: the gate must be at least count. False, with nothing done,
// otherwise.
[[gnu::always_inline]] inline bool RtPollTake(uint32_t count) {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  if (static_cast<uint32_t>(word) < count) return false;
  f.pollWord = word - count * kPollStep;
  return true;
}

// The polls of up to most statements, as many as the gate lets through:
// gives how many were taken. Fewer than most means the next statement's
// poll is one that reaches FramePoll: RtPollSettle is that poll.
[[gnu::always_inline]] inline uint32_t RtPollTakeUpTo(uint32_t most) {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  const auto gate = static_cast<uint32_t>(word);
  const uint32_t taken = gate < most ? gate : most;
  f.pollWord = word - taken * kPollStep;
  return taken;
}

// The poll that the gate stops at (RtPollRoom() is 0), for a caller that
// owes the state something only when the poll has work. A quiet poll steps
// the countdown and gives false, nothing owed. A busy one (a pump, an
// interruption, the end of the run) first has owed() make the state as the
// plain statements leave it, makes statement at the current one, and then
// runs: it may report, wait or end the run. True after it.
template <typename Owed>
[[gnu::always_inline]] inline bool RtPollSettle(uint16_t at, Owed owed) {
  FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  f.pollWord = 0;  // the quiet half sets it, the busy one too
  if (FramePollQuiet(word)) [[likely]]
    return false;
  owed();
  RtSetLine(at);
  FramePollBusy(word);
  return true;
}

// Whether the polls from here on may be taken as a walk: no interruption
// is pending (so the gate is the countdown) and the pump would find nothing
// to do. Then a poll with the countdown at 0 pumps nothing and starts it
// again, and any other steps it, whatever the statement. A signal that
// raises its flag during the walk is seen at the first pump after it, as
// one that came just after the walk would be.
[[gnu::always_inline]] inline bool RtPollWalkOpen() {
  const FrameState& f = Runtime.frame;
  const uint64_t word = f.pollWord;
  return !f.interruptionPending && static_cast<uint32_t>(word) == static_cast<uint32_t>(word >> 32) &&
         ConsolePumpIdle();
}

// The polls of count statements of a walk (RtPollWalkOpen said yes), at
// once: the countdown after them, the pumps on the way counted in.
[[gnu::always_inline]] inline void RtPollWalkTake(uint64_t count) {
  FrameState& f = Runtime.frame;
  const auto countdown = static_cast<uint32_t>(f.pollWord >> 32);
  uint32_t after;
  if (count <= countdown) {
    after = countdown - static_cast<uint32_t>(count);
  } else {
    // The first pump leaves the interval; one more pump every interval + 1.
    const uint64_t cycle = uint64_t{f.pollInterval} + 1;
    after = f.pollInterval - static_cast<uint32_t>((count - countdown - 1) % cycle);
  }
  f.pollWord = (uint64_t{after} << 32) | after;
}

// Whether the statement-by-statement form runs: the reference that the
// fused steps are compared with.
[[gnu::always_inline]] inline bool RtPlainSteps() { return Runtime.frame.plainSteps; }

// Called for every cell of the grid: the in-bounds address is computed here,
// and everything else (an array not made yet, a subscript out of range) is
// the whole operation out of line. A request of one or two subscripts goes
// there in registers, so the usual path never builds it in memory.
[[gnu::always_inline]] inline void* FrameElemOut(const ElementRequest* r) {
  if (r->dimCount == 1 || r->dimCount == 2)
    return FrameElemShort(r->elementType, r->dimCount, r->elementSize, r->descriptor, r->shape, r->subscripts[0],
                          r->dimCount == 2 ? r->subscripts[1] : 0);
  return FrameElemFull(r);
}
[[gnu::always_inline]] inline void* RtElem(const ElementRequest* r) {
  const ArrayDescriptor* d = r->descriptor;
  if (!d->storage) [[unlikely]]
    return FrameElemOut(r);
  return FrameElementAt(
      r, d, [r](FrameSubscript) __attribute__((always_inline)) { return FrameElemOut(r); });
}

// The element r names and the distance, in elements, from it to the next
// along the last subscript, when count elements from there along it are
// all in range of an array that is there: where RtElem would find each its
// usual way. Null otherwise, and each goes through RtElem.
[[gnu::always_inline]] inline void* RtElemRun(const ElementRequest* r, uint32_t count, uint32_t* stride) {
  const ArrayDescriptor* d = r->descriptor;
  if (!d->storage || r->dimCount == 0) return nullptr;
  const uint32_t* counts = d->shape->counts;
  const uint32_t n = r->dimCount - 1u;
  const auto last = static_cast<uint32_t>(r->subscripts[n]);
  if (last >= counts[n] || count > counts[n] - last) return nullptr;
  size_t index = last;
  size_t step = 1;
  for (uint32_t k = n; k-- > 0;) {
    const auto s = static_cast<uint32_t>(r->subscripts[k]);
    if (s >= counts[k]) return nullptr;
    index = index * counts[k] + s;
    step *= counts[k];
  }
  *stride = static_cast<uint32_t>(step);
  return static_cast<uint8_t*>(d->storage) + index * r->elementSize;
}

inline void RtForStep(int16_t* counter, const int16_t* step) {
  const int16_t old = *counter;
  const int16_t s = *step;
  const auto sum = static_cast<int16_t>(static_cast<uint16_t>(old) + static_cast<uint16_t>(s));
  if ((s > 0 && sum < old) || (s < 0 && sum > old)) [[unlikely]] {
    FrameStepOverflow();
    return;
  }
  *counter = sum;
}

// ---------------------------------------------------------------- real

// How these use the x87 unit, in one place:
// - The flag read stores MXCSR first: that store need not wait for the x87
//   step that fnstsw waits for. sw stays early-clobbered, so csr's address
//   is never formed in %rax.
// - Every exception is masked, so a step that raises invalid, zero-divide or
//   overflow yields a NaN or an infinity; no operation of the runtime
//   returns with one of those flags standing, and no check leaves one. A
//   finite result therefore proves there is nothing to read, and only a NaN
//   or an infinity reads the flags. The verification build reads them all
//   the same and stops when a finite result stands beside one.
// - A result is tested for finite by its exponent, from an 80-bit store of
//   a copy, which raises nothing: a compare would set the denormal flag on a
//   subnormal, and fxam needs fnstsw, the read the test saves. With gcc,
//   st(7) is clobbered so that the copy always finds a free register; clang
//   takes no such clobber and makes the copy itself (slower; only the
//   fuzzing build uses clang).
// - Reals become integers with fistp, in the rounding of the control word in
//   force (the environment's, to nearest): a compiled cast would switch the
//   control word to truncate. The range test comes first, so |x| stays well
//   inside 64 bits, and the NaN test is the quiet compare.

// The check after every real step: only when a flag that raises is set does
// it go out of line to clear them all and raise.
[[gnu::always_inline]] inline void RtCheckReal() {
  uint16_t sw;
  uint32_t csr;
  asm volatile("stmxcsr %1\n\tfnstsw %%ax" : "=&a"(sw), "=m"(csr) : : "memory");
  if ((sw | csr) & 0x0D) [[unlikely]]  // invalid, zero-divide, overflow
    RealFlagsRaised(sw, csr);
}

// The check of a step whose result is at hand: a finite result reads no
// flag.
[[gnu::always_inline]] inline void RealVerifyFinite() {
#ifdef VELMORA_SANITIZE
  RealVerifyNoneRaised();
#endif
}

// Finite when the exponent is not all ones.
[[gnu::always_inline]] inline bool RealIsFinite(long double x) {
  struct {
    uint64_t significand;
    uint16_t signExponent;
  } bits;
#if defined(__clang__)
  __builtin_memcpy(&bits, &x, 10);
#else
  asm("fld %%st(0)\n\tfstpt %0" : "=m"(bits) : "t"(x) : "st(7)");
#endif
  return (bits.signExponent & 0x7FFF) != 0x7FFF;
}

// The check above, for a NaN or an infinity; gives the result back, so
// that a finite one need not be kept in memory across the call.
[[gnu::always_inline]] inline long double RtCheckReal(long double result) {
  if (!RealIsFinite(result)) [[unlikely]]
    return RealCheckNonFinite(result);
  RealVerifyFinite();
  return result;
}

// After a narrowing store: the stored single or double, by its bits.
[[gnu::always_inline]] inline void RtCheckReal(float stored) {
  uint32_t bits;
  __builtin_memcpy(&bits, &stored, sizeof bits);
  if ((bits & 0x7F800000u) == 0x7F800000u) [[unlikely]] {
    RealCheckStored();
    return;
  }
  RealVerifyFinite();
}
[[gnu::always_inline]] inline void RtCheckReal(double stored) {
  uint64_t bits;
  __builtin_memcpy(&bits, &stored, sizeof bits);
  if ((bits & 0x7FF0000000000000u) == 0x7FF0000000000000u) [[unlikely]] {
    RealCheckStored();
    return;
  }
  RealVerifyFinite();
}

// Reals become integers for every subscript and counter: a whole number in
// range (all the conversion passes) is taken here, anything else out of
// line, where the same steps run again and raise or round as they must.
[[gnu::always_inline]] inline int16_t RtToInt16(long double x) {
  if (x == x && x > -0x1p32L && x < 0x1p32L) [[likely]] {
    const int64_t i = RealNearestInt(x);
    if (i >= -32768 && i <= 32767) return static_cast<int16_t>(i);
  }
  return RealToInt16Rest(x);
}
[[gnu::always_inline]] inline int32_t RtToInt32(long double x) {
  if (x == x && x > -2147483649.0L && x < 2147483648.0L) [[likely]] {
    const int64_t i = RealNearestInt(x);
    if (static_cast<long double>(i) == x) return static_cast<int32_t>(i);
  }
  return RealToInt32Rest(x);
}

// A real pinned between two points of the program (RealSeal).
[[gnu::always_inline]] inline long double RtSeal(long double x) { return RealSeal(x); }

// ---------------------------------------------------------------- text

[[gnu::always_inline]] inline void RtStrPushConst(const TextValue* c) {
  if (!TextPushTempInPlace(c->bytes, c->length)) TextPushTempChecked(c->bytes, c->length);
}

// A variable of the conversion onto a stack that is there and has room.
[[gnu::always_inline]] inline void RtStrPushVar(TextValue* v) {
  TextState& s = Runtime.text;
  if (s.stack && s.depth < kTextStackEntries && v->kind != TkTemporary && v->kind != TkFixed1) [[likely]] {
    s.stack[s.depth++].ref = v;
    return;
  }
  TextPushVarChecked(v);
}

// Both operands are read where they stand on the stack (two entries or
// more: the stack exists).
[[gnu::always_inline]] inline int32_t RtInstr(int32_t start) {
  TextState& s = Runtime.text;
  if (s.depth >= 2 && start >= 1) [[likely]] {
    TextStackEntry* top = s.stack + s.depth - 2;
    TextValue* pattern = top[0].ref;
    TextValue* text = top[1].ref;
    const int32_t found = TextFindInShort(text, pattern, static_cast<uint32_t>(start - 1));
    if (found >= 0) {
      s.depth = static_cast<uint16_t>(s.depth - 2);
      TextReleaseLast(text);
      TextReleaseLast(pattern);
      return found;
    }
  }
  return TextInstrChecked(start);
}

// ---------------------------------------------------------------- channel reading

// The end test on the channel last looked up, when it is a text input file
// with two bytes or more left: false. Such a file takes no puts, so there is
// no buffer to empty first.
[[gnu::always_inline]] inline int32_t RtEof(int32_t channel) {
  const ChannelsState& c = Runtime.channels;
  if (static_cast<uint16_t>(channel) == c.lineChannel && c.lineKind == FkTextInput) [[likely]] {
    const ChannelState* cs = c.lineState;
    if (uint64_t{cs->position} + 2 <= cs->size) return 0;
  }
  return ChannelEofChecked(channel);
}

// ---------------------------------------------------------------- put spans

// Up to most bytes of channel's put buffer reserved for puts made straight
// into it: room 0 when the channel's puts do not go to a buffer that is
// there (another channel, or before the first put).
[[gnu::always_inline]] inline RtPutSpan RtPutReserve(int32_t channel, uint32_t most) {
  const ChannelsState& c = Runtime.channels;
  if (c.putChannel != channel || !c.putBuffer) return {nullptr, 0};
  PutBuffer& put = *c.putBuffer;
  const uint32_t free = put.room > put.fill ? put.room - put.fill : 0;
  return {&put, free < most ? free : most};
}

// One put of n bytes into the span, as RtPut would put them; all the puts
// into a span come to no more than its room.
[[gnu::always_inline]] inline void RtPutSpanPut(RtPutSpan* span, const void* bytes, uint32_t n) {
  PutBuffer& put = *span->buffer;
  __builtin_memcpy(put.bytes.get() + put.fill, bytes, n);
  put.fill += n;
}

[[gnu::always_inline]] inline uint8_t* RtPutSpanBytes(const RtPutSpan* span) {
  return span->buffer->bytes.get() + span->buffer->fill;
}
[[gnu::always_inline]] inline void RtPutSpanTake(RtPutSpan* span, uint32_t n) { span->buffer->fill += n; }

// Whether the four singles from p on all equal value: one compare for
// four cells of a grid's column (a NaN equals nothing).
[[gnu::always_inline]] inline bool RtFourSinglesAre(const float* p, float value) {
  return _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p), _mm_set1_ps(value))) == 0xF;
}

// The 16-bit codes of the four singles from p on: noDataCode for a single
// equal to noData, else floor(x * scale + 0.5) in double arithmetic, each
// step as a double statement by statement takes it. True with the codes and
// how many were no-data; false, giving nothing, when a single that is not
// no-data has no code within 16 bits (not finite, or out of range). The
// rule's home is SixteenBitCode in conversion/encoding.h, above this layer;
// this is its form four at a time, and a test holds the two equal.
[[gnu::always_inline]] inline bool RtFourCodes(const float* p, double scale, float noData, int16_t noDataCode,
                                               int16_t* codes, uint32_t* noDataCount) {
  const __m128 v = _mm_loadu_ps(p);
  const __m128 none = _mm_cmpeq_ps(v, _mm_set1_ps(noData));
  const __m128d s = _mm_set1_pd(scale), half = _mm_set1_pd(0.5);
  const __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(v), s), half);
  const __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), s), half);
  const __m128d least = _mm_set1_pd(-32768.0), past = _mm_set1_pd(32768.0);
  // In range, each of the four: a NaN is in none.
  const __m128d inLow = _mm_and_pd(_mm_cmpge_pd(low, least), _mm_cmplt_pd(low, past));
  const __m128d inHigh = _mm_and_pd(_mm_cmpge_pd(high, least), _mm_cmplt_pd(high, past));
  const int in = _mm_movemask_pd(inLow) | _mm_movemask_pd(inHigh) << 2;
  if ((in | _mm_movemask_ps(none)) != 0xF) return false;
  // Towards zero, then one down where that went up.
  __m128i wholeLow = _mm_cvttpd_epi32(low), wholeHigh = _mm_cvttpd_epi32(high);
  const __m128i upLow = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(wholeLow), low));
  const __m128i upHigh = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(wholeHigh), high));
  wholeLow = _mm_add_epi32(wholeLow, _mm_shuffle_epi32(upLow, _MM_SHUFFLE(2, 0, 2, 0)));
  wholeHigh = _mm_add_epi32(wholeHigh, _mm_shuffle_epi32(upHigh, _MM_SHUFFLE(2, 0, 2, 0)));
  __m128i whole = _mm_unpacklo_epi64(wholeLow, wholeHigh);
  const __m128i noneLanes = _mm_castps_si128(none);
  whole = _mm_or_si128(_mm_andnot_si128(noneLanes, whole), _mm_and_si128(noneLanes, _mm_set1_epi32(noDataCode)));
  const __m128i packed = _mm_packs_epi32(whole, whole);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(codes), packed);
  // The lanes set in a mask of four, without a population count the
  // baseline processor lacks.
  constexpr uint8_t kLanes[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  *noDataCount = kLanes[_mm_movemask_ps(none)];
  return true;
}

#include "runtime/lines_fused.h"
