// lumora-dbdump: lists the buckets (nested ones indented under their parent)
// and keys of a database file, optionally with the values.
//
//   lumora-dbdump [--values] FILE
//
// Output, two spaces of indent per level:
//   bucket "web"
//     bucket "default"
//       key "launch_health" = "{...}"
// Names and values are printed in double quotes with C-style escapes when every
// byte is printable ASCII (or tab, line feed, carriage return), else as
// hex:<digits>. The file is opened read-only and without the writer's lock, so
// a running client's database can be inspected. Exit status: 0 listed, 1 the
// file could not be read, 2 bad arguments.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/boltdb/boltdb.h"
#include "core/jsonquote/jsonquote.h"

namespace {

using lumora::Error;
namespace boltdb = lumora::core::boltdb;

bool IsText(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (!IsText(s)) {
    out = "hex:";
    for (unsigned char c : s) {
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    return out;
  }
  // Only printable ASCII, tab, line feed and carriage return reach here.
  return lumora::core::jsonquote::Quote(s, lumora::core::jsonquote::Style::kLogSafe);
}

Error Dump(const boltdb::Bucket& bucket, int depth, bool values) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  return bucket.ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Error {
    if (!value) {
      std::printf("%sbucket %s\n", indent.c_str(), Show(key).c_str());
      auto nested = bucket.GetBucket(key);
      if (!nested) return nested.error();
      return Dump(*nested, depth + 1, values);
    }
    if (values) {
      std::printf("%skey %s = %s\n", indent.c_str(), Show(key).c_str(), Show(*value).c_str());
    } else {
      std::printf("%skey %s\n", indent.c_str(), Show(key).c_str());
    }
    return nullptr;
  });
}

int Usage() {
  std::fprintf(stderr, "usage: lumora-dbdump [--values] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool values = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--values" || arg == "-v") {
      values = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg.front() == '-') {
      return Usage();
    } else if (file.empty()) {
      file = arg;
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();

  boltdb::Db db;
  boltdb::Options options;
  options.read_only = true;
  if (Error err = db.Open(file, options); err) {
    std::fprintf(stderr, "lumora-dbdump: %s\n", err.message().c_str());
    return 1;
  }
  Error err = db.View([&](boltdb::Tx& tx) -> Error {
    return tx.ForEach([&](std::string_view name, boltdb::Bucket& bucket) -> Error {
      std::printf("bucket %s\n", Show(name).c_str());
      return Dump(bucket, 1, values);
    });
  });
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "lumora-dbdump: %s\n", err.message().c_str());
    return 1;
  }
  return db.Close() ? 1 : 0;
}
