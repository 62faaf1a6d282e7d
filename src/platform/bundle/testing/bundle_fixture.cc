#include "platform/bundle/testing/bundle_fixture.h"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/bundle/bundle.h"

namespace lumora::platform::bundle::testing {
namespace {

namespace fs = std::filesystem;

Error WriteFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return errors::FromErrorCode(ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return errors::Newf("write {} failed", path.string());
  return nullptr;
}

}  // namespace

Error WriteInfoPlist(const std::string& path, const PlistStrings& strings, bool binary) {
  std::unique_ptr<void, void (*)(plist_t)> dict(plist_new_dict(), plist_free);
  for (const auto& [key, value] : strings) {
    plist_dict_set_item(dict.get(), key.c_str(), plist_new_string(value.c_str()));
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict.get(), &data, &length);
  } else {
    plist_to_xml(dict.get(), &data, &length);
  }
  if (data == nullptr) return errors::New("plist encoding failed");
  Error err = WriteFile(path, std::string_view(data, length));
  binary ? plist_to_bin_free(data) : plist_to_xml_free(data);
  return err;
}

Error MakeBundle(const std::string& bundle, const BundleLayout& layout) {
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / "Contents", ec);
  if (ec) return errors::FromErrorCode(ec);
  if (layout.info_plist) {
    PlistStrings strings = {{"CFBundleName", fs::path(bundle).stem().string()}};
    if (!layout.identifier.empty()) strings.emplace_back("CFBundleIdentifier", layout.identifier);
    RETURN_IF_ERROR(WriteInfoPlist(bundle + "/Contents/Info.plist", strings, layout.binary_plist));
  }
  if (!layout.executable.empty()) {
    const fs::path exe = fs::path(bundle) / "Contents" / "MacOS" / layout.executable;
    RETURN_IF_ERROR(WriteFile(exe, "#!/bin/sh\nexit 0\n"));
    fs::permissions(exe, fs::perms(0755), ec);
    if (ec) return errors::FromErrorCode(ec);
  }
  return nullptr;
}

FakeOpen::FakeOpen(const std::string& dir, int exit_code)
    : bin_dir_(dir + "/bin"), record_(dir + "/open-calls") {
  const std::string script =
      "#!/bin/sh\n"
      "{\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'pwd=%s\\n' \"$(pwd)\"\n"
      "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
      "  echo end\n"
      "} >> '" + record_ + "'\n"
      "exit " + std::to_string(exit_code) + "\n";
  const fs::path program = fs::path(bin_dir_) / "open";
  if (!WriteFile(program, script)) {
    std::error_code ec;
    fs::permissions(program, fs::perms(0755), ec);
  }
  old_program_ = internal::OpenProgram();
  internal::SetOpenProgram(program.string());
}

FakeOpen::~FakeOpen() { internal::SetOpenProgram(old_program_); }

std::vector<FakeOpen::Call> FakeOpen::Calls() const {
  std::vector<Call> calls;
  std::ifstream in(record_);
  Call call;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg=")) {
      call.args.push_back(line.substr(4));
    } else if (line.starts_with("pwd=")) {
      call.pwd = line.substr(4);
    } else if (line.starts_with("stdin=")) {
      call.stdin_empty = line.substr(6) == "/dev/null";
    } else if (line == "end") {
      calls.push_back(std::move(call));
      call = Call{};
    }
  }
  return calls;
}

}  // namespace lumora::platform::bundle::testing
