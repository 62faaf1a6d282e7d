/*
 * Pins down how the DevTools client helpers pick a port from process arguments, read a target
 * list, turn an error into a stage and code, and keep a value for one port. Inputs are literals
 * and the cache test passes its own time points, so nothing here sleeps or needs a running
 * browser.
 */
#include "stores/cdpclient/cdpclient.h"

#include <gtest/gtest.h>

namespace lumora::stores::cdpclient {
namespace {

// Covers "name=value" and a name followed by its value, in either letter case and with blanks
// round the number. In the fourth row 0 and 70000 are passed over and 81 is returned, so an
// unusable port does not end the search.
TEST(CdpClientTest, PortFromArgsReadsEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {{"--remote-debugging-port=9222"}, 9222},
      {{"-devtools-port", "9333"}, 9333},
      {{"--REMOTE-DEBUGGING-PORT= 4000 "}, 4000},
      {{"--remote-debugging-port=0", "--devtools-port=70000", "--devtools-port=81"}, 81},
      {{"--remote-debugging-port=12ab"}, std::nullopt},
      {{"--remote-debugging-port"}, std::nullopt},
      {{"--other=5"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortFromArgs(c.args, {"remote-debugging-port", "devtools-port"}), c.want)
        << c.args.front();
  }
  EXPECT_EQ(PortFromArgs({"-cefdebug=5000"}, {"cefdebug"}), 5000);
}

TEST(CdpClientTest, ProcessArgsFallBackToTheCommandLine) {
  platform::procx::Info info;
  info.Cmdline = "  steam_osx\t-devtools-port  9222 ";
  EXPECT_EQ(ProcessArgs(info), (std::vector<std::string>{"steam_osx", "-devtools-port", "9222"}));
  // Once Args is filled it wins over Cmdline, and "a b" stays one argument because only the
  // command line is split on blanks.
  info.Args = {"a b"};
  EXPECT_EQ(ProcessArgs(info), (std::vector<std::string>{"a b"}));
}

TEST(CdpClientTest, DecodeTargetsKeepsFieldsAndNamesFaults) {
  auto targets = DecodeTargets(
      R"([{"id":"1","title":"T","type":"page","url":"https://x/","webSocketDebuggerUrl":"ws://127.0.0.1:1/p"},)"
      R"({"id":"2","title":null}])",
      "no array");
  ASSERT_TRUE(targets.has_value()) << targets.error().message();
  ASSERT_EQ(targets->size(), 2u);
  EXPECT_EQ((*targets)[0].WebSocketDebugger, "ws://127.0.0.1:1/p");
  // A null title reads as empty text, whereas the numeric id below fails the whole list.
  EXPECT_EQ((*targets)[1].Title, "");
  EXPECT_EQ(DecodeTargets("{}", "no array").error().message(), "no array");
  EXPECT_FALSE(DecodeTargets("[{\"id\":1}]", "no array").has_value());
  EXPECT_FALSE(DecodeTargets("not json", "no array").has_value());
}

// The stage and code passed in are the fallback. The same dial failure moves to connect_websocket
// with websocket_texts set and keeps list_targets without it.
TEST(CdpClientTest, ProgressErrorInfoMovesByText) {
  struct Case {
    std::string text;
    bool websocket_texts;
    std::string stage, code;
  };
  const std::vector<Case> cases = {
      {"CDP endpoint is not Steam", true, "verify_endpoint", "cdp_endpoint_mismatch"},
      {"page evaluation returned undefined", true, "execute_script", "cdp_script_result_undefined"},
      {"Steam CDP page evaluation failed: {}", false, "execute_script", "cdp_script_exception"},
      {"websocket dial failed", true, "connect_websocket", "cdp_websocket_connect_failed"},
      {"websocket dial failed", false, "list_targets", "cdp_target_list_failed"},
  };
  for (const Case& c : cases) {
    auto info = ProgressErrorInfo(errors::New(c.text), "list_targets", "cdp_target_list_failed",
                                  "not steam", c.websocket_texts);
    EXPECT_EQ(info.Stage, c.stage) << c.text;
    EXPECT_EQ(info.Code, c.code) << c.text;
    EXPECT_TRUE(info.Retryable);
  }
  // A render_script failure keeps its stage and is not retryable, although its text equals the
  // mismatch text passed in.
  auto render = ProgressErrorInfo(errors::New("not steam"), "render_script", "cdp_script_empty",
                                  "not steam", true);
  EXPECT_EQ(render.Stage, "render_script");
  EXPECT_FALSE(render.Retryable);
  EXPECT_TRUE(
      ProgressErrorInfo(context::ErrDeadlineExceeded, "verify_endpoint", "x", "y", true).Timeout);
}

TEST(CdpClientTest, PortCacheIsFreshOnlyForItsPortUntilItExpires) {
  PortCache<int> cache;
  const TimePoint t0 = std::chrono::steady_clock::now();
  std::lock_guard lock(cache.mu);
  EXPECT_FALSE(cache.FreshLocked(0, t0));
  cache.KeepLocked(9222, t0 + std::chrono::seconds(1), 7);
  EXPECT_TRUE(cache.FreshLocked(9222, t0));
  EXPECT_FALSE(cache.FreshLocked(9223, t0));
  // The expiry instant already counts as stale: a value kept until t0 + 1 s is fresh at t0 but not
  // at t0 + 1 s.
  EXPECT_FALSE(cache.FreshLocked(9222, t0 + std::chrono::seconds(1)));
  cache.ResetLocked();
  EXPECT_EQ(cache.value, 0);
  EXPECT_FALSE(cache.FreshLocked(9222, t0));
}

}  // namespace
}  // namespace lumora::stores::cdpclient
