// The one-line log text of records, with secret fields masked.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>

#include "core/jsonquote/jsonquote.h"
#include "schema/codec.h"
#include "schema/internal/plan.h"
#include "schema/internal/text.h"

namespace lumora::schema {
namespace {

namespace pb = google::protobuf;
using CppType = pb::FieldDescriptor::CppType;

constexpr std::string_view kMask = "<redacted>";

// 24 bytes hold the longest 64-bit integer, 20 characters with its sign, so to_chars can't run out
// of room and its error code is ignored.
template <typename T>
void AppendNumber(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;
  out.append(buf, end);
}

// Declared ahead because AppendValue and AppendMessage call each other for nested records.
void AppendMessage(std::string& out, const pb::Message& record, int depth);

// Appends one value without its name. index picks an element of a repeated field; a negative one
// means the field is singular. The two must match the field, because reflection does not accept a
// singular getter on a repeated field or the reverse.
void AppendValue(std::string& out, const pb::Message& record, const pb::FieldDescriptor* field,
                 int index, int depth) {
  const pb::Reflection* r = record.GetReflection();
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32:
      AppendNumber(out,
                   rep ? r->GetRepeatedInt32(record, field, index) : r->GetInt32(record, field));
      break;
    case CppType::CPPTYPE_INT64:
      AppendNumber(out,
                   rep ? r->GetRepeatedInt64(record, field, index) : r->GetInt64(record, field));
      break;
    case CppType::CPPTYPE_UINT32:
      AppendNumber(out,
                   rep ? r->GetRepeatedUInt32(record, field, index) : r->GetUInt32(record, field));
      break;
    case CppType::CPPTYPE_UINT64:
      AppendNumber(out,
                   rep ? r->GetRepeatedUInt64(record, field, index) : r->GetUInt64(record, field));
      break;
    case CppType::CPPTYPE_DOUBLE: {
      const double v =
          rep ? r->GetRepeatedDouble(record, field, index) : r->GetDouble(record, field);
      // NaN is the one value unequal to itself. The number writer refuses it and the infinities,
      // so they get words of their own here.
      if (!internal::AppendEcmaNumber(out, v)) out += v != v ? "nan" : (v > 0 ? "inf" : "-inf");
      break;
    }
    case CppType::CPPTYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(record, field, index) : r->GetFloat(record, field);
      if (!internal::AppendEcmaNumber(out, v)) out += v != v ? "nan" : (v > 0 ? "inf" : "-inf");
      break;
    }
    case CppType::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(record, field, index) : r->GetBool(record, field)) ? "true"
                                                                                          : "false";
      break;
    case CppType::CPPTYPE_ENUM:
      // The raw number is fetched rather than a value descriptor, so a number the schema doesn't
      // list still reaches EnumValueName as it is.
      out += EnumValueName(*field->enum_type(), rep ? r->GetRepeatedEnumValue(record, field, index)
                                                    : r->GetEnumValue(record, field));
      break;
    case CppType::CPPTYPE_STRING: {
      // Reflection may build the string in scratch and return a reference to it, so scratch has to
      // live until Append is done.
      std::string scratch;
      core::jsonquote::Append(out,
                              rep ? r->GetRepeatedStringReference(record, field, index, &scratch)
                                  : r->GetStringReference(record, field, &scratch),
                              core::jsonquote::Style::kLogSafe);
      break;
    }
    case CppType::CPPTYPE_MESSAGE:
      out += "{";
      AppendMessage(
          out, rep ? r->GetRepeatedMessage(record, field, index) : r->GetMessage(record, field),
          depth + 1);
      // AppendMessage puts a space before each field, so a brace that is still last means nothing
      // was written: {} against { a: 1 }.
      out += out.back() == '{' ? "}" : " }";
      break;
  }
}

void AppendMessage(std::string& out, const pb::Message& record, int depth) {
  // Bounds the recursion on deeply nested data; the outermost record has depth 0.
  if (depth > 100) {
    out += " ...";
    return;
  }
  const internal::MessagePlan& plan = internal::PlanFor(record.GetDescriptor());
  const pb::Reflection* r = record.GetReflection();
  std::vector<const pb::FieldDescriptor*> set;
  r->ListFields(record, &set);
  // ListFields gives field-number order; the log text follows the record's
  // declaration order like the JSON form.
  for (const internal::FieldPlan& f : plan.fields) {
    // ListFields returns only what is set, so empty lists and zero scalars without presence don't
    // show up in the log text.
    if (std::find(set.begin(), set.end(), f.field) == set.end()) continue;
    out += ' ';
    out += f.field->name();
    // Comes before any look at the value, so a secret list or record is masked whole, without
    // showing its size.
    if (f.secret) {
      out += ": ";
      out += kMask;
      continue;
    }
    const bool message = f.field->cpp_type() == CppType::CPPTYPE_MESSAGE;
    if (f.field->is_repeated()) {
      out += message ? " [" : ": [";
      const int size = r->FieldSize(record, f.field);
      // A map comes through here too, as a list of entry records with key and value.
      for (int i = 0; i < size; ++i) {
        if (i > 0) out += ", ";
        AppendValue(out, record, f.field, i, depth);
      }
      out += ']';
      continue;
    }
    out += message ? " " : ": ";
    AppendValue(out, record, f.field, -1, depth);
  }
  const pb::UnknownFieldSet& unknown = r->GetUnknownFields(record);
  if (!unknown.empty()) {
    // Only the numbers: unknown data may be a secret of a newer schema.
    std::vector<int> numbers;
    for (int i = 0; i < unknown.field_count(); ++i) numbers.push_back(unknown.field(i).number());
    // unique drops only equal neighbours, hence the sort: 99, 5, 99 becomes 5, 99.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    out += " unknown_fields: [";
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) out += ", ";
      AppendNumber(out, numbers[i]);
    }
    out += ']';
  }
}

}  // namespace

std::string LogText(const Message& record) {
  std::string out;
  AppendMessage(out, record, 0);
  // Removes the space before the first field; a record with nothing set gives an empty string.
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

}  // namespace lumora::schema
