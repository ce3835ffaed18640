/*
 * Runs takeProgramOptions over two tables of argument lists, one it must accept and one it must
 * refuse. Each row gets its own copy of the arguments and a fresh ProgramOptions. On success the
 * words taken are gone from the vector and the rest stay in order; on refusal a message is set and
 * the vector is as it was.
 */
#include "cli/program_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo {
namespace {

// A --json with no name is accepted only beside --ports, in either order, and then means "-"; with
// --watch after it the second table expects a refusal. An unknown or wrongly cased word such as
// --WATCH is no error here: it ends the options and stays in the list.
TEST(ProgramOptions, TakesTheProgramsWordsFromTheFrontAndLeavesTheDosCommandLine) {
  struct Case {
    std::vector<std::string> args;
    ProgramMode mode;
    std::optional<std::string> json;
    // Seconds on the command line, milliseconds here: "1.25" gives 1250, and the upper limit of
    // 86400 gives 86'400'000, which still fits 32 bits.
    std::optional<uint32_t> timeoutMs;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, ProgramMode::Run, {}, {}, {}},
      {{"ROM", "/2"}, ProgramMode::Run, {}, {}, {"ROM", "/2"}},
      {{"--watch", "ROM"}, ProgramMode::Watch, {}, {}, {"ROM"}},
      {{"--json", "-", "ROM"}, ProgramMode::Run, "-", {}, {"ROM"}},
      {{"--json=out.json", "--watch", "ROM"}, ProgramMode::Watch, "out.json", {}, {"ROM"}},
      {{"--timeout", "30", "ROM"}, ProgramMode::Run, {}, 30000, {"ROM"}},
      {{"--timeout=0.5"}, ProgramMode::Run, {}, 500, {}},
      {{"--timeout", "1.25", "--json", "r.json"}, ProgramMode::Run, "r.json", 1250, {}},
      {{"--timeout", "86400"}, ProgramMode::Run, {}, 86'400'000, {}},
      {{"--ports"}, ProgramMode::Ports, {}, {}, {}},
      {{"--ports", "--json"}, ProgramMode::Ports, "-", {}, {}},
      {{"--json", "--ports"}, ProgramMode::Ports, "-", {}, {}},
      {{"--ports", "--json", "list.json"}, ProgramMode::Ports, "list.json", {}, {}},
      // After the first other word everything is the DOS command line's.
      {{"ROM", "--watch"}, ProgramMode::Run, {}, {}, {"ROM", "--watch"}},
      {{"--jsn", "x"}, ProgramMode::Run, {}, {}, {"--jsn", "x"}},
      {{"--WATCH"}, ProgramMode::Run, {}, {}, {"--WATCH"}},
  };
  for (const Case& c : cases) {
    // The call removes words from the vector it gets, so it works on a copy of the constant row.
    std::vector<std::string> args = c.args;
    ProgramOptions options;
    std::string refusal;
    ASSERT_TRUE(takeProgramOptions(args, options, refusal)) << refusal;
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.timeoutMs, c.timeoutMs);
    EXPECT_EQ(args, c.rest);
  }
}

TEST(ProgramOptions, RefusesMalformedRepeatedOrMismatchedWordsAndLeavesTheArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* refusal;
  };
  const Case cases[] = {
      {{"--json"}, "--json needs a file name (- for standard output)"},
      {{"--json", "--watch", "ROM"}, "--json needs a file name (- for standard output)"},
      {{"--json="}, "--json needs a file name (- for standard output)"},
      {{"--watch", "--watch"}, "--watch is given twice"},
      {{"--json", "a", "--json=b"}, "--json is given twice"},
      {{"--timeout"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (none given)"},
      {{"--timeout", "0"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\"0\" given)"},
      {{"--timeout", "86400.001"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\"86400.001\" given)"},
      {{"--timeout", "1.2345"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\"1.2345\" given)"},
      {{"--timeout", "5s"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\"5s\" given)"},
      {{"--timeout", "-1"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\"-1\" given)"},
      {{"--timeout", ".5"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 (\".5\" given)"},
      {{"--timeout", "99999999999999999999"},
       "--timeout needs a number of seconds, more than 0 and at most 86400 "
       "(\"99999999999999999999\" given)"},
      {{"--ports", "--watch"}, "--ports goes only with --json"},
      {{"--timeout", "3", "--ports"}, "--ports goes only with --json"},
      {{"--ports", "ROM"}, "--ports takes no other arguments (\"ROM\" given)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    ProgramOptions options;
    std::string refusal;
    EXPECT_FALSE(takeProgramOptions(args, options, refusal));
    EXPECT_EQ(refusal, c.refusal);
    // Also holds where good words came first: "--timeout 3 --ports" keeps all three.
    EXPECT_EQ(args, c.args);
  }
}

}  // namespace
}  // namespace tavo
