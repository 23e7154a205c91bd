// A command line read in the GNU forms, for what a program answers before
// its run: long names in full or abbreviated, short names, "--" ending the
// options, operands anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct OptionName {
  const char* longName;
  char shortName;  // 0: none
};

// What the words after the program's name hold: the index in names of each
// option, in the order given, and the operands. False at the first word
// that is no option of names (or gives one an argument), which goes to
// *bad; the rest is not read then.
bool OptionsRead(int argc, const char* const* argv, const OptionName* names, size_t count, std::vector<size_t>* seen,
                 std::vector<std::string>* operands, std::string* bad);
