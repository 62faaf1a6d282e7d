// A single-flight group: concurrent callers of one key share one run.
//
// `Do(key, fn)` runs `fn` unless a run of the same key is already under way;
// then it waits for that run and answers its error. A run that has ended is
// forgotten, so the next call of the key runs again. Different keys never
// wait for each other here. An exception thrown by `fn` becomes the error of
// that run ("single-flight call panicked: <what>") for every caller.
//
// Thread-safe; a group must outlive every call on it. Never call `Do` of a
// key from inside the run of that same key (it would wait for itself).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::singleflight {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The error of the run that this call started or joined.
  Error Do(std::string_view key, const std::function<Error()>& fn);
  // Whether the result was shared with other callers: as Do, and sets
  // `*shared` (when not null) to true for a joined run.
  Error Do(std::string_view key, const std::function<Error()>& fn, bool* shared);

 private:
  struct Call;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;  // guarded by mu_
};

}  // namespace lumora::core::singleflight
