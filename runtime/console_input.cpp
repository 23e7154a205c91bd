// Input statements on the console: the prompt, the line, the fields.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/codepage.h"
#include "runtime/console.h"
#include "runtime/frame.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

const uint8_t kQuestion[] = {'?', ' '};
const uint8_t kLineEnd[] = {0x0D, 0x0A};
// "もう一度入力してください"
const uint8_t kAskAgain[] = {0x82, 0xE0, 0x82, 0xA4, 0x88, 0xEA, 0x93, 0x78, 0x93, 0xFC, 0x97, 0xCD,
                             0x82, 0xB5, 0x82, 0xC4, 0x82, 0xAD, 0x82, 0xBE, 0x82, 0xB3, 0x82, 0xA2};

int DigitIn(uint8_t b, int base) {
  int d = -1;
  if (b >= '0' && b <= '9') d = b - '0';
  if (b >= 'A' && b <= 'F') d = b - 'A' + 10;
  if (b >= 'a' && b <= 'f') d = b - 'a' + 10;
  return d < base ? d : -1;
}

// To the nearest whole number, a half to the even neighbour.
long double RoundHalfEven(long double v) {
  // 2.5 splits into 2 and a half and stays 2 because 2 is even; 3.5 goes to 4, and -2.5, whose
  // floor is the odd -3, goes to -2.
  long double down = std::floor(v);
  long double rest = v - down;
  if (rest > 0.5L) return down + 1;
  if (rest < 0.5L) return down;
  return std::fmod(down, 2.0L) == 0 ? down : down + 1;
}

// A value out of range ends differently by its origin: one written with & gives FrOverflow, which
// RtInput raises as an error, while a decimal one only has the line asked for again. The & value
// is whole already, so it skips the rounding.
FieldResult Store(const InputVar& var, long double value, bool based) {
  switch (var.type) {
    case EtInt16: {
      long double v = based ? value : RoundHalfEven(value);
      // Checked after rounding, so 32767.4 is stored as 32767 but 32767.5 becomes 32768 and is
      // refused. The negated form also refuses a NaN, which must not reach the cast.
      if (!(v >= -32768.0L && v <= 32767.0L)) return based ? FrOverflow : FrAskAgain;
      *static_cast<int16_t*>(var.address) = static_cast<int16_t>(v);
      return FrStored;
    }
    case EtInt32: {
      long double v = based ? value : RoundHalfEven(value);
      if (!(v >= -2147483648.0L && v <= 2147483647.0L)) return based ? FrOverflow : FrAskAgain;
      *static_cast<int32_t*>(var.address) = static_cast<int32_t>(v);
      return FrStored;
    }
    case EtSingle:
      if (!(std::fabs(value) <= FLT_MAX)) return based ? FrOverflow : FrAskAgain;
      *static_cast<float*>(var.address) = static_cast<float>(value);
      return FrStored;
    case EtDouble:
      if (!(std::fabs(value) <= DBL_MAX)) return based ? FrOverflow : FrAskAgain;
      *static_cast<double*>(var.address) = static_cast<double>(value);
      return FrStored;
    default:
      return FrWrongType;
  }
}

}  // namespace

FieldResult InputReadField(const uint8_t* line, uint32_t n, FieldCursor* at, const InputVar& var) {
  if (var.type != EtInt16 && var.type != EtInt32 && var.type != EtSingle && var.type != EtDouble) return FrWrongType;
  if (!at->more) return FrAskAgain;
  uint32_t p = at->position;
  while (p < n && line[p] == ' ') ++p;
  uint32_t end = p;
  while (end < n && line[end] != ',' && line[end] != ':') ++end;
  // A separator promises another field even when nothing follows it: "5," leaves more set with the
  // position at the end of the line. The cursor moves on before the field is judged.
  at->more = end < n;
  at->position = end < n ? end + 1 : n;
  if (p < end && line[p] == '"') return FrAskAgain;
  // After the first character, a blank may only be followed by blanks and quotes.
  bool blank = false;
  for (uint32_t q = p; q < end; ++q) {
    if (line[q] == ' ') {
      blank = true;
    } else if (blank && line[q] != '"') {
      return FrAskAgain;
    }
  }
  while (end > p && line[end - 1] == ' ') --end;
  if (end == p) return FrAskAgain;

  if (line[p] == '&') {
    uint32_t q = p + 1;
    int base = 8;
    if (q < end && (line[q] == 'H' || line[q] == 'h')) {
      base = 16;
      ++q;
    } else if (q < end) {
      ++q;  // any one other character, normally "O"
    }
    long double value = 0;
    // The first byte that is no digit ends the number without refusing the field. &H1F gives 1,
    // then 1 * 16 + 15 = 31; with no digits the value stays 0.
    for (; q < end; ++q) {
      int d = DigitIn(line[q], base);
      if (d < 0) break;
      value = value * base + d;  // exact while it still matters
    }
    return Store(var, value, true);
  }
  long double value;
  if (ValReadDecimal(line + p, end - p, &value) != ValOk) return FrAskAgain;
  return Store(var, value, false);
}

// Only records the prompt; RtInput writes it, again for each new attempt. Except for PkQuestion
// the prompt text must be on top of the text stack, since it is popped here.
void RtInputPrompt(int32_t channel, int16_t kind) {
  ConsoleState& c = Runtime.console;
  if (channel != 0) {
    RtRaise(ErNotTheConsole, 0x4C02);
    return;
  }
  // RtRaise comes back when the run is already ending, so each check needs its own return.
  if (!c.window) {
    RtRaise(ErNoConsole, 0x4C01);
    return;
  }
  if (!c.alive) {
    RtRaise(ErNoConsole, 0x4C03);
    return;
  }
  if (!ConsoleIsText()) {
    RtRaise(ErNotATextConsole, 0x4C04);
    return;
  }
  ConsoleShowScreen();
  InputContext& ctx = c.input;
  ctx.promptLength = 0;
  if (kind != PkQuestion) {
    TextValue prompt;
    TextPop(&prompt);
    // At most 255 bytes, cut before a character that would not fit whole.
    uint32_t n = 0;
    while (n < prompt.length) {
      uint32_t unit = (IsCp932Lead(prompt.bytes[n]) && n + 1 < prompt.length) ? 2 : 1;
      // With 254 bytes taken, a double-byte character would make 256 and is left out, so the
      // terminator below still has its place.
      if (n + unit > sizeof ctx.prompt - 1) break;
      n += unit;
    }
    if (n > 0) std::memcpy(ctx.prompt, prompt.bytes, n);
    ctx.promptLength = static_cast<uint16_t>(n);
    TextRelease(&prompt);
  }
  ctx.prompt[ctx.promptLength] = 0;
  ctx.mode = kind == PkQuestion ? uint8_t{PmQuestion} : kind == PkText ? uint8_t{PmText} : uint8_t{PmText | PmQuestion};
  // Taken after the prompt is popped, so that RtInput's cut does not count it.
  ctx.depth = TextStackDepth();
  ctx.recorded = true;
}

void RtInput(uint32_t count, const InputVar* vars) {
  ConsoleState& c = Runtime.console;
  InputContext& ctx = c.input;
  uint8_t mode = ctx.recorded ? ctx.mode : uint8_t{PmQuestion};
  uint16_t depth = ctx.recorded ? ctx.depth : TextStackDepth();
  ctx.recorded = false;
  LineEditor ed;
  for (;;) {
    if (mode & PmText) ConsoleWrite(ctx.prompt, ctx.promptLength);
    if (mode & PmQuestion) ConsoleWrite(kQuestion, sizeof kQuestion);
    if (!ConsoleExists()) {
      RtRaise(ErDeviceFault, 0x4E02);
      return;
    }
    if (LineEditorRead(&ed) == EdGone) {
      // The window went away: the run ends without a word.
      TextStackCut(depth);
      EndRun();
    }
    // The pair stored last reads the first field.
    FieldCursor at{0, true};
    bool served = true;
    // Values are stored as the fields are read, so a line refused at its second field has already
    // changed the first variable; a later line overwrites it.
    for (uint32_t i = count; i-- > 0;) {
      FieldResult r = InputReadField(ed.line, static_cast<uint32_t>(ed.length), &at, vars[i]);
      if (r == FrOverflow) {
        RtRaise(ErOverflow, 0x6F01);
        TextStackCut(depth);
        return;
      }
      if (r == FrWrongType) {
        RtRaise(ErWrongType, 0x4E04);
        TextStackCut(depth);
        return;
      }
      if (r != FrStored) {
        served = false;
        break;
      }
    }
    // Fields left over refuse the line as well: "1,2,3" for two variables stores 1 and 2, then
    // asks again.
    if (served && !at.more) break;
    ConsoleWrite(kAskAgain, sizeof kAskAgain);
    ConsoleWrite(kLineEnd, sizeof kLineEnd);
  }
  TextStackCut(depth);
}
