#include "platform/codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace {

// Runs one whole conversion; on a byte that does not convert either puts '?'
// and goes on (lenient) or gives up. The output grows as needed, so a text
// costs what it converts to, not a worst case of three bytes a byte.
Converted Convert(const char* to, const char* from, std::string_view in, std::string* out, bool lenient, size_t* at) {
  out->clear();
  iconv_t cd = Os.iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Converted::kUnknown;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  out->resize(in.size() + in.size() / 4 + 16);
  size_t used = 0;
  Converted result = Converted::kDone;
  while (left > 0) {
    char* dst = out->data() + used;
    size_t room = out->size() - used;
    const size_t r = Os.iconv(cd, &src, &left, &dst, &room);
    const int err = errno;
    used = out->size() - room;
    if (r != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) {
      out->resize(out->size() + out->size() / 2 + 16);
      continue;
    }
    if (!lenient) {
      result = Converted::kInvalid;
      if (at) *at = in.size() - left;
      break;
    }
    if (used == out->size()) out->resize(out->size() + 16);
    (*out)[used++] = '?';
    // Skip one whole character when the bad byte leads a pair.
    size_t skip =
        (left >= 2 && IsCp932Lead(static_cast<unsigned char>(*src)) && std::strcmp(from, "CP932") == 0) ? 2 : 1;
    src += skip;
    left -= skip;
  }
  if (result == Converted::kDone) {
    // The shift state back to its start, which a stateful set writes out.
    out->resize(used + 16);
    char* dst = out->data() + used;
    size_t room = out->size() - used;
    Os.iconv(cd, nullptr, nullptr, &dst, &room);
    used = out->size() - room;
  }
  Os.iconv_close(cd);
  out->resize(result == Converted::kDone ? used : 0);
  return result;
}

}  // namespace

Converted ConvertText(const char* to, const char* from, std::string_view in, std::string* out, size_t* at) {
  return Convert(to, from, in, out, false, at);
}

std::string Cp932ToUtf8(std::string_view cp932) {
  std::string out;
  Convert("UTF-8", "CP932", cp932, &out, true, nullptr);
  return out;
}

bool Utf8ToCp932(std::string_view utf8, std::string* out) {
  return Convert("CP932", "UTF-8", utf8, out, false, nullptr) == Converted::kDone;
}

const char* OutputCharset() {
  static std::string charset;
  if (charset.empty()) {
    setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    // A locale that cannot hold Japanese text (C, POSIX, Latin-1) gets UTF-8.
    bool japanese =
        cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "EUC-JP") == 0 || strcasecmp(cs, "SHIFT_JIS") == 0 ||
               strcasecmp(cs, "CP932") == 0 || strcasecmp(cs, "GB18030") == 0);
    charset = japanese ? cs : "UTF-8";
  }
  return charset.c_str();
}

std::string Cp932ToOutput(std::string_view cp932) {
  std::string out;
  Convert(OutputCharset(), "CP932", cp932, &out, true, nullptr);
  return out;
}

std::string Utf8ToOutput(std::string_view utf8) {
  std::string out;
  Convert(OutputCharset(), "UTF-8", utf8, &out, true, nullptr);
  return out;
}

UnitStatus ConvertUnit(iconv_t cd, const void* in, size_t n, void* out, size_t room, size_t* produced) {
  char* src = static_cast<char*>(const_cast<void*>(in));
  size_t left = n;
  char* dst = static_cast<char*>(out);
  size_t space = room;
  Os.iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  size_t r = Os.iconv(cd, &src, &left, &dst, &space);
  int err = errno;
  *produced = room - space;
  if (r != static_cast<size_t>(-1) && left == 0) return UnitDone;
  if (r == static_cast<size_t>(-1) && err == EINVAL) return UnitIncomplete;
  return UnitInvalid;
}

void UseOutputCharsetLocale() {
  const char* wanted = OutputCharset();
  // Read after OutputCharset(), whose first call sets the locale from the environment.
  const char* cs = nl_langinfo(CODESET);
  if (cs && strcasecmp(cs, wanted) == 0) return;
  setlocale(LC_CTYPE, "C.UTF-8");
}
