// Captures the DevTools operation events instead of uploading them, with a
// fixed user id, for the lifetime of the object. Test-only code.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "stores/cdptracking/apm.h"

namespace lumora::stores::cdptracking::testing {

struct CapturedEvent {
  std::string name;
  Fields fields;
  TextFields text_fields;  // what the options set
};

// The first event named `name`; null when none is.
inline const CapturedEvent* FindEvent(const std::vector<CapturedEvent>& events,
                                      const std::string& name) {
  for (const auto& e : events) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The text of field `key`; empty when it is missing or no text.
inline std::string TextField(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end() || it->second.text() == nullptr) return "";
  return *it->second.text();
}

class CapturingAPM {
 public:
  explicit CapturingAPM(std::string user_id = "10001") {
    previous_upload_ = internal::SetUpload(
        [this](std::string_view name, const Fields& fields, const std::vector<EventOption>& opts) {
          CapturedEvent e{std::string(name), fields, {}};
          for (const EventOption& o : opts) o(e.text_fields);
          std::lock_guard lock(mu_);
          events_.push_back(std::move(e));
        });
    previous_user_id_ = internal::SetUserID([user_id] { return user_id; });
  }
  ~CapturingAPM() {
    internal::SetUpload(std::move(previous_upload_));
    internal::SetUserID(std::move(previous_user_id_));
  }
  CapturingAPM(const CapturingAPM&) = delete;
  CapturingAPM& operator=(const CapturingAPM&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
  internal::UploadFunc previous_upload_;
  internal::UserIDFunc previous_user_id_;
};

}  // namespace lumora::stores::cdptracking::testing
