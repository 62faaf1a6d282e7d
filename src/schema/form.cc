// Form encoding of records: the fields of requests to the server API.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>

#include "core/textx/textx.h"
#include "schema/codec.h"
#include "schema/internal/json_writer.h"
#include "schema/internal/plan.h"
#include "schema/internal/text.h"

namespace lumora::schema {
namespace {

namespace pb = google::protobuf;
using CppType = pb::FieldDescriptor::CppType;
using internal::FieldPlan;

// The longest 64-bit number, -9223372036854775808, takes 20 characters, so the 24-byte buffer
// cannot overflow and the error code can be ignored.
template <typename T>
void AppendInteger(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;
  out.append(buf, end);
}

Error NotANumber(const pb::FieldDescriptor* field) {
  return errors::Newf("field {} of {}: unsupported value: not a finite number", field->name(),
                      field->containing_type()->full_name());
}

// The form text of one value (index < 0: the singular value).
Error AppendFormValue(std::string& out, const pb::Message& record, const FieldPlan& plan,
                      int index) {
  const pb::FieldDescriptor* field = plan.field;
  const pb::Reflection* r = record.GetReflection();
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case CppType::CPPTYPE_INT32:
      AppendInteger(out,
                    rep ? r->GetRepeatedInt32(record, field, index) : r->GetInt32(record, field));
      return nullptr;
    case CppType::CPPTYPE_INT64:
      AppendInteger(out,
                    rep ? r->GetRepeatedInt64(record, field, index) : r->GetInt64(record, field));
      return nullptr;
    case CppType::CPPTYPE_UINT32:
      AppendInteger(out,
                    rep ? r->GetRepeatedUInt32(record, field, index) : r->GetUInt32(record, field));
      return nullptr;
    case CppType::CPPTYPE_UINT64:
      AppendInteger(out,
                    rep ? r->GetRepeatedUInt64(record, field, index) : r->GetUInt64(record, field));
      return nullptr;
    // Enums go out as their number here, even where the JSON plan writes them by name.
    case CppType::CPPTYPE_ENUM:
      AppendInteger(out, rep ? r->GetRepeatedEnumValue(record, field, index)
                             : r->GetEnumValue(record, field));
      return nullptr;
    case CppType::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(record, field, index) : r->GetBool(record, field)) ? "true"
                                                                                          : "false";
      return nullptr;
    case CppType::CPPTYPE_DOUBLE:
      if (!internal::AppendPlainDecimal(out, rep ? r->GetRepeatedDouble(record, field, index)
                                                 : r->GetDouble(record, field))) {
        return NotANumber(field);
      }
      return nullptr;
    case CppType::CPPTYPE_FLOAT:
      if (!internal::AppendPlainDecimal(
              out, rep ? r->GetRepeatedFloat(record, field, index) : r->GetFloat(record, field))) {
        return NotANumber(field);
      }
      return nullptr;
    case CppType::CPPTYPE_STRING: {
      std::string scratch;
      // The reference points either into the record or at scratch, so scratch has to live until v
      // has been appended.
      const std::string& v = rep ? r->GetRepeatedStringReference(record, field, index, &scratch)
                                 : r->GetStringReference(record, field, &scratch);
      out += field->type() == pb::FieldDescriptor::TYPE_BYTES ? internal::Base64Encode(v) : v;
      return nullptr;
    }
    // A nested record is sent as JSON text inside the form value. CollectFields has already
    // skipped absent ones, so no null is written in their place.
    case CppType::CPPTYPE_MESSAGE:
      if (rep) return internal::AppendJsonElement(out, record, plan, index);
      return internal::AppendJsonField(out, record, plan);
  }
  return nullptr;
}

// Fields with presence, and records, are empty only when unset: an optional int32 set to 0 is
// still sent as 0, while a plain int32 of 0 counts as empty and is left out.
bool IsEmpty(const pb::Message& record, const FieldPlan& plan) {
  const pb::FieldDescriptor* field = plan.field;
  const pb::Reflection* r = record.GetReflection();
  if (field->is_repeated()) return r->FieldSize(record, field) == 0;
  if (plan.scalar_presence || field->cpp_type() == CppType::CPPTYPE_MESSAGE) {
    return !r->HasField(record, field);
  }
  return internal::IsEmptyScalar(record, r, field);
}

Error CollectFields(const pb::Message& record, std::vector<FormField>& out, int depth) {
  // Only squashed records recurse here, so the depth counts squash levels and not the nesting
  // inside a JSON value.
  if (depth > 100) return errors::New("form fields nested too deep");
  const internal::MessagePlan& plan = internal::PlanFor(record.GetDescriptor());
  const pb::Reflection* r = record.GetReflection();
  for (const FieldPlan& f : plan.fields) {
    const pb::FieldDescriptor* field = f.field;
    if (IsEmpty(record, f)) {
      // A false bool without presence counts as empty and would vanish from the form; fields
      // marked this way send the word false instead. With presence, an unset field stays out.
      if (f.form_default_true && !f.scalar_presence) out.push_back({f.form_key, "false"});
      continue;
    }
    // The child's fields join the same list under their own keys, with no prefix from the parent,
    // so a key can occur twice.
    if (f.squash && !field->is_repeated() && field->cpp_type() == CppType::CPPTYPE_MESSAGE) {
      RETURN_IF_ERROR(CollectFields(r->GetMessage(record, field), out, depth + 1));
      continue;
    }
    std::string value;
    // Maps are repeated fields too, so this test must come before the list branch; the whole map
    // becomes one JSON object.
    if (f.is_map) {
      RETURN_IF_ERROR(internal::AppendJsonField(value, record, f));
    } else if (field->is_repeated()) {
      const int size = r->FieldSize(record, field);
      for (int i = 0; i < size; ++i) {
        if (i > 0) value += ',';
        RETURN_IF_ERROR(AppendFormValue(value, record, f, i));
      }
      // A list holding one empty string gives no text and is dropped, but two empty strings give a
      // single comma and are kept.
      if (value.empty()) continue;
    } else {
      RETURN_IF_ERROR(AppendFormValue(value, record, f, -1));
    }
    out.push_back({f.form_key, std::move(value)});
  }
  return nullptr;
}

}  // namespace

Result<std::vector<FormField>> FormFields(const Message& record) {
  std::vector<FormField> fields;
  RETURN_IF_ERROR(CollectFields(record, fields, 0));
  // Sorting makes the output order independent of the plan; being stable, it keeps fields with
  // equal keys in the order they were collected.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FormField& a, const FormField& b) { return a.key < b.key; });
  return fields;
}

Result<std::string> EncodeForm(const Message& record) {
  ASSIGN_OR_RETURN(std::vector<FormField> fields, FormFields(record));
  std::string out;
  for (const FormField& f : fields) {
    // Each field adds at least its equals sign, so a non-empty out means a field came before: a
    // with 1 and b with 2 give a=1&b=2.
    if (!out.empty()) out += '&';
    out += core::textx::QueryEscape(f.key);
    out += '=';
    out += core::textx::QueryEscape(f.value);
  }
  return out;
}

}  // namespace lumora::schema
