// A text template with named placeholders: "{{.Name}}" (white space inside
// the braces allowed) inserts the value of that member of a JSON object: a
// string as it stands, with no escaping; a number or boolean in its JSON form.
// A member that is absent, null, an array or an object is an error at
// execution; any other action in braces, or braces left open, is an error at
// parsing. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/error.h"

namespace lumora::remote_config::page_scripts::internal {

class TextTemplate {
 public:
  // Fails with "template: <name>:<line>: <what>".
  static Result<TextTemplate> Parse(std::string_view name, std::string_view text);
  // Fails with "template: <name>:<line>: ...".
  Result<std::string> Execute(const nlohmann::json& values) const;

 private:
  struct Piece {
    std::string text;  // the literal, or the placeholder's name
    bool placeholder = false;
    int line = 1;
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace lumora::remote_config::page_scripts::internal
