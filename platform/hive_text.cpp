/*
 * Edits and reads the registry's export text line by line, without building a tree. NextLine walks
 * the lines and tracks whether they lie in the wanted section; HiveMerge and HiveFindValue both
 * rely on it, so they agree on which lines belong to a key. HiveMerge walks twice: first to find
 * the insertion point and the items already present, then to write the result through a bounded
 * Writer. HiveSection and HiveEscape render into the file's form, and the two parse functions take
 * found data apart again.
 */
#include "platform/hive_text.h"

#include <cstring>

#include "platform/ascii.h"
#include "platform/codepage.h"

namespace {

struct LineSpan {
  size_t start;
  size_t contentEnd;  // before a CR LF or LF
  size_t end;         // after it
};

// For "abc\r\n" at 0 this gives contentEnd 3 and end 5. A last line without LF ends at the text's
// size. While pos is inside the text, end lies beyond it, so a walk from end to end always
// advances.
LineSpan LineAt(std::string_view s, size_t pos) {
  LineSpan l{pos, pos, pos};
  while (l.contentEnd < s.size() && s[l.contentEnd] != '\n') ++l.contentEnd;
  l.end = l.contentEnd < s.size() ? l.contentEnd + 1 : l.contentEnd;
  if (l.contentEnd > pos && s[l.contentEnd - 1] == '\r') --l.contentEnd;
  return l;
}

std::string_view Content(std::string_view s, const LineSpan& l) { return s.substr(l.start, l.contentEnd - l.start); }

// Key and value names are compared as the system does, ASCII letters without
// regard to case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiSameNoCase(a.data(), b.data(), a.size());
}

bool IsBlank(std::string_view c) {
  for (char ch : c)
    if (ch != ' ' && ch != '\t') return false;
  return true;
}

bool IsHeader(std::string_view c) { return !c.empty() && c[0] == '['; }

bool HeaderIs(std::string_view c, std::string_view section) {
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
  return SameName(c, section);
}

// The escaped name of a value line ("name"=...) and where its data starts.
bool ValueName(std::string_view c, std::string_view* name, size_t* dataStart) {
  if (c.empty() || c[0] != '"') return false;
  // A backslash takes the next byte along, so an escaped quote does not end the name. That step
  // may run past the text, which the bounds test after the loop catches. The name is returned
  // still escaped.
  size_t i = 1;
  while (i < c.size() && c[i] != '"') i += (c[i] == '\\') ? 2 : 1;
  if (i + 1 >= c.size() || c[i + 1] != '=') return false;
  *name = c.substr(1, i - 1);
  *dataStart = i + 2;
  return true;
}

int MatchItem(std::string_view c, const HiveItem* items, size_t count) {
  std::string_view name;
  size_t data;
  if (!ValueName(c, &name, &data)) return -1;
  for (size_t k = 0; k < count; ++k)
    if (SameName(name, std::string_view(items[k].name, items[k].nameLength))) return static_cast<int>(k);
  return -1;
}

// The lines of a hive's text, each told whether it lies in the first
// section whose header is section; that header line counts as in it.
struct SectionScan {
  std::string_view text;
  std::string_view section;
  size_t pos = 0;
  bool seen = false;  // the section's header has been passed
  bool in = false;
};

struct HiveLine {
  LineSpan span;
  std::string_view content;
  bool header;
  bool inSection;
};

bool NextLine(SectionScan* s, HiveLine* line) {
  if (s->pos >= s->text.size()) return false;
  line->span = LineAt(s->text, s->pos);
  line->content = Content(s->text, line->span);
  line->header = IsHeader(line->content);
  if (line->header) {
    // Any header ends the current section. Once seen is set, a later section with the same header
    // counts as outside.
    s->in = !s->seen && HeaderIs(line->content, s->section);
    s->seen = s->seen || s->in;
  }
  line->inSection = s->in;
  s->pos = line->span.end;
  return true;
}

// A piece that does not fit is dropped whole and overflow stays set; shorter pieces after it may
// still be copied, so the output is of no use then. length never exceeds capacity, which keeps the
// subtraction in Put from wrapping.
struct Writer {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool overflow = false;
  void Put(const char* p, size_t n) {
    if (n > capacity - length) {
      overflow = true;
      return;
    }
    std::memcpy(out + length, p, n);
    length += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  void PutItem(const HiveItem& item) {
    Put("\"", 1);
    Put(item.name, item.nameLength);
    Put("\"=", 2);
    Put(item.data, item.dataLength);
  }
};

}  // namespace

size_t HiveItemsLength(std::string_view section, const HiveItem* items, size_t count) {
  // The 64 bytes cover what a new section adds besides its own line, at most 11: "REGEDIT4" and
  // three line ends. An item's line needs four bytes beyond name and data, and five are counted.
  size_t n = section.size() + 64;
  for (size_t k = 0; k < count; ++k) n += items[k].nameLength + items[k].dataLength + 5;
  return n;
}

// Items already in the section are replaced where they stand; the others go after its last
// non-blank line, so blank lines before the next section stay below them. In
// "[K]\n\"a\"=1\n\n[L]\n" a new value of [K] goes in at offset 10. The input must not overlap out,
// since pieces are copied with memcpy.
size_t HiveMerge(std::string_view in, std::string_view section, const HiveItem* items, size_t count, char* out,
                 size_t capacity) {
  if (count > kHiveItemsMax) return SIZE_MAX;
  Writer w{out, capacity};
  bool found[kHiveItemsMax] = {};
  size_t insertAt = SIZE_MAX;  // after the last non-blank line of the key's section
  bool lastBlank = false;
  SectionScan first{in, section};
  for (HiveLine line; NextLine(&first, &line);) {
    if (line.inSection && (line.header || !IsBlank(line.content))) insertAt = line.span.end;
    if (line.inSection && !line.header) {
      int k = MatchItem(line.content, items, count);
      if (k >= 0) found[k] = true;
    }
    lastBlank = IsBlank(line.content);
  }

  // The section is missing: the old text is kept whole and the section is appended, set off by a
  // blank line unless the text already ends with one.
  if (insertAt == SIZE_MAX) {
    if (in.empty()) {
      w.Put("REGEDIT4\n");
    } else {
      w.Put(in);
      if (in.back() != '\n') w.Put("\n");
    }
    if (!lastBlank) w.Put("\n");
    w.Put(section);
    w.Put("\n");
    for (size_t k = 0; k < count; ++k) {
      w.PutItem(items[k]);
      w.Put("\n");
    }
    return w.overflow ? SIZE_MAX : w.length;
  }

  // The second walk starts from the top so that the section state is rebuilt the same way. A value
  // that occurs twice is rewritten at both places.
  SectionScan second{in.substr(0, insertAt), section};
  for (HiveLine line; NextLine(&second, &line);) {
    const LineSpan& l = line.span;
    int k = line.inSection && !line.header ? MatchItem(line.content, items, count) : -1;
    if (k >= 0) {
      w.PutItem(items[k]);
      // The replaced line keeps its own ending, be it CR LF, LF or none; added lines end in LF.
      w.Put(in.substr(l.contentEnd, l.end - l.contentEnd));
    } else {
      w.Put(in.substr(l.start, l.end - l.start));
    }
  }
  // The insertion point may be the end of a text whose last line is unterminated; without this the
  // first added item would join that line.
  if (insertAt > 0 && in[insertAt - 1] != '\n') w.Put("\n");
  for (size_t k = 0; k < count; ++k) {
    if (found[k]) continue;
    w.PutItem(items[k]);
    w.Put("\n");
  }
  w.Put(in.substr(insertAt));
  return w.overflow ? SIZE_MAX : w.length;
}

size_t HiveRenderDword(uint32_t value, char* out) {
  static const char kHex[] = "0123456789abcdef";
  std::memcpy(out, "dword:", 6);
  // The highest digit comes first: shifts run from 28 down to 0, so 11 gives "dword:0000000b". No
  // NUL is added.
  for (int i = 0; i < 8; ++i) out[6 + i] = kHex[(value >> (28 - 4 * i)) & 0xF];
  return 14;
}

std::string HiveSection(RegRoot root, std::string_view key) {
  return std::string("[") + (root == RegLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER") + "\\" +
         Cp932ToUtf8(key) + "]";
}

bool HiveEscape(std::string_view cp932, std::string* out) {
  // A line of the file holds one value: no line end inside a text.
  if (cp932.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string utf8 = Cp932ToUtf8(cp932);
  std::string back;
  // The text must convert back to the very same bytes; otherwise a later read would yield a
  // different value.
  if (!Utf8ToCp932(utf8, &back) || back != cp932) return false;
  out->clear();
  for (char c : utf8) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  return true;
}

bool HiveFindValue(std::string_view text, std::string_view section, std::string_view name, std::string_view* data) {
  SectionScan scan{text, section};
  for (HiveLine line; NextLine(&scan, &line);) {
    if (line.header) {
      // The next header after the section ends the search, so a repeated section further down is
      // not consulted.
      if (!line.inSection && scan.seen) return false;
      continue;
    }
    std::string_view found;
    size_t start;
    if (!line.inSection || !ValueName(line.content, &found, &start) || !SameName(found, name)) continue;
    *data = line.content.substr(start);
    return true;
  }
  return false;
}

// A backslash yields the byte after it unchanged, and what follows the closing quote is ignored.
// Without a closing quote the result is false, though utf8 may already hold part of the text.
bool HiveParseText(std::string_view d, std::string* utf8) {
  if (d.empty() || d[0] != '"') return false;
  utf8->clear();
  for (size_t i = 1; i < d.size(); ++i) {
    if (d[i] == '"') return true;
    if (d[i] == '\\' && i + 1 < d.size()) ++i;
    utf8->push_back(d[i]);
  }
  return false;
}

bool HiveParseDword(std::string_view d, uint32_t* value) {
  if (d.size() < 7 || !SameName(d.substr(0, 6), "dword:")) return false;
  uint32_t v = 0;
  size_t i = 6;
  // At most eight digits are taken, so v cannot overflow; a ninth is left over and fails the blank
  // test below. "dword:1F" gives 31.
  for (; i < d.size() && i < 14; ++i) {
    char c = d[i];
    int digit = (c >= '0' && c <= '9')                           ? c - '0'
                : (AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'F') ? AsciiUpper(c) - 'A' + 10
                                                                 : -1;
    if (digit < 0) break;
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  if (i == 6 || !IsBlank(d.substr(i))) return false;
  *value = v;
  return true;
}
