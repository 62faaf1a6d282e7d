/*
 * Decodes one install-flow step from a script's JSON and turns its failure fields into errors.
 * Decode is strict: a present key of the wrong kind fails the whole step. The Param readers, meant
 * for the maps inside a decoded Result, are lenient and fall back to an empty text, 0 or false, so
 * callers cannot tell a missing key from a wrong kind.
 */
#include "stores/cdpinstallflow/cdpinstallflow.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/textx/textx.h"

namespace lumora::stores::cdpinstallflow {
namespace {

using cdptracking::FieldValue;
using core::textx::TrimSpace;

// The pointer refers into `f`, so it must not outlive the map or the entry.
const FieldValue* Find(const Fields& f, std::string_view key) {
  auto it = f.find(std::string(key));
  return it == f.end() ? nullptr : &it->second;
}

::lumora::Error ReadText(const Fields& f, const char* key, std::string& out) {
  const FieldValue* v = Find(f, key);
  if (v == nullptr || v->absent()) return nullptr;
  if (v->text() == nullptr) return errors::Newf("\"{}\" is not a text", key);
  out = *v->text();
  return nullptr;
}

::lumora::Error ReadMap(const Fields& f, const char* key, Fields& out) {
  const FieldValue* v = Find(f, key);
  if (v == nullptr || v->absent()) return nullptr;
  if (v->map() == nullptr) return errors::Newf("\"{}\" is not an object", key);
  out = *v->map();
  return nullptr;
}

::lumora::Error ReadInt(const Fields& f, const char* key, std::int64_t& out) {
  // Takes only a stored int64. A fraction such as 1.5 is an error here, whereas IntParam would
  // truncate it to 1.
  const FieldValue* v = Find(f, key);
  if (v == nullptr || v->absent()) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) {
    out = *i;
    return nullptr;
  }
  return errors::Newf("\"{}\" is not an integer", key);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(TrimSpace(t));
  }
  return {};
}

}  // namespace

std::string Error::Text(std::string_view code, std::string_view message) {
  if (std::string_view m = TrimSpace(message); !m.empty()) return std::string(m);
  if (std::string_view c = TrimSpace(code); !c.empty()) {
    return "install flow failed (" + std::string(c) + ")";
  }
  return "install flow failed";
}

// The base class is initialised before the members, so Text reads both strings before they are
// moved from.
Error::Error(std::string code, std::string message)
    : ErrorInfo(Text(code, message)), code_(std::move(code)), message_(std::move(message)) {}

::lumora::Result<Result> Decode(std::string_view json) {
  ::lumora::Result<Fields> f = cdptracking::FieldsFromJSON(json);
  if (!f.has_value()) return Fail(errors::Wrap(f.error(), "decode install flow result"));
  Result r;
  // A braced list is evaluated from left to right, so all the reads run and the loop then reports
  // the first error in this order.
  for (::lumora::Error err :
       {ReadText(*f, "status", r.Status), ReadText(*f, "action", r.Action),
        ReadMap(*f, "action_params", r.ActionParams), ReadInt(*f, "retry_after_ms", r.RetryAfterMS),
        ReadMap(*f, "continuation_context", r.ContinuationContext),
        ReadMap(*f, "tracking_params", r.TrackingParams), ReadText(*f, "reason", r.Reason),
        ReadText(*f, "failure_code", r.FailureCode),
        ReadText(*f, "failure_message", r.FailureMessage)}) {
    if (err) return Fail(errors::Wrap(err, "decode install flow result"));
  }
  return r;
}

::lumora::Error Failure(const Result& r, std::string_view fallback) {
  std::string code(TrimSpace(r.FailureCode));
  std::string message = FirstNonEmpty({r.FailureMessage, r.Reason, fallback});
  // Without this case an Error with neither code nor message would be made; callers get a plain
  // error that errors::As<Error> does not match.
  if (code.empty() && message.empty()) return errors::New("install flow failed");
  return ::lumora::Error(std::make_shared<Error>(std::move(code), std::move(message)));
}

::lumora::Error Reason(const Result& r, std::string_view fallback) {
  return errors::New(FirstNonEmpty({r.Reason, fallback}));
}

std::string StringParam(const Fields& params, std::string_view key) {
  const FieldValue* v = Find(params, key);
  if (v == nullptr || v->text() == nullptr) return {};
  return std::string(TrimSpace(*v->text()));
}

std::int64_t IntParam(const Fields& params, std::string_view key) {
  const FieldValue* v = Find(params, key);
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<std::int64_t>(*u);
  if (const auto* d = std::get_if<double>(&v->v)) {
    // The limit is 2^63, which a double holds exactly although int64 ends one below it. Hence >=
    // at the top and < at the bottom, where -2^63 still fits. NaN and infinities also give 0,
    // because casting them would be undefined.
    if (!std::isfinite(*d) || *d >= 9.2233720368547758e18 || *d < -9.2233720368547758e18) {
      return 0;
    }
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const std::string* t = v->text()) {
    const std::string_view s = TrimSpace(*t);
    std::int64_t out = 0;
    const char* begin = s.data();
    // from_chars accepts a minus sign but no plus, so a leading plus is stepped over.
    if (!s.empty() && s.front() == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out, 10);
    // The number must use up the whole trimmed text: " 5 " gives 5, but "5x" stops at the x and
    // gives 0. Overflow sets `ec` and gives 0 as well.
    if (ec == std::errc() && end == s.data() + s.size() && begin != end) return out;
  }
  return 0;
}

bool BoolParam(const Fields& params, std::string_view key) {
  const FieldValue* v = Find(params, key);
  // No conversion is made: a text or a number under the key reads as false.
  if (v == nullptr || v->flag() == nullptr) return false;
  return *v->flag();
}

}  // namespace lumora::stores::cdpinstallflow
