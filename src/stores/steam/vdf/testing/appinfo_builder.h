// Builds appinfo.vdf files for tests, benchmarks and fuzzing seeds.
//
//   AppInfoBuilder b;
//   b.AddApp(440, b.Int("appid", 440) + b.Obj("common") + b.Str("name", "Team") +
//                     b.End() + b.End());
//   std::string file = b.Build();
//
// `App` writes the usual record of one game. Test-only code; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::stores::steam::vdf::testing {

inline constexpr std::uint32_t kAppInfoMagic = 0x07564429;

class AppInfoBuilder {
 public:
  static std::string U32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }
  static std::string U64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }

  std::uint32_t Key(std::string_view key) {
    auto [it, added] = index_.emplace(std::string(key), static_cast<std::uint32_t>(keys_.size()));
    if (added) keys_.emplace_back(key);
    return it->second;
  }

  std::string Obj(std::string_view key) { return std::string(1, '\0') + U32(Key(key)); }
  std::string Str(std::string_view key, std::string_view value) {
    return std::string(1, '\x01') + U32(Key(key)) + std::string(value) + std::string(1, '\0');
  }
  std::string Int(std::string_view key, std::uint32_t v) {
    return std::string(1, '\x02') + U32(Key(key)) + U32(v);
  }
  std::string Entry(std::uint8_t type, std::string_view key, std::string_view value) {
    return std::string(1, static_cast<char>(type)) + U32(Key(key)) + std::string(value);
  }
  static std::string End() { return std::string(1, '\x08'); }

  // The key-values of a usual game: name, type, icon hashes, a localized
  // name and one library asset.
  std::string App(std::uint32_t app_id, std::string_view name, std::string_view type = "Game") {
    return Int("appid", app_id) + Obj("common") + Str("name", name) + Str("type", type) +
           Str("clienticon", std::string(40, 'a')) + Int("gameid", app_id) + Obj("name_localized") +
           Str("schinese", std::string(name) + " CN") + End() + Obj("library_assets_full") +
           Obj("library_hero") + Obj("image") + Str("english", "library_hero.jpg") + End() + End() +
           End() + End() + Obj("extended") + Str("developer", "Someone") + End() + End();
  }

  // One record: a body of `header` zero bytes (the record header, not read)
  // followed by `key_values`.
  void AddApp(std::uint32_t app_id, const std::string& key_values, std::size_t header = 60) {
    AddRaw(app_id, std::string(header, '\0') + key_values);
  }
  void AddRaw(std::uint32_t app_id, const std::string& body) {
    records_ += U32(app_id) + U32(static_cast<std::uint32_t>(body.size())) + body;
  }

  std::string Build(std::uint32_t magic = kAppInfoMagic) const {
    const std::string records = records_ + U32(0);
    std::string table = U32(static_cast<std::uint32_t>(keys_.size()));
    for (const std::string& k : keys_) table += k + std::string(1, '\0');
    return U32(magic) + U32(1) + U64(16 + records.size()) + records + table;
  }

 private:
  std::vector<std::string> keys_;
  std::map<std::string, std::uint32_t> index_;
  std::string records_;
};

}  // namespace lumora::stores::steam::vdf::testing
