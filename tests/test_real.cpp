// RealEnv, the real check and the conversions out of the arithmetic.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "runtime/real.h"
#include "runtime/rt_inline.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

namespace {

// The form of the instruction that does not wait, so a pending exception cannot disturb the
// reading. The low six bits are the exception masks, bits 8 and 9 the precision, bits 10 and 11
// the rounding.
uint16_t ControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
// The control and status register of SSE: flags in bits 0 to 5, masks in bits 7 to 12, rounding in
// bits 13 and 14.
uint32_t Mxcsr() {
  uint32_t csr;
  asm volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}
// Keeps the six exception flags and drops the stack fault, the condition codes and the stack top,
// which vary with the code that ran before.
uint16_t StatusFlags() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw & 0x3F;
}

// The environment is set on both sides of a test: before, so that no older flag is reported, and
// after, because some tests load other rounding and precision modes.
struct Real : ::testing::Test {
  ErrorTrapScope trap;
  void SetUp() override { RealEnvSet(); }
  void TearDown() override {
    RealEnvSet();
    TextStackDiscard();
    TextFreeAll();
  }
};

// Each call computes afresh: the seals keep the compiler from reusing an
// earlier quotient whose flags were already cleared.
long double Div(long double a, long double b) { return RealSeal(RealSeal(a) / RealSeal(b)); }
long double Mul(long double a, long double b) { return RealSeal(RealSeal(a) * RealSeal(b)); }
long double Add(long double a, long double b) { return RealSeal(RealSeal(a) + RealSeal(b)); }
long double Sub(long double a, long double b) { return RealSeal(RealSeal(a) - RealSeal(b)); }

const long double kNan = std::numeric_limits<long double>::quiet_NaN();
const long double kInf = std::numeric_limits<long double>::infinity();

TEST_F(Real, EnvSetFixesControlWordAndClearsFlags) {
  uint16_t single = 0x007F;  // 24-bit precision, nearest
  // The usual masks 0x1F80 plus the rounding bits 0x6000, which mean toward zero.
  uint32_t towardZero = 0x7F80;
  asm volatile("fldcw %0" : : "m"(single));
  asm volatile("ldmxcsr %0" : : "m"(towardZero));
  volatile long double z = 0;
  // Leaves the zero-divide flag standing, so that there is something for RealEnvSet to clear.
  volatile long double q = RealSeal(1 / RealSeal(z));
  (void)q;
  ASSERT_NE(StatusFlags(), 0);
  RealEnvSet();
  // Exceptions masked, 64-bit precision, rounding to nearest; 0x1F80 below says the same for SSE,
  // without flags.
  EXPECT_EQ(ControlWord(), 0x037F);
  EXPECT_EQ(Mxcsr(), 0x1F80u);
  EXPECT_EQ(StatusFlags(), 0);
  RtCheckReal();
  // 64-bit significands: one plus 2^-63 is not one.
  long double tiny = RealSeal(0x1p-63L);
  // The last bit of a 64-bit significand for 1 is 2^-63. At 53 or 24 bits the sum would round back
  // to 1.
  EXPECT_NE(RealSeal(1.0L + tiny), 1.0L);
}

TEST_F(Real, CheckRaisesForTheFlagsOfInterest) {
  long double zero = RealSeal(0.0L), one = RealSeal(1.0L), huge = RealSeal(1e4000L), tiny = RealSeal(1e-4000L);
  volatile long double sink;
  sink = Div(one, zero);
  EXPECT_RAISES(RtCheckReal(), 11, 0xE002);
  sink = Div(zero, zero);
  EXPECT_RAISES(RtCheckReal(), 5, 0xE001);
  // 1e4000 fits a long double, whose largest value is near 1.2e4932; the product 1e8000 does not,
  // and overflows.
  sink = Mul(huge, huge);
  EXPECT_RAISES(RtCheckReal(), 6, 0xE003);
  // Stored into a single, 1e300 is beyond its range.
  volatile float single;
  single = static_cast<float>(RealSeal(1e300L));
  EXPECT_RAISES(RtCheckReal(), 6, 0xE003);
  // SSE arithmetic on doubles reports through MXCSR.
  volatile double dzero = 0.0;
  volatile double dq = 1.0 / dzero;
  (void)dq;
  EXPECT_RAISES(RtCheckReal(), 11, 0xE002);
  // The product is too small even for a subnormal and sets underflow and inexact. Neither flag
  // raises, nor does the inexact 1 / 3 below.
  sink = Mul(tiny, tiny);
  RtCheckReal();
  sink = Div(one, 3.0L);
  RtCheckReal();
  (void)sink;
  (void)single;
}

TEST_F(Real, CheckClearsEveryFlagAndOrdersInvalidFirst) {
  long double zero = RealSeal(0.0L), one = RealSeal(1.0L);
  volatile long double sink;
  sink = Div(one, zero);
  sink = Div(zero, zero);
  // Both zero-divide and invalid stand here. One error is raised, for invalid, and the other flag
  // goes with it; the quiet check that follows would fail if it were kept for later.
  EXPECT_RAISES(RtCheckReal(), 5, 0xE001);
  EXPECT_EQ(StatusFlags(), 0);
  RtCheckReal();
  sink = Mul(1e4000L, 1e4000L);
  sink = Div(one, zero);
  // Overflow came first in time, yet zero-divide is reported: the order is fixed by the check, not
  // by the steps.
  EXPECT_RAISES(RtCheckReal(), 11, 0xE002);
  RtCheckReal();
  (void)sink;
}

struct Int16Case {
  long double x;
  int16_t expected;
  bool raises;
};

TEST_F(Real, ToInt16RoundsHalvesToEven) {
  const Int16Case cases[] = {
      {2.5L, 2, false},         {3.5L, 4, false},    {-2.5L, -2, false},
      {32767.4L, 32767, false}, {32767.5L, 0, true}, {-32768.5L, -32768, false},
      {-32768.6L, 0, true},     {1e10L, 0, true},    {-0.5L, 0, false},
      {0.5L, 0, false},         {1.5L, 2, false},    {-9999.0L, -9999, false},
      {kNan, 0, true},          {kInf, 0, true},     {-kInf, 0, true},
      {4294967296.0L, 0, true},
  };
  for (const auto& c : cases) {
    if (c.raises) {
      EXPECT_RAISES(RtToInt16(c.x), 6, 0xF701);
    } else {
      EXPECT_EQ(RtToInt16(c.x), c.expected) << static_cast<double>(c.x);
    }
  }
  // The conversions must leave no flag behind that the next real check would take for its own.
  RtCheckReal();
}

struct Int32Case {
  long double x;
  int32_t expected;
  bool raises;
};

// Here too the range counts after rounding: 2147483647.4 comes down to the largest value,
// 2147483647.5 goes up past it and raises. The least value is written as -2147483647 - 1 because
// 2147483648 is no int.
TEST_F(Real, ToInt32RoundsHalvesAwayFromZero) {
  const Int32Case cases[] = {
      {2.5L, 3, false},
      {-2.5L, -3, false},
      {0.4999L, 0, false},
      {-2147483648.4L, -2147483647 - 1, false},
      {2147483647.4L, 2147483647, false},
      {2147483647.5L, 0, true},
      {-2147483648.5L, 0, true},
      {0.0L, 0, false},
      {-0.0L, 0, false},
      {7.0L, 7, false},
      {-7.0L, -7, false},
      {2147483647.0L, 2147483647, false},
      {-2147483648.0L, -2147483647 - 1, false},
      {2147483648.0L, 0, true},
      {-2147483649.0L, 0, true},
      {-0.4999L, 0, false},
      {1.5L, 2, false},
      // The half is added in 64-bit precision: just under one half plus
      // one half is a tie that goes to 1.
      {0.5L - 0x1p-65L, 1, false},
      {kNan, 0, true},
      {kInf, 0, true},
      {1e10L, 0, true},
  };
  for (const auto& c : cases) {
    if (c.raises) {
      EXPECT_RAISES(RtToInt32(c.x), 6, 0xE401);
    } else {
      EXPECT_EQ(RtToInt32(c.x), c.expected) << static_cast<double>(c.x);
    }
  }
  RtCheckReal();
}

TEST_F(Real, Narrow16KeepsSixteenBitValues) {
  EXPECT_EQ(RtNarrow16(32767), 32767);
  EXPECT_EQ(RtNarrow16(-32768), -32768);
  EXPECT_EQ(RtNarrow16(0), 0);
  // One past the range raises and does not wrap to -32768.
  EXPECT_RAISES(RtNarrow16(32768), 6, 0xE201);
  EXPECT_RAISES(RtNarrow16(-32769), 6, 0xE201);
}

TEST_F(Real, IntRoundsDownAndRestoresRounding) {
  const struct {
    long double x, expected;
  } cases[] = {{3.7L, 3},   {-3.2L, -4},  {-3, -3},      {0.5L, 0}, {1234.999969482421875L, 1234},
               {-0.5L, -1}, {kInf, kInf}, {-kInf, -kInf}};
  for (const auto& c : cases) EXPECT_EQ(RtInt(c.x), c.expected) << static_cast<double>(c.x);
  EXPECT_TRUE(std::isnan(RtInt(kNan)));
  // Flooring may need another rounding mode for a moment; a mode left behind would change later
  // arithmetic.
  EXPECT_EQ(ControlWord(), 0x037F);
  EXPECT_EQ(RtToInt16(2.5L), 2);
}

TEST_F(Real, ScaledSingleElevationRoundsDownAsTheWriterDoesIt) {
  // The single nearest to 123.45 is 123.4499969482421875. Times ten plus a half gives
  // 1234.999969482421875, whose floor is 1234; decimal arithmetic would have reached 1235.
  // Widening to long double keeps the single's error, which is what the test needs.
  long double cell = static_cast<float>(123.45f);
  long double scaled = RealSeal(RealSeal(cell) * 10);
  RtCheckReal();
  long double half = RealSeal(scaled + 0.5L);
  RtCheckReal();
  EXPECT_EQ(half, 1234.999969482421875L);
  EXPECT_EQ(RtInt(half), 1234);
  RtCheckReal();
}

// ---------------------------------------------------------------- the check handed its result

// What one check did: the error it raised (0 for none) and the flags it left
// in both units.
struct CheckOutcome {
  uint16_t number;
  uint32_t location;
  uint16_t x87;
  uint32_t sse;
};

// Runs one step and its check from a fresh environment, so two outcomes can be compared. The flags
// are read after the catch and so show what is left once an error has been raised.
CheckOutcome Outcome(void (*run)(bool), bool handed) {
  RealEnvSet();
  CheckOutcome o{0, 0, 0, 0};
  try {
    run(handed);
  } catch (const RaisedError& e) {
    o.number = e.number;
    o.location = e.location;
  }
  o.x87 = StatusFlags();
  o.sse = Mxcsr() & 0x3F;
  return o;
}

// The step is done afresh for each form, then either the bare check or the
// form that is handed the result (or the single or double just stored).
void Then(long double r, bool handed) {
  r = RealSeal(r);
  if (handed) {
    RtCheckReal(r);
  } else {
    RtCheckReal();
  }
}
// Taken by reference, so the bare form does not read the stored value; the cast picks the overload
// of RtCheckReal for singles.
void Then(const volatile float& stored, bool handed) {
  if (handed) {
    RtCheckReal(static_cast<float>(stored));
  } else {
    RtCheckReal();
  }
}
void Then(const volatile double& stored, bool handed) {
  if (handed) {
    RtCheckReal(static_cast<double>(stored));
  } else {
    RtCheckReal();
  }
}

// Volatile, so that each store really narrows the value in memory and sets its flags at that
// point, and each reading is a fresh operand that the compiler cannot fold.
volatile float gSingle;
volatile double gDouble;
const long double kHuge = 1e4000L, kTiny = 1e-4000L;

// Flags as the status word and MXCSR hold them.
constexpr uint16_t kInexact = 0x20, kUnderflow = 0x10;

// The expected figures belong to the bare check; the handed form is compared with what the bare
// one did.
struct HandedCase {
  const char* step;
  void (*run)(bool handed);
  uint16_t number;  // what the bare check raises; 0 for nothing
  uint32_t location;
  uint16_t x87;  // the flags the bare check leaves
  uint32_t sse;
};

// A check that raises leaves nothing: raising re-establishes the environment.
const HandedCase kHandedCases[] = {
    {"2 x 3, exact", [](bool h) { Then(Mul(2, 3), h); }, 0, 0, 0, 0},
    {"1 / 3, inexact", [](bool h) { Then(Div(1, 3), h); }, 0, 0, kInexact, 0},
    {"tiny x tiny, underflow", [](bool h) { Then(Mul(kTiny, kTiny), h); }, 0, 0, kUnderflow | kInexact, 0},
    {"huge x huge, +inf", [](bool h) { Then(Mul(kHuge, kHuge), h); }, 6, 0xE003, 0, 0},
    {"-huge x huge, -inf", [](bool h) { Then(Mul(-kHuge, kHuge), h); }, 6, 0xE003, 0, 0},
    {"0 / 0, NaN", [](bool h) { Then(Div(0, 0), h); }, 5, 0xE001, 0, 0},
    {"inf - inf, NaN", [](bool h) { Then(Sub(kInf, kInf), h); }, 5, 0xE001, 0, 0},
    {"1 / 0, +inf", [](bool h) { Then(Div(1, 0), h); }, 11, 0xE002, 0, 0},
    {"-1 / 0, -inf", [](bool h) { Then(Div(-1, 0), h); }, 11, 0xE002, 0, 0},
    {"inf x 2, no flag", [](bool h) { Then(Mul(kInf, 2), h); }, 0, 0, 0, 0},
    {"1 / 3, then inf + 1: inexact stands", [](bool h) { Then(Add(Div(1, 3) * 0 + kInf, 1), h); }, 0, 0, kInexact, 0},
    {"NaN + 1, no flag", [](bool h) { Then(Add(kNan, 1), h); }, 0, 0, 0, 0},
    // Flags are sticky: the infinity of an earlier step is reported by the
    // check of the step that carries it on, and invalid comes first.
    {"1 / 0 then its inf x 2", [](bool h) { Then(Mul(Div(1, 0), 2), h); }, 11, 0xE002, 0, 0},
    {"1 / 0 then (1 / 0) - inf", [](bool h) { Then(Sub(Div(1, 0), kInf), h); }, 5, 0xE001, 0, 0},
    {"1e300 stored into a single",
     [](bool h) {
       gSingle = static_cast<float>(RealSeal(1e300L));
       Then(gSingle, h);
     },
     6, 0xE003, 0, 0},
    {"-1e300 stored into a single",
     [](bool h) {
       gSingle = static_cast<float>(RealSeal(-1e300L));
       Then(gSingle, h);
     },
     6, 0xE003, 0, 0},
    {"0.1 stored into a single",
     [](bool h) {
       // 0.1 has no finite binary form, so narrowing it is inexact, which does not raise.
       gSingle = static_cast<float>(RealSeal(0.1L));
       Then(gSingle, h);
     },
     0, 0, kInexact, 0},
    {"1e-40 stored into a single, underflow",
     [](bool h) {
       // Below the least normal single, about 1.2e-38, the value becomes a subnormal with fewer
       // bits: underflow and inexact together.
       gSingle = static_cast<float>(RealSeal(1e-40L));
       Then(gSingle, h);
     },
     0, 0, kUnderflow | kInexact, 0},
    {"inf stored into a single, no flag",
     [](bool h) {
       // An infinity stored as an infinity is exact. The handed check therefore cannot raise on
       // the value alone; it has to consult the flags.
       gSingle = static_cast<float>(RealSeal(kInf));
       Then(gSingle, h);
     },
     0, 0, 0, 0},
    {"1e4000 stored into a double",
     [](bool h) {
       gDouble = static_cast<double>(RealSeal(kHuge));
       Then(gDouble, h);
     },
     6, 0xE003, 0, 0},
    {"1 / 3 stored into a double",
     [](bool h) {
       gDouble = static_cast<double>(Div(1, 3));
       Then(gDouble, h);
     },
     0, 0, kInexact, 0},
    {"NaN stored into a double, no flag",
     [](bool h) {
       // Likewise a quiet NaN passes from one format to the other without setting invalid.
       gDouble = static_cast<double>(RealSeal(kNan));
       Then(gDouble, h);
     },
     0, 0, 0, 0},
    // Doubles computed by SSE set MXCSR, not the x87 flags.
    {"SSE double 1 / 0",
     [](bool h) {
       gDouble = 0.0;
       gDouble = 1.0 / gDouble;
       Then(gDouble, h);
     },
     11, 0xE002, 0, 0},
    {"SSE double 0 / 0",
     [](bool h) {
       gDouble = 0.0;
       gDouble = gDouble / gDouble;
       Then(gDouble, h);
     },
     5, 0xE001, 0, 0},
    {"SSE double max x 2",
     [](bool h) {
       gDouble = DBL_MAX;
       gDouble = gDouble * 2.0;
       Then(gDouble, h);
     },
     6, 0xE003, 0, 0},
    {"SSE double 1 / 3",
     [](bool h) {
       // The inexact flag appears in MXCSR, and the x87 flags stay clear.
       gDouble = 1.0;
       gDouble = gDouble / 3.0;
       Then(gDouble, h);
     },
     0, 0, 0, kInexact},
};

TEST_F(Real, HandedCheckRaisesAndLeavesWhatTheBareCheckDoes) {
  for (const auto& c : kHandedCases) {
    const CheckOutcome bare = Outcome(c.run, false);
    const CheckOutcome handed = Outcome(c.run, true);
    EXPECT_EQ(bare.number, c.number) << c.step;
    EXPECT_EQ(bare.location, c.location) << c.step;
    EXPECT_EQ(bare.x87, c.x87) << c.step;
    EXPECT_EQ(bare.sse, c.sse) << c.step;
    EXPECT_EQ(handed.number, bare.number) << c.step;
    EXPECT_EQ(handed.location, bare.location) << c.step;
    EXPECT_EQ(handed.x87, bare.x87) << c.step;
    EXPECT_EQ(handed.sse, bare.sse) << c.step;
  }
}

#ifdef VELMORA_SANITIZE
// The verification build reads the flags at every finite result too: a flag
// that raises beside a finite result means an operation left it standing.
TEST(RealVerifyDeathTest, StopsAtAFiniteResultBesideAFlagThatRaises) {
  // Each death statement runs in a child process, so a planted flag does not reach this one. The
  // environment is set inside the statement because this test has no fixture to do it.
  const struct {
    const char* flag;
    void (*plant)();
  } planted[] = {
      {"x87 invalid", [] { (void)Div(0, 0); }},
      {"x87 zero-divide", [] { (void)Div(1, 0); }},
      {"x87 overflow", [] { (void)Mul(kHuge, kHuge); }},
      {"MXCSR invalid",
       [] {
         gDouble = 0.0;
         gDouble = gDouble / gDouble;
       }},
      {"MXCSR overflow",
       [] {
         gDouble = DBL_MAX;
         gDouble = gDouble * 2.0;
       }},
  };
  for (const auto& p : planted) {
    EXPECT_DEATH(
        {
          RealEnvSet();
          RtSetLine(86);
          p.plant();
          RtCheckReal(RealSeal(1.5L));
        },
        "real check at line 86: the result is finite, yet a flag that raises stands")
        << p.flag;
    // 1.5 and 0.25 are exact in their formats, so storing or passing them adds no flag and the
    // planted one stands alone.
    EXPECT_DEATH(
        {
          RealEnvSet();
          p.plant();
          gSingle = 1.5f;
          RtCheckReal(static_cast<float>(gSingle));
        },
        "the result is finite, yet a flag that raises stands")
        << p.flag;
    EXPECT_DEATH(
        {
          RealEnvSet();
          p.plant();
          RtCheckReal(0.25);
        },
        "the result is finite, yet a flag that raises stands")
        << p.flag;
  }
  RealEnvSet();
}
#endif

// ---------------------------------------------------------------- RtInt

// The floor as it was taken before: the rounding set downward for one frndint.
long double FloorByControlWord(long double x) {
  uint16_t saved;
  asm volatile("fnstcw %0" : "=m"(saved));
  // Clears the two rounding bits and sets them to downward: 0x037F becomes 0x077F.
  uint16_t down = static_cast<uint16_t>((saved & ~0x0C00) | 0x0400);
  // The three instructions share one asm statement, so the compiler cannot place other arithmetic
  // under the downward mode. The value enters and leaves on top of the x87 stack.
  asm volatile("fldcw %1\n\tfrndint\n\tfldcw %2" : "+t"(x) : "m"(down), "m"(saved));
  return x;
}

// Ten bytes are the whole x87 value; the padding of a long double is left out, as its contents
// mean nothing.
struct Floored {
  uint8_t bits[10];
  uint16_t x87;  // flags and stack fault
  uint32_t sse;
};

Floored FloorOf(long double (*floor)(long double), long double x) {
  RealEnvSet();
  long double r = RealSeal(floor(RealSeal(x)));
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  Floored f{};
  std::memcpy(f.bits, &r, sizeof f.bits);
  // One bit more than StatusFlags keeps: bit 6, the stack fault, would show a floor that pushes or
  // pops once too often.
  f.x87 = sw & 0x7F;
  f.sse = Mxcsr() & 0x3F;
  return f;
}

// Sign and exponent fill the top two bytes, the significand the low eight with its integer bit
// explicit in bit 63. Copying bytes also allows patterns that no arithmetic yields, such as an
// exponent with the integer bit clear.
long double FromBits(uint16_t signExponent, uint64_t significand) {
  long double x = 0;
  std::memcpy(&x, &significand, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(&x) + 8, &signExponent, 2);
  return x;
}

// Highest byte first, so 1.0 reads 3FFF:8000000000000000.
std::string BitsText(const uint8_t* b) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X%02X:%02X%02X%02X%02X%02X%02X%02X%02X", b[9], b[8], b[7], b[6], b[5], b[4],
                b[3], b[2], b[1], b[0]);
  return text;
}

// Same value to the bit (the sign of zero and the NaN's payload included),
// same flags, and the control word as it was.
void ExpectSameFloor(long double x) {
  const Floored old = FloorOf(FloorByControlWord, x);
  const Floored now = FloorOf(RtInt, x);
  uint8_t in[10];
  std::memcpy(in, &x, sizeof in);
  EXPECT_EQ(BitsText(now.bits), BitsText(old.bits)) << "floor of " << BitsText(in);
  EXPECT_EQ(now.x87, old.x87) << "x87 flags after the floor of " << BitsText(in);
  EXPECT_EQ(now.sse, old.sse) << "MXCSR flags after the floor of " << BitsText(in);
  EXPECT_EQ(ControlWord(), 0x037F);
}

TEST_F(Real, IntFloorsAsTheDownwardRoundingDid) {
  const long double kSubnormalLeast = FromBits(0x0000, 1);
  const long double kSubnormalMost = FromBits(0x0000, 0x7FFFFFFFFFFFFFFF);
  const long double kSubnormalMid = FromBits(0x0000, 0x0000000100000000);
  // From 2^63 on the spacing is at least 1 and the values are whole; at 2^62 the last bit is worth
  // one half. The values just below 0.5 and 1 catch a floor that rounds to nearest and then
  // corrects wrongly.
  const long double magnitudes[] = {
      0.0L,
      0.5L,
      2.5L,
      1e18L,
      0x1p63L,
      0x1p63L - 1,
      0x1p64L,
      0x1p62L + 0.5L,
      0.5L - 0x1p-65L,
      1.0L - 0x1p-64L,
      1.0L,
      3.7L,
      1234.999969482421875L,
      32767.5L,
      1e-4000L,
      LDBL_MIN,
      LDBL_MAX,
      kSubnormalLeast,
      kSubnormalMid,
      kSubnormalMost,
      kInf,
      kNan,
      std::numeric_limits<long double>::signaling_NaN(),
  };
  for (long double m : magnitudes) {
    ExpectSameFloor(m);
    ExpectSameFloor(-m);
  }
  // Expected values, the signs of zeros among them.
  EXPECT_FALSE(std::signbit(RtInt(0.0L)));
  EXPECT_FALSE(std::signbit(RtInt(0.3L)));
  EXPECT_TRUE(std::signbit(RtInt(-0.0L)));
  EXPECT_EQ(RtInt(-0.3L), -1);
  // However small, a negative value lies above -1 and below 0, so its floor is -1.
  EXPECT_EQ(RtInt(-kSubnormalLeast), -1);
  EXPECT_EQ(RtInt(-2.5L), -3);
  EXPECT_EQ(RtInt(2.5L), 2);
  EXPECT_EQ(RtInt(-0x1p63L), -0x1p63L);
  EXPECT_EQ(RtInt(0x1p62L + 0.5L), 0x1p62L);
  EXPECT_EQ(RtInt(-0x1p62L - 0.5L), -0x1p62L - 1);
}

TEST_F(Real, IntFloorsRandomValuesAsTheDownwardRoundingDid) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  // Around the integers, where the floor does something; then anywhere,
  // subnormals and the formats the unit does not support included; then the
  // scaled cells of the raster writer.
  for (int i = 0; i < 100000; ++i) {
    const uint64_t r = random();
    // Exponents from 2^-8 to 2^71: from small fractions to values too large to have a fraction.
    const auto exponent = static_cast<uint16_t>(0x3FFF - 8 + static_cast<int>(r % 80));
    const uint16_t sign = (r >> 8) & 1 ? 0x8000 : 0;
    // The integer bit is forced on, which makes a normal number; the next loop leaves it to
    // chance.
    ExpectSameFloor(FromBits(sign | exponent, random() | (uint64_t{1} << 63)));
    // Stops at the first difference, which would otherwise be followed by thousands of the same
    // kind.
    if (HasFailure()) return;
  }
  for (int i = 0; i < 20000; ++i) {
    const uint64_t r = random();
    ExpectSameFloor(FromBits(static_cast<uint16_t>(r), random()));
    if (HasFailure()) return;
  }
  std::uniform_real_distribution<float> elevation(-500.0f, 4000.0f);
  for (int i = 0; i < 20000; ++i) {
    const long double cell = elevation(random);
    ExpectSameFloor(Add(Mul(cell, 10), 0.5L));
    ExpectSameFloor(Add(cell, 0.5L));
    if (HasFailure()) return;
  }
}

}  // namespace
