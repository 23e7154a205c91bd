// The powers-of-ten table shared by the number reader and the picture
// formatter. Each entry is written as its 64-bit significand times a power of
// two, so the compiler takes it bit for bit; several entries are not the
// nearest extended values of their powers, and the arithmetic depends on
// exactly these.
#include "runtime/real.h"

const int TenPowerExponents[9] = {256, 128, 64, 32, 16, 8, 4, 2, 1};

const long double TenPowers[9] = {
    0xAA7EEBFB9DF9DE8Cp+787L,  // 0x4351
    0x93BA47C980E98CDFp+362L,  // 0x41A8
    0xC2781F49FFCFA6D5p+149L,  // 0x40D3
    0x9DC5ADA82B70B59Ep+43L,   // 0x4069
    0x8E1BC9BF04000000p-10L,   // 0x4034
    0xBEBC200000000000p-37L,   // 0x4019
    0x9C40000000000000p-50L,   // 0x400C
    0xC800000000000000p-57L,   // 0x4005
    0xA000000000000000p-60L,   // 0x4002
};

const long double TenNegPowers[9] = {
    0xC0314325637A19CAp-914L,  // 0x3CAC
    0xDDD0467C64BCE4F4p-489L,  // 0x3E55
    0xA87FEA27A539E9C5p-276L,  // 0x3F2A
    0xCFB11EAD453994CEp-170L,  // 0x3F94
    0xE69594BEC44DE166p-117L,  // 0x3FC9
    0xABCC77118461CF01p-90L,   // 0x3FE4
    0xD1B71758E219652Ep-77L,   // 0x3FF1
    0xA3D70A3D70A3D70Bp-70L,   // 0x3FF8
    0xCCCCCCCCCCCCCCCDp-67L,   // 0x3FFB
};
