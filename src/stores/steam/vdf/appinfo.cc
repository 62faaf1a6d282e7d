// The binary app-information cache, appinfo.vdf (the layout with a string
// table of key names, magic 0x07564429).

#include <cstring>

#include "core/filex/filex.h"
#include "core/textx/textx.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam::vdf {
namespace {

using core::textx::AsciiLower;
using core::textx::TrimSpace;

constexpr std::uint32_t kMagic = 0x07564429;
// How far into a record's body the start of its key-values is sought.
constexpr std::size_t kMaxKeyValuesOffset = 128;

// Reads a little-endian value at any alignment, hence the memcpy. There is no bounds check: the
// caller must have made sure that four bytes exist at `at`.
std::uint32_t U32(std::string_view d, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return le32toh(v);
}

std::uint64_t U64(std::string_view d, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, d.data() + at, 8);
  return le64toh(v);
}

// Walks one app's key-values and calls the visitor for each string entry.
class Walker {
 public:
  using Path = std::vector<std::string_view>;

  // Keeps a view of the body and references to the table and the result, so all three must outlive
  // the walker. Fields are written to `out` as they are met, which means a failed walk leaves it
  // partly filled.
  Walker(std::string_view body, const std::vector<std::string_view>& strings, AppInfo& out)
      : body_(body), strings_(strings), out_(out) {}

  // `start` is the first entry inside the outermost object, not the object's own header, so the
  // walk ends at the end marker that closes that level.
  Error Walk(std::size_t start) {
    pos_ = start;
    return Object(0);
  }

 private:
  // Reads entries until the end marker of this object and calls itself for nested ones. pos_ is
  // shared by all levels: when a nested call returns, it already stands behind the nested end
  // marker.
  Error Object(int depth) {
    for (;;) {
      if (pos_ >= body_.size()) return errors::New("unterminated binary vdf object");
      const auto type = static_cast<unsigned char>(body_[pos_]);
      // The end marker is a single byte without a key, so it is tested before the five bytes of
      // type and key index are demanded.
      if (type == 8) {
        ++pos_;
        return nullptr;
      }
      if (body_.size() - pos_ < 5) return errors::New("truncated binary vdf key");
      const std::uint32_t index = U32(body_, pos_ + 1);
      // An index past the table gives an empty key instead of an error, so the entry's value is
      // still stepped over and the walk goes on.
      const std::string_view key = index < strings_.size() ? strings_[index] : std::string_view{};
      pos_ += 5;
      switch (type) {
        case 0: {
          // Checked before the call, so that damaged data cannot drive the recursion deeper than
          // the bound.
          if (depth + 1 > kMaxAppInfoDepth) return errors::New("binary vdf nesting too deep");
          path_.push_back(key);
          RETURN_IF_ERROR(Object(depth + 1));
          path_.pop_back();
          break;
        }
        case 1: {
          const std::size_t zero = body_.find('\0', pos_);
          if (zero == std::string_view::npos) return errors::New("unterminated binary vdf string");
          Visit(key, body_.substr(pos_, zero - pos_));
          pos_ = zero + 1;
          break;
        }
        case 2:
        case 3:
        case 4:
        case 6: RETURN_IF_ERROR(Skip(4)); break;
        case 7:
        case 10: RETURN_IF_ERROR(Skip(8)); break;
        case 5:
          // Moves in two-byte units, so two zero bytes end the string only at an even offset from
          // its start. The bytes "a\0b\0\0\0" take three steps.
          for (;;) {
            if (body_.size() - pos_ < 2) return errors::New("unterminated binary vdf wide string");
            const bool end = body_[pos_] == '\0' && body_[pos_ + 1] == '\0';
            pos_ += 2;
            if (end) break;
          }
          break;
        // Without knowing the type, the length of its value is unknown too, so the next entry
        // cannot be found.
        default: return errors::Newf("unsupported binary vdf value type {}", type);
      }
    }
  }

  Error Skip(std::size_t n) {
    // Compares with what is left rather than adding to pos_, which never passes the end of the
    // body.
    if (body_.size() - pos_ < n) return errors::New("truncated binary vdf value");
    pos_ += n;
    return nullptr;
  }

  // path_ holds the keys of the open objects, outermost first, and is compared exactly, while the
  // entry's own key is lower-cased. Values are copied into strings, because the views point into
  // the file's data.
  void Visit(std::string_view raw_key, std::string_view raw_value) {
    if (path_.empty() || path_[0] != "common") return;
    const std::string key = AsciiLower(TrimSpace(raw_key));
    const std::string value(TrimSpace(raw_value));
    if (path_.size() == 1) {
      if (key == "name") {
        out_.Name = value;
      } else if (key == "type") {
        out_.Type = value;
      } else if (key == "clienticon") {
        out_.ClientIcon = value;
      } else if (key == "clienticns") {
        out_.ClientICNS = value;
      } else if (key == "icon") {
        out_.Icon = value;
      }
      return;
    }
    if (path_.size() == 2 && path_[1] == "name_localized") {
      // An empty localized name is kept, unlike the empty header images and library assets below.
      out_.LocalizedNames[key] = value;
      return;
    }
    if (path_.size() == 2 && path_[1] == "header_image") {
      if (!value.empty()) out_.HeaderImages[key] = value;
      return;
    }
    // The path here is common, library_assets_full, the asset and then "image" or "image2x"; the
    // entry's key is the language, as in library_hero, image, english.
    if (path_.size() == 4 && path_[1] == "library_assets_full") {
      const std::string asset(TrimSpace(path_[2]));
      const std::string_view kind = TrimSpace(path_[3]);
      if (asset.empty() || key.empty() || value.empty()) return;
      if (kind == "image") {
        out_.LibraryAssets[asset].Image[key] = value;
      } else if (kind == "image2x") {
        out_.LibraryAssets[asset].Image2x[key] = value;
      }
    }
  }

  std::string_view body_;
  const std::vector<std::string_view>& strings_;
  AppInfo& out_;
  std::size_t pos_ = 0;
  Path path_;
};

// Where the app's key-values start: the entry "appid" of type 2 holding the
// record's own app id, within the first positions of the body; npos when
// there is none (also for a body too short to hold such an entry).
std::size_t FindKeyValues(std::string_view body, std::uint32_t app_id,
                          const std::vector<std::string_view>& strings) {
  constexpr std::size_t kEntry = 9;  // type, key index, value
  if (body.size() < kEntry) return std::string_view::npos;
  // The last position still leaves nine bytes for a whole entry, so the reads below stay inside: a
  // body of 9 bytes is tried at 0 alone.
  const std::size_t last = std::min(body.size() - kEntry, kMaxKeyValuesOffset);
  for (std::size_t p = 0; p <= last; ++p) {
    if (body[p] != 2) continue;
    const std::uint32_t index = U32(body, p + 1);
    if (index >= strings.size() || strings[index] != "appid") continue;
    if (U32(body, p + 5) == app_id) return p;
  }
  return std::string_view::npos;
}

}  // namespace

// The header holds the magic at 0 and the table offset at 8; records start at 16. Faults in the
// header, the table or a record's size fail the whole file, while a fault inside a record's body
// costs just that app's fields.
Result<AppInfos> ParseAppInfo(std::string_view data) {
  if (data.size() < 16) return Fail(errors::New("appinfo.vdf too short"));
  const std::uint32_t magic = U32(data, 0);
  if (magic != kMagic) return Fail(errors::Newf("unsupported appinfo.vdf magic 0x{:x}", magic));
  const auto table_offset = static_cast<std::int64_t>(U64(data, 8));
  // Read as signed, an offset of all one bits becomes -1 and fails the lower bound. The upper
  // bound leaves room for the table's four-byte count.
  if (table_offset < 16 || table_offset > static_cast<std::int64_t>(data.size()) - 4) {
    return Fail(errors::Newf("invalid appinfo.vdf string table offset {}", table_offset));
  }
  const auto table_at = static_cast<std::size_t>(table_offset);

  const std::string_view table = data.substr(table_at);
  if (table.size() < 4) return Fail(errors::New("appinfo.vdf string table too short"));
  const std::uint32_t count = U32(table, 0);
  // Each entry needs at least its terminating zero, so a count above the remaining bytes cannot be
  // true. Checking this first also bounds the reserve below.
  if (count > table.size() - 4) {
    return Fail(errors::Newf("invalid appinfo.vdf string table count {}", count));
  }
  std::vector<std::string_view> strings;
  strings.reserve(count);
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t zero = table.find('\0', at);
    if (zero == std::string_view::npos) {
      return Fail(errors::Newf("unterminated appinfo.vdf string table entry {}", i));
    }
    strings.push_back(table.substr(at, zero - at));
    at = zero + 1;
  }

  AppInfos out;
  std::size_t pos = 16;
  // pos never passes table_at, because each size is checked before it is added; the unsigned
  // subtraction therefore cannot wrap.
  while (table_at - pos >= 4) {
    const std::uint32_t app_id = U32(data, pos);
    if (app_id == 0) break;
    if (table_at - pos < 8) {
      return Fail(errors::Newf("truncated appinfo record size for appid {}", app_id));
    }
    const std::uint32_t size = U32(data, pos + 4);
    if (size > table_at - pos - 8) {
      return Fail(errors::Newf("invalid appinfo record size {} for appid {}", size, app_id));
    }
    const std::string_view body = data.substr(pos + 8, size);
    AppInfo info;
    info.AppID = std::to_string(app_id);
    if (const std::size_t start = FindKeyValues(body, app_id, strings);
        start != std::string_view::npos) {
      // Filled separately and taken over after a complete walk, so a record that fails halfway
      // leaves its app id without half-read fields.
      AppInfo walked;
      walked.AppID = info.AppID;
      if (Walker(body, strings, walked).Walk(start).ok()) info = std::move(walked);
    }
    out.insert_or_assign(info.AppID, std::move(info));
    pos += 8 + static_cast<std::size_t>(size);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, std::uint64_t limit) {
  return core::filex::ReadForeignFile(path, limit, core::filex::Links::kFollow);
}

// The result owns its strings, so it may outlive the file's data, which is freed on return.
Result<AppInfos> ReadAppInfo(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, ReadFile(path, kMaxAppInfoFileSize));
  return ParseAppInfo(data);
}

}  // namespace lumora::stores::steam::vdf
