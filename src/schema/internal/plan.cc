/*
 * Reads the schema options of records and enums into lookup tables and caches them in one
 * process-wide registry. PlanFor and EnumPlanFor first look under a shared lock; on a miss they
 * take the exclusive lock, and the Locked methods build the plan there, calling each other for
 * nested records and enums. Those methods need the exclusive lock held and must not call Message
 * or Enum, which would lock the same mutex again. MessagePlan::Find works on a finished plan
 * without a lock.
 */
#include "schema/internal/plan.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "apis/annotations.pb.h"
#include "apis/error/annotations.pb.h"
#include "schema/internal/text.h"

namespace lumora::schema::internal {
namespace {

namespace pb = google::protobuf;

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
// The folded key table and its lookup must both use this function or they would not meet.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Tries the two options in order and takes an empty one as not set; without either, READY_TO_PLAY
// becomes ready_to_play.
std::string ValueJsonName(const pb::EnumValueDescriptor* value) {
  const pb::EnumValueOptions& options = value->options();
  if (options.HasExtension(apis::json_string)) {
    const std::string& name = options.GetExtension(apis::json_string);
    if (!name.empty()) return name;
  }
  // The server error kinds carry the option of their own package.
  if (options.HasExtension(apis::error::json_string)) {
    const std::string& name = options.GetExtension(apis::error::json_string);
    if (!name.empty()) return name;
  }
  return AsciiLower(value->name());
}

std::unique_ptr<EnumPlan> BuildEnumPlan(const pb::EnumDescriptor* descriptor) {
  auto plan = std::make_unique<EnumPlan>();
  plan->descriptor = descriptor;
  const pb::EnumOptions& options = descriptor->options();
  plan->by_number =
      options.HasExtension(apis::enum_) && options.GetExtension(apis::enum_).json().marshaler() ==
                                               apis::EnumOptions_Json_Marshaler_VALUE;
  for (int i = 0; i < descriptor->value_count(); ++i) {
    const pb::EnumValueDescriptor* value = descriptor->value(i);
    std::string name = ValueJsonName(value);
    // emplace keeps the first entry of a key: if values A and B share number 1, it is written with
    // A's name, while both names read as 1.
    plan->json_name.emplace(value->number(), name);
    plan->json_value.emplace(std::move(name), value->number());
  }
  return plan;
}

class Registry {
 public:
  static Registry& Get() {
    static Registry* registry = new Registry();  // never destroyed: plans outlive every user
    return *registry;
  }

  const MessagePlan& Message(const pb::Descriptor* descriptor) {
    {
      // The shared lock ends with this block because a shared_mutex can't be upgraded. Another
      // thread may insert the plan before the exclusive lock is taken, so MessageLocked looks
      // again.
      std::shared_lock lock(mu_);
      auto it = messages_.find(descriptor);
      if (it != messages_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    return *MessageLocked(descriptor);
  }

  const EnumPlan& Enum(const pb::EnumDescriptor* descriptor) {
    {
      std::shared_lock lock(mu_);
      auto it = enums_.find(descriptor);
      if (it != enums_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    return *EnumLocked(descriptor);
  }

 private:
  // Under the exclusive lock: the plan of a type and of every type it reaches.
  // A plan goes into the table before its fields are resolved, so recursive
  // types end; readers never see it half built because they need the lock.
  const MessagePlan* MessageLocked(const pb::Descriptor* descriptor) {
    auto it = messages_.find(descriptor);
    if (it != messages_.end()) return it->second.get();
    // The table owns the plan through a unique_ptr, so this pointer stays good when nested calls
    // add entries and rehash the table.
    MessagePlan* plan =
        messages_.emplace(descriptor, std::make_unique<MessagePlan>()).first->second.get();
    plan->descriptor = descriptor;
    plan->fields.reserve(static_cast<size_t>(descriptor->field_count()));
    for (int i = 0; i < descriptor->field_count(); ++i) {
      plan->fields.push_back(BuildFieldLocked(descriptor->field(i)));
    }
    // Fields whose keys differ only in case, such as Id and ID, keep separate exact entries but
    // share one folded entry, the first.
    for (int i = 0; i < static_cast<int>(plan->fields.size()); ++i) {
      plan->by_key.emplace(plan->fields[static_cast<size_t>(i)].json_key, i);
      plan->by_folded_key.emplace(AsciiLower(plan->fields[static_cast<size_t>(i)].json_key), i);
    }
    return plan;
  }

  const EnumPlan* EnumLocked(const pb::EnumDescriptor* descriptor) {
    auto it = enums_.find(descriptor);
    if (it != enums_.end()) return it->second.get();
    return enums_.emplace(descriptor, BuildEnumPlan(descriptor)).first->second.get();
  }

  FieldPlan BuildFieldLocked(const pb::FieldDescriptor* field) {
    FieldPlan f;
    f.field = field;
    f.json_key = field->name();
    f.form_key = field->name();
    const pb::FieldOptions& options = field->options();
    if (options.HasExtension(apis::field)) {
      const apis::FieldOptions& fo = options.GetExtension(apis::field);
      if (!fo.json().name().empty()) {
        f.json_key = fo.json().name();
        f.form_key = fo.json().name();
      }
      // A JSON name renames both keys, and a form name then overrides the form key alone: json a
      // gives a and a, json a with form b gives a and b.
      if (!fo.form().name().empty()) f.form_key = fo.form().name();
      f.omitempty = fo.json().omitempty();
      f.squash = fo.form().squash();
      f.form_default_true =
          field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL && fo.default_() == "true";
      switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
        case pb::FieldDescriptor::CPPTYPE_INT64:
        case pb::FieldDescriptor::CPPTYPE_UINT32:
        case pb::FieldDescriptor::CPPTYPE_UINT64: f.quoted = fo.json().string(); break;
        default: break;
      }
    }
    // An option of its own, so it is read even when the field option is absent; GetExtension then
    // gives the default.
    f.secret = options.GetExtension(apis::secret);
    f.is_map = field->is_map();
    f.empty_list = field->is_repeated() && options.GetExtension(apis::json_empty_list);
    f.scalar_presence = !field->is_repeated() &&
                        field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE &&
                        field->has_presence();
    // protobuf stores a map as a repeated entry message, so the plan needed is that of the entry's
    // value, not of the entry.
    const pb::FieldDescriptor* value_field = f.is_map ? field->message_type()->map_value() : field;
    if (value_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
      f.enum_plan = EnumLocked(value_field->enum_type());
    }
    if (value_field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // For a recursive type this returns a plan that is still being filled; only its address is
      // kept here.
      f.message_plan = MessageLocked(value_field->message_type());
    }
    if (f.is_map) f.quoted = false;
    f.json_key_prefix = JsonQuote(f.json_key) + ":";
    return f;
  }

  std::shared_mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> messages_;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumPlan>> enums_;
};

}  // namespace

const FieldPlan* MessagePlan::Find(std::string_view key) const {
  std::string k(key);
  auto it = by_key.find(k);
  if (it != by_key.end()) return &fields[it->second];
  it = by_folded_key.find(AsciiLower(k));
  if (it != by_folded_key.end()) return &fields[it->second];
  return nullptr;
}

const MessagePlan& PlanFor(const pb::Descriptor* descriptor) {
  return Registry::Get().Message(descriptor);
}

const EnumPlan& EnumPlanFor(const pb::EnumDescriptor* descriptor) {
  return Registry::Get().Enum(descriptor);
}

}  // namespace lumora::schema::internal
