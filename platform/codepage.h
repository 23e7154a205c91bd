// Conversion between code page 932 (the bytes of every text the runtime
// holds) and the character sets of the world outside: UTF-8 for the hive
// files, the locale's set for the terminal and the streams.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>
#include <string_view>

// The one whole conversion with iconv, for the tools' texts as for the
// runtime's: `in` from the character set `from` to `to` (iconv's names), all
// of it or nothing. kUnknown when there is no such conversion; kInvalid when
// a sequence does not convert or is cut short, at offset *at of `in` (when
// at is given). out holds the converted text only when kDone.
enum class Converted { kDone, kUnknown, kInvalid };
Converted ConvertText(const char* to, const char* from, std::string_view in, std::string* out, size_t* at);
// Code page 932 bytes to UTF-8. Bytes that do not convert come out as '?'.
std::string Cp932ToUtf8(std::string_view cp932);
// UTF-8 to code page 932. Returns false (and leaves out empty) when the text
// holds a character that code page 932 cannot hold or is not valid UTF-8.
bool Utf8ToCp932(std::string_view utf8, std::string* out);
// The character set that output to the terminal or a stream is written in:
// the locale's, or UTF-8 when the locale cannot hold Japanese text.
const char* OutputCharset();
// Code page 932 to the output character set.
std::string Cp932ToOutput(std::string_view cp932);
// UTF-8 to the output character set; what does not convert becomes '?'.
std::string Utf8ToOutput(std::string_view utf8);
// Is b the lead byte of a double-byte character?
inline bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// Can b follow a lead byte?
inline bool IsCp932Trail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// One character through an open conversion (from Os.iconv_open): the n bytes
// at in, all of them, into out. Incomplete: more bytes are needed.
enum UnitStatus { UnitDone, UnitIncomplete, UnitInvalid };
UnitStatus ConvertUnit(iconv_t cd, const void* in, size_t n, void* out, size_t room, size_t* produced);
// The C library's multibyte set (LC_CTYPE) made OutputCharset(), for the
// terminal library, which writes in the locale's set.
void UseOutputCharsetLocale();
