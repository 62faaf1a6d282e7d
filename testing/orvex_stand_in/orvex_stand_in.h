// A stand-in of the emulator's control service `orvex.v1.OrvexService` for
// tests: a gRPC server on a Unix socket that answers every call from scripts
// and logs every call it gets.
//
//   auto emu = orvex_stand_in::OrvexStandIn::Start(dir + "/orvex_0_grpc.sock");
//   orvex::v1::EmulatorStatus status;
//   status.set_phase(orvex::v1::PHASE_RUNNING);
//   emu->Reply("GetStatus", status);
//   ... dial emu->SocketPath() ...
//   std::vector<orvex_stand_in::Call> calls = emu->CallsTo("GetStatus");
//
// Unary calls: a scripted answer (a message, or a status code and text), or a
// script from the request bytes to an answer; an unscripted call gets the
// empty answer message. Streaming calls: a scripted list of messages sent in
// order, then either the end status or, when held open, the stream stays open
// and `Push` sends further messages to every open stream of that method until
// `EndStreams`, the client's cancellation or `Stop`.
//
// Names are method names ("GetStatus"); the call log holds the full method
// name ("/orvex.v1.OrvexService/GetStatus") and the request in wire form.
//
// Threads: gRPC's server threads; every member may be called from any thread
// while the server runs. Stop (and the destructor) ends open streams, shuts the
// server down and removes the socket file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace lumora::orvex_stand_in {

struct Call {
  std::string method;   // "/orvex.v1.OrvexService/GetStatus"
  std::string request;  // the request in wire form
};

struct Answer {
  int code = 0;          // a gRPC status code; 0 answers `response`
  std::string message;   // the status text of a failure
  std::string response;  // the answer in wire form
};

using Script = std::function<Answer(const std::string& request)>;

// The wire form of a message (for Answer::response and Push).
std::string Encode(const google::protobuf::MessageLite& message);

class OrvexStandIn {
 public:
  // Null when the server cannot start (the reason is printed to stderr).
  static std::unique_ptr<OrvexStandIn> Start(const std::string& socket_path);
  ~OrvexStandIn();
  OrvexStandIn(const OrvexStandIn&) = delete;
  OrvexStandIn& operator=(const OrvexStandIn&) = delete;

  const std::string& SocketPath() const { return socket_path_; }

  void Reply(std::string_view method, const google::protobuf::MessageLite& response);
  void ReplyStatus(std::string_view method, int code, std::string message);
  void Handle(std::string_view method, Script script);

  // A streaming method's messages (wire form); afterwards the stream ends with
  // `code`/`message`, or stays open when `hold_open`.
  void ReplyStream(std::string_view method, std::vector<std::string> messages,
                   bool hold_open = false, int code = 0, std::string message = {});
  // Sends a message to every open stream of `method`; the number reached.
  int Push(std::string_view method, const google::protobuf::MessageLite& message);
  // Ends every open stream (status OK).
  void EndStreams();
  int OpenStreams() const;
  bool WaitForOpenStreams(int n, std::chrono::milliseconds timeout) const;

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(std::string_view method) const;
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

  struct Impl;

 private:
  OrvexStandIn(std::unique_ptr<Impl> impl, std::string socket_path);
  std::unique_ptr<Impl> impl_;
  std::string socket_path_;
};

}  // namespace lumora::orvex_stand_in
