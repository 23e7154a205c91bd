// The frame's arrays, loop counters, statement state and program name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rt_harness.h"
#include "runtime/frame.h"
#include "runtime/rt.h"
#include "runtime/state.h"

namespace {

// One array variable of the conversion: its descriptor and shape, released
// again when the test ends (EndRun would do it in a run).
struct TestArray {
  ArrayDescriptor descriptor{};
  ArrayShape shape{};

  explicit TestArray(uint8_t dims) { shape.dimCount = dims; }
  ~TestArray() {
    std::free(descriptor.storage);
    auto& arrays = Runtime.frame.arrays;
    for (size_t i = 0; i < arrays.size(); ++i)
      if (arrays[i].descriptor == &descriptor) arrays.erase(arrays.begin() + static_cast<long>(i--));
  }
  void Dim(uint8_t type, uint32_t size, const std::vector<uint32_t>& bounds) {
    DimRequest r{type, static_cast<uint8_t>(bounds.size()), size, &descriptor, &shape, {}};
    std::copy(bounds.begin(), bounds.end(), r.upperBounds);
    RtDim(&r);
  }
  void* Elem(uint8_t type, uint32_t size, std::initializer_list<int32_t> subscripts) {
    ElementRequest r{type, static_cast<uint8_t>(subscripts.size()), size, &descriptor, &shape, {}};
    std::copy(subscripts.begin(), subscripts.end(), r.subscripts);
    return RtElem(&r);
  }
};

// ElevationGrid as the conversion declares it: singles, bounds 2000 and 3000.
struct Grid : TestArray {
  Grid() : TestArray(2) {}
  void Dim() { TestArray::Dim(EtSingle, 4, {2000, 3000}); }
  float* At(int32_t i, int32_t j) { return static_cast<float*>(Elem(EtSingle, 4, {i, j})); }
};

TEST(FrameArrays, ElevationGridIsMadeZeroedWithItsCounts) {
  ErrorTrapScope trap;
  size_t before = Runtime.frame.arrays.size();
  Grid g;
  g.Dim();
  ASSERT_NE(g.descriptor.storage, nullptr);
  EXPECT_EQ(g.descriptor.kind, 0);
  EXPECT_EQ(g.descriptor.elementType, EtSingle);
  EXPECT_EQ(g.descriptor.shape, &g.shape);
  EXPECT_EQ(g.shape.dimCount, 2);
  EXPECT_EQ(g.shape.counts[0], 2001u);
  EXPECT_EQ(g.shape.counts[1], 3001u);
  ASSERT_EQ(Runtime.frame.arrays.size(), before + 1);
  EXPECT_EQ(Runtime.frame.arrays.back().descriptor, &g.descriptor);
  EXPECT_EQ(Runtime.frame.arrays.back().frame, 0u);
  const float* cells = static_cast<const float*>(g.descriptor.storage);
  size_t nonzero = 0;
  for (size_t k = 0; k < 2001u * 3001u; ++k) nonzero += cells[k] != 0.0f;
  EXPECT_EQ(nonzero, 0u);
}

TEST(FrameArrays, ElementsLieColumnAfterColumn) {
  ErrorTrapScope trap;
  Grid g;
  g.Dim();
  char* base = static_cast<char*>(g.descriptor.storage);
  EXPECT_EQ(reinterpret_cast<char*>(g.At(0, 0)), base);
  EXPECT_EQ(reinterpret_cast<char*>(g.At(2000, 3000)), base + 4 * (3000 * 2001 + 2000));
  EXPECT_EQ(reinterpret_cast<char*>(g.At(1500, 2250)), base + 4 * (2250 * 2001 + 1500));
  for (auto [i, j] : {std::pair{1, 1}, {7, 300}, {1499, 2249}}) {
    EXPECT_EQ(g.At(i + 1, j) - g.At(i, j), 1) << i << "," << j;
    EXPECT_EQ(g.At(i, j + 1) - g.At(i, j), 2001) << i << "," << j;
  }
  *g.At(17, 23) = -9999.0f;
  EXPECT_EQ(static_cast<float*>(g.descriptor.storage)[23 * 2001 + 17], -9999.0f);
}

TEST(FrameArrays, SubscriptsOutsideTheBoundsRaiseNine) {
  ErrorTrapScope trap;
  Grid g;
  g.Dim();
  // The last subscript is checked first (0xBF02), the others after it.
  struct Case {
    int32_t i, j;
    uint32_t location;
  } cases[] = {
      {2001, 0, 0xBF03}, {0, 3001, 0xBF02}, {-1, 0, 0xBF03},       {0, -1, 0xBF02},
      {2001, 3001, 0xBF02}, {INT32_MIN, 0, 0xBF03}, {0, INT32_MAX, 0xBF02},
  };
  for (const Case& c : cases) EXPECT_RAISES(g.At(c.i, c.j), 9, c.location);
}

TEST(FrameArrays, DimErrors) {
  ErrorTrapScope trap;
  {
    Grid g;
    g.Dim();
    void* storage = g.descriptor.storage;
    EXPECT_RAISES(g.Dim(), 10, 0x1002);
    EXPECT_EQ(g.descriptor.storage, storage);
  }
  struct Case {
    uint8_t type;
    uint32_t size;
    std::vector<uint32_t> bounds;
    uint16_t number;
    uint32_t location;
  } cases[] = {
      {EtSingle, 4, {0xFFFFFFFFu}, 5, 0x1003},              // a bound of -1
      {EtSingle, 4, {10, 2147483647u}, 5, 0x1003},          // one above the largest
      {EtInt16, 2, {65535, 65536}, 9, 0xC701},              // 65536 x 65537 elements
      {EtSingle, 4, {2147483646u}, 9, 0xC702},              // 2^31 - 1 elements of 4 bytes
      {EtInt16, 2, {2147483646u}, 9, 0xC703},               // of 2 bytes: within 32 bits
      {EtSingle, 4, {2000, 3000, 100}, 9, 0xC703},          // 2,426,048,404 bytes
      {EtDouble, 8, {16383, 16383}, 9, 0xC703},             // 2^31 bytes exactly
  };
  for (const Case& c : cases) {
    TestArray a(static_cast<uint8_t>(c.bounds.size()));
    size_t before = Runtime.frame.arrays.size();
    EXPECT_RAISES(a.Dim(c.type, c.size, c.bounds), c.number, c.location);
    EXPECT_EQ(a.descriptor.storage, nullptr);
    EXPECT_EQ(Runtime.frame.arrays.size(), before) << "the registry keeps no failed array";
  }
}

TEST(FrameArrays, LargestAllowedBoundIsTaken) {
  ErrorTrapScope trap;
  TestArray a(1);
  DimRequest r{EtInt16, 1, 0, &a.descriptor, &a.shape, {2147483646u}};
  RtDim(&r);  // zero-sized elements: the bound itself is what is checked
  EXPECT_EQ(a.shape.counts[0], 2147483647u);
  EXPECT_NE(a.descriptor.storage, nullptr);
}

TEST(FrameArrays, TextElementsStartAsEmptyVariables) {
  ErrorTrapScope trap;
  TestArray names(1);
  names.Dim(EtText, sizeof(TextValue), {100});
  ASSERT_NE(names.descriptor.storage, nullptr);
  const TextValue* t = static_cast<const TextValue*>(names.descriptor.storage);
  for (int k = 0; k <= 100; ++k) {
    EXPECT_EQ(t[k].kind, TkVariable) << k;
    EXPECT_EQ(t[k].length, 0u) << k;
    EXPECT_EQ(t[k].bytes, nullptr) << k;
  }
  EXPECT_EQ(names.Elem(EtText, sizeof(TextValue), {100}), &t[100]);
  EXPECT_RAISES(names.Elem(EtText, sizeof(TextValue), {101}), 9, 0xBF02);
}

TEST(FrameArrays, UndeclaredArrayIsMadeWithTenAsEveryBound) {
  ErrorTrapScope trap;
  TestArray a(2);
  int32_t* first = static_cast<int32_t*>(a.Elem(EtInt32, 4, {3, 4}));
  ASSERT_NE(a.descriptor.storage, nullptr);
  EXPECT_EQ(a.descriptor.elementType, EtInt32);
  EXPECT_EQ(a.shape.counts[0], 11u);
  EXPECT_EQ(a.shape.counts[1], 11u);
  EXPECT_EQ(first, static_cast<int32_t*>(a.descriptor.storage) + 4 * 11 + 3);
  EXPECT_NE(a.Elem(EtInt32, 4, {10, 10}), nullptr);
  EXPECT_RAISES(a.Elem(EtInt32, 4, {11, 0}), 9, 0xBF03);
}

TEST(FrameLoops, ForStepAddsOrRaisesSix) {
  ErrorTrapScope trap;
  struct Case {
    int16_t counter, step, result;
  } steps[] = {
      {0, 1, 1},         {32766, 1, 32767},     {-1, 1, 0},        {-32767, -1, -32768},
      {5, 0, 5},         {32767, 0, 32767},     {-32768, 0, -32768}, {100, -32768, -32668},
      {-1, 32767, 32766}, {0, -32768, -32768},
  };
  for (const Case& c : steps) {
    int16_t counter = c.counter;
    RtForStep(&counter, &c.step);
    EXPECT_EQ(counter, c.result) << c.counter << " + " << c.step;
  }
  struct Overflow {
    int16_t counter, step;
  } overflows[] = {{32767, 1}, {-32768, -1}, {1, 32767}, {-2, -32767}, {-1, -32768}};
  for (const Overflow& c : overflows) {
    int16_t counter = c.counter;
    EXPECT_RAISES(RtForStep(&counter, &c.step), 6, 0xE701);
    EXPECT_EQ(counter, c.counter) << "the counter keeps its value";
  }
}

TEST(FrameStatements, ModuleAndLineAreWhatReportsCite) {
  ErrorTrapScope trap;
  static const ModuleRecord module{nullptr, 7, "Velmora"};
  RtSetModule(&module);
  RtSetLine(17);
  EXPECT_EQ(Runtime.frame.currentModule, &module);
  EXPECT_EQ(Runtime.frame.mainModule, &module);
  EXPECT_EQ(Runtime.frame.currentLine, 17);
  Grid g;
  g.Dim();
  EXPECT_RAISES(g.At(0, 3001), 9, 0xBF02);
  EXPECT_EQ(Runtime.errors.number, 9);
  EXPECT_EQ(Runtime.errors.line, 17);
  EXPECT_EQ(Runtime.errors.module, &module);
  EXPECT_EQ(Runtime.errors.location, 0xBF02u);
  RtSetLine(0);
  Runtime.frame.currentModule = Runtime.frame.mainModule = nullptr;
}

TEST(FrameStart, ProgramNameIsTheFileNameWithoutExtension) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/local/bin/velmora", "velmora"},
      {"/tmp/build/velmora.exe", "velmora"},
      {"/a/b/name.with.dots", "name.with"},
      {"/a/.hidden", ".hidden"},      // a dot that is the first character stays
      {"/a/.hidden.bak", ".hidden"},
      {"/a/trailing.", "trailing"},
      {"plain", "plain"},
      {"C:\\TOOLS\\VELMORA.EXE", "VELMORA"},
      {"C:VELMORA.EXE", "VELMORA"},
      {"/a.b/c", "c"},
      // 0x5C as the second byte of a double-byte character is no separator.
      {"/x/\x95\x5C\x8E\xA6.exe", "\x95\x5C\x8E\xA6"},
      {"/x/\x95\x5C.d\x95\x5C.e", "\x95\x5C.d\x95\x5C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char name[261];
    FrameProgramName(c.path, name);
    EXPECT_STREQ(name, c.name) << c.path;
  }
  std::string longName(300, 'a');
  char name[261];
  FrameProgramName("/x/" + longName + ".exe", name);
  EXPECT_EQ(std::strlen(name), 260u);
  // A double-byte character is never split by the 260-byte limit.
  std::string pairs;
  for (int k = 0; k < 150; ++k) pairs += "\x8A\xBF";
  FrameProgramName("/" + std::string("a") + pairs, name);
  EXPECT_EQ(std::strlen(name), 259u);
}

}  // namespace
