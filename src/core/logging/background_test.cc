#include "core/logging/background.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "core/stacktrace/testing/held_resolution.h"

namespace lumora::core::logging {
namespace {

using namespace std::chrono_literals;
using stacktrace::testing::HeldResolution;

// Keeps the messages handed to it.
class MessageWriter : public Writer {
 public:
  errors::Error Flush() override { return nullptr; }
  Level level() const override { return Level::kDebug; }
  void SetLevel(Level) override {}
  std::string String() const override { return "messages"; }
  void Write(const Log& record) override {
    std::lock_guard lock(mu_);
    messages_.push_back(record.message);
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool Has(const std::string& message) const {
    for (const std::string& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }
  // Waits (without a wall-clock bound that matters) until `message` arrives.
  bool WaitFor(const std::string& message) const {
    for (int i = 0; i < 60000; ++i) {
      if (Has(message)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Background resolution on for one test with no stack cached, the held
// resolution cleared after.
struct BackgroundOn {
  BackgroundOn() {
    // Every stack is new again, however often the tests run.
    stacktrace::internal::ClearCacheForTesting();
    HeldResolution::Install();
    SetBackgroundStacks(true);
  }
  ~BackgroundOn() {
    HeldResolution::Release();
    EXPECT_TRUE(WaitWritten(1min));
    SetBackgroundStacks(false);
    HeldResolution::Uninstall();
  }
};

struct BgRecorded {
  BgRecorded() : out(std::make_shared<MessageWriter>()), log(Named("bg")) { log.SetOutput(out); }
  std::shared_ptr<MessageWriter> out;
  Logger log;
};

std::size_t MessageIndex(const std::vector<std::string>& v, const std::string& m) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == m) return i;
  }
  return v.size();
}

TEST(BackgroundStacks, ACallerGoesOnWhileItsNewStackIsResolvedAndItsRecordsStayInOrder) {
  const BackgroundOn on;
  BgRecorded r;
  // The held thread logs a new stack and then a record without one: neither
  // call waits for the resolution. (It lives on until the end, so that the
  // other thread below cannot be given its id.)
  std::promise<void> logged;
  std::thread held([&] {
    HeldResolution::HoldThisThread();
    r.log.Warn("held warn");
    r.log.Info("info behind the held warn");
    logged.set_value();
    while (!HeldResolution::Released()) std::this_thread::sleep_for(1ms);
  });
  logged.get_future().wait();
  ASSERT_TRUE(HeldResolution::WaitHeld(1min));
  EXPECT_EQ(WaitingRecords(), 2u);
  EXPECT_FALSE(WaitWritten(10ms));

  // Another thread's records, one with a new stack of its own, are written
  // while the first thread's wait.
  std::thread([&] {
    r.log.Warn("other warn");
    r.log.Info("other info");
  }).join();
  ASSERT_TRUE(r.out->WaitFor("other info"));
  EXPECT_TRUE(r.out->Has("other warn"));
  EXPECT_FALSE(r.out->Has("held warn"));
  EXPECT_FALSE(r.out->Has("info behind the held warn"));

  HeldResolution::Release();
  held.join();
  ASSERT_TRUE(WaitWritten(1min));
  EXPECT_EQ(WaitingRecords(), 0u);
  const std::vector<std::string> m = r.out->Messages();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_LT(MessageIndex(m, "other warn"), MessageIndex(m, "other info"));
  EXPECT_LT(MessageIndex(m, "held warn"), MessageIndex(m, "info behind the held warn"));
}

[[gnu::noinline]] void WarnFromOneSite(const Logger& log, const std::string& text) {
  log.Warn(text);
}

TEST(BackgroundStacks, AStackAlreadyResolvedIsWrittenAtTheCall) {
  const BackgroundOn on;
  BgRecorded r;
  for (int i = 0; i < 2; ++i) {
    const std::string text = "same site " + std::to_string(i);
    WarnFromOneSite(r.log, text);
    if (i == 0) {
      ASSERT_TRUE(WaitWritten(1min));
      // Were the second record handed off, its resolution would be held, so
      // it could not be in the writer when the call returns.
      HeldResolution::HoldThisThread();
    } else {
      // Same call stack as the first, now in the resolver's cache.
      EXPECT_TRUE(r.out->Has(text));
      EXPECT_EQ(WaitingRecords(), 0u);
    }
  }
}

TEST(BackgroundStacks, WaitingRecordsAreBoundedAndACallerWaitsForRoomPastTheBound) {
  const BackgroundOn on;
  BgRecorded r;
  std::atomic<int> logged{0};
  std::thread held([&] {
    HeldResolution::HoldThisThread();
    r.log.Warn("held warn");
    for (std::size_t i = 0; i < kMaxWaiting + 10; ++i) {
      r.log.Info("behind");
      logged.fetch_add(1);
    }
  });
  ASSERT_TRUE(HeldResolution::WaitHeld(1min));
  // The thread fills the bound and then waits for room.
  const int filled = static_cast<int>(kMaxWaiting) - 1;  // the held warn is one
  for (int i = 0; i < 60000 && logged.load() < filled; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logged.load(), filled);
  EXPECT_EQ(WaitingRecords(), kMaxWaiting);
  HeldResolution::Release();
  held.join();
  ASSERT_TRUE(WaitWritten(1min));
  EXPECT_EQ(r.out->Messages().size(), kMaxWaiting + 11);
}

// Keeps each record's message and the text of its call-site frame, as the
// writer was given them.
class FrameWriter : public MessageWriter {
 public:
  void Write(const Log& record) override {
    MessageWriter::Write(record);
    const std::vector<std::string> texts = StackTexts(record);
    std::lock_guard lock(mu_);
    call_sites_[record.message] = texts.empty() ? std::string() : texts.front();
  }
  std::string CallSite(const std::string& message) const {
    std::lock_guard lock(mu_);
    auto it = call_sites_.find(message);
    return it == call_sites_.end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> call_sites_;
};

// A frame written as its address: module file name, "+0x" and the offset.
bool IsAddressFrame(const std::string& text) {
  static const std::regex address(R"(^[^\n/]+\+0x[0-9a-f]+\n\tunknown:0$)");
  return std::regex_match(text, address);
}

TEST(BackgroundStacks, AtTheEndWaitingRecordsAreWrittenAtOnceWithAddressesInOrderAndOnce) {
  const BackgroundOn on;
  auto out = std::make_shared<FrameWriter>();
  const Logger log = Named("bg");
  log.SetOutput(out);
  std::promise<void> logged;
  std::promise<void> after_end;
  std::thread held([&] {
    HeldResolution::HoldThisThread();
    log.Warn("held warn");
    log.Info("info behind the held warn");
    logged.set_value();
    after_end.get_future().wait();
    // A new stack of the same thread, once the held one is released: its
    // records are served in order by the thread serving it, so once this
    // one is written the held one's resolution has ended.
    log.Warn("warn after the release");
  });
  logged.get_future().wait();
  ASSERT_TRUE(HeldResolution::WaitHeld(1min));
  ASSERT_EQ(WaitingRecords(), 2u);

  // Written now, while the resolution is still held: nothing is waited for.
  EXPECT_EQ(WriteWaitingUnresolved(), 2u);
  EXPECT_FALSE(HeldResolution::Released());
  EXPECT_EQ(WaitingRecords(), 0u);
  EXPECT_TRUE(WaitWritten(0s));
  EXPECT_EQ(out->Messages(), (std::vector<std::string>{"held warn", "info behind the held warn"}));
  EXPECT_TRUE(IsAddressFrame(out->CallSite("held warn"))) << out->CallSite("held warn");

  HeldResolution::Release();
  after_end.set_value();
  held.join();
  ASSERT_TRUE(WaitWritten(1min));
  ASSERT_TRUE(out->WaitFor("warn after the release"));
  // The logging thread dropped the record it had been resolving.
  EXPECT_EQ(out->Messages(), (std::vector<std::string>{"held warn", "info behind the held warn",
                                                       "warn after the release"}));
  // Outside the end, a record's frames are named as before.
  EXPECT_FALSE(IsAddressFrame(out->CallSite("warn after the release")))
      << out->CallSite("warn after the release");
  EXPECT_NE(out->CallSite("warn after the release").find("background_test.cc:"), std::string::npos)
      << out->CallSite("warn after the release");
}

}  // namespace
}  // namespace lumora::core::logging
