/*
 * Tests the key file's life cycle, the sealing format and the fallback to a legacy key against
 * real files in a temporary directory. Some tests call LoadOrCreateKeyFile or a Sealer directly.
 * Those that go through the process-wide AEAD() first open a ScopedKeyFile, which points the
 * shared state at the test's own key file and resets it afterwards.
 */
#include "platform/credential_crypto/credential_crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/log_capture/log_capture.h"

namespace lumora::platform::credential_crypto {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named after the process id and the test, so that test
// processes running side by side do not share a key file.
class CredentialCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cc_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string KeyPath() const { return (dir_ / "credential.key").string(); }
  fs::path dir_;
};

// A key of one repeated byte: fixed, and easy to tell apart from another by its number.
Key Fill(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

TEST_F(CredentialCryptoTest, KeyFileIsCreatedOncePrivateAndReused) {
  Result<Key> first = LoadOrCreateKeyFile(KeyPath());
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  Result<Key> second = LoadOrCreateKeyFile(KeyPath());
  ASSERT_TRUE(second);
  // Equal keys show that the second call read the file; a newly drawn random key would differ.
  EXPECT_EQ(*first, *second);
}

TEST_F(CredentialCryptoTest, AKeyFileOthersMayReadIsMadePrivate) {
  // The modes cover group and others together, write access as well as read, and each of the two
  // classes alone.
  for (mode_t mode : {mode_t{0644}, mode_t{0666}, mode_t{0640}, mode_t{0604}}) {
    SCOPED_TRACE(mode);
    fs::remove(KeyPath());
    // 32 bytes is a valid key length, so the load succeeds and the content can be compared before
    // and after the mode change.
    const std::string bytes(32, '\x5a');
    std::ofstream(KeyPath(), std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(KeyPath().c_str(), mode), 0);  // the umask left out

    // A new capture for each mode, so the counts below start from zero.
    log_capture::ScopedCapture log("credential_crypto");
    Result<Key> key = LoadOrCreateKeyFile(KeyPath());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, Fill(0x5a));
    struct stat st {};
    ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ostringstream content;
    content << std::ifstream(KeyPath(), std::ios::binary).rdbuf();
    EXPECT_EQ(content.str(), bytes);
    EXPECT_EQ(log->Count("WARN credential key file was readable by others; made private"), 1u);

    // Once private it is read without a word.
    ASSERT_TRUE(LoadOrCreateKeyFile(KeyPath()));
    // Still the one line from the first load: the second found mode 0600 and had nothing to
    // change.
    EXPECT_EQ(log->Lines().size(), 1u);
  }
  // A private file stays as it is.
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0400), 0);
  log_capture::ScopedCapture log("credential_crypto");
  ASSERT_TRUE(LoadOrCreateKeyFile(KeyPath()));
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(CredentialCryptoTest, UnreadableAndMalformedKeyFilesAreDistinctErrors) {
  // A directory in the key's place cannot be read (also when running as root).
  fs::create_directories(KeyPath());
  // Opening a directory for reading works on Linux; it is the read that fails, and that must count
  // as an unavailable key store.
  Result<Key> unreadable = LoadOrCreateKeyFile(KeyPath());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(errors::Is(unreadable.error(), ErrKeyStoreUnavailable));
  EXPECT_TRUE(fs::is_directory(KeyPath()));  // nothing replaced it
  fs::remove(KeyPath());

  // Five bytes can be read but are not a key, which is why this error must not also match
  // ErrKeyStoreUnavailable.
  std::ofstream(KeyPath()) << "short";
  Result<Key> bad = LoadOrCreateKeyFile(KeyPath());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidKey));
  EXPECT_FALSE(errors::Is(bad.error(), ErrKeyStoreUnavailable));
}

TEST_F(CredentialCryptoTest, AeadFailsWhileKeyStoreUnavailableThenRecovers) {
  testing::ScopedKeyFile scope(KeyPath(), std::nullopt);
  // The directory blocks the key's path. Once it is removed the path is absent, so the next AEAD()
  // creates a key there.
  fs::create_directories(KeyPath());
  Result<std::shared_ptr<const Sealer>> s = AEAD();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrKeyStoreUnavailable));
  fs::remove(KeyPath());
  ASSERT_TRUE(AEAD());  // the failure was not remembered
  Result<Sealed> sealed = Encrypt("secret", "aad");
  ASSERT_TRUE(sealed);
  Result<std::string> opened = Decrypt(sealed->nonce, sealed->sealed, "aad");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret");
}

TEST_F(CredentialCryptoTest, SealAndOpen) {
  Sealer s(Fill(1), std::nullopt);
  Result<Sealed> empty = s.Seal("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nonce.size(), 12u);
  // With no text, only the tag remains.
  EXPECT_EQ(empty->sealed.size(), 16u);
  EXPECT_EQ(s.Open(empty->nonce, empty->sealed, "").value(), "");

  Result<Sealed> a = s.Seal("token", "lumora-pc:user:1");
  Result<Sealed> b = s.Seal("token", "lumora-pc:user:1");
  ASSERT_TRUE(a && b);
  // Same text, key and additional data: only the random nonce makes the two results differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->sealed, b->sealed);
  EXPECT_EQ(s.Open(a->nonce, a->sealed, "lumora-pc:user:1").value(), "token");
  // Leaving out the additional data and changing it must both fail, although the key is right.
  for (std::string_view aad : {"", "lumora-pc:user:2"}) {
    Result<std::string> r = s.Open(a->nonce, a->sealed, aad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrDecrypt));
  }
  // Another installation's key does not open it.
  Sealer other(Fill(2), std::nullopt);
  EXPECT_FALSE(other.Open(a->nonce, a->sealed, "lumora-pc:user:1"));
}

// Nonces one byte too short and too long, then a sealed value one byte shorter than the tag.
// Getting ErrInvalidCredential and not ErrDecrypt shows that the length check decided.
TEST_F(CredentialCryptoTest, LengthChecksComeBeforeCipherWork) {
  Sealer s(Fill(1), std::nullopt);
  struct Case {
    std::size_t nonce, sealed;
  } cases[] = {{11, 32}, {13, 32}, {12, 15}};
  for (const Case& c : cases) {
    Result<std::string> r = s.Open(std::string(c.nonce, 'n'), std::string(c.sealed, 's'), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidCredential)) << c.nonce << "/" << c.sealed;
  }
}

TEST_F(CredentialCryptoTest, ValuesOfEarlierClientsOpenUnderTheLegacyKey) {
  const Key legacy = Fill(9);
  // A legacy value is simulated by a sealer that has the legacy key as its installation key, since
  // sealing uses only that one.
  Sealer old_client(legacy, std::nullopt);  // how earlier clients sealed
  Result<Sealed> old = old_client.Seal("{\"kid\":\"x\"}", "aad");
  Result<Sealed> old_joined = old_client.Seal("joined", "");
  ASSERT_TRUE(old && old_joined);
  {
    testing::ScopedKeyFile scope(KeyPath(), legacy);
    EXPECT_EQ(Decrypt(old->nonce, old->sealed, "aad").value(), "{\"kid\":\"x\"}");
    EXPECT_EQ(DecryptLegacy(old_joined->nonce + old_joined->sealed).value(), "joined");
    // The additional data still binds it.
    Result<std::string> other_aad = Decrypt(old->nonce, old->sealed, "other");
    ASSERT_FALSE(other_aad);
    EXPECT_TRUE(errors::Is(other_aad.error(), ErrDecrypt));

    // New values are sealed under the installation key, never the legacy one.
    Result<Sealed> fresh = Encrypt("v", "");
    ASSERT_TRUE(fresh);
    // old_client knows only the legacy key, so its failure proves that the new value was sealed
    // under the other one.
    EXPECT_FALSE(old_client.Open(fresh->nonce, fresh->sealed, ""));
    EXPECT_EQ(Decrypt(fresh->nonce, fresh->sealed, "").value(), "v");

    // Under neither key: the same error as always.
    Result<Sealed> stranger = Sealer(Fill(3), std::nullopt).Seal("v", "");
    ASSERT_TRUE(stranger);
    Result<std::string> neither = Decrypt(stranger->nonce, stranger->sealed, "");
    ASSERT_FALSE(neither);
    EXPECT_TRUE(errors::Is(neither.error(), ErrDecrypt));
    EXPECT_EQ(neither.error().message(), "cannot decrypt credential");

    // Eleven bytes cannot hold a nonce. Twelve can, but leave zero sealed bytes, so that case
    // fails later, in the length check of Open.
    Result<std::string> eleven = DecryptLegacy(std::string(11, 'x'));
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(errors::Is(eleven.error(), ErrInvalidLegacy));
    Result<std::string> twelve = DecryptLegacy(std::string(12, 'x'));
    ASSERT_FALSE(twelve);
    EXPECT_TRUE(errors::Is(twelve.error(), ErrInvalidCredential));
  }
  // Without a legacy key only the installation key opens.
  testing::ScopedKeyFile scope(KeyPath(), std::nullopt);
  // The first scope has ended and this one has no legacy key, so the value that opened above is
  // now refused.
  Result<std::string> without = Decrypt(old->nonce, old->sealed, "aad");
  ASSERT_FALSE(without);
  EXPECT_TRUE(errors::Is(without.error(), ErrDecrypt));
}

}  // namespace
}  // namespace lumora::platform::credential_crypto
