/*
 * Signs real bundles in a temporary folder with throwaway certificates and checks what Verify and
 * ReadTeamIdentifier say about them. The fixture builds an unsigned bundle, a root that serves as
 * the anchor, and an identity issued by that root; each test signs the bundle itself. An Error is
 * true when something failed, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "updater/core/code_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "testing/codesign_signer/codesign_signer.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater::codesign {
namespace {

namespace fs = std::filesystem;
namespace signer = codesign_signer;
using testing::TempDir;
using testing::WriteText;

class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = signer::MakeCA("Lumora Test Root");
    anchor_ = dir_.path() + "/anchor.pem";
    WriteText(anchor_, ca_.cert_pem);
    identity_ = signer::MakeIdentity(ca_, "Lumora Developer", {.team = "LMR7Q2K9TD"});
    bundle_ = dir_.path() + "/Lumora.app";
    ASSERT_FALSE(testing::MakeClientBundle(bundle_, "com.lumora.launcher", "2.0"));
    // The name holds a space, a "%" and a newline, bytes that Escape must rewrite for the manifest
    // to keep one entry per line.
    WriteText(bundle_ + "/Contents/Resources/odd name %\n.txt", "odd");
    fs::create_symlink("../MacOS/Lumora", bundle_ + "/Contents/Resources/link");
    // Left empty, so that the folder's own line is tested and fs::remove can delete it in the
    // "missing folder" case.
    fs::create_directories(bundle_ + "/Contents/Frameworks");
  }

  TempDir dir_;
  signer::KeyPair ca_, identity_;
  std::string anchor_, bundle_;
};

TEST_F(CodeSignatureTest, SignedBundlePassesAndNamesItsTeam) {
  ASSERT_FALSE(signer::SignBundle(bundle_, identity_));
  EXPECT_FALSE(Verify(bundle_, anchor_));
  Result<std::optional<std::string>> team = ReadTeamIdentifier(bundle_);
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->value_or("-"), "LMR7Q2K9TD");

  // Through an intermediate certificate carried in the signature.
  signer::KeyPair intermediate =
      signer::MakeIdentity(ca_, "Intermediate", {.team = std::nullopt, .is_ca = true});
  signer::KeyPair leaf = signer::MakeIdentity(intermediate, "Leaf", {.team = "OTHER12345"});
  // The anchor file holds only the root, so the intermediate has to travel in the signature for
  // the chain to be built. Signing again does not disturb the seal, because the signature folder
  // is not part of the manifest.
  ASSERT_FALSE(signer::SignBundle(bundle_, leaf, {intermediate.cert_pem}));
  EXPECT_FALSE(Verify(bundle_, anchor_));
  // The signature now carries more than one certificate; the team must come from the leaf, not
  // from the intermediate, which has no OU.
  EXPECT_EQ(ReadTeamIdentifier(bundle_)->value_or("-"), "OTHER12345");

  // A certificate without OU has no team.
  ASSERT_FALSE(signer::SignBundle(bundle_, signer::MakeIdentity(ca_, "Ad hoc", {})));
  EXPECT_FALSE(Verify(bundle_, anchor_));
  // Dereferencing the Result separates a successful read that finds no team from a failed read.
  EXPECT_EQ(*ReadTeamIdentifier(bundle_), std::nullopt);
}

TEST_F(CodeSignatureTest, AnyChangeAfterSigningBreaksTheSeal) {
  const std::string res = bundle_ + "/Contents/Resources/";
  struct Change {
    const char* name;
    std::function<void()> apply;
    // The last line of the message, with the path unescaped: the "odd name" case expects a real
    // newline, not "%0A".
    std::string expected;
  };
  const std::vector<Change> changes = {
      {"content", [&] { WriteText(res + "version", "2.1"); },
       "file modified: Contents/Resources/version"},
      {"same size", [&] { WriteText(res + "version", "2.9"); },
       "file modified: Contents/Resources/version"},
      {"mode", [&] { fs::permissions(res + "version", fs::perms(0666)); },
       "file modified: Contents/Resources/version"},
      {"odd name", [&] { WriteText(res + "odd name %\n.txt", "ODD"); },
       "file modified: Contents/Resources/odd name %\n.txt"},
      {"added file", [&] { WriteText(res + "extra.dylib", "x"); },
       "file added: Contents/Resources/extra.dylib"},
      {"added folder", [&] { fs::create_directories(res + "New"); },
       "file added: Contents/Resources/New"},
      {"missing file", [&] { fs::remove(res + "version"); },
       "file missing: Contents/Resources/version"},
      {"missing folder", [&] { fs::remove(bundle_ + "/Contents/Frameworks"); },
       "file missing: Contents/Frameworks"},
      {"link target",
       [&] {
         // create_symlink fails on an existing name, so the old entry goes first.
         fs::remove(res + "link");
         fs::create_symlink("/bin/sh", res + "link");
       },
       "file modified: Contents/Resources/link"},
      {"link for file",
       [&] {
         fs::remove(res + "version");
         fs::create_symlink("/etc/hostname", res + "version");
       },
       "file modified: Contents/Resources/version"},
      {"plist", [&] { WriteText(bundle_ + "/Contents/Info.plist", "<plist/>"); },
       "file modified: Contents/Info.plist"},
  };
  for (const Change& change : changes) {
    ASSERT_FALSE(signer::SignBundle(bundle_, identity_));
    // Passing before the change shows that the failure after it comes from the change alone.
    ASSERT_FALSE(Verify(bundle_, anchor_)) << change.name;
    change.apply();
    Error err = Verify(bundle_, anchor_);
    ASSERT_TRUE(err) << change.name;
    EXPECT_EQ(err.message(),
              bundle_ + ": a sealed resource is missing or invalid\n" + change.expected)
        << change.name;
    // Start the next change from a fresh bundle.
    fs::remove_all(bundle_);
    // These steps repeat those of SetUp. An entry added there is needed here too, or the cases
    // after the first would run on a different bundle.
    ASSERT_FALSE(testing::MakeClientBundle(bundle_, "com.lumora.launcher", "2.0"));
    WriteText(bundle_ + "/Contents/Resources/odd name %\n.txt", "odd");
    fs::create_symlink("../MacOS/Lumora", bundle_ + "/Contents/Resources/link");
    fs::create_directories(bundle_ + "/Contents/Frameworks");
  }
}

// The steps share one bundle and build on each other, so their order matters: the unsigned case
// must come before the first SignBundle.
TEST_F(CodeSignatureTest, SignaturesThatAreNotTrusted) {
  // Unsigned.
  Error err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), bundle_ + ": code object is not signed at all");
  EXPECT_FALSE(ReadTeamIdentifier(bundle_));

  // Another root.
  signer::KeyPair stranger = signer::MakeCA("Somebody Else");
  // The OU equals the expected team on purpose: the chain to the anchor decides, not the name in
  // the certificate.
  ASSERT_FALSE(
      signer::SignBundle(bundle_, signer::MakeIdentity(stranger, "x", {.team = "LMR7Q2K9TD"})));
  err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(bundle_ + ": invalid signature")) << err.message();

  // A certificate that is not for code signing.
  ASSERT_FALSE(signer::SignBundle(
      bundle_, signer::MakeIdentity(ca_, "mail", {.team = "LMR7Q2K9TD", .code_signing = false})));
  err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  // This certificate chains to the right root and has the right team, so only the key usage check
  // can refuse it.
  EXPECT_NE(err.message().find("not for code signing"), std::string::npos) << err.message();

  // A manifest rewritten to match a changed file no longer matches its signature.
  ASSERT_FALSE(signer::SignBundle(bundle_, identity_));
  WriteText(bundle_ + "/Contents/Resources/version", "evil");
  Result<std::string> forged = BuildManifest(bundle_);
  ASSERT_TRUE(forged);
  // The seal now agrees with the changed file, so comparing entries would find nothing; the
  // failure has to come from CMS_verify.
  WriteText(bundle_ + "/Contents/_CodeSignature/CodeResources", *forged);
  err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(bundle_ + ": invalid signature")) << err.message();

  // A damaged signature file; a missing anchor.
  WriteText(bundle_ + "/Contents/_CodeSignature/CodeSignature", "garbage");
  EXPECT_TRUE(Verify(bundle_, anchor_));
  // Signing again repairs the damaged signature, leaving the missing anchor as the only cause of
  // the next failure.
  ASSERT_FALSE(signer::SignBundle(bundle_, identity_));
  EXPECT_TRUE(Verify(bundle_, dir_.path() + "/missing.pem"));
  EXPECT_TRUE(Verify(dir_.path() + "/none.app", anchor_));

  // A pipe put into a signed bundle is never opened (it would block).
  ASSERT_FALSE(Verify(bundle_, anchor_));
  ASSERT_EQ(mkfifo((bundle_ + "/Contents/Resources/pipe").c_str(), 0644), 0);
  err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  // Walk finds the type with lstat and gives up before any open. Verify puts its own text in
  // front, hence a search and not an exact match.
  EXPECT_NE(err.message().find("unsupported file type: Contents/Resources/pipe"), std::string::npos)
      << err.message();
  fs::remove(bundle_ + "/Contents/Resources/pipe");
  // A seal that is a pipe counts as no signature.
  fs::remove(bundle_ + "/Contents/_CodeSignature/CodeResources");
  ASSERT_EQ(mkfifo((bundle_ + "/Contents/_CodeSignature/CodeResources").c_str(), 0644), 0);
  err = Verify(bundle_, anchor_);
  ASSERT_TRUE(err);
  // OpenRegular opens the pipe without blocking and refuses it after fstat; ReadSignature reports
  // any unreadable seal as unsigned, although CodeSignature is still there.
  EXPECT_EQ(err.message(), bundle_ + ": code object is not signed at all");
}

}  // namespace
}  // namespace lumora::updater::codesign
