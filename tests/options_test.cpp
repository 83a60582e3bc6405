/*
 * Checks the command-line parser against tables of argument lists, each giving either the mode and
 * listen address that must result or the exit code and exact output expected. Successful parses
 * must leave exitCode false, while errors and help set it and fill output. wantsCapture is checked
 * on its own, as an exact and case-sensitive match on the mode name.
 */
#include "control/options.hpp"

#include <gtest/gtest.h>

namespace quelvane {
namespace {

TEST(Options, ParsesLikeTheUsualSingleDashStyle) {
  const struct {
    std::vector<std::string> args;
    std::string mode, listen;
  } cases[] = {
      {{}, "monitor", "127.0.0.1:24873"},
      {{"-mode=block"}, "block", "127.0.0.1:24873"},
      {{"--mode", "Block", "-listen", ":8080"}, "Block", ":8080"},
      {{"-listen="}, "monitor", ""},
      {{"-mode", "-listen"}, "-listen", "127.0.0.1:24873"},  // a value may start with a dash
      {{"-mode=a", "-mode=b"}, "b", "127.0.0.1:24873"},      // the last one wins
      {{"-mode=x=y"}, "x=y", "127.0.0.1:24873"},
      // Parsing stops at the first non-option and after "--".
      {{"stray", "-mode=block"}, "monitor", "127.0.0.1:24873"},
      {{"-", "-mode=block"}, "monitor", "127.0.0.1:24873"},
      {{"--", "-bogus"}, "monitor", "127.0.0.1:24873"},
      {{"-mode=block", "x", "-bogus"}, "block", "127.0.0.1:24873"},
  };
  // The mode is kept as given, so "Block" stays capitalized, and any option not reached before
  // parsing stops keeps its default.
  for (const auto& c : cases) {
    const OptionsResult r = parseOptions("quelvane", c.args);
    EXPECT_FALSE(r.exitCode) << r.output;
    EXPECT_EQ(r.options.mode, c.mode);
    EXPECT_EQ(r.options.listen, c.listen);
  }
}

TEST(Options, ErrorsAndHelpEndTheProcess) {
  const std::string usage =
      "Usage of ./q:\n"
      "  -listen string\n"
      "    \tHTTP listen address (default \"127.0.0.1:24873\")\n"
      "  -mode string\n"
      "    \tdisabled/mock/monitor/block/synthetic (default \"monitor\")\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-mode=block", "--listen"}, 2, "flag needs an argument: -listen\n" + usage},
      {{"---mode"}, 2, "bad flag syntax: ---mode\n" + usage},
      {{"--=block"}, 2, "bad flag syntax: --=block\n" + usage},
      {{"-h"}, 0, usage},
      {{"-help=1"}, 0, usage},
      {{"-mode=x", "--h"}, 0, usage},
  };
  // Errors give 2 with the message followed by the usage text. Help gives 0 with the usage alone,
  // even after an unchecked value such as -mode=x.
  for (const auto& c : cases) {
    const OptionsResult r = parseOptions("./q", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(Options, OnlyExactModesCapture) {
  // "Block" parses as a mode in the first test, yet it does not capture here.
  for (const char* mode : {"monitor", "block", "synthetic"}) EXPECT_TRUE(wantsCapture(mode)) << mode;
  for (const char* mode : {"disabled", "mock", "Block", "MONITOR", " block", ""}) {
    EXPECT_FALSE(wantsCapture(mode)) << mode;
  }
}

}  // namespace
}  // namespace quelvane
