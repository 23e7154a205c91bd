/*
 * Whole texts go through one iconv loop that opens a descriptor, converts in pieces of up to 1024
 * bytes and closes it again; callers choose the two charsets and whether a bad byte becomes '?' or
 * fails the whole text. The output charset is taken from the locale on first use and kept from
 * then on. Single characters go through a descriptor that the caller holds open.
 */
#include "platform/codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace {

// Runs one whole conversion; on a byte that does not convert either puts '?'
// and goes on (lenient) or gives up.
bool Convert(const char* to, const char* from, std::string_view in, std::string* out, bool lenient) {
  out->clear();
  iconv_t cd = Os.iconv_open(to, from);
  // The lenient callers drop this result, so a charset iconv does not know gives them an empty
  // text.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[1024];
  bool ok = true;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = Os.iconv(cd, &src, &left, &dst, &room);
    // Kept at once, since the append below may allocate and change errno.
    int err = errno;
    out->append(buf, static_cast<size_t>(dst - buf));
    // E2BIG only means buf is full: src and left already stand past what was converted, so the
    // next turn goes on with an empty buf.
    if (r == static_cast<size_t>(-1) && err != E2BIG) {
      if (!lenient) {
        ok = false;
        break;
      }
      out->push_back('?');
      // Skip one whole character when the bad byte leads a pair.
      size_t skip =
          (left >= 2 && IsCp932Lead(static_cast<unsigned char>(*src)) && std::strcmp(from, "CP932") == 0) ? 2 : 1;
      // A double-byte character thus gives one '?', and its second byte is not read as a character
      // of its own.
      src += skip;
      left -= skip;
    }
  }
  if (ok) {
    char* dst = buf;
    size_t room = sizeof buf;
    Os.iconv(cd, nullptr, nullptr, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
  }
  Os.iconv_close(cd);
  if (!ok) out->clear();
  return ok;
}

}  // namespace

std::string Cp932ToUtf8(std::string_view cp932) {
  std::string out;
  Convert("UTF-8", "CP932", cp932, &out, true);
  return out;
}

bool Utf8ToCp932(std::string_view utf8, std::string* out) { return Convert("CP932", "UTF-8", utf8, out, false); }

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
  Convert(OutputCharset(), "CP932", cp932, &out, true);
  return out;
}

std::string Utf8ToOutput(std::string_view utf8) {
  std::string out;
  Convert(OutputCharset(), "UTF-8", utf8, &out, true);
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
