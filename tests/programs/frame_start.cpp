// A console that cannot be made: the converters its stream face needs are
// refused, so start-up fails before the routine, which would say "ran".
#include <errno.h>

#include <cstring>

#include "platform/os.h"
#include "runtime/rt.h"

namespace {

iconv_t RefuseWide(const char* to, const char* from) {
  if (std::strcmp(to, "WCHAR_T") == 0 || std::strcmp(from, "WCHAR_T") == 0) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return OsDefaults.iconv_open(to, from);
}

void Routine() {
  static const char ran[] = "ran";
  Os.write(1, ran, sizeof ran - 1);
  RtEnd(0);
}

}  // namespace

int main() {
  Os.iconv_open = RefuseWide;
  return RtMain("/proc/self/exe", Routine);
}
