// The loopback transport of the DevTools protocol: HTTP GET requests to a
// local DevTools endpoint, a WebSocket client for its JSON text frames, and a
// free loopback port for a program to open its endpoint on.
//
// Only loopback is ever contacted: `Get` always goes to 127.0.0.1, and `Dial`
// refuses a WebSocket address whose host is not 127.0.0.1, "localhost" or
// [::1] ("devtools websocket host %q is not loopback"), so an address that a
// page or an answer supplies can never steer a connection elsewhere.
//
// Every operation is bounded: a request by its time-out, a handshake by its
// own, each WebSocket read and write by the deadline given to it, and all of
// them by the caller's context (an ended context fails the operation with an
// error that wraps the context's error). Bodies and messages beyond the given
// size limit fail ("body limit exceeded", "message too big").
//
// Errors name the operation: "GET \"http://127.0.0.1:9222/json/version\":
// <cause>", "websocket dial \"ws://...\": <cause>", "websocket read:
// <cause>"; an expired time limit reads "i/o timeout".
//
// A `WebSocket` is used from one thread at a time; `Get` and `Dial` may run
// on any number of threads at once (each call runs its own I/O loop on the
// caller's thread, so nothing here holds a thread of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::devtoolsnet {

using Deadline = std::chrono::steady_clock::time_point;

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// GET of `path` on 127.0.0.1:`port`; the whole exchange within `timeout`.
Result<HTTPResponse> Get(const Context& ctx, int port, std::string_view path,
                         std::chrono::nanoseconds timeout, std::size_t max_body);

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One text frame.
  virtual Error WriteText(const Context& ctx, std::string_view text, Deadline deadline) = 0;
  // The next whole message.
  virtual Result<std::string> ReadText(const Context& ctx, Deadline deadline) = 0;
  // Sends a close frame (status 1000, no reason) within `frame_bound`,
  // whatever that send gives, then closes the connection and returns the
  // error of that close; a connection already closed gives none. The
  // destructor closes too (errors ignored).
  virtual Error Close(std::chrono::nanoseconds frame_bound) = 0;
  // The same with a short bound of 200 ms.
  Error Close() { return Close(std::chrono::milliseconds(200)); }
};

// Connects to "ws://host:port/path" and completes the opening handshake
// within `handshake_timeout`; incoming messages are limited to
// `max_message` bytes. An outgoing message of at most `write_buffer` bytes
// goes out as one frame (larger ones in frames of that size); 0 keeps the
// transport's default (4 KiB).
Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        std::chrono::nanoseconds handshake_timeout,
                                        std::size_t max_message, std::size_t write_buffer = 0);

// A TCP port of 127.0.0.1 that the system has just handed out (listened on
// and released at once). Errors: "listen tcp 127.0.0.1:0: <cause>",
// "close listener: <cause>", "invalid listener address".
Result<int> PickFreePort();

}  // namespace lumora::platform::devtoolsnet
