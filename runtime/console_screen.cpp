// The text screen's write rule and the key buffer.
#include <cstring>

#include "platform/codepage.h"
#include "runtime/console.h"

namespace {

// Keeps the column, so a line feed alone goes straight down. On the last row the cells move up one
// row instead and every row is marked dirty.
void LineDown(TextScreen* s) {
  if (s->row < kScreenRows - 1) {
    ++s->row;
    return;
  }
  std::memmove(s->cells[0], s->cells[1], sizeof s->cells - sizeof s->cells[0]);
  std::memset(s->cells[kScreenRows - 1], ' ', kScreenColumns);
  s->dirty = (1u << kScreenRows) - 1;
  ++s->scrolled;
}

void Put(TextScreen* s, uint8_t b) {
  s->cells[s->row][s->column] = b;
  s->dirty |= 1u << s->row;
  if (++s->column == kScreenColumns) {
    s->column = 0;
    LineDown(s);
  }
}

}  // namespace

void ScreenReset(TextScreen* s) {
  std::memset(s->cells, ' ', sizeof s->cells);
  s->column = 0;
  s->row = 0;
  s->trailNext = false;
  s->dirty = (1u << kScreenRows) - 1;
  s->scrolled = 0;
}

void ScreenWrite(TextScreen* s, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    // The flag outlives the call, so a character may be split between two writes; a byte that
    // cannot be a trail is handled below as itself.
    if (s->trailNext) {
      s->trailNext = false;
      if (IsCp932Trail(b)) {
        Put(s, b);
        continue;
      }
    }
    if (b == 0x0D) {
      s->column = 0;
    } else if (b == 0x0A) {
      LineDown(s);
    } else {
      if (IsCp932Lead(b)) {
        // A double-byte character is never split between two rows.
        if (s->column == kScreenColumns - 1) Put(s, ' ');
        s->trailNext = true;
      }
      Put(s, b);
    }
  }
}

void KeyBufferClear(KeyBuffer* k) { k->read = k->write; }

bool KeyBufferPut(KeyBuffer* k, uint8_t code) {
  // One slot stays free, because equal indexes mean empty: with read at 0 and write at 255 the
  // buffer is full.
  if (static_cast<uint8_t>(k->write + 1) == k->read) return false;
  k->slots[k->write++] = code;
  return true;
}

bool KeyBufferGet(KeyBuffer* k, uint8_t* code) {
  if (k->read == k->write) return false;
  *code = k->slots[k->read++];
  return true;
}

// The cast undoes the wrap: write 2 and read 250 give -248, which is 8.
int KeyBufferCount(const KeyBuffer* k) { return static_cast<uint8_t>(k->write - k->read); }
