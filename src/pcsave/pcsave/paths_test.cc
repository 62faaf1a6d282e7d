/*
 * Pins down the path rules with their exact error texts, the name pattern, case folding, manifest
 * checks and the resolution of directories. The rule tests are tables of plain strings. The two
 * resolution tests build real directories and links in a temporary tree and compare whole paths,
 * so they need a tree whose own path holds no symbolic link.
 */
#include "pcsave/pcsave/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pcsave/pcsave/test_tree.h"

namespace lumora::pcsave {
namespace {

// The pattern "*" is valid, so a failure of ValidateCfg can only come from the sub directory under
// test.
Cfg SubDirCfg(std::string sub) {
  Cfg cfg;
  cfg.SubDir = std::move(sub);
  cfg.Pattern = "*";
  return cfg;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case breaks one rule and expects that rule's text after the common prefix. The mixed
// spellings (con.txt, .TMP, conout$) show that case and extension don't hide a reserved or
// temporary name.
TEST(PathRules, RefusedSubDirsNameTheirRule) {
  const struct {
    std::string sub;
    std::string rule;
  } cases[] = {
      {"saves/../x", "invalid save path component"},
      {"saves/", "invalid save path component"},
      {"/saves", "invalid relative save path"},
      {"saves/con.txt", "reserved Windows save path"},
      {"saves/a:b", "invalid save path character"},
      {"saves/COM1", "reserved Windows save path"},
      {"saves/LPT\u00B2", "reserved Windows save path"},
      {"saves/./x", "invalid save path component"},
      {"saves/x.", "invalid save path component"},
      {"saves/x ", "invalid save path component"},
      {"saves/.pcsave-12.TMP", "invalid save path component"},
      {"saves/a\tb", "invalid save path character"},
      {"saves/nul .txt", "reserved Windows save path"},
      {"saves/conout$", "reserved Windows save path"},
      {"", "invalid relative save path"},
      {std::string("saves/\xff"), "invalid save path encoding or length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    Error err = ValidateRelativePath(c.sub);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrInvalidPath));
    EXPECT_EQ(err.message(), "invalid save path: " + c.rule);
    // The empty path is left out here: ValidateRelativePath refuses it, while ValidateCfg takes an
    // empty SubDir as valid.
    if (!c.sub.empty()) {
      Error cfg_err = ValidateCfg(SubDirCfg(c.sub));
      EXPECT_TRUE(errors::Is(cfg_err, ErrInvalidPath));
      EXPECT_EQ(cfg_err.message(), err.message());
    }
  }
}

// Near misses of the device rule: COM10 has one digit too many, COM0 lies outside 1-9, the stem
// "con-x" is not CON, and superscript four is not among the accepted superscripts.
TEST(PathRules, AcceptedSubDirs) {
  for (const std::string sub : {"saves/COM10", "saves/con-x", "saves/.hidden", "saves/COM0",
                                "saves/LPT\u2074", "a", "存档/slot 1"}) {
    SCOPED_TRACE(sub);
    EXPECT_FALSE(ValidateRelativePath(sub));
    EXPECT_FALSE(ValidateCfg(SubDirCfg(sub)));
  }
}

TEST(PathRules, LengthCountsCharactersNotBytes) {
  const std::string ok = Repeat("中", 1024);  // 3072 bytes
  EXPECT_FALSE(ValidateRelativePath(ok));
  Error err = ValidateRelativePath(Repeat("中", 1025));
  ASSERT_TRUE(errors::Is(err, ErrInvalidPath));
  EXPECT_EQ(err.message(), "invalid save path: invalid save path encoding or length");
  // With one byte per character the limit falls at the same count, 1025.
  EXPECT_TRUE(ValidateRelativePath(Repeat("a", 1025)));
}

TEST(PathRules, CfgRootAndPattern) {
  Cfg cfg = SubDirCfg("");
  EXPECT_FALSE(ValidateCfg(cfg));
  cfg.Root = 3;
  Error err = ValidateCfg(cfg);
  ASSERT_TRUE(errors::Is(err, ErrUnsupportedRoot));
  // ErrUnsupportedRoot carries no path prefix; the refused number closes the text.
  EXPECT_TRUE(err.message().ends_with(" 3")) << err.message();
  EXPECT_EQ(err.message(), "unsupported save root 3");
  cfg.Root = 0;
  for (const std::string pattern : {"", "a/b", "a\\b"}) {
    cfg.Pattern = pattern;
    Error e = ValidateCfg(cfg);
    ASSERT_TRUE(e);
    // Pattern errors have a plain text of their own, without the "invalid save path: " prefix.
    EXPECT_EQ(e.message(), "invalid save filename pattern");
  }
}

// At least one digit is needed, nothing but digits may stand between the dash and the suffix, and
// nothing may precede the leading dot.
TEST(PathRules, TempNames) {
  EXPECT_TRUE(IsTempName(".pcsave-42.tmp"));
  EXPECT_TRUE(IsTempName(".PCSAVE-0.TMP"));
  EXPECT_FALSE(IsTempName(".pcsave-.tmp"));
  EXPECT_FALSE(IsTempName("x.pcsave-1.tmp"));
  EXPECT_FALSE(IsTempName(".pcsave-1a.tmp"));
}

// The pairs around "ab*ba" and "a*bc*bc" guard against pieces sharing characters. "a*c*c" against
// "ac" passes the length test, since 1 + 1 is 2, but leaves an empty window for the middle "c".
TEST(MatchName, Table) {
  // clang-format off
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.sav", "Slot1.SAV", true},  {"slot*", "myslot", false}, {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},    {"a*b*c", "acb", false},    {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},       {"*", "anything", true},    {"*", "", true},
      {"Save.dat", "SAVE.DAT", true}, {"save.dat", "save.dat2", false},
      {"a*c*c", "ac", false},        {"a**b", "ab", true},       {"*x*", "x", true},
      {"a*bc*bc", "abcbc", true},    {"a*bc*bc", "abc", false},
      {"ä*.sav", "Äpfel.SAV", true}, {"spielstand", "SPIELSTAND", true},
      {"Σώσε*", "σώσε1", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(ResolvePathTest, RefusesLinksAndNonDirectories) {
  test::TempTree tree;
  tree.Mkdir("base/dir");
  tree.Write("base/file", "x");
  std::filesystem::create_symlink(tree.path("base/dir"), tree.path("base/link"));
  std::filesystem::create_symlink(tree.path("base"), tree.path("baselink"));

  // Only "dir" exists. The two missing components are appended unchanged and are not created.
  auto ok = ResolvePath(tree.path("base"), "dir/missing/deeper");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, tree.path("base/dir/missing/deeper"));

  // The link points to a real directory and is still refused, with the link text rather than the
  // one for a non-directory.
  auto link = ResolvePath(tree.path("base"), "link/x");
  ASSERT_FALSE(link);
  EXPECT_TRUE(errors::Is(link.error(), ErrInvalidPath));
  EXPECT_EQ(link.error().message(), "invalid save path: save path contains a link");

  auto parent = ResolvePath(tree.path("base"), "file/x");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(), "invalid save path: save path parent is not a directory");

  // The base itself is the link here, so the climb through the ancestors refuses it before "x" is
  // looked at.
  auto base_link = ResolvePath(tree.path("baselink"), "x");
  ASSERT_FALSE(base_link);
  EXPECT_EQ(base_link.error().message(),
            "invalid save path: save directory contains a link or non-directory parent");

  // The text rules run before any lstat, so the component error is the one reported.
  auto bad_rel = ResolvePath(tree.path("base"), "../x");
  ASSERT_FALSE(bad_rel);
  EXPECT_EQ(bad_rel.error().message(), "invalid save path: invalid save path component");
}

TEST(ResolveDirTest, InstallationLinksResolvedSaveDirMayBeMissing) {
  test::TempTree tree;
  tree.Mkdir("games/real");
  std::filesystem::create_symlink(tree.path("games/real"), tree.path("games/alias"));

  Cfg cfg = SubDirCfg("");
  // The alias must come back as its target, since the result is the realpath of the installation.
  auto install = ResolveDir(tree.path("games/alias"), cfg);
  ASSERT_TRUE(install) << install.error().message();
  EXPECT_EQ(*install, tree.path("games/real"));

  cfg.SubDir = "saves/slot";
  auto missing = ResolveDir(tree.path("games/alias"), cfg);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, tree.path("games/real/saves/slot"));

  // A regular file is a legal last component for ResolvePath, so this error comes from
  // ResolveDir's own check and lacks the path prefix.
  tree.Write("games/real/file", "x");
  cfg.SubDir = "file";
  auto not_dir = ResolveDir(tree.path("games/real"), cfg);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "save path is not a directory");

  cfg.SubDir = "";
  auto install_file = ResolveDir(tree.path("games/real/file"), cfg);
  ASSERT_FALSE(install_file);
  EXPECT_EQ(install_file.error().message(), "installation path is not a directory");

  // A missing installation is an error, unlike a missing save directory; the prefix tells the two
  // apart.
  auto gone = ResolveDir(tree.path("games/none"), cfg);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("installation directory: "));
}

// The paths need not exist, because only texts are compared. "/games/a" and "/games/ab" share a
// prefix but no component border, so they don't overlap.
TEST(DirectoriesOverlapTest, Table) {
  EXPECT_TRUE(DirectoriesOverlap("/Games/A", "/games/a/sub"));
  EXPECT_FALSE(DirectoriesOverlap("/games/a", "/games/ab"));
  EXPECT_TRUE(DirectoriesOverlap("/games/a/", "/games/a"));
  EXPECT_TRUE(DirectoriesOverlap("/games/a/sub/..", "/games/a"));
  EXPECT_TRUE(DirectoriesOverlap("/Spiele/Äpfel", "/spiele/äpfel/saves"));
}

TEST(LowerPathTest, UnicodeLettersAndInvalidText) {
  EXPECT_EQ(LowerPath("Saves/ÄÖÜ Δ.SAV"), "saves/äöü δ.sav");
  EXPECT_EQ(LowerPath("存档/Slot1"), "存档/slot1");
  // Not UTF-8: the ASCII letters only.
  EXPECT_EQ(LowerPath("A\xff\xc4"
                      "B"),
            "a\xff\xc4"
            "b");
}

TEST(ValidateManifestTest, DuplicatesAndHashes) {
  const std::string hash(64, 'a');
  Manifest m{{"a/Save.dat", hash, 1, 0, 0}, {"b", hash, 1, 0, 0}};
  EXPECT_FALSE(ValidateManifest(m));
  // Differs from the first record in case only. The expected text quotes this later spelling, not
  // the first.
  m.push_back({"A/save.DAT", hash, 1, 0, 0});
  Error dup = ValidateManifest(m);
  ASSERT_TRUE(errors::Is(dup, ErrInvalidPath));
  EXPECT_EQ(dup.message(), "invalid save path: duplicate save path \"A/save.DAT\"");
  // Letters beyond ASCII fold too.
  EXPECT_TRUE(
      errors::Is(ValidateManifest(Manifest{{"Ä.sav", hash, 1, 0, 0}, {"ä.sav", hash, 1, 0, 0}}),
                 ErrInvalidPath));

  // The digest has the right length, so it is the upper-case letters that are refused.
  Manifest upper{{"x", std::string(64, 'A'), 1, 0, 0}};
  Error bad = ValidateManifest(upper);
  ASSERT_TRUE(errors::Is(bad, ErrInvalidPath));
  EXPECT_EQ(bad.message(), "invalid save path: invalid SHA-256 for \"x\"");
  EXPECT_TRUE(ValidateManifest(Manifest{{"x", std::string(63, 'a'), 1, 0, 0}}));
  // The path is checked before the hash, and a valid hash doesn't save a bad path.
  EXPECT_TRUE(ValidateManifest(Manifest{{"../x", hash, 1, 0, 0}}));
}

}  // namespace
}  // namespace lumora::pcsave
