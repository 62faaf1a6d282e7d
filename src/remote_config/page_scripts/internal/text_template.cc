#include "remote_config/page_scripts/internal/text_template.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/textx/textx.h"

namespace lumora::remote_config::page_scripts::internal {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

int LinesIn(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string_view name, std::string_view text) {
  TextTemplate t;
  t.name_ = std::string(name);
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) open = text.size();
    if (open > pos) {
      t.pieces_.push_back({std::string(text.substr(pos, open - pos)), false, line});
      line += LinesIn(text.substr(pos, open - pos));
    }
    if (open == text.size()) break;
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return tl::unexpected(errors::Newf("template: {}:{}: unclosed action", name, line));
    }
    std::string_view action = core::textx::TrimSpace(text.substr(open + 2, close - open - 2));
    bool ok = action.size() >= 2 && action[0] == '.' && IsNameStart(action[1]) &&
              std::all_of(action.begin() + 1, action.end(), IsNameChar);
    if (!ok) {
      return tl::unexpected(
          errors::Newf("template: {}:{}: unsupported action {{{{{}}}}}", name, line, action));
    }
    t.pieces_.push_back({std::string(action.substr(1)), true, line});
    line += LinesIn(text.substr(open, close - open));
    pos = close + 2;
  }
  return t;
}

Result<std::string> TextTemplate::Execute(const nlohmann::json& values) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.placeholder) {
      out += p.text;
      continue;
    }
    auto it = values.is_object() ? values.find(p.text) : values.end();
    if (!values.is_object() || it == values.end()) {
      return tl::unexpected(
          errors::Newf("template: {}:{}: map has no entry for key \"{}\"", name_, p.line, p.text));
    }
    if (it->is_string()) {
      out += it->get_ref<const std::string&>();
    } else if (it->is_number() || it->is_boolean()) {
      out += it->dump();
    } else {
      return tl::unexpected(errors::Newf("template: {}:{}: value of \"{}\" cannot be inserted",
                                         name_, p.line, p.text));
    }
  }
  return out;
}

}  // namespace lumora::remote_config::page_scripts::internal
