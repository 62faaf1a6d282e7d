// The typed reading of the JSON objects of hand-offs, receipts and task
// files: an absent or null key leaves the default, a key of another type is a
// decode failure carrying ErrMalformedRecord. Module-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors/error.h"

namespace lumora::gamemgr::minihandoff {
struct Handoff;
}

namespace lumora::gamemgr::minihandoff::internal {

class Fields {
 public:
  Fields(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* object)
      : root_(std::move(root)), obj_(object) {}

  Error Text(std::string_view key, std::string& out) const;
  Error Unsigned(std::string_view key, std::uint64_t& out) const;
  Error Signed(std::string_view key, std::int64_t& out) const;
  Error Bool(std::string_view key, bool& out) const;
  // Absent or null: none; a list of texts (a null element reads as "").
  Error TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  // Absent or null: none.
  Result<std::optional<Fields>> Object(std::string_view key) const;

 private:
  // The value of `key`, or null when absent or null.
  const nlohmann::json* Find(std::string_view key) const;

  std::shared_ptr<const nlohmann::json> root_;  // keeps obj_ alive
  const nlohmann::json* obj_;
};

// The top-level object of `text`; none for "null"; a syntax error, trailing
// data or a value that is no object fails with ErrMalformedRecord.
Result<std::optional<Fields>> ParseObject(std::string_view text);

// The hand-off fields of an object (handoff.cc).
Error DecodeHandoffObject(Fields& f, Handoff& out);

}  // namespace lumora::gamemgr::minihandoff::internal
