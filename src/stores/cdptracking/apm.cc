/*
 * Sends operation events to telemetry and supplies their user id, each through a function that can
 * be swapped. UploadAPMEvent and UserID copy the current function under the lock and call it after
 * release, so a replacement may itself call back into this code without deadlock. With none set,
 * DefaultUpload builds a flat view and a nested JSON view of the same fields.
 */
#include "stores/cdptracking/apm.h"

#include <mutex>

#include "settings/settings/settings.h"
#include "track/track/track.h"

namespace lumora::stores::cdptracking {
namespace {

struct Seams {
  std::mutex mu;
  internal::UploadFunc upload;   // guarded by mu; null: the telemetry module
  internal::UserIDFunc user_id;  // guarded by mu; null: the settings
};

Seams& G() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static Seams* s = new Seams();
  return *s;
}

void DefaultUpload(std::string_view name, const Fields& fields,
                   const std::vector<EventOption>& options) {
  track::Fields flat;
  for (const auto& entry : fields) {
    const std::string& key = entry.first;
    const FieldValue& value = entry.second;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // An absent value is left out of the flat form altogether.
          if constexpr (std::is_same_v<T, std::monostate>) {
          } else if constexpr (std::is_same_v<T, FieldValue::Map>) {
            flat[key] = FieldsToJSON(x ? *x : Fields{});
          } else if constexpr (std::is_same_v<T, FieldValue::List>) {
            const std::string json = FieldsToJSON(Fields{{"v", value}});
            // {"v":[...]} -> [...]
            flat[key] = json.substr(5, json.size() - 6);
          } else {
            flat[key] = x;
          }
        },
        value.v);
  }
  // "action_args" keeps nested maps and lists nested; the flat form is what
  // the recent-events list shows.
  track::UploadAPMEventJSON(name, flat, fields.empty() ? std::string() : FieldsToJSON(fields),
                            options);
}

}  // namespace

EventOption WithField(std::string key, std::string value) {
  // The option owns both strings, so it can outlive the caller's and be applied more than once; it
  // overwrites an existing key.
  return [key = std::move(key), value = std::move(value)](TextFields& f) { f[key] = value; };
}

void UploadAPMEvent(std::string_view name, const Fields& fields,
                    const std::vector<EventOption>& options) {
  if (name.empty()) return;
  internal::UploadFunc upload;
  {
    std::lock_guard lock(G().mu);
    upload = G().upload;
  }
  if (upload) {
    upload(name, fields, options);
  } else {
    DefaultUpload(name, fields, options);
  }
}

std::string UserID() {
  internal::UserIDFunc fn;
  {
    std::lock_guard lock(G().mu);
    fn = G().user_id;
  }
  return fn ? fn() : settings::Default().UserID();
}

namespace internal {

UploadFunc SetUpload(UploadFunc fn) {
  std::lock_guard lock(G().mu);
  // After the swap `fn` holds the previous function, which the caller can pass back later to
  // restore it.
  std::swap(G().upload, fn);
  return fn;
}

UserIDFunc SetUserID(UserIDFunc fn) {
  std::lock_guard lock(G().mu);
  std::swap(G().user_id, fn);
  return fn;
}

}  // namespace internal
}  // namespace lumora::stores::cdptracking
