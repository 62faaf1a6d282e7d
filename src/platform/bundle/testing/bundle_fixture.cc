/*
 * Builds the files that bundle tests work on and stands in for the opener program. MakeBundle lays
 * out a folder, using WriteInfoPlist for the list and WriteFile for the program, while WriteIcns
 * builds an icon through libicns. FakeOpen installs a shell script as the opener, and Calls later
 * parses the log that the script appends to. Failures of the writers come back as an Error, with
 * nullptr for success.
 */
#include "platform/bundle/testing/bundle_fixture.h"

extern "C" {
#include <icns.h>
}
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>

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
  // Closing flushes the buffer, so a write that fails only at that point, as on a full disk, is
  // still seen by the check below.
  out.close();
  if (!out) return errors::Newf("write {} failed", path.string());
  return nullptr;
}

}  // namespace

Error WriteInfoPlist(const std::string& path, const PlistStrings& strings, bool binary) {
  std::unique_ptr<void, void (*)(plist_t)> dict(plist_new_dict(), plist_free);
  for (const auto& [key, value] : strings) {
    // The dictionary takes ownership of the new node and frees it with itself. A repeated key
    // replaces the earlier value.
    plist_dict_set_item(dict.get(), key.c_str(), plist_new_string(value.c_str()));
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict.get(), &data, &length);
  } else {
    plist_to_xml(dict.get(), &data, &length);
  }
  // The encoders' results are not looked at; a pointer that is still null is the sign of failure.
  if (data == nullptr) return errors::New("plist encoding failed");
  Error err = WriteFile(path, std::string_view(data, length));
  // Each encoder's buffer goes back to its own free function, and only after WriteFile has
  // finished with the bytes.
  binary ? plist_to_bin_free(data) : plist_to_xml_free(data);
  return err;
}

Error MakeBundle(const std::string& bundle, const BundleLayout& layout) {
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / "Contents", ec);
  if (ec) return errors::FromErrorCode(ec);
  if (layout.info_plist) {
    // stem() drops the last extension, so "/x/Lumora 2.app" gives "Lumora 2". Extra strings are
    // added last, so they can replace this name or the identifier.
    PlistStrings strings = {{"CFBundleName", fs::path(bundle).stem().string()}};
    if (!layout.identifier.empty()) strings.emplace_back("CFBundleIdentifier", layout.identifier);
    strings.insert(strings.end(), layout.extra_strings.begin(), layout.extra_strings.end());
    RETURN_IF_ERROR(WriteInfoPlist(bundle + "/Contents/Info.plist", strings, layout.binary_plist));
  }
  if (!layout.executable.empty()) {
    const fs::path exe = fs::path(bundle) / "Contents" / "MacOS" / layout.executable;
    RETURN_IF_ERROR(
        WriteFile(exe, layout.program.empty() ? "#!/bin/sh\nexit 0\n" : layout.program));
    // Set after the write, because a newly created file gets its mode from the process defaults,
    // without an execute bit.
    fs::permissions(exe, layout.program_executable ? fs::perms(0755) : fs::perms(0644), ec);
    if (ec) return errors::FromErrorCode(ec);
  }
  return nullptr;
}

Error WriteIcns(const std::string& path, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return errors::FromErrorCode(ec);
  icns_image_t image{};
  if (icns_init_image(128, 128, 4, 8, &image) != ICNS_STATUS_OK) {
    return errors::New("icns image init failed");
  }
  // 128 x 128 pixels of 4 bytes make 65536 bytes. The bound i + 3 keeps the last write inside the
  // buffer.
  for (std::uint64_t i = 0; i + 3 < image.imageDataSize; i += 4) {
    image.imageData[i] = r;
    image.imageData[i + 1] = g;
    image.imageData[i + 2] = b;
    image.imageData[i + 3] = a;
  }
  // The mask element takes its bytes from a one-channel image of the alpha.
  icns_image_t alpha{};
  if (icns_init_image(128, 128, 1, 8, &alpha) != ICNS_STATUS_OK) {
    icns_free_image(&image);
    return errors::New("icns mask init failed");
  }
  for (std::uint64_t i = 0; i < alpha.imageDataSize; ++i) alpha.imageData[i] = a;
  icns_family_t* family = nullptr;
  icns_element_t* data = nullptr;
  icns_element_t* mask = nullptr;
  // The chain stops at the first step that fails. The pointers start as null, so the frees at the
  // end work however far it got.
  const bool made =
      icns_create_family(&family) == ICNS_STATUS_OK &&
      icns_new_element_from_image(&image, ICNS_128X128_32BIT_DATA, &data) == ICNS_STATUS_OK &&
      icns_new_element_from_mask(&alpha, ICNS_128X128_8BIT_MASK, &mask) == ICNS_STATUS_OK &&
      icns_set_element_in_family(&family, data) == ICNS_STATUS_OK &&
      icns_set_element_in_family(&family, mask) == ICNS_STATUS_OK;
  Error err = made ? nullptr : errors::New("icns family building failed");
  if (!err) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || icns_write_family_to_file(f, family) != ICNS_STATUS_OK) {
      err = errors::Newf("write {} failed", path);
    }
    if (f != nullptr) std::fclose(f);
  }
  std::free(data);
  std::free(mask);
  std::free(family);
  icns_free_image(&image);
  icns_free_image(&alpha);
  return err;
}

FakeOpen::FakeOpen(const std::string& dir, int exit_code)
    : bin_dir_(dir + "/bin"), record_(dir + "/open-calls") {
  // Each call appends one "arg=" line per argument, then "pwd=", "stdin=" and a closing "end". An
  // argument containing a line break would not survive this format, and `dir` must not contain a
  // single quote, since the path is quoted with them.
  const std::string script =
      "#!/bin/sh\n"
      "{\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "  printf 'pwd=%s\\n' \"$(pwd)\"\n"
      "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
      "  echo end\n"
      "} >> '" +
      record_ +
      "'\n"
      "exit " +
      std::to_string(exit_code) + "\n";
  const fs::path program = fs::path(bin_dir_) / "open";
  if (!WriteFile(program, script)) {
    std::error_code ec;
    fs::permissions(program, fs::perms(0755), ec);
  }
  // The previous opener is saved before the swap, so the destructor can put back exactly what was
  // there.
  old_program_ = internal::OpenProgram();
  internal::SetOpenProgram(program.string());
}

FakeOpen::~FakeOpen() { internal::SetOpenProgram(old_program_); }

// Before the first call there is no log; the stream then fails to open and the result is empty.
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
      // A record counts only once its "end" line is read, so one still being written is left out.
      // The moved-from record is then reset, as its contents are no longer defined.
      calls.push_back(std::move(call));
      call = Call{};
    }
  }
  return calls;
}

}  // namespace lumora::platform::bundle::testing
