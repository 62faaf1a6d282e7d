/*
 * Drives the tracking contexts through their public calls (open, resolve or upload, seal) and
 * compares the error texts exactly. Identity comes from fake field sources and time from one
 * manual clock, so an expiry is reached by advancing that clock. What an upload did is read back
 * from the recent-event list, while resolving alone shows what a batch turns into. Contexts,
 * receipts, field sources and recent events are process-wide state, so the fixture sets or clears
 * them around each test.
 */
#include "track/track/contexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock/clock.h"
#include "track/sls/sls.h"
#include "track/track/test_sources.h"
#include "track/track/track.h"

namespace lumora::track {
namespace {

using namespace std::chrono_literals;

// A literal, not a call to UUIDv5OID: a changed derivation then fails the test instead of moving
// both sides together.
constexpr char kOwnerId[] = "997fd3cc-41fc-5d7d-9eaa-16bb2ee1ee25";  // of "owner-1"

class ContextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ClearRecentEventsForTesting();
    internal::SetFieldSources(internal::FakeSources());
    // Also marks the IPv4 lookup as started, so building common fields sends no network request.
    internal::SetIPv4ForTesting("");
    internal::SetTrackingClock(&clock_);
    // The expiry timer task may outlive a test: its clock is never destroyed.
  }
  void TearDown() override {
    // The contexts go first: the clock may be swapped only while none is open, since their seal
    // and receipt times were read from it.
    internal::ResetTrackingContextsForTesting();
    internal::SetTrackingClock(nullptr);
    // An empty set of sources brings the defaults back.
    internal::SetFieldSources({});
  }

  // The defaults make a valid context event. Changing only `value` gives the same sequence other
  // content, which is how the tests provoke a reuse error.
  static RawEvent E(const std::string& ctx, std::uint64_t seq, std::string value = "v",
                    std::int64_t at = 1700000000000) {
    return RawEvent{{{"action", "click"}, {"k", std::move(value)}}, ctx, seq, at};
  }

  // Opens a context for user 0 at revision 0, the account state these tests run under. A failure
  // is recorded and gives "", because the ASSERT macros cannot be used in a function that returns
  // a value.
  static std::string Begin(const std::string& owner) {
    Result<std::string> id = BeginTrackingContext({owner, 0, 0});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  // One clock for the whole process. Its advances add up from test to test, so a test may rely on
  // relative steps but not on an absolute time.
  static core::clock::ManualClock& TheClock() {
    static core::clock::ManualClock* c = new core::clock::ManualClock();
    return *c;
  }
  core::clock::ManualClock& clock_ = TheClock();
};

TEST_F(ContextsTest, TheContextIdIsTheNameBasedIdOfTheOwner) {
  EXPECT_EQ(Begin("owner-1"), kOwnerId);
  EXPECT_EQ(Begin("owner-1"), kOwnerId);  // again: harmless
  // 129 bytes is one over the limit; the 128 further down is the longest owner accepted.
  EXPECT_EQ(BeginTrackingContext({std::string(129, 'o'), 0, 0}).error().message(),
            "invalid tracking owner");
  EXPECT_EQ(BeginTrackingContext({"", 0, 0}).error().message(), "invalid tracking owner");
  EXPECT_TRUE(BeginTrackingContext({std::string(128, 'o'), 0, 0}).has_value());
  // The owner itself is valid, so only the expected user 42 can be the reason for the refusal.
  EXPECT_EQ(BeginTrackingContext({"owner-2", 42, 0}).error().message(), "tracking account changed");
}

TEST_F(ContextsTest, AtMost256Contexts) {
  for (int i = 0; i < 256; ++i) Begin("owner-" + std::to_string(i));
  EXPECT_EQ(BeginTrackingContext({"one more", 0, 0}).error().message(),
            "tracking context capacity reached");
  // "owner-7" is among the 256 already open, so it needs no new place and succeeds at full
  // capacity.
  EXPECT_TRUE(BeginTrackingContext({"owner-7", 0, 0}).has_value());
}

TEST_F(ContextsTest, EventsGetTheContextsIdentityAndTheirOwnIdAndTime) {
  const std::string ctx = Begin("owner-1");
  // One batch mixes a context event with a plain one, which has an empty context id, sequence 0
  // and time 0.
  Result<RawEvents> r = ResolveTrackingEvents({E(ctx, 1), E("", 0, "v", 0)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const TextFields& f = (*r)[0].fields;
  // The identity frozen for user 0, not the "xua-active" that CommonFields reads from the same
  // fake sources.
  EXPECT_EQ(f.at("XUA"), "xua-0");
  EXPECT_EQ(f.at("event_trigger_ts"), "1700000000000");
  EXPECT_EQ(f.at("t_log_id"), "723c417e-74e7-5be3-94fa-4278f68bf1ec");
  // Resolving clears the context reference: the ownership now lives in the fields.
  EXPECT_TRUE((*r)[0].tracking_context_id.empty());
  EXPECT_EQ((*r)[1].fields.at("k"), "v");
  EXPECT_FALSE((*r)[1].fields.contains("t_log_id"));
}

TEST_F(ContextsTest, RepeatsAreDroppedAndReusedSequencesRefused) {
  const std::string ctx = Begin("owner-1");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(UploadTrackingEvents({E(ctx, 1), E(ctx, 1)}));
  EXPECT_EQ(RecentTrackEvents().size(), 1u);
  // Again within the receipts' life: nothing new, no error.
  ASSERT_FALSE(UploadTrackingEvents({E(ctx, 1)}));
  EXPECT_EQ(RecentTrackEvents().size(), 1u);
  // Here the conflict is with the receipt of an accepted event; the next case has it inside a
  // single batch, where sequence 2 was never used before.
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 1, "other")}).message(),
            "tracking sequence reused with different event");
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 2), E(ctx, 2, "other")}).message(),
            "tracking sequence reused with different event");
  EXPECT_EQ(RecentTrackEvents().size(), 1u);  // a refused batch leaves no trace
  // After the receipt has expired, the open context takes the event again.
  clock_.Advance(301s);
  // Receipts expire on a timer task in another thread, so the test polls, with a limit in real
  // time that the manual clock does not affect.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    Result<RawEvents> r = ResolveTrackingEvents({E(ctx, 1)});
    ASSERT_TRUE(r.has_value());
    // An empty result means the receipt still marks the event as a repeat. On a timeout the size
    // check below fails, so the loop cannot hang.
    if (!r->empty() || std::chrono::steady_clock::now() > until) {
      EXPECT_EQ(r->size(), 1u);
      break;
    }
    clock_.Advance(1s);  // wakes the expiry timer
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(ContextsTest, SealingFixesTheBoundary) {
  // A sealed visit takes no event 300 s after its sealing (no receipt exists
  // yet, so no timer prunes it meanwhile).
  const std::string early = Begin("owner-2");
  // Sequence 4 lies inside the boundary of 9, so the refusal below can come only from the 300 s
  // grace being over.
  EXPECT_FALSE(SealTrackingContext(early, 9));
  clock_.Advance(301s);
  EXPECT_EQ(UploadTrackingEvents({E(early, 4)}).message(),
            "tracking event exceeds closed visit boundary");
  const std::string ctx = Begin("owner-1");
  EXPECT_FALSE(SealTrackingContext(ctx, 5));
  EXPECT_FALSE(SealTrackingContext(ctx, 5));
  EXPECT_EQ(SealTrackingContext(ctx, 6).message(), "tracking boundary already fixed");
  // Sequence 5 fits the boundary and 6 does not. The whole batch is refused, as the empty recent
  // list shows, and 5 alone is then accepted because the clock has not moved since the sealing.
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 5), E(ctx, 6)}).message(),
            "tracking event exceeds closed visit boundary");
  EXPECT_TRUE(RecentTrackEvents().empty());
  EXPECT_FALSE(UploadTrackingEvents({E(ctx, 5)}));
  EXPECT_EQ(BeginTrackingContext({"owner-1", 0, 0}).error().message(),
            "tracking owner already sealed");
}

TEST_F(ContextsTest, PlaceholdersAndOwnership) {
  EXPECT_EQ(SealTrackingContext("abc", 1).message(), "invalid tracking context");
  // The forms of a UUID text: 36 characters with hyphens, alone, in braces or
  // after urn:uuid:, and 32 digits, alone or in braces; nothing else.
  for (const char* bad :
       {"urn:uuid:0b8e0f5c2c9a4f3e9d7a1f2e3d4c5b6a",
        "urn:uuid:{0b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6a}", "{0b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6a",
        "0b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6"}) {
    EXPECT_EQ(SealTrackingContext(bad, 1).message(), "invalid tracking context") << bad;
  }
  // Each text starts with its own digit and so names a context of its own. Reusing the `unknown`
  // UUID here would fix its boundary at 1 and make the later seal at 3 fail.
  for (const char* good :
       {"urn:uuid:1b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6a", "{2b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6a}",
        "3b8e0f5c2c9a4f3e9d7a1f2e3d4c5b6a", "{4b8e0f5c2c9a4f3e9d7a1f2e3d4c5b6a}"}) {
    EXPECT_FALSE(SealTrackingContext(good, 1)) << good;
  }
  const std::string unknown = "0b8e0f5c-2c9a-4f3e-9d7a-1f2e3d4c5b6a";
  EXPECT_FALSE(SealTrackingContext(unknown, 3));
  // Sequence 1 is within the placeholder's boundary of 3; the event is refused because a
  // placeholder has no identity to stamp.
  EXPECT_EQ(UploadTrackingEvents({E(unknown, 1)}).message(), "invalid tracking event ownership");
  const std::string ctx = Begin("owner-1");
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 0)}).message(), "invalid tracking event ownership");
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 1, "v", 0)}).message(),
            "invalid tracking event ownership");
  // Without a context id, a time alone or a sequence alone is enough for a refusal.
  EXPECT_EQ(UploadTrackingEvents({RawEvent{{{"a", "b"}}, "", 0, 5}}).message(),
            "incomplete tracking event ownership");
  EXPECT_EQ(UploadTrackingEvents({RawEvent{{{"a", "b"}}, "", 3, 0}}).message(),
            "incomplete tracking event ownership");
  ASSERT_FALSE(UploadTrackingEvents({RawEvent{{{"a", "b"}}, "", 0, 0}}));
  ASSERT_EQ(RecentTrackEvents().size(), 1u);
  // The sender gave only "a", so this field shows that the upload added the common fields.
  EXPECT_EQ(RecentTrackEvents()[0]->fields.at("os_architecture"), "arm64");
}

TEST_F(ContextsTest, AFullQueueRefusesTheBatchAndForgetsItsReceipts) {
  const std::string ctx = Begin("owner-1");
  std::vector<EventPtr> filler;
  filler.reserve(100000);
  for (int i = 0; i < 100000; ++i) filler.push_back(sls::NewEvent({{"n", "x"}}));
  // All the filler must be accepted, so that the one event below is what finds the queue full.
  ASSERT_TRUE(TrackClient().Upload(filler).empty());
  EXPECT_EQ(UploadTrackingEvents({E(ctx, 1)}).message(), "tracking queue full: event not accepted");
  // No receipt stayed: the same event resolves again.
  Result<RawEvents> r = ResolveTrackingEvents({E(ctx, 1)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(ContextsTest, HeartbeatsAreOffInThisBuild) {
  EXPECT_EQ(BeginHeartbeat().message(), "heartbeat ledger requires Windows CN");
  RawEvents in{E("", 0, "v", 0)};
  EXPECT_EQ(ResolveHeartbeatEvents(in).size(), 1u);
  EXPECT_NE(HeartbeatObservations(0).find("\"enabled\":false"), std::string::npos);
}

}  // namespace
}  // namespace lumora::track
