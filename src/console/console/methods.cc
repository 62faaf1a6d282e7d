// The method list of the user-interface API with example requests.
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "apis/annotations.pb.h"
#include "console/console/console.h"
#include "console/debugconsole/web.h"
#include "core/textx/textx.h"
#include "schema/codec.h"
#include "schema/service_desc.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::console {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// Builds the list of API methods with an example request for each one that takes fields, derived
// from the protobuf descriptors. A Collector stands in as registrar and gathers the method
// descriptions; Build turns them into sorted views, with a query template for GET and a JSON body
// for other methods. Both templates start from TemplateFields and recurse through TemplateObject,
// where a depth limit and a shared field budget keep self-referring or very large messages finite.
// The list is built on first use and then reused.
constexpr int kMaxDepth = 4;
// Counted over a whole template with its nested objects, not per object; the query template also
// uses it as its limit of lines.
constexpr int kFieldBudget = 200;
constexpr std::size_t kMaxEnumOptions = 64;

std::string Upper(std::string s) {
  // The parameter is an unsigned char because toupper is undefined for the negative values that a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A field of a record's template: its name and, for the members of a oneof,
// the group it stands for (written once, as null).
struct TemplateField {
  std::string name;
  const pb::FieldDescriptor* field = nullptr;  // null for a oneof group
};

std::vector<TemplateField> TemplateFields(const pb::Descriptor* type) {
  std::vector<TemplateField> out;
  std::vector<const pb::OneofDescriptor*> groups;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    // The "real" oneof leaves out the synthetic one that protobuf makes for a proto3 optional
    // field, so such a field is listed under its own name like an ordinary one.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (std::find(groups.begin(), groups.end(), o) != groups.end()) continue;
      groups.push_back(o);
      out.push_back({o->name(), nullptr});
      continue;
    }
    std::string name = f->name();
    if (f->options().HasExtension(apis::field)) {
      const std::string& json_name = f->options().GetExtension(apis::field).json().name();
      if (!json_name.empty()) name = json_name;
    }
    // Cuts the name at the first comma, so "id,omitempty" becomes "id". Without a comma find gives
    // npos and substr keeps the whole name.
    name = core::textx::TrimmedBlanks(std::string_view(name).substr(0, name.find(',')));
    // A name of "-" marks a field that is not part of the JSON form, so it gets no line in the
    // template.
    if (name == "-") continue;
    out.push_back({std::move(name), f});
  }
  return out;
}

std::optional<std::string> EnumOptions(const pb::EnumDescriptor* type) {
  std::vector<std::string> options;
  const bool by_number = schema::EnumWrittenByNumber(*type);
  // The limit counts accepted options, not enum values: blank and repeated names do not use it up.
  for (int i = 0; i < type->value_count() && options.size() < kMaxEnumOptions; ++i) {
    const int number = type->value(i)->number();
    std::string text;
    if (by_number) {
      text = std::to_string(number);
    } else if (Result<std::string> name = schema::EnumJsonName(*type, number); name) {
      text = *name;
    }
    text = core::textx::TrimmedBlanks(text);
    if (!text.empty() && std::find(options.begin(), options.end(), text) == options.end()) {
      options.push_back(std::move(text));
    }
  }
  if (options.empty()) return std::nullopt;
  // Moves names containing "unknown" to the end and keeps the order otherwise, so UNKNOWN, A, B is
  // shown as "A/B/UNKNOWN" and the example begins with a usable value.
  std::stable_partition(options.begin(), options.end(), [](const std::string& o) {
    std::string lower = o;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("unknown") == std::string::npos;
  });
  std::string joined;
  for (const std::string& o : options) joined += (joined.empty() ? "" : "/") + o;
  return joined;
}

std::string EnumPlaceholder(const pb::EnumDescriptor* type) {
  return EnumOptions(type).value_or("<enum_value>");
}

// Declared ahead because ElementValue and TemplateObject call each other for nested messages.
json TemplateObject(const pb::Descriptor* type, int depth, int& budget);

// The value of one element (the field's type without its list or map).
json ElementValue(const pb::FieldDescriptor* f, int depth, int& budget) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_ENUM: return EnumPlaceholder(f->enum_type());
    case pb::FieldDescriptor::CPPTYPE_BOOL: return false;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return json::array();
      return "";
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return TemplateObject(f->message_type(), depth + 1, budget);
    default: return 0;
  }
}

json TemplateValue(const TemplateField& tf, int depth, int& budget) {
  // Each nested message adds two to the depth: the root object is at 0, its values at 1, a nested
  // object at 2, the next at 4. The members of that last object would be at 5, past the limit, and
  // are written as null.
  if (tf.field == nullptr || depth > kMaxDepth || budget <= 0) return nullptr;
  const pb::FieldDescriptor* f = tf.field;
  if (f->is_map()) return json::object();
  if (f->is_repeated()) return json::array();
  return ElementValue(f, depth, budget);
}

json TemplateObject(const pb::Descriptor* type, int depth, int& budget) {
  json obj = json::object();
  if (type == nullptr || depth > kMaxDepth || budget <= 0) return obj;
  for (const TemplateField& tf : TemplateFields(type)) {
    if (budget <= 0) break;
    // Charged before the value is built, so nested members draw on what remains. The field that
    // takes the budget from 1 to 0 is itself written as null.
    --budget;
    obj[tf.name] = TemplateValue(tf, depth + 1, budget);
  }
  return obj;
}

std::string QueryPlaceholder(const pb::FieldDescriptor* f, int depth, int& budget) {
  if (f == nullptr) return {};
  if (f->is_map()) return "{}";
  // A list is shown as one element rather than as brackets, unlike in the JSON template, where it
  // is an empty array.
  if (f->is_repeated()) depth += 1;  // the element's placeholder
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_ENUM: return EnumPlaceholder(f->enum_type());
    case pb::FieldDescriptor::CPPTYPE_BOOL: return "false";
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // Bytes are a list of numbers.
      return f->type() == pb::FieldDescriptor::TYPE_BYTES ? "0" : "";
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return debugconsole::HTMLSafeJSON(
          TemplateObject(f->message_type(), depth + 1, budget).dump());
    default: return "0";
  }
}

std::string BuildJSONTemplate(const pb::Descriptor* type) {
  int budget = kFieldBudget;
  return debugconsole::HTMLSafeJSON(TemplateObject(type, 0, budget).dump(2));
}

std::string BuildQueryTemplate(const pb::Descriptor* type) {
  int budget = kFieldBudget;
  std::string out;
  int lines = 0;
  for (const TemplateField& tf : TemplateFields(type)) {
    // Top-level fields are counted by line, while `budget` is spent inside nested messages and
    // shared between the lines. Once it is used up, later message fields show "{}".
    if (lines++ >= kFieldBudget) break;
    if (!out.empty()) out += "\n";
    out += tf.name + "=" + QueryPlaceholder(tf.field, 1, budget);
  }
  return out;
}

std::string TypeName(const pb::Descriptor* type) {
  const std::string& pkg = type->file()->package();
  const std::size_t dot = pkg.rfind('.');
  const std::string last = dot == std::string::npos ? pkg : pkg.substr(dot + 1);
  // Keeps just the last part of the package: message Foo in package "a.b.c" gives "*c.Foo", and
  // without a package "*Foo".
  return "*" + (last.empty() ? "" : last + ".") + type->name();
}

// Collects the descriptors that the user-interface API mounts.
class Collector final : public ui_api::http_service::ServiceRegistrar {
 public:
  void RegisterService(const schema::ServiceDesc& desc,
                       std::shared_ptr<ui_api::http_service::Service>) override {
    for (const auto& m : desc.methods) {
      if (m) methods.push_back(m);
    }
  }
  // Shared pointers keep the descriptions alive after registration, while Build reads them.
  std::vector<std::shared_ptr<const schema::MethodDesc>> methods;
};

std::vector<MethodView> Build() {
  Collector c;
  ui_api::lumpc_http::RegisterUnimplemented(&c);
  std::vector<MethodView> out;
  for (const auto& m : c.methods) {
    MethodView v;
    v.name = m->name;
    v.method = Upper(core::textx::TrimmedBlanks(m->method));
    v.path = core::textx::TrimmedBlanks(m->path);
    if (const pb::Descriptor* req = m->request_type) {
      v.request_type = TypeName(req);
      // A request type without template fields keeps its type name but gets no example, rather
      // than an empty "{}".
      if (!TemplateFields(req).empty()) {
        if (v.method == "GET") {
          v.suggest_query = BuildQueryTemplate(req);
        } else {
          v.suggest_body = BuildJSONTemplate(req);
        }
      }
    }
    out.push_back(std::move(v));
  }
  // Orders by method, then path, as plain text, so DELETE comes before GET and GET before POST.
  // The methods are already upper-cased, so case does not split the groups.
  std::sort(out.begin(), out.end(), [](const MethodView& a, const MethodView& b) {
    if (a.method != b.method) return a.method < b.method;
    return a.path < b.path;
  });
  return out;
}

}  // namespace

const std::vector<MethodView>& ListLumpcHTTPMethodsForConsole() {
  // The static is initialised once even when threads make the first call together. It is not
  // freed, so the returned reference stays valid for the life of the process.
  static const std::vector<MethodView>* list = new std::vector<MethodView>(Build());
  return *list;
}

std::string MethodsJSON(const std::vector<MethodView>& methods) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MethodView& m : methods) {
    nlohmann::ordered_json j;
    j["name"] = m.name;
    j["method"] = m.method;
    j["path"] = m.path;
    // Empty members are left out, so a method without example or request type carries just its
    // name, method and path.
    if (!m.suggest_query.empty()) j["suggest_query"] = m.suggest_query;
    if (!m.suggest_body.empty()) j["suggest_body"] = m.suggest_body;
    if (!m.request_type.empty()) j["request_type"] = m.request_type;
    list.push_back(std::move(j));
  }
  return debugconsole::HTMLSafeJSON(list.dump());
}

}  // namespace lumora::console
