// The encodings of the records of the apis tree (proto/apis/...): binary, the
// JSON form of the user interface, the push channel and the server API's
// answers, the form encoding of requests to the server API, and a log text.
//
// Everything is driven by protobuf reflection and the schema options of
// apis/annotations.proto; any generated message of the apis tree can be passed.
// The functions keep no state of their own besides per-type tables that are
// built on first use and never change, so they may be called from any thread
// at once; a record itself must not be changed while it is being encoded.
//
// JSON written by EncodeJson:
//   - one key per field in declaration order (not field-number order); the key
//     is the field name as the schema spells it, or the field's json.name;
//   - every field is written unless json.omitempty is set and it is empty
//     (0, false, "", an absent record, an unset optional, no elements);
//   - an absent record and an unset optional are null;
//   - integers of every width are plain JSON numbers, or JSON strings of their
//     digits under json.string;
//   - float and double print as ECMAScript prints them; NaN and infinities
//     make the encoding fail;
//   - bytes are standard base64 with padding;
//   - enums by JSON name (the value's json_string option, else its name in
//     lower case), or by number when the enum is marked json.marshaler VALUE;
//     a number without a JSON name fails the whole encoding with the error
//     text "invalid value <N>" and nothing is returned;
//   - maps are objects with keys in byte order of their text.
//
// Unset versus empty lists: a protobuf list cannot tell "never set" from "set
// to no elements", so the difference is a property of the field: a list or map
// field without elements is written as null, unless the field carries the
// option (apis.json_empty_list) = true, when it is written as [] or {}. A
// record read from JSON that held [] for an unmarked field therefore writes
// null again. Where one answer of a type leaves a marked list out on purpose
// (a short form of the answer), the caller names that list in
// JsonOptions::unset_lists and it is written as null when it has no elements.
// Where the producer of a record sets all of its lists (the cloud-save
// prompts), the caller passes JsonOptions::empty_lists instead of marking the
// fields; the push hub and the reply render take that choice per push or reply.
//
// JSON read by DecodeJson (into a cleared record):
//   - keys match JSON keys exactly, else ignoring ASCII case; unknown keys are
//     ignored; null or a missing key leaves the field empty;
//   - an integer field takes a JSON integer that it can hold (no fraction, no
//     exponent, in range); under json.string only a JSON string of decimal
//     digits (with a leading '-' for signed fields);
//   - an enum written by name takes a string (a known JSON name gives its
//     number, any other text 0) or null (0); any other JSON value is an error.
//     An enum written by number takes a JSON integer in the 32-bit range;
//   - 64-bit integers never pass through a double.
//   Any error leaves the record in an unspecified state; discard it.
//
// Form fields (FormFields, EncodeForm): one field per field that holds a value,
// keyed by form.name, else the JSON key; empty fields are left out except a
// boolean whose default option is "true"; integers and enums as decimal
// numbers, booleans "true"/"false", text as it is, bytes as base64, floats as
// plain decimal text; a list as its elements' texts joined by ","; a nested
// record or a map as its JSON text (or, under form.squash, a nested record's
// own fields). An optional field that is set is sent even at 0. EncodeForm
// sorts the fields by key and URL-encodes them as "k=v&k2=v2".
//
// Log text (LogText): one line of the fields that hold a value, like protobuf's
// short debug text, except that the value of a field marked (apis.secret) is
// replaced by <redacted> and unknown fields are listed by number only. Use it,
// never DebugString(), to put a record into a log.
//
// Binary: protobuf's own wire encoding; unknown fields are kept and written
// back; maps are written in a deterministic order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace google::protobuf {
class EnumDescriptor;
class FieldDescriptor;
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace lumora::schema {

using Message = google::protobuf::Message;

// Binary.
std::string EncodeBinary(const Message& record);
// Replaces the contents of `record`. Fails on data that is not a valid
// encoding of the record's type.
Error DecodeBinary(std::string_view data, Message* record);

// JSON.
struct JsonOptions {
  // Lists and maps of the record itself (not of nested records) that this
  // answer leaves unset: written as null when they have no elements, also
  // under (apis.json_empty_list). A field of another type fails the encoding.
  std::vector<const google::protobuf::FieldDescriptor*> unset_lists;
  // Every list or map without elements, at any depth, is written as [] or {}
  // (the unset lists above excepted).
  bool empty_lists = false;
};
Result<std::string> EncodeJson(const Message& record);
Result<std::string> EncodeJson(const Message& record, const JsonOptions& options);
Error DecodeJson(std::string_view text, Message* record);

// Form encoding.
struct FormField {
  std::string key;
  std::string value;
  friend bool operator==(const FormField&, const FormField&) = default;
};
// The fields sorted by key (stable for equal keys), not yet URL-encoded.
Result<std::vector<FormField>> FormFields(const Message& record);
// "k=v&k2=v2", URL-encoded as a query string (space as '+').
Result<std::string> EncodeForm(const Message& record);

// One line for logs with secret fields masked.
std::string LogText(const Message& record);

// Enums.
// The JSON name of a number; "invalid value <N>" when it has none.
Result<std::string> EnumJsonName(const google::protobuf::EnumDescriptor& type, int number);
// The number of a JSON name (exact match); 0 for any other text.
int EnumFromJsonName(const google::protobuf::EnumDescriptor& type, std::string_view name);
// True when the enum is written in JSON by number.
bool EnumWrittenByNumber(const google::protobuf::EnumDescriptor& type);
// The value name, or the decimal number when the number has no name.
std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int number);

// The HTTP binding of a service method from its (apis.http) option.
struct HttpBinding {
  std::string method;  // the method's name
  std::string verb;    // "GET" or "POST"
  std::string path;
  friend bool operator==(const HttpBinding&, const HttpBinding&) = default;
};
// nullopt when the method has no option or the option names no verb.
std::optional<HttpBinding> HttpBindingOf(const google::protobuf::MethodDescriptor& method);

}  // namespace lumora::schema
