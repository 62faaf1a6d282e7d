// The connector debug server: a developer aid through which a developer
// imitates the connector app of the Android guest without a guest, on
// 127.0.0.1:17121, route POST "/connector" with {"func": "send" | "log" |
// "query", "params": <connector message array as one JSON string>}. It drives
// the player of emulator index 1 through its host call (MockOnAppCallHost)
// and answers {"ok": bool, "result"?: text, "error"?: text} and a newline
// (status 200, "application/json; charset=utf-8", HTML-sensitive characters
// escaped); failures are told by "ok" false. Other paths answer 404, other
// methods 405 with an empty body.
//
// It runs only when LUMORA_MAIN_CONNECTOR_DEBUG is not empty, and only in a
// regular build (one without an isolation id; every build is regular for
// now). The port is open to every local user, so a connection
// whose socket is not this OS user's is closed before any request is read
// (platform/sockowner); a request carrying an Origin header (a browser page)
// is answered 403 with an empty body. In a region global build port 17121 is
// also the web-page API's: the second of the two to bind fails. A listener
// that cannot be opened or fails logs WARN "connector debug: http server
// exited" with the error; the server is not restarted.
//
// Requests must send their headers within 5 s; a body is read up to 1 MiB and
// one longer goes on cut to that (the rest is ignored). An answer that cannot
// be written is logged at WARN "connector debug: write response failed".
// Log lines carrying "params" or "result" are masked (MaskConnectorText).
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "android/emulator/player.h"
#include "core/errors/error.h"

namespace lumora::android::emulator {

inline constexpr char kConnectorDebugAddress[] = "127.0.0.1:17121";
inline constexpr std::int64_t kConnectorDebugPlayerIndex = 1;

struct ConnectorDebugOptions {
  // Unset: kConnectorDebugAddress.
  std::string address;
  // The player the requests drive. Unset: the facade's player of index 1.
  std::function<Result<std::shared_ptr<Player>>()> player;
};

class ConnectorDebugServer {
 public:
  ~ConnectorDebugServer();
  ConnectorDebugServer(const ConnectorDebugServer&) = delete;
  ConnectorDebugServer& operator=(const ConnectorDebugServer&) = delete;

  // Decides by the environment and the build, as the file comment says, and
  // when allowed listens and serves in a background task. Null when it does
  // not run (logged as said above when it fails to listen).
  static std::unique_ptr<ConnectorDebugServer> MaybeStart(ConnectorDebugOptions options = {});

  // "127.0.0.1:<port>".
  const std::string& Address() const;
  // Stops serving (tests; the process-wide server runs for the life of the
  // process).
  void Close();

  struct Impl;

 private:
  explicit ConnectorDebugServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process-wide server: MaybeStart once, at the first call; later calls
// do nothing. Called by the start-up.
void StartConnectorDebugServer();

}  // namespace lumora::android::emulator
