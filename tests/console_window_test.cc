// What a run does in a console window of its own (started from Explorer)
// and elsewhere, over a console of the tests' own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_console.h"
#include "frontend/console_window.h"

namespace {

using Calls = std::vector<std::string>;

class ConsoleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConsole(); }
};

// Only a console with the run alone on it, showing the report, is one of
// its own: a shell or a script shares it, and a redirected output is read
// elsewhere.
TEST_F(ConsoleWindowTest, OnlyAConsoleOfTheRunAloneShowingItsReportIsItsOwn) {
  struct Case {
    ConsoleFacts facts;
    int own;
  };
  const Case cases[] = {
      {{1, true}, 1},   // started from Explorer
      {{2, true}, 0},   // from cmd, PowerShell or a batch file
      {{3, true}, 0},   // from a script that a shell started
      {{1, false}, 0},  // its own console, output redirected
      {{2, false}, 0},  //
      {{0, false}, 0},  // no console at all (a service, a pipe)
      {{0, true}, 0},   // no answer from the system
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleOfOurOwn(c.facts), c.own)
        << c.facts.processes << " processes, output " << c.facts.outputIsConsole;
  }
}

TEST_F(ConsoleWindowTest, OnlyYMeansYes) {
  for (const char* yes : {"y", "Y", " y", "y ", "\ty\t", "y\r\n", "Y\n"})
    EXPECT_EQ(AnswerIsYes(yes), 1) << '"' << yes << '"';
  for (const char* no : {"", " ", "n", "N", "no", "yes", "yy", "y y", "ye", "j", "1", "?", "y?",
                         "\xef\xbd\x99"})  // a fullwidth y
    EXPECT_EQ(AnswerIsYes(no), 0) << '"' << no << '"';
}

// In a console of its own, an existing file is replaced only on "y"; the
// question comes after what was typed before it is dropped.
TEST_F(ConsoleWindowTest, AnExistingFileIsReplacedOnlyWhenTheAnswerIsYes) {
  struct Case {
    bool typed;
    const char* line;
    int may;
    const char* after;  // printed after the question
  };
  const Case cases[] = {
      {true, "y", 1, ""}, {true, "Y", 1, ""},   {true, "n", 0, ""},
      {true, "", 0, ""},  {true, "yes", 0, ""}, {false, "", 0, "\n"},  // the console went
  };
  for (const Case& c : cases) {
    ResetConsole();
    Console().files = {"out.rom"};
    Console().typed = c.typed;
    Console().line = c.line;
    testing::internal::CaptureStdout();
    const int may = MayReplace("out.rom");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(may, c.may) << '"' << c.line << '"';
    EXPECT_EQ(printed, std::string("Replace out.rom with the unpacked image? [y/N] ") + c.after)
        << '"' << c.line << '"';
    EXPECT_EQ(Console().calls, (Calls{"query", "exists out.rom", "discard", "read"}))
        << '"' << c.line << '"';
  }
}

// No question where there is nothing to replace, or nobody at a window of
// the run's own to answer it: the run goes on as ever.
TEST_F(ConsoleWindowTest, NoQuestionForANewFileOrOutsideAConsoleOfItsOwn) {
  struct Case {
    const char* what;
    ConsoleFacts facts;
    bool exists;
    Calls calls;
  };
  const Case cases[] = {
      {"a new file", {1, true}, false, {"query", "exists out.rom"}},
      {"a shared console", {2, true}, true, {"query"}},
      {"a redirected output", {1, false}, true, {"query"}},
      {"no console", {0, false}, true, {"query"}},
  };
  for (const Case& c : cases) {
    ResetConsole();
    Console().facts = c.facts;
    if (c.exists) Console().files = {"out.rom"};
    Console().line = "n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(MayReplace("out.rom"), 1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(Console().calls, c.calls) << c.what;
  }
}

TEST_F(ConsoleWindowTest, TheWindowIsHeldOpenOnlyInAConsoleOfItsOwn) {
  const ConsoleFacts kinds[] = {{1, true}, {2, true}, {1, false}, {0, false}};
  for (const ConsoleFacts& facts : kinds) {
    ResetConsole();
    Console().facts = facts;
    const bool own = facts.processes == 1 && facts.outputIsConsole;
    testing::internal::CaptureStdout();
    HoldWindowOpen();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              own ? "Press any key to close this window.\n" : "")
        << facts.processes << " " << facts.outputIsConsole;
    EXPECT_EQ(Console().calls, own ? (Calls{"query", "discard", "key"}) : Calls{"query"})
        << facts.processes << " " << facts.outputIsConsole;
  }
}

}  // namespace
