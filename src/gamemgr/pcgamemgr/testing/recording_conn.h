// Test-only: a push-hub connection that keeps every frame it is sent, and the
// status pushes (command 300) among them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "schema/codec.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr::testing {

using StatusPush = apis::lumpc::m::ws::Message_Game_Status_Update;

// Stands in for a client on the push hub: Write appends each frame as raw text, and the readers
// parse the frames only when a test asks. It never delivers an incoming message, so Recv blocks
// until Close wakes it. One mutex guards the frames and the closed flag, because the hub and the
// test may use the connection from different threads.
class RecordingConn final : public ui_api::ws::Conn {
 public:
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  std::string LocalAddr() const override { return "test"; }
  std::string RemoteAddr() const override { return "test"; }
  std::optional<std::string> Recv() override {
    std::unique_lock lock(mu_);
    // Without a Close this wait has no end; the flag is never reset, so later calls return at
    // once.
    cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  Error Write(std::string bytes) override {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(bytes));
    return Error();
  }
  // Every envelope received so far, in order.
  std::vector<nlohmann::json> Envelopes() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    // With exceptions off, a malformed frame becomes a discarded value and keeps its place in the
    // order.
    for (const std::string& f : frames_) out.push_back(nlohmann::json::parse(f, nullptr, false));
    return out;
  }
  // The status pushes received so far, in order.
  std::vector<StatusPush> StatusPushes() {
    std::vector<std::string> frames;
    {
      // Only the copy is made under the lock, so decoding does not hold up Write.
      std::lock_guard lock(mu_);
      frames = frames_;
    }
    std::vector<StatusPush> out;
    for (const std::string& f : frames) {
      nlohmann::json env = nlohmann::json::parse(f, nullptr, false);
      // The object check comes first because value() throws on anything else.
      if (!env.is_object() || env.value("command", "") != "game_status_update") continue;
      StatusPush p;
      if (!schema::DecodeJson(env.value("data", ""), &p)) out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::string> frames_;
};

}  // namespace lumora::gamemgr::pcgamemgr::testing
