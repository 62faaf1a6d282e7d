// Test-only: sets or clears an environment variable for a scope and puts the
// value it had (or its absence) back at the end.
//
//   scoped_env::ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");      // set
//   scoped_env::ScopedEnv off("LUMORA_MAIN_DEBUG", nullptr);    // cleared
//   scoped_env::ScopedEnv maybe("LUMORA_PROXY", std::nullopt);  // cleared
//
// The environment is the process's: tests that use it run one at a time
// within their program.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace lumora::scoped_env {

class ScopedEnv {
 public:
  // A null `value` clears the variable.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(std::string name, const std::string& value)
      : ScopedEnv(std::move(name), std::optional<std::string>(value)) {}
  // No value clears the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace lumora::scoped_env
