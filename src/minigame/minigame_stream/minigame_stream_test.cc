/*
 * Drives a CommandStream through `Accept`, `Send` and its identity queries, with writers that
 * record commands in memory in place of a gRPC call. `Call` supplies the peer and `Token` the real
 * token of the process. The tests follow a replaced or refused call through its session's context,
 * so sessions are kept in locals. These are declared after the stream and so are destroyed before
 * it, as Session requires. Waiting is tested on a manual clock, which moves only when the test
 * advances it.
 */
#include "minigame/minigame_stream/minigame_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/ipc/conn_info.h"

namespace lumora::minigame::minigame_stream {
namespace {

using namespace std::chrono_literals;

class RecordingWriter final : public Writer {
 public:
  // Keeps a command as text, "stop_game 9" for app 9. After `Fail` it returns before recording, so
  // `Got` lists successful writes only.
  Error Write(const Command& c) override {
    std::lock_guard lock(mu_);
    if (fail_) return errors::New("broken pipe");
    got_.push_back(c.type + " " + std::to_string(c.app_id));
    return nullptr;
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::string> got_;
};

// The tests also pass process id 0 or an empty connection id, to build a peer that `Accept` must
// refuse.
Context Call(std::uint32_t pid, std::string conn) {
  return core::ipc::WithConnInfo(Context(), core::ipc::ConnInfo{pid, std::move(conn)});
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void; after a
// failure the test goes on with an empty string.
std::string Token() {
  Result<std::string> t = AuthToken();
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

TEST(MinigameAuthToken, IsSixtyFourLowerCaseHexDigitsAndTheSameForTheProcess) {
  const std::string t = Token();
  ASSERT_EQ(t.size(), 64u);
  for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
  EXPECT_EQ(Token(), t);
}

TEST(MinigameCommandStream, AnUntrustedStreamIsHeldButGetsNoCommandsAndNamesNoIdentity) {
  CommandStream s;
  auto w = std::make_shared<RecordingWriter>();
  Result<std::unique_ptr<Session>> a = s.Accept(Call(100, "c1"), "", w);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE((*a)->trusted());
  EXPECT_FALSE(s.IsConnected());
  EXPECT_FALSE(s.CurrentClientIdentity());
  EXPECT_FALSE(s.IsCurrentClientIdentity({100, "c1"}));
  EXPECT_FALSE(s.IsTrustedConnection({100, "c1"}));
  Error err = s.Send({"stop_game", 7});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "no minigame WatchCommands stream, command type=stop_game app_id=7 dropped");
  EXPECT_TRUE(w->Got().empty());
  // Any stream, with or without the token, replaces an untrusted one.
  Result<std::unique_ptr<Session>> b = s.Accept(Call(101, "c2"), "", w);
  ASSERT_TRUE(b);
  // The replaced session object still exists; its context is what tells the old call to end.
  EXPECT_TRUE((*a)->ctx().Done());
  Result<std::unique_ptr<Session>> c = s.Accept(Call(102, "c3"), Token(), w);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*b)->ctx().Done());
  EXPECT_TRUE(s.IsConnected());
}

TEST(MinigameCommandStream, ATrustedStreamGetsCommandsAndOnlyAnotherValidTokenReplacesIt) {
  CommandStream s;
  auto w1 = std::make_shared<RecordingWriter>();
  auto w2 = std::make_shared<RecordingWriter>();
  Result<std::unique_ptr<Session>> first = s.Accept(Call(200, "a"), Token(), w1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(s.IsConnected());
  ASSERT_TRUE(s.CurrentClientIdentity());
  EXPECT_EQ(*s.CurrentClientIdentity(), (ClientIdentity{200, "a"}));
  EXPECT_TRUE(s.IsCurrentClientIdentity({200, "a"}));
  // Both fields must match: the same process on another connection is another client, and so is
  // the same connection id under another process.
  EXPECT_FALSE(s.IsCurrentClientIdentity({200, "b"}));
  EXPECT_FALSE(s.IsCurrentClientIdentity({201, "a"}));
  // An Error is true when it holds a failure, so EXPECT_FALSE on `Send` means the command was
  // written.
  EXPECT_FALSE(s.Send({"stop_game", 9}));
  EXPECT_EQ(w1->Got(), (std::vector<std::string>{"stop_game 9"}));

  // Without a token: refused, the trusted stream stays.
  Result<std::unique_ptr<Session>> none = s.Accept(Call(300, "x"), "", w2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrUntrustedClient));
  EXPECT_FALSE((*first)->ctx().Done());
  EXPECT_TRUE(s.IsCurrentClientIdentity({200, "a"}));

  // A second valid one replaces it and ends the first call.
  Result<std::unique_ptr<Session>> second = s.Accept(Call(201, "b"), Token(), w2);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->ctx().Done());
  EXPECT_TRUE(errors::Is((*first)->ctx().Err(), context::ErrCanceled));
  EXPECT_TRUE(s.IsCurrentClientIdentity({201, "b"}));
  // The replaced session's end clears nothing.
  first->reset();
  EXPECT_TRUE(s.IsConnected());
  EXPECT_FALSE(s.Send({"stop_game", 10}));
  EXPECT_EQ(w2->Got(), (std::vector<std::string>{"stop_game 10"}));
  // The replaced connection stays trusted for its plain calls.
  EXPECT_TRUE(s.IsTrustedConnection({200, "a"}));
  EXPECT_TRUE(s.IsTrustedConnection({201, "b"}));

  // The current call's end clears the stream.
  second->reset();
  EXPECT_FALSE(s.IsConnected());
  Error err = s.Send({"stop_game", 11});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "no minigame WatchCommands stream, command type=stop_game app_id=11 dropped");
}

TEST(MinigameCommandStream, WrongTokensAndCallsWithoutAPeerAreRefusedAndChangeNothing) {
  const std::string good = Token();
  std::string one_byte = good;
  // Turns 'a' into 'b' and every other digit into 'a', so the token always differs in one place
  // and keeps its length and alphabet.
  one_byte[17] = one_byte[17] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    CommandStream::TokenFunc source;
    std::string token;
    Context call;
  };
  // The first three cases vary the token for a good peer, the fourth makes the token source fail,
  // and the rest lack a peer or a part of it.
  const Case cases[] = {
      {"one byte changed", AuthToken, one_byte, Call(1, "k")},
      {"shorter", AuthToken, good.substr(0, 63), Call(1, "k")},
      {"longer", AuthToken, good + "0", Call(1, "k")},
      {"token unavailable",
       [] {
         return Result<std::string>(Fail(errors::New("generate minigame IPC auth token: no")));
       },
       good, Call(1, "k")},
      {"no peer", AuthToken, good, Context()},
      {"no pid", AuthToken, good, Call(0, "k")},
      {"no connection id", AuthToken, good, Call(1, "")},
      {"no peer, no token", AuthToken, "", Context()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandStream s(core::clock::Real(), c.source);
    auto w = std::make_shared<RecordingWriter>();
    // An untrusted stream is held because a tokenless call could replace it. With a trusted one,
    // "no peer, no token" would be refused for the missing token alone and the peer check would go
    // untested.
    Result<std::unique_ptr<Session>> held = s.Accept(Call(5, "held"), "", w);
    ASSERT_TRUE(held);
    Result<std::unique_ptr<Session>> got = s.Accept(c.call, c.token, w);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrUntrustedClient));
    // The message is the same in every case, so the cause of a failed token source does not reach
    // the client.
    EXPECT_EQ(got.error().message(), "untrusted minigame client");
    EXPECT_FALSE((*held)->ctx().Done());
    EXPECT_FALSE(s.IsTrustedConnection({1, "k"}));
  }
}

TEST(MinigameCommandStream, AFailedSendIsReturnedAndLeavesTheStreamCurrent) {
  CommandStream s;
  auto w = std::make_shared<RecordingWriter>();
  Result<std::unique_ptr<Session>> a = s.Accept(Call(7, "q"), Token(), w);
  ASSERT_TRUE(a);
  w->Fail();
  Error err = s.Send({"stop_game", 3});
  ASSERT_TRUE(err);
  // The writer's error comes back with its own text, without a prefix from the stream.
  EXPECT_EQ(err.message(), "broken pipe");
  EXPECT_TRUE(s.IsConnected());
}

TEST(MinigameCommandStream, TheTrustedConnectionsRememberedAreBounded) {
  CommandStream s;
  auto w = std::make_shared<RecordingWriter>();
  std::vector<std::unique_ptr<Session>> sessions;
  // Makes 64 + 5 = 69 connections, c0 to c68. The five oldest, c0 to c4, drop out, which leaves c5
  // as the oldest remembered and c68 as the newest.
  for (std::size_t i = 0; i < kTrustedConnections + 5; ++i) {
    Result<std::unique_ptr<Session>> a = s.Accept(Call(9, "c" + std::to_string(i)), Token(), w);
    ASSERT_TRUE(a);
    // Keeps every session alive, so a forgotten connection is due to the bound and not to the end
    // of its session.
    sessions.push_back(std::move(*a));
  }
  EXPECT_FALSE(s.IsTrustedConnection({9, "c0"}));
  EXPECT_FALSE(s.IsTrustedConnection({9, "c4"}));
  EXPECT_TRUE(s.IsTrustedConnection({9, "c5"}));
  EXPECT_TRUE(s.IsTrustedConnection({9, "c" + std::to_string(kTrustedConnections + 4)}));
}

TEST(MinigameCommandStream, WaitConnectedAnswersAtOnceWhenConnectedAndGivesUpAtTheTimeout) {
  core::clock::ManualClock clock;
  CommandStream s(clock);
  // None: false once the clock has passed the timeout, polling every 50 ms.
  auto waiting = std::async(std::launch::async, [&] { return s.WaitConnected(10s); });
  // The waiter must be asleep before the clock moves, or the advance could pass before
  // WaitConnected has begun to count.
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  // Leaves 50 ms of the 10 s, one poll interval: the waiter wakes, finds time left and sleeps
  // again. The next 50 ms reach the limit.
  clock.Advance(9950ms);
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  clock.Advance(50ms);
  EXPECT_FALSE(waiting.get());
  // A stream that connects while waiting is seen at the next poll.
  auto second = std::async(std::launch::async, [&] { return s.WaitConnected(10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 30s));
  auto w = std::make_shared<RecordingWriter>();
  Result<std::unique_ptr<Session>> a = s.Accept(Call(4, "w"), Token(), w);
  ASSERT_TRUE(a);
  clock.Advance(50ms);
  EXPECT_TRUE(second.get());
  // Connected: true without sleeping.
  EXPECT_TRUE(s.WaitConnected(10s));
  // Nothing advances the clock after the second wait, so a call that slept would not have
  // returned.
  EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace lumora::minigame::minigame_stream
