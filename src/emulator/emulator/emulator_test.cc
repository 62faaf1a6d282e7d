/*
 * Pins down the exact texts, JSON keys and error identities that users of the emulator contract
 * see, using plain values and one small fake instead of a running emulator. Errors are also
 * checked after wrapping, since callers look them up through layers of context.
 */
#include "emulator/emulator/emulator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumora::emulator {
namespace {

TEST(InstancePhaseTest, TextForms) {
  EXPECT_EQ(ToString(InstancePhase::kNotRunning), "not_running");
  EXPECT_EQ(ToString(InstancePhase::kStarting), "starting");
  EXPECT_EQ(ToString(InstancePhase::kRunning), "running");
  EXPECT_EQ(ToString(InstancePhase::kShuttingDown), "shutting_down");
  // The enum has int as its fixed underlying type, so casting values without an enumerator is well
  // defined.
  EXPECT_EQ(ToString(static_cast<InstancePhase>(4)), "unknown(4)");
  EXPECT_EQ(ToString(static_cast<InstancePhase>(-1)), "unknown(-1)");
  EXPECT_EQ(static_cast<int>(InstancePhase{}), 0);
}

TEST(EmulatorErrorTest, TextAndCode) {
  Error bare = NewEmulatorError(-1, "");
  EXPECT_EQ(bare.message(), "-1");
  Error full = NewEmulatorError(-1, "INSTALL_FAILED_INVALID_APK");
  EXPECT_EQ(full.message(), "emulator: -1: INSTALL_FAILED_INVALID_APK");
  Error wrapped = errors::Wrap(full, "install");
  // As looks through the wrapping, so code and description remain readable after "install" is
  // added.
  const EmulatorError* e = errors::As<EmulatorError>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->EmulatorErrorCode(), -1);
  EXPECT_EQ(e->description(), "INSTALL_FAILED_INVALID_APK");
  EXPECT_EQ(EmulatorErrorText(7, "x"), "emulator: 7: x");
}

TEST(ErrInstanceStillExitingTest, RecognisedThroughWrapping) {
  // Each layer repeats the message below it and appends its own detail, so the sentinel's text
  // stays at the front while the cause keeps its identity.
  Error once = errors::WithCause(ErrInstanceStillExiting.message() + ": instance 3",
                                 ErrInstanceStillExiting);
  Error twice = errors::WithCause(once.message() + ": force close is in progress", once);
  for (const Error& e : {once, twice}) {
    EXPECT_TRUE(errors::Is(e, ErrInstanceStillExiting));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(e.message().rfind("旧模拟器实例尚未退出，请稍后重试", 0), 0u) << e.message();
  }
  EXPECT_EQ(twice.message(),
            "旧模拟器实例尚未退出，请稍后重试: instance 3: force close is in progress");
}

TEST(InstalledAppTest, JSONKeys) {
  InstalledApp app{"Game", "com.example.game", "1.2.3", "10203"};
  nlohmann::json j = app;
  EXPECT_EQ(
      j.dump(),
      R"({"appName":"Game","packageName":"com.example.game","version":"1.2.3","versionCode":"10203"})");
  EXPECT_EQ(j.get<InstalledApp>(), app);
  // Keys absent from the JSON must come out as empty strings, not as an error.
  EXPECT_EQ(nlohmann::json::parse(R"({"packageName":"p"})").get<InstalledApp>(),
            (InstalledApp{"", "p", "", ""}));
}

// The optional groups are found at run time on an object that offers them.
class FakeInstance : public GameProfileBundleSender, public ForceCloseRetirement {
 public:
  Error SetGameProfileBundle(const Context&, const std::string& bundle) override {
    last = bundle;
    return nullptr;
  }
  bool RetiredByForceClose() const override { return true; }
  std::string last;
};

TEST(OptionalOperationsTest, AskedForAtRunTime) {
  FakeInstance fake;
  // The pointer's static type is unrelated to the sender group, so the cast below must cross from
  // one base to the other through the complete object, which dynamic_cast does at run time.
  ForceCloseRetirement* base = &fake;
  auto* sender = dynamic_cast<GameProfileBundleSender*>(base);
  ASSERT_NE(sender, nullptr);
  EXPECT_FALSE(sender->SetGameProfileBundle(Context(), "{}"));
  EXPECT_EQ(fake.last, "{}");
  // A group that the object does not offer yields null, which is how a caller learns to leave the
  // operation out.
  EXPECT_EQ(dynamic_cast<EncryptedKeymappingSender*>(base), nullptr);
}

}  // namespace
}  // namespace lumora::emulator
