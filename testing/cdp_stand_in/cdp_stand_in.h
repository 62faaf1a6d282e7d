// A stand-in for a browser's DevTools endpoint on 127.0.0.1, for tests of
// the DevTools clients.
//
// HTTP: GET /json/version answers {"Browser": "...", "User-Agent": <set by
// the test>, "webSocketDebuggerUrl": ...}; GET /json/list (and /json)
// answers the target list the test set (raw JSON text); other paths 404. A
// test may replace the status or the body of /json/version.
// WebSocket: an upgrade on any path is accepted; each text message the
// client sends is recorded and handed to the test's script, whose answers
// are sent back in order (none: nothing is sent). Client messages are read
// frame by frame, and the number of frames of each is recorded. With `SetCloseAfterReplies`
// the server closes the connection after answering.
//
// One thread serves one connection at a time (a connection idle for 5 s is
// dropped). Setters may be called from any thread at any time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumora::testing {

class CDPStandIn {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& request)>;

  // Listens on 127.0.0.1:`port` (0: a port the system chooses).
  explicit CDPStandIn(int port = 0);
  ~CDPStandIn();
  CDPStandIn(const CDPStandIn&) = delete;
  CDPStandIn& operator=(const CDPStandIn&) = delete;

  // 0 when the listen failed.
  int port() const { return port_; }
  // "ws://127.0.0.1:<port>/devtools/page/<id>".
  std::string PageURL(const std::string& id) const;

  void SetUserAgent(std::string user_agent);
  void SetVersionStatus(int status);
  void SetVersionBody(std::optional<std::string> body);
  void SetTargetsJSON(std::string json);
  void SetScript(Script script);
  void SetCloseAfterReplies(bool on);

  std::vector<std::string> WebSocketRequests() const;
  // Per message of WebSocketRequests, the frames that carried it.
  std::vector<int> WebSocketRequestFrames() const;
  int VersionRequests() const;
  int ListRequests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string user_agent_ = "Mozilla/5.0 Valve Steam Client";
  int version_status_ = 200;
  std::optional<std::string> version_body_;
  std::string targets_ = "[]";
  Script script_;
  bool close_after_replies_ = false;
  std::vector<std::string> ws_requests_;
  std::vector<int> ws_request_frames_;
  int version_requests_ = 0;
  int list_requests_ = 0;
  std::thread thread_;
};

}  // namespace lumora::testing
