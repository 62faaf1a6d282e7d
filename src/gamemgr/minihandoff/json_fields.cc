/*
 * Parses JSON text and reads typed values out of the resulting tree. ParseObject makes the tree
 * and returns a Fields that shares ownership of it; Object returns a further Fields pointing into
 * the same tree, so a nested view outlives its parent. The readers look a key up through Find,
 * which gives one answer for absent and null, and check the type before they write. A mismatch
 * therefore leaves the caller's output as it was.
 */
#include "gamemgr/minihandoff/internal/json_fields.h"

#include "gamemgr/minihandoff/handoff.h"

namespace lumora::gamemgr::minihandoff::internal {
namespace {

using json = nlohmann::json;

// A number under "state" gives: cannot unmarshal number into field "state" of type string.
Error Mismatch(const json& v, std::string_view key, std::string_view want) {
  return errors::WithCause(
      fmt::format("cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), key, want),
      ErrMalformedRecord);
}

}  // namespace

const json* Fields::Find(std::string_view key) const {
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Error Fields::Text(std::string_view key, std::string& out) const {
  const json* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get_ref<const std::string&>();
  return nullptr;
}

Error Fields::Unsigned(std::string_view key, std::uint64_t& out) const {
  const json* v = Find(key);
  if (!v) return nullptr;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return nullptr;
  }
  // The parser stores unsigned whatever has no minus sign, so from parsed text only "-0" passes
  // here; -1 fails, and so does 1.0, a float.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return nullptr;
  }
  return Mismatch(*v, key, "uint64");
}

Error Fields::Signed(std::string_view key, std::int64_t& out) const {
  const json* v = Find(key);
  if (!v) return nullptr;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775808 is one above INT64_MAX; the cast below would turn it negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Mismatch(*v, key, "int");
    out = static_cast<std::int64_t>(u);
    return nullptr;
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return nullptr;
  }
  return Mismatch(*v, key, "int");
}

Error Fields::Bool(std::string_view key, bool& out) const {
  const json* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->get<bool>();
  return nullptr;
}

Error Fields::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const json* v = Find(key);
  if (!v) {
    // Unlike the scalar readers, this one clears what the caller had.
    out.reset();
    return nullptr;
  }
  if (!v->is_array()) return Mismatch(*v, key, "[]string");
  // Built aside, so that a bad later element leaves `out` untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return Mismatch(e, key, "string");
    }
  }
  out = std::move(list);
  return nullptr;
}

Result<std::optional<Fields>> Fields::Object(std::string_view key) const {
  const json* v = Find(key);
  if (!v) return std::optional<Fields>();
  if (!v->is_object()) return Fail(Mismatch(*v, key, "object"));
  return std::optional<Fields>(Fields(root_, v));
}

Result<std::optional<Fields>> ParseObject(std::string_view text) {
  std::shared_ptr<json> root;
  try {
    root = std::make_shared<json>(json::parse(text));
  } catch (const json::exception& e) {
    return Fail(errors::WithCause(e.what(), ErrMalformedRecord));
  }
  if (root->is_null()) return std::optional<Fields>();
  if (!root->is_object()) {
    return Fail(errors::WithCause(
        fmt::format("cannot unmarshal {} into a record object", root->type_name()),
        ErrMalformedRecord));
  }
  // Taken before the move: inside the call, `root` could already be empty.
  const json* obj = root.get();
  return std::optional<Fields>(Fields(std::move(root), obj));
}

}  // namespace lumora::gamemgr::minihandoff::internal
