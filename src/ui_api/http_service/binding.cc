// Request binding: the URL query of a GET, the JSON body of every other verb.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/textx/textx.h"
#include "schema/codec.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/http_service/internal/json_text.h"

namespace lumora::ui_api::http_service {
namespace pb = google::protobuf;
namespace {

// Query unescaping ('+' is a space); false on a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  std::optional<std::string> decoded =
      core::textx::PercentDecode(in, core::textx::Plus::kSpace, core::textx::BadEscape::kFail);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// The pairs of a query in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    // With no '&' left, amp is npos: substr takes the rest as the pair and query becomes empty,
    // which ends the loop. So "a=1&&b" gives ("a", "1") and ("b", ""), and the empty piece between
    // the two '&' is passed over.
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "k=a=b" gives the value "a=b". Splitting comes before
    // unescaping, so an encoded %3D or %26 stays part of the text.
    const std::size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Takes exactly these twelve spellings, case included: "True" is read, while "tRUE", "yes" and the
// empty string are errors that leave out as it was.
Error ParseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, Error();
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, Error();
  }
  return errors::Newf("parsing \"{}\": invalid syntax", v);
}

// Reads the whole of v as a decimal number and writes out only on success. The bounds come from T:
// "3000000000" is out of range for std::int32_t but fits std::uint32_t.
template <typename T>
Error ParseInt(std::string_view v, T& out) {
  std::string_view digits = v;
  // from_chars takes no leading '+', so it is dropped by hand for signed types; for unsigned ones
  // "+5" stays a syntax error.
  if constexpr (std::is_signed_v<T>) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
  }
  if (digits.empty()) return errors::Newf("parsing \"{}\": invalid syntax", v);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return errors::Newf("parsing \"{}\": value out of range", v);
  }
  // from_chars stops at the first character it cannot use, so "12x" reads as 12 with end short of
  // the text; the second test makes that an error.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Newf("parsing \"{}\": invalid syntax", v);
  }
  out = value;
  return Error();
}

// strtod does the reading, so hexadecimal, "inf" and "nan" spellings are accepted too. The checks
// around it refuse leading blanks, trailing text and values too large for T.
template <typename T>
Error ParseFloat(const std::string& v, T& out) {
  if (v.empty() || std::isspace(static_cast<unsigned char>(v.front()))) {
    return errors::Newf("parsing \"{}\": invalid syntax", v);
  }
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) return errors::Newf("parsing \"{}\": invalid syntax", v);
  // ERANGE can also mean underflow, and only overflow is refused: "1e400" fails, while "1e-400" is
  // taken as the tiny or zero value strtod gives. A literal "inf" leaves errno at 0 and passes.
  if (errno == ERANGE && std::isinf(d))
    return errors::Newf("parsing \"{}\": value out of range", v);
  if constexpr (std::is_same_v<T, float>) {
    // A finite double can still be too large for a float: "1e39" is above the float limit of about
    // 3.4e38, and must not reach the cast below.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
      return errors::Newf("parsing \"{}\": value out of range", v);
    }
  }
  out = static_cast<T>(d);
  return Error();
}

// Decodes `{"<key>": <json>}` into a scratch record and moves the field over.
Error SetFromJson(pb::Message& target, const pb::FieldDescriptor& f, const std::string& json) {
  // The scratch record has target's own type, which SwapFields requires. Decoding goes there
  // first, so text that fails to decode leaves target unchanged.
  std::unique_ptr<pb::Message> scratch(target.New());
  const std::string text = "{" + internal::QuoteJson(internal::JsonKey(f)) + ":" + json + "}";
  if (Error err = schema::DecodeJson(text, scratch.get()); err) return err;
  target.GetReflection()->SwapFields(&target, scratch.get(), {&f});
  return Error();
}

// One value of a scalar field (singular or an element of a list).
Error SetScalar(pb::Message& target, const pb::FieldDescriptor& f, const std::string& v) {
  const pb::Reflection& r = *target.GetReflection();
  const bool rep = f.is_repeated();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      bool b = false;
      RETURN_IF_ERROR(ParseBool(v, b));
      rep ? r.AddBool(&target, &f, b) : r.SetBool(&target, &f, b);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      std::int32_t n = 0;
      RETURN_IF_ERROR(ParseInt(v, n));
      rep ? r.AddInt32(&target, &f, n) : r.SetInt32(&target, &f, n);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      std::int64_t n = 0;
      RETURN_IF_ERROR(ParseInt(v, n));
      rep ? r.AddInt64(&target, &f, n) : r.SetInt64(&target, &f, n);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      std::uint32_t n = 0;
      RETURN_IF_ERROR(ParseInt(v, n));
      rep ? r.AddUInt32(&target, &f, n) : r.SetUInt32(&target, &f, n);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      std::uint64_t n = 0;
      RETURN_IF_ERROR(ParseInt(v, n));
      rep ? r.AddUInt64(&target, &f, n) : r.SetUInt64(&target, &f, n);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      float x = 0;
      RETURN_IF_ERROR(ParseFloat(v, x));
      rep ? r.AddFloat(&target, &f, x) : r.SetFloat(&target, &f, x);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double x = 0;
      RETURN_IF_ERROR(ParseFloat(v, x));
      rep ? r.AddDouble(&target, &f, x) : r.SetDouble(&target, &f, x);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor& type = *f.enum_type();
      if (schema::EnumWrittenByNumber(type)) {
        return errors::Newf("cannot read enum {} from a string", type.full_name());
      }
      const int n = schema::EnumFromJsonName(type, v);
      rep ? r.AddEnumValue(&target, &f, n) : r.SetEnumValue(&target, &f, n);
      return Error();
    }
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes share the string cpp_type, but SetField sends them, like records, through JSON
      // before this point; either one arriving here ends in the error below.
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) break;
      rep ? r.AddString(&target, &f, v) : r.SetString(&target, &f, v);
      return Error();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return errors::New("unsupported field kind");
}

// values must not be empty, since front() is read without a check; BindQuery calls this only for
// fields with a match. A singular field takes the first value and ignores later ones.
Error SetField(pb::Message& target, const pb::FieldDescriptor& f,
               const std::vector<const std::string*>& values) {
  // Records, maps and bytes: the first value as JSON text; a failure is ignored.
  if (f.is_map() || f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE ||
      f.type() == pb::FieldDescriptor::TYPE_BYTES) {
    if (f.is_repeated() && !f.is_map()) {
      // A list of records: each value is one record's JSON text.
      nlohmann::json arr = nlohmann::json::array();
      for (const std::string* v : values) {
        nlohmann::json el = nlohmann::json::parse(*v, nullptr, false);
        // One value that is not valid JSON drops the whole list: the field stays as it was and no
        // error is reported.
        if (el.is_discarded()) return Error();
        arr.push_back(std::move(el));
      }
      (void)SetFromJson(target, f, arr.dump());
      return Error();
    }
    (void)SetFromJson(target, f, *values.front());
    return Error();
  }
  if (f.is_repeated()) {
    for (const std::string* v : values) RETURN_IF_ERROR(SetScalar(target, f, *v));
    return Error();
  }
  return SetScalar(target, f, *values.front());
}

// True when every member of `value` (and of the records within) names a field
// of `type`.
bool KnownMembersOnly(const nlohmann::json& value, const pb::Descriptor& type);

// An exact match wins over a case-insensitive one wherever it stands. With fields "ID" and then
// "id", key "id" returns the second and "Id" the first, because the scan goes on after noting a
// fold match.
const pb::FieldDescriptor* FindMember(const pb::Descriptor& type, const std::string& key) {
  const pb::FieldDescriptor* fold = nullptr;
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor* f = type.field(i);
    const std::string name = internal::JsonKey(*f);
    if (name == key) return f;
    if (fold == nullptr && name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      fold = f;
    }
  }
  return fold;
}

bool KnownMembersOnly(const nlohmann::json& value, const pb::Descriptor& type) {
  if (!value.is_object()) return true;  // the decoder judges the kind
  for (auto it = value.begin(); it != value.end(); ++it) {
    const pb::FieldDescriptor* f = FindMember(type, it.key());
    if (f == nullptr) return false;
    // Keys of a map are data rather than field names, so its content is not walked; scalars have
    // no members to check.
    if (f->is_map() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const pb::Descriptor& sub = *f->message_type();
    if (it.value().is_array()) {
      for (const auto& el : it.value()) {
        if (!KnownMembersOnly(el, sub)) return false;
      }
    } else if (!KnownMembersOnly(it.value(), sub)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Walks the record's fields, not the query, so keys that match no field are ignored. The first
// field that fails stops the binding, with earlier fields already set.
Error BindQuery(const std::vector<std::pair<std::string, std::string>>& values, Message& target) {
  const pb::Descriptor& type = *target.GetDescriptor();
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& f = *type.field(i);
    std::vector<const std::string*> found;
    // The camel name is tried only when the JSON key found nothing; the two are not merged. found
    // points into values in query order, so a list keeps the order of the URL.
    for (const std::string& key : {internal::JsonKey(f), internal::CamelName(f)}) {
      for (const auto& [k, v] : values) {
        if (k == key) found.push_back(&v);
      }
      if (!found.empty()) break;
    }
    if (found.empty()) continue;
    if (Error err = SetField(target, f, found); err) {
      return errors::Wrapf(err, "field {}", internal::CamelName(f));
    }
  }
  return Error();
}

Error DefaultBinding(const Context&, const http_server::Request& req, Message& target) {
  if (req.method == "GET") {
    return errors::Wrap(BindQuery(ParseQuery(req.query), target), "binding: query");
  }
  const std::string& body = req.body;
  if (req.path.starts_with("/accounts/")) {
    // Each failure below returns this one fixed error, so neither the body's text nor the parser's
    // message gets into it.
    const Error invalid = errors::New("binding: invalid account request");
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    // The body is parsed twice: here as a generic tree to refuse unknown members, then by the
    // schema decoder to fill target. An empty body does not parse and is refused.
    if (value.is_discarded() || !KnownMembersOnly(value, *target.GetDescriptor())) return invalid;
    if (schema::DecodeJson(body, &target)) return invalid;
    return Error();
  }
  return errors::Wrap(schema::DecodeJson(body, &target), "binding: json unmarshal");
}

}  // namespace lumora::ui_api::http_service
