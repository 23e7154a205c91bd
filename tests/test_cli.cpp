// The tools' --help made from their option tables: the help column, the
// lines after a help's first, a left part too wide to align, and the
// getopt_long tables made from the same rows.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/cli.h"

namespace {

// Checks the help text and the getopt_long inputs made from one shared option table, so that what
// is printed and what is parsed cannot drift apart. The values here start at 0x200, above any
// character code, so they never equal a short letter such as 'c', and their rows show no short
// form.
enum : int { kOptLong = 0x200, kOptWide, kOptBare };

// Each row tries a different shape: a null argument name means the option takes none, and a null
// help ends the line right after the left part, with no trailing spaces.
const cli::Program kTool{"tool",
                         "usage: tool [OPTION]... FILE\n"
                         "\n"
                         "Does one thing.\n",
                         {
                             {"count", 'c', "N", "how many"},
                             {"long-only", kOptLong, nullptr,
                              "a help of\n"
                              "two lines"},
                             {"very-wide-option", kOptWide, "ARGUMENT", "after two spaces"},
                             {"bare", kOptBare, "A|B", nullptr},
                             {"quiet", 'q', nullptr, "no output"},
                         },
                         "Exit status: 0.\n"};

TEST(Cli, UsageIsMadeFromTheTable) {
  // The widest left part that is aligned is "  -c, --count=N" (15), so the
  // column is 17; "--very-wide-option=ARGUMENT" is wider than 25.
  EXPECT_EQ(cli::Usage(kTool),
            "usage: tool [OPTION]... FILE\n"
            "\n"
            "Does one thing.\n"
            "\n"
            "  -c, --count=N    how many\n"
            "      --long-only  a help of\n"
            "                   two lines\n"
            "      --very-wide-option=ARGUMENT  after two spaces\n"
            "      --bare=A|B\n"
            "  -q, --quiet      no output\n"
            "  -h, --help       this text\n"
            "      --version    the version\n"
            "\n"
            "Exit status: 0.\n");
  // With no rows, only the two built-in options remain, and the null closing text adds no blank
  // line. "--version" with its indent is 15 wide, so both helps start after 17 characters.
  const cli::Program bare{"bare", "usage: bare\n", {}, nullptr};
  EXPECT_EQ(cli::Usage(bare),
            "usage: bare\n"
            "\n"
            "  -h, --help     this text\n"
            "      --version  the version\n");
}

TEST(Cli, GetoptTablesAreMadeFromTheSameRows) {
  // The leading colon makes getopt return ':' for a missing argument and print nothing itself. The
  // colon after c marks its required argument; long-only rows add no letter.
  EXPECT_EQ(cli::ShortOptions(kTool), ":hc:q");
  const std::vector<option> longs = cli::LongOptions(kTool);
  struct Want {
    const char* name;
    int hasArg;
    int value;
  } want[] = {{"count", required_argument, 'c'},
              {"long-only", no_argument, kOptLong},
              {"very-wide-option", required_argument, kOptWide},
              {"bare", required_argument, kOptBare},
              {"quiet", no_argument, 'q'},
              {"help", no_argument, cli::kOptHelp},
              {"version", no_argument, cli::kOptVersion}};
  // The extra entry is the terminator. A wrong size must stop the test here, since the loop
  // indexes longs by want's length.
  ASSERT_EQ(longs.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_STREQ(longs[i].name, want[i].name);
    EXPECT_EQ(longs[i].has_arg, want[i].hasArg) << want[i].name;
    // A null flag makes getopt_long return val; otherwise it would store val and return 0.
    EXPECT_EQ(longs[i].flag, nullptr);
    EXPECT_EQ(longs[i].val, want[i].value) << want[i].name;
  }
  // getopt_long finds the table's end by this null name.
  EXPECT_EQ(longs.back().name, nullptr);
}

}  // namespace
