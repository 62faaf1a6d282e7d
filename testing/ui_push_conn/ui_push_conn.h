// Test-only: a user-interface connection of the push hub that keeps the
// envelopes it is sent and, while asked to, acknowledges each push the way
// the user interface does ({"message_id": ...}); a test may also hand the hub
// frames of its own (`Give`), read after the acknowledgements before them.
//
//   auto conn = std::make_shared<ui_push_conn::UIConn>();
//   ui_api::ws::DefaultHub().AddConn(conn);   ... ClearConn(conn) at the end
//
// Any thread; the hub reads the acknowledgements through Recv on its own task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ui_api/ws/hub.h"

namespace lumora::ui_push_conn {

class UIConn final : public ui_api::ws::Conn {
 public:
  explicit UIConn(bool ack = true) : ack_(ack) {}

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
    cv_.wait(lock, [&] { return closed_ || !acks_.empty(); });
    if (acks_.empty()) return std::nullopt;
    std::string a = std::move(acks_.front());
    acks_.pop_front();
    return a;
  }
  Error Write(std::string bytes) override {
    std::lock_guard lock(mu_);
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    if (!j.is_object()) return Error();
    if (ack_) acks_.push_back(nlohmann::json{{"message_id", j.value("message_id", "")}}.dump());
    frames_.push_back(std::move(j));
    cv_.notify_all();
    return Error();
  }

  void SetAck(bool ack) {
    std::lock_guard lock(mu_);
    ack_ = ack;
  }
  // A frame the user interface sends the hub.
  void Give(std::string frame) {
    std::lock_guard lock(mu_);
    acks_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // The first envelope of a command, after waiting up to 20 s for one; null
  // when none came.
  nlohmann::json First(const std::string& command) {
    std::vector<nlohmann::json> all = Of(command, 1);
    return all.empty() ? nlohmann::json() : std::move(all.front());
  }
  // The envelopes of a command (by its name, "custom_url_scheme_open"), after
  // waiting up to `limit` for at least `n` of them.
  std::vector<nlohmann::json> Of(const std::string& command, std::size_t n = 0,
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::vector<nlohmann::json> out;
    cv_.wait_for(lock, limit, [&] {
      out.clear();
      for (const nlohmann::json& f : frames_) {
        if (f.value("command", "") == command) out.push_back(f);
      }
      return out.size() >= n;
    });
    return out;
  }
  // The payloads of the pushes 100 whose link starts with `prefix`, after
  // waiting up to 20 s for at least `n` of them.
  std::vector<nlohmann::json> LinkData(const std::string& prefix, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    std::vector<nlohmann::json> out;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      out.clear();
      for (const nlohmann::json& f : frames_) {
        if (f.value("command", "") != "custom_url_scheme_open") continue;
        nlohmann::json data = nlohmann::json::parse(f.value("data", ""), nullptr, false);
        if (data.is_object() && data.value("url", "").rfind(prefix, 0) == 0) {
          out.push_back(std::move(data));
        }
      }
      return out.size() >= n;
    });
    return out;
  }
  // The links of the pushes 100 that start with `prefix`, after waiting up to
  // 20 s for at least one.
  std::vector<std::string> Links(const std::string& prefix) {
    std::vector<std::string> out;
    for (const nlohmann::json& data : LinkData(prefix)) out.push_back(data.value("url", ""));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool ack_;
  std::deque<std::string> acks_;
  std::vector<nlohmann::json> frames_;
};

}  // namespace lumora::ui_push_conn
