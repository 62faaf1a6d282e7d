// The DevTools client of one launcher page: commands, evaluations and
// screencast acknowledgements over the page's WebSocket, every wait bounded.

#include <limits>

#include <nlohmann/json.hpp>

#include "core/scopex/scope_exit.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic::internal {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kDialBound = 1s;
constexpr auto kCommandBound = 5s;
constexpr auto kCloseBound = 500ms;
// Lower limit of the computed buffer size, and the size used when the request cannot be
// serialized.
constexpr std::size_t kMinWriteBuffer = 8192;

TimePoint Now() { return std::chrono::steady_clock::now(); }

Error Decoded(const json::exception& e) { return errors::New(e.what()); }

// The command as written: its JSON text and a line feed.
std::string CommandText(std::int64_t id, std::string_view method, std::string_view params_json) {
  json cmd = {{"id", id}, {"method", std::string(method)}};
  // Parameters that are not JSON throw here, and WriteCommand turns that into an error. Empty ones
  // leave the member out.
  if (!params_json.empty()) cmd["params"] = json::parse(params_json);
  return cmd.dump() + "\n";
}

// The browser holds its answer until a returned promise settles (awaitPromise) and sends the value
// itself instead of a handle to it (returnByValue); the evaluation below relies on both.
json EvaluateRequest(std::int64_t id, std::string_view expression) {
  // Keys in the order of the request record.
  json params = json::object();
  params["expression"] = std::string(expression);
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  params["userGesture"] = true;
  return json{{"id", id}, {"method", "Runtime.evaluate"}, {"params", std::move(params)}};
}

// One incoming message, an answer or an event. Events carry no id, so id stays empty and equals no
// id that was sent. A null error member counts as no error.
struct Message {
  std::optional<std::int64_t> id;
  std::string method;
  json params;
  json result;
  bool has_error = false;
  std::string error_message;
};

// Checks the shape of id, method and error, but copies params and result as they are, so callers
// must check those before use. Library exceptions end in the catch and come back as errors.
Result<Message> DecodeMessage(const std::string& text) {
  Message m;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) return Fail(errors::New("CDP message is not an object"));
    if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
      // A signed 64-bit integer, nothing else (a fraction or a text does not
      // decode).
      const bool fits = it->is_number_integer() &&
                        (!it->is_number_unsigned() ||
                         it->get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      // The parser keeps non-negative integers as unsigned, so the upper limit needs its own test:
      // 9223372036854775807 passes, 9223372036854775808 is refused instead of wrapping to a
      // negative id.
      if (!fits)
        return Fail(errors::Newf("decode CDP message: id {} is not an integer", it->dump()));
      m.id = it->get<std::int64_t>();
    }
    if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
      m.method = it->get<std::string>();
    }
    if (auto it = doc.find("params"); it != doc.end()) m.params = *it;
    if (auto it = doc.find("result"); it != doc.end()) m.result = *it;
    if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(errors::New("decode CDP message: error is not an object"));
      m.has_error = true;
      // The code is only checked for its kind; errors report the message alone.
      if (auto code = it->find("code");
          code != it->end() && !code->is_null() && !code->is_number_integer()) {
        return Fail(errors::New("decode CDP message: error code is not an integer"));
      }
      if (auto msg = it->find("message"); msg != it->end() && !msg->is_null()) {
        if (!msg->is_string()) {
          return Fail(errors::New("decode CDP message: error message is not a text"));
        }
        m.error_message = msg->get<std::string>();
      }
    }
  } catch (const json::exception& e) {
    return Fail(Decoded(e));
  }
  return m;
}

}  // namespace

EvaluateError::EvaluateError(Error cause, bool attempted, bool succeeded, bool received)
    : ErrorInfo(cause ? cause.message() : std::string(),
                cause ? std::vector<Error>{cause} : std::vector<Error>{}),
      write_attempted(attempted),
      write_succeeded(succeeded),
      response_received(received) {}

// Gives three false flags for an error that carries no EvaluateError, such as a failed dial, which
// reads the same as a request that was never written.
EvaluateState CDPEvaluateState(const Error& err) {
  const auto* e = errors::As<EvaluateError>(err);
  if (e == nullptr) return {};
  return {e->write_attempted, e->write_succeeded, e->response_received};
}

TimePoint EpicCDPDeadline(const Context& ctx) { return ctx.Deadline().value_or(Now() + 1s); }

// The sooner of 5 s from now and the context's deadline: a context with 2 s left gives 2 s, one
// with 10 s left or no deadline gives 5 s.
TimePoint EpicCDPIODeadline(const Context& ctx) {
  const TimePoint io = Now() + 5s;
  if (auto d = ctx.Deadline(); d && *d < io) return *d;
  return io;
}

// Builds the request as the evaluation does, with the one-digit id 1, and adds one byte for the
// line feed. An expression that cannot be serialized, such as one with invalid UTF-8, gets the
// minimum here; its error comes up when it is evaluated.
std::size_t EpicCDPEvaluateWriteBufferSize(std::string_view expression) {
  try {
    const std::size_t n = EvaluateRequest(1, expression).dump().size() + 1;
    return std::max(n, kMinWriteBuffer);
  } catch (const json::exception&) {
    return kMinWriteBuffer;
  }
}

Result<std::unique_ptr<CDPClient>> DialCDPWithWriteBuffer(const Context& ctx, std::string_view url,
                                                          std::size_t write_buffer) {
  auto [dial_ctx, cancel] = context::WithTimeout(ctx, kDialBound);
  auto ws = platform::devtoolsnet::Dial(dial_ctx, url, kDialBound, kMaxCDPBody, write_buffer);
  // The dial context ends here in both cases; later reads and writes bring their own contexts.
  cancel();
  if (!ws) return Fail(ws.error());
  return std::make_unique<CDPClient>(std::move(*ws), write_buffer);
}

// Runs fn on a fresh connection and closes it afterwards. The connected flag lets the caller tell
// a failed dial (false) from an error of fn (true). The client dies on return, so fn must not keep
// the reference. An error of the close is dropped in favour of fn's result.
Error WithEpicCDPClientWriteBuffer(const Context& ctx, std::string_view url,
                                   std::size_t write_buffer, bool* connected,
                                   const std::function<Error(CDPClient&)>& fn) {
  *connected = false;
  auto client = DialCDPWithWriteBuffer(ctx, url, write_buffer);
  if (!client) return client.error();
  *connected = true;
  Error err = fn(**client);
  (void)(*client)->Close();
  return err;
}

CDPClient::~CDPClient() { (void)Close(); }

Error CDPClient::Close() {
  if (!ws_) return nullptr;
  // The transport sends the close frame (status 1000) within the bound and
  // closes the connection whatever that send gave; the close's error is ours.
  Error err = ws_->Close(kCloseBound);
  // Dropping the transport makes a second Close, and the one in the destructor, return without
  // doing anything.
  ws_.reset();
  return err;
}

// Only writes; the caller picks the id and decides whether to read the answer.
Error CDPClient::WriteCommand(const Context& ctx, std::int64_t id, std::string_view method,
                              std::string_view params_json) {
  if (!ws_) return errors::New("Epic CDP client is not connected");
  std::string text;
  try {
    text = CommandText(id, method, params_json);
  } catch (const json::exception& e) {
    return Decoded(e);
  }
  return ws_->WriteText(ctx, text, EpicCDPIODeadline(ctx));
}

// Sends a command and reads until its answer arrives, dropping everything else on the way, events
// included. The result of the answer is not returned, only its success or error.
Error CDPClient::Call(const Context& parent, std::string_view method,
                      std::string_view params_json) {
  auto [ctx, cancel] = context::WithTimeout(parent, kCommandBound);
  core::scopex::ScopeExit guard{[cancel = cancel] { cancel(); }};
  // Each command takes a new id, even if its write then fails, so a late answer to an earlier
  // command cannot be taken for this one.
  const std::int64_t id = ++next_;
  RETURN_IF_ERROR(WriteCommand(ctx, id, method, params_json));
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // The read deadline never passes the deadline of ctx, so a steady flow of events cannot
    // stretch the command beyond its bound.
    ASSIGN_OR_RETURN(std::string text, ws_->ReadText(ctx, EpicCDPIODeadline(ctx)));
    ASSIGN_OR_RETURN(Message m, DecodeMessage(text));
    if (m.id != id) continue;
    if (m.has_error) return errors::Newf("CDP {} failed: {}", method, m.error_message);
    return nullptr;
  }
}

Result<std::string> CDPClient::Evaluate(const Context& parent, std::string_view expression) {
  auto [ctx, cancel] = context::WithTimeout(parent, kCommandBound);
  auto out = EvaluateWithDeadline(ctx, expression);
  cancel();
  return out;
}

// Evaluates under the caller's deadline, or the command bound when there is none. Failures come
// back as an EvaluateError whose flags tell how far the request got, so a caller can tell a script
// that was never sent from one that may have run.
Result<std::string> CDPClient::EvaluateWithDeadline(const Context& parent,
                                                    std::string_view expression) {
  Context ctx = parent;
  std::function<void()> cancel = [] {};
  if (!parent.Deadline()) {
    auto [c, f] = context::WithTimeout(parent, kCommandBound);
    ctx = c;
    cancel = f;
  }
  // Declared after cancel, which it holds by reference, so it runs while cancel still exists.
  core::scopex::ScopeExit guard{[&cancel] { cancel(); }};
  bool attempted = false, succeeded = false, received = false;
  // Captures the flags by reference: each failure records their values at that moment, not those
  // from the start.
  auto fail = [&](Error cause) {
    return Fail(
        Error(std::make_shared<EvaluateError>(std::move(cause), attempted, succeeded, received)));
  };
  if (!ws_) return fail(errors::New("Epic CDP client is not connected"));
  const std::int64_t id = ++next_;
  // Taken once, so the write and all reads share one time limit instead of each getting its own.
  const TimePoint deadline = EpicCDPDeadline(ctx);
  std::string text;
  try {
    text = EvaluateRequest(id, expression).dump() + "\n";
  } catch (const json::exception& e) {
    return fail(Decoded(e));
  }
  // Set before the write, because a write that fails may already have sent something; attempted
  // without succeeded leaves open whether the page got the request.
  attempted = true;
  if (Error err = ws_->WriteText(ctx, text, deadline); err) return fail(err);
  succeeded = true;
  Message answer;
  while (true) {
    if (ctx.Done()) return fail(ctx.Err());
    auto read = ws_->ReadText(ctx, deadline);
    if (!read) return fail(read.error());
    auto m = DecodeMessage(*read);
    if (!m) return fail(m.error());
    if (m->id != id) continue;
    answer = std::move(*m);
    break;
  }
  // Set before the answer is judged: a refused command, a throwing script and a result of the
  // wrong kind all count as received.
  received = true;
  if (answer.has_error) {
    return fail(errors::Newf("CDP Runtime.evaluate failed: {}", answer.error_message));
  }
  json inner;
  json exception;
  try {
    if (!answer.result.is_object()) {
      // Thrown only to reach the catch below, which reports it the same way as the library's own
      // errors.
      throw json::type_error::create(
          302, "type must be object, but is " + std::string(answer.result.type_name()), nullptr);
    }
    // A missing or null result leaves inner null. No value is then found, and the evaluation ends
    // in the "cannot decode JSON null" error.
    if (auto r = answer.result.find("result"); r != answer.result.end()) {
      if (!r->is_object() && !r->is_null()) {
        throw json::type_error::create(302, "result must be an object", nullptr);
      }
      inner = *r;
    }
    if (auto ex = answer.result.find("exceptionDetails"); ex != answer.result.end()) {
      exception = *ex;
    }
  } catch (const json::exception& e) {
    return fail(Decoded(e));
  }
  // Must come before the value is looked at, since a throwing script also gives a result, which
  // describes the thrown object.
  if (!exception.is_null()) {
    return fail(errors::Newf("Epic CDP page evaluation failed: {}", exception.dump()));
  }
  std::string type;
  json value;
  if (inner.is_object()) {
    if (auto t = inner.find("type"); t != inner.end() && t->is_string())
      type = t->get<std::string>();
    if (auto v = inner.find("value"); v != inner.end()) value = *v;
  }
  // An undefined result has no value member, so without this test it would be reported as a null.
  if (type == "undefined") return fail(errors::New("Epic CDP page evaluation returned undefined"));
  // Scripts must return a text. An expression such as ({a: 1}) arrives as an object and fails
  // here; JSON.stringify({a: 1}) passes.
  if (!value.is_string()) {
    return fail(errors::Wrap(errors::Newf("cannot decode JSON {} into a text",
                                          value.is_null() ? "null" : value.type_name()),
                             "decode Epic CDP evaluation result"));
  }
  return value.get<std::string>();
}

// Reads the session number from the params of a frame event and sends it back without waiting for
// the answer. Later reads pass over that answer, as its id is not the one they look for.
Error CDPClient::AcknowledgeScreencastFrame(const Context& ctx, std::string_view params_json) {
  std::int64_t session = 0;
  try {
    const json p = json::parse(params_json);
    session = p.at("sessionId").get<std::int64_t>();
  } catch (const json::exception& e) {
    return errors::Wrap(Decoded(e), "decode Epic CDP screencast frame");
  }
  const std::int64_t id = ++next_;
  return WriteCommand(ctx, id, "Page.screencastFrameAck", json{{"sessionId", session}}.dump());
}

// Returns only with an error: the loop has no successful end and runs until a write, read or
// decode fails or the browser refuses the screencast. The callback runs on the calling thread
// between reads, so a slow one delays the next read.
Error CDPClient::ObserveTargetVisibility(const Context& ctx,
                                         const std::function<void(bool)>& on_visible) {
  if (!ws_) return errors::New("Epic CDP client is not connected");
  const std::int64_t id = ++next_;
  // Only the visibility events matter here, so the frames are kept as small and rare as possible:
  // 1 by 1 pixel, lowest quality, one in 60.
  const json params = {
      {"format", "jpeg"}, {"quality", 1}, {"maxWidth", 1}, {"maxHeight", 1}, {"everyNthFrame", 60}};
  RETURN_IF_ERROR(WriteCommand(ctx, id, "Page.startScreencast", params.dump()));
  while (true) {
    // With a deadline in ctx, that deadline ends the observation. Without one, each read gets a
    // new 1 s, so a silent second ends it.
    ASSIGN_OR_RETURN(std::string text, ws_->ReadText(ctx, EpicCDPDeadline(ctx)));
    ASSIGN_OR_RETURN(Message m, DecodeMessage(text));
    if (m.method == "Page.screencastVisibilityChanged") {
      bool visible = false;
      try {
        visible = m.params.at("visible").get<bool>();
      } catch (const json::exception& e) {
        return errors::Wrap(Decoded(e), "decode Epic CDP visibility event");
      }
      on_visible(visible);
    } else if (m.method == "Page.screencastFrame") {
      // The browser holds back further frames until earlier ones are acknowledged. Missing params
      // become "{}", which then fails for want of a sessionId.
      RETURN_IF_ERROR(AcknowledgeScreencastFrame(ctx, m.params.is_null() ? "{}" : m.params.dump()));
    } else if (m.id == id && m.has_error) {
      return errors::Newf("CDP Page.startScreencast failed: {}", m.error_message);
    }
  }
}

}  // namespace lumora::stores::epic::internal
