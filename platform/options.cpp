#include "platform/options.h"

#include <getopt.h>

#include <string>
#include <vector>

bool OptionsRead(int argc, const char* const* argv, const OptionName* names, size_t count, std::vector<size_t>* seen,
                 std::vector<std::string>* operands, std::string* bad) {
  std::vector<option> longs;
  // "-": operands come back in place, as option 1, so none is moved.
  std::string shorts = "-:";
  for (size_t i = 0; i < count; ++i) {
    longs.push_back({names[i].longName, no_argument, nullptr, static_cast<int>(256 + i)});
    if (names[i].shortName) shorts += names[i].shortName;
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  // getopt_long keeps its place in globals: start afresh, and say nothing
  // itself, since the caller answers a bad word its own way.
  optind = 0;
  opterr = 0;
  // getopt_long wants writable words; "-" keeps their order, so it only
  // reads them.
  std::vector<char*> words;
  for (int i = 0; i < argc; ++i) words.push_back(const_cast<char*>(argv[i]));
  words.push_back(nullptr);
  for (;;) {
    const int c = getopt_long(argc, words.data(), shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == 1) {
      operands->push_back(optarg);
      continue;
    }
    if (c >= 256) {
      seen->push_back(static_cast<size_t>(c - 256));
      continue;
    }
    size_t i = 0;
    while (i < count && names[i].shortName != c) ++i;
    if (c == '?' || c == ':' || i == count) {
      // A short name is told by itself; a long word, whole, is the one
      // just passed.
      *bad = optopt > 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                        : std::string(words[optind > 0 ? optind - 1 : 0]);
      return false;
    }
    seen->push_back(i);
  }
  // Whatever follows "--" is operands.
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  return true;
}
