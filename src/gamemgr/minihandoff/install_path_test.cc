/*
 * Pins down the drive, folder, comparison, containment and redaction rules through the public
 * functions, using fixed texts. The path tests check which sentinel comes back as well as success
 * or failure, so the order of the checks is part of what they protect. The redaction tests build
 * errors from errno values and compare the complete message. No test touches a real file, and the
 * one system-dependent part, folding of non-ASCII letters, runs only where a probe shows that it
 * works.
 */
#include "gamemgr/minihandoff/install_path.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/filediag/filediag.h"

namespace lumora::gamemgr::minihandoff {
namespace {

TEST(InstallDriveTest, LettersWithOptionalColonAndSlashes) {
  for (const char* ok : {"c", "C", "C:", "c:\\", "C:/", "  c:\\  ", "\tC:/\n", "d:\\/\\"}) {
    Result<std::string> got = NormalizeInstallDrive(ok);
    ASSERT_TRUE(got.has_value()) << ok;
    // Clearing bit 0x20 turns an ASCII letter into upper case: 'd' is 0x64 and becomes 0x44, 'D'.
    // Inputs that begin with a blank or a tab cannot use their first character, and all of them
    // hold drive C.
    EXPECT_EQ(*got, std::string(1, ok[0] == ' ' || ok[0] == '\t' ? 'C' : ok[0] & ~0x20)) << ok;
  }
  // These fail at different steps: "1:", ":" and "é" have no ASCII letter first, the blank ones
  // are empty after trimming, "CD" and "C;" lack the colon, and "C:x" has something other than a
  // slash after it.
  for (const char* bad : {"CD", "1:", "", "   ", "C:x", "C;", "é", ":"}) {
    Result<std::string> got = NormalizeInstallDrive(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrInstallDrive)) << bad;
    EXPECT_EQ(got.error().message(), "install drive must be a Windows drive letter");
  }
}

struct PathCase {
  const char* path;
  // Points at the sentinel itself, so a row can also say that no error is expected.
  const Error* want;  // null: valid
};

// Near misses such as "COM0", "COM10" and "console" sit beside the refused names to fix the limits
// of each rule. Some literals are split before "b" because a hex escape takes in every hex digit
// that follows, so "\x7fb" would be read as one escape.
TEST(InstallPathTest, RuleTable) {
  const PathCase cases[] = {
      // reserved device names, before the first dot and in any case
      {"Games\\con.txt", &ErrInstallPathReservedName},
      {"COM1", &ErrInstallPathReservedName},
      {"LPT9.log", &ErrInstallPathReservedName},
      {"a/nul", &ErrInstallPathReservedName},
      {"Prn.x.y", &ErrInstallPathReservedName},
      {"aux", &ErrInstallPathReservedName},
      {"lpt1", &ErrInstallPathReservedName},
      {"COM0", nullptr},
      {"COM10", nullptr},
      {"console", nullptr},
      {"LPT", nullptr},
      // trailing dots and spaces
      {"a.", &ErrInstallPathTrailingDot},
      {"a ", &ErrInstallPathTrailingDot},
      {"Games/b./c", &ErrInstallPathTrailingDot},
      {"a.b", nullptr},
      {" leading", nullptr},
      // forbidden characters
      {"a<b", &ErrInstallPathWindowsChar},
      {"a>b", &ErrInstallPathWindowsChar},
      {"ab:c", &ErrInstallPathWindowsChar},
      {"a:b", &ErrInstallPathRelative},  // a drive form
      {"a\"b", &ErrInstallPathWindowsChar},
      {"a|b", &ErrInstallPathWindowsChar},
      {"a?b", &ErrInstallPathWindowsChar},
      {"a*b", &ErrInstallPathWindowsChar},
      {"a\tb", &ErrInstallPathControlChar},
      {"a\x7f"
       "b",
       &ErrInstallPathControlChar},
      {"a\xc2\x85"
       "b",
       &ErrInstallPathControlChar},  // U+0085
      {"a\xc2\xa0"
       "b",
       nullptr},  // U+00A0 is no control character
      // separators and traversal
      {"a//b", nullptr},
      {"a/b/", nullptr},
      {"Game A", nullptr},
      {"Games\\Game A", nullptr},
      {"a/../b", &ErrInstallPathTraversal},
      {"..", &ErrInstallPathTraversal},
      {"a/.", &ErrInstallPathTraversal},
      {"./a", &ErrInstallPathTraversal},
      // drive forms and rooted paths
      {"C:\\Games", &ErrInstallPathRelative},
      {"c:Games", &ErrInstallPathRelative},
      {"C:", &ErrInstallPathRelative},
      {"\\Games", &ErrInstallPathRelative},
      {"/Games", &ErrInstallPathRelative},
      {"\\\\server\\share", &ErrInstallPathRelative},
      {".", &ErrInstallPathRelative},
      {"", &ErrInstallPathRelative},
      {"   ", &ErrInstallPathRelative},
      {"1:x", &ErrInstallPathWindowsChar},  // no letter: a colon inside a component
  };
  for (const PathCase& c : cases) {
    Error err = ValidateInstallPath(c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << '"' << c.path << "\": " << err.message();
    } else {
      // Prints the path and both messages, since one loop runs all rows and the line number alone
      // would not tell which row failed.
      EXPECT_TRUE(errors::Is(err, *c.want))
          << '"' << c.path << "\": got " << err.message() << ", want " << c.want->message();
    }
  }
}

TEST(InstallPathTest, FirstBrokenRuleInOrder) {
  // The components are checked in order; within one, the trailing dot first.
  EXPECT_TRUE(errors::Is(ValidateInstallPath("a</con"), ErrInstallPathWindowsChar));
  // The reserved name wins although that check comes last within a component, because "con" is
  // finished before "a<" is looked at.
  EXPECT_TRUE(errors::Is(ValidateInstallPath("con/a<"), ErrInstallPathReservedName));
  // One component breaks two rules here, and the last character is tested before the forbidden
  // ones.
  EXPECT_TRUE(errors::Is(ValidateInstallPath("a<."), ErrInstallPathTrailingDot));
  // The ".." stops the walk before "con" is reached.
  EXPECT_TRUE(errors::Is(ValidateInstallPath("a/../con"), ErrInstallPathTraversal));
}

TEST(InstallDirTest, ExpectedDirectoryUsesTheWindowsBase) {
  Result<std::string> dir = InstallDirForDrive("d", "Game A");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, "D:\\Lumora\\PC Games/Game A");
  // The leading blanks pass validation and are trimmed before the join, the backslash becomes "/",
  // and the empty components from "//" vanish in cleaning.
  dir = InstallDirForDrive("C:\\", "  Games\\Game B//");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, "C:\\Lumora\\PC Games/Games/Game B");

  // The drive's and the folder's errors come back as they are.
  Result<std::string> bad = InstallDirForDrive("", "Game A");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInstallDrive));
  // The drive is valid here, so the error can only come from the folder.
  bad = InstallDirForDrive("D", "a/../b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInstallPathTraversal));
}

TEST(InstallDirTest, AnAbsoluteDirectoryOfThisPlatformNeverMatches) {
  Error err = ValidateInstallDirForDrive("/Applications/Game A", "D", "Game A");
  ASSERT_TRUE(err);
  // The quoting doubles each backslash, so the expected literal needs four of them for every one
  // in the path.
  EXPECT_EQ(err.message(),
            "install dir \"/Applications/Game A\" does not match expected path "
            "\"D:\\\\Lumora\\\\PC Games/Game A\"");
  // The expected text itself, in another letter case or with a trailing
  // separator, is the same path.
  EXPECT_FALSE(ValidateInstallDirForDrive("D:\\Lumora\\PC Games/Game A", "D", "Game A"));
  // Three differences are bridged at once: the drive "d:" is normalized to "D", cleaning drops the
  // trailing slash, and folding evens out the letter case.
  EXPECT_FALSE(ValidateInstallDirForDrive("d:\\lumora\\pc games/GAME a/", "d:", "Game A"));
  // A bad drive is reported before the directories are compared, so its sentinel comes back and
  // not the mismatch text.
  EXPECT_TRUE(errors::Is(ValidateInstallDirForDrive("/x", "", "Game A"), ErrInstallDrive));
}

TEST(WindowsPathTest, SameWindowsPathCleansAndFoldsCase) {
  EXPECT_TRUE(SameWindowsPath("/a/b", "/A/B/"));
  // Cleaning reduces the left side to "/a/b": the doubled slash and "." go away, and ".." cancels
  // "c".
  EXPECT_TRUE(SameWindowsPath("/a//b/./c/../", "/a/B"));
  EXPECT_FALSE(SameWindowsPath("/a/b", "/a/c"));
  EXPECT_FALSE(SameWindowsPath("a/b", "/a/b"));
  EXPECT_TRUE(SameWindowsPath("", "."));
  // Unicode letters fold too (where the system has Unicode case tables).
  if (SameWindowsPath("\xc3\xa9", "\xc3\x89")) {  // é, É
    // Ä (U+00C4) and ä (U+00E4) are two-byte characters, so this fails if folding works on single
    // bytes.
    EXPECT_TRUE(SameWindowsPath("/Spiele/\xc3\x84rger", "/spiele/\xc3\xa4rger"));
    // Folding joins letter cases only; a letter with a diacritic stays different from the plain
    // one.
    EXPECT_FALSE(SameWindowsPath("/\xc3\xa4", "/a"));
  }
}

TEST(WindowsPathTest, WithinMeansNotClimbingOut) {
  EXPECT_TRUE(PathWithin("/base", "/base"));
  EXPECT_TRUE(PathWithin("/base", "/base/a/b"));
  // The ".." is resolved before the comparison, so a path that climbs and comes back to "/base/b"
  // is inside.
  EXPECT_TRUE(PathWithin("/base/", "/base/a/../b"));
  EXPECT_FALSE(PathWithin("/base", "/basement"));
  EXPECT_FALSE(PathWithin("/base", "/other"));
  // The parent is reached by "..", with nothing after it, which is why that exact text is tested
  // apart from "../".
  EXPECT_FALSE(PathWithin("/base/a", "/base"));
  EXPECT_FALSE(PathWithin("/base", "base/a"));  // relative against absolute
  EXPECT_FALSE(PathWithin("base", "/base/a"));
  EXPECT_TRUE(PathWithin("base", "base/a"));
  EXPECT_TRUE(PathWithin(".", "a"));
  EXPECT_FALSE(PathWithin(".", ".."));
  EXPECT_FALSE(PathWithin("..", "a"));  // the base itself climbs
  EXPECT_TRUE(PathWithin("D:\\Lumora\\PC Games", "D:\\Lumora\\PC Games/Game A"));
  // The whole base is one component, so ".." cancels it and only "x" remains; the relative path is
  // then "../x".
  EXPECT_FALSE(PathWithin("D:\\Lumora\\PC Games", "D:\\Lumora\\PC Games/../x"));
}

TEST(LogPathRedactTest, BothPathsOfARenameAreReplaced) {
  // The new path is a prefix of the old one. Replacing the old path first matters here: the other
  // order would leave "[path].tmp" behind.
  Error err = errors::Wrap(
      platform::filediag::LinkErrorFromErrno("rename", "/home/u/a.tmp", "/home/u/a", EXDEV),
      "publish mini handoff");
  Error red = RedactLogPaths(err);
  ASSERT_TRUE(red);
  EXPECT_EQ(red.message(),
            "publish mini handoff: rename [path] [path]: " + errors::FromErrno(EXDEV).message());
  EXPECT_FALSE(errors::As<platform::filediag::LinkError>(red));  // the chain is not kept
}

TEST(LogPathRedactTest, OnePathAndQuotedWindowsPaths) {
  // The path is neither quoted nor in Windows form, so only the typed path error lets it be found.
  Error pe = errors::Wrap(errors::PathErrorFromErrno("open", "/secret/dir/x.json", ENOENT), "read");
  EXPECT_EQ(RedactLogPaths(pe).message(),
            "read: open [path]: " + errors::FromErrno(ENOENT).message());

  // The literal escapes twice, once for C++ and once for the quoted message text. The last run
  // holds an escaped quote, which must not end it, and "/a/b" stays because it does not start like
  // a Windows path.
  Error quoted = errors::New(
      "install dir \"C:\\\\Users\\\\me\\\\Game\" does not match expected path "
      "\"D:\\\\Lumora\\\\PC Games/Game A\"; share \"\\\\\\\\srv\\\\x\"; unix \"/a/b\"; "
      "\"c:/x\\\"y\"");
  EXPECT_EQ(RedactLogPaths(quoted).message(),
            "install dir \"[path]\" does not match expected path \"[path]\"; share \"[path]\"; "
            "unix \"/a/b\"; \"[path]\"");

  // Without a path the message comes back unchanged, as a new error.
  Error plain = errors::New("nothing to hide");
  Error same = RedactLogPaths(plain);
  EXPECT_EQ(same.message(), "nothing to hide");
  // The texts are equal, yet the errors do not compare equal, which shows that a new error was
  // made.
  EXPECT_FALSE(same == plain);
  EXPECT_FALSE(RedactLogPaths(nullptr));
  // An unterminated quote is left as it is.
  EXPECT_EQ(RedactLogPaths(errors::New("open \"C:\\\\x")).message(), "open \"C:\\\\x");
}

}  // namespace
}  // namespace lumora::gamemgr::minihandoff
