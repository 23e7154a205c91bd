// Helpers shared by the text tests: pushing and popping plain strings, and a
// look at the store's blocks.
#pragma once

#include <cstring>
#include <string>

#include "runtime/rt_inline.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "tests/runtime_support.h"

inline void PushText(const std::string& s) {
  TextValue c = TextConst(s.data(), static_cast<uint32_t>(s.size()));
  RtStrPushConst(&c);
}

inline std::string TextOf(const TextValue& v) {
  return v.length ? std::string(reinterpret_cast<const char*>(v.bytes), v.length) : std::string();
}

inline std::string PopText() {
  TextValue t;
  TextPop(&t);
  std::string s = TextOf(t);
  TextRelease(&t);
  return s;
}

struct StoreCensus {
  size_t blocks = 0;
  size_t owned = 0;
  size_t ownedBytes = 0;
  bool consistent = true;  // every owner points at its block's text, blocks fill used exactly
};

inline StoreCensus TakeCensus() {
  StoreCensus c;
  const TextState& s = Runtime.text;
  size_t at = 0;
  while (at < s.used) {
    TextValue* owner;
    uint32_t length;
    std::memcpy(&owner, s.space + at + kBlockOwner, sizeof owner);
    std::memcpy(&length, s.space + at + kBlockLength, sizeof length);
    ++c.blocks;
    if (owner) {
      ++c.owned;
      c.ownedBytes += length;
      if (owner->length != length || owner->bytes != s.space + at + kBlockHeader) c.consistent = false;
    }
    at += kBlockHeader + length;
  }
  if (at != s.used) c.consistent = false;
  return c;
}

// Every text test starts from no store and leaves none behind, so the
// descriptors it made never outlive the store they point into.
struct TextFixture : ::testing::Test {
  ErrorTrapScope trap;
  void TearDown() override {
    Runtime.text.allocate = nullptr;
    Runtime.text.resize = nullptr;
    TextStackDiscard();
    TextFreeAll();
  }
};
