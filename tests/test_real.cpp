// RealEnv, the real check and the conversions out of the arithmetic.
#include <cmath>
#include <limits>

#include "runtime/real.h"
#include "runtime/rt.h"
#include "runtime/text.h"
#include "tests/rt_harness.h"

namespace {

uint16_t ControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
uint32_t Mxcsr() {
  uint32_t csr;
  asm volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}
uint16_t StatusFlags() {
  uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw));
  return sw & 0x3F;
}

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

const long double kNan = std::numeric_limits<long double>::quiet_NaN();
const long double kInf = std::numeric_limits<long double>::infinity();

TEST_F(Real, EnvSetFixesControlWordAndClearsFlags) {
  uint16_t single = 0x007F;  // 24-bit precision, nearest
  uint32_t towardZero = 0x7F80;
  asm volatile("fldcw %0" : : "m"(single));
  asm volatile("ldmxcsr %0" : : "m"(towardZero));
  volatile long double z = 0;
  volatile long double q = RealSeal(1 / RealSeal(z));
  (void)q;
  ASSERT_NE(StatusFlags(), 0);
  RealEnvSet();
  EXPECT_EQ(ControlWord(), 0x037F);
  EXPECT_EQ(Mxcsr(), 0x1F80u);
  EXPECT_EQ(StatusFlags(), 0);
  RtCheckReal();
  // 64-bit significands: one plus 2^-63 is not one.
  long double tiny = RealSeal(0x1p-63L);
  EXPECT_NE(RealSeal(1.0L + tiny), 1.0L);
}

TEST_F(Real, CheckRaisesForTheFlagsOfInterest) {
  long double zero = RealSeal(0.0L), one = RealSeal(1.0L), huge = RealSeal(1e4000L), tiny = RealSeal(1e-4000L);
  volatile long double sink;
  sink = Div(one, zero);
  EXPECT_RAISES(RtCheckReal(), 11, 0xE002);
  sink = Div(zero, zero);
  EXPECT_RAISES(RtCheckReal(), 5, 0xE001);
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
  EXPECT_RAISES(RtCheckReal(), 5, 0xE001);
  EXPECT_EQ(StatusFlags(), 0);
  RtCheckReal();
  sink = Mul(1e4000L, 1e4000L);
  sink = Div(one, zero);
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
      {2.5L, 2, false},          {3.5L, 4, false},      {-2.5L, -2, false},      {32767.4L, 32767, false},
      {32767.5L, 0, true},       {-32768.5L, -32768, false}, {-32768.6L, 0, true}, {1e10L, 0, true},
      {-0.5L, 0, false},         {0.5L, 0, false},      {1.5L, 2, false},        {-9999.0L, -9999, false},
      {kNan, 0, true},           {kInf, 0, true},       {-kInf, 0, true},        {4294967296.0L, 0, true},
  };
  for (const auto& c : cases) {
    if (c.raises) {
      EXPECT_RAISES(RtToInt16(c.x), 6, 0xF701);
    } else {
      EXPECT_EQ(RtToInt16(c.x), c.expected) << static_cast<double>(c.x);
    }
  }
  RtCheckReal();
}

struct Int32Case {
  long double x;
  int32_t expected;
  bool raises;
};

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
  EXPECT_RAISES(RtNarrow16(32768), 6, 0xE201);
  EXPECT_RAISES(RtNarrow16(-32769), 6, 0xE201);
}

TEST_F(Real, IntRoundsDownAndRestoresRounding) {
  const struct {
    long double x, expected;
  } cases[] = {{3.7L, 3}, {-3.2L, -4}, {-3, -3}, {0.5L, 0}, {1234.999969482421875L, 1234}, {-0.5L, -1}, {kInf, kInf}, {-kInf, -kInf}};
  for (const auto& c : cases) EXPECT_EQ(RtInt(c.x), c.expected) << static_cast<double>(c.x);
  EXPECT_TRUE(std::isnan(RtInt(kNan)));
  EXPECT_EQ(ControlWord(), 0x037F);
  EXPECT_EQ(RtToInt16(2.5L), 2);
}

TEST_F(Real, ScaledSingleElevationRoundsDownAsTheWriterDoesIt) {
  long double cell = static_cast<float>(123.45f);
  long double scaled = RealSeal(RealSeal(cell) * 10);
  RtCheckReal();
  long double half = RealSeal(scaled + 0.5L);
  RtCheckReal();
  EXPECT_EQ(half, 1234.999969482421875L);
  EXPECT_EQ(RtInt(half), 1234);
  RtCheckReal();
}

}  // namespace
