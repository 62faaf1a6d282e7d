// Test fixtures for application bundles: property lists written with libplist,
// bundle folders, and a stand-in for the system's "open" program.
//
// Test-only code: never linked into the product. Use `FakeOpen` from the
// test's own thread; at most one lives at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::bundle::testing {

// Text entries of a top-level dictionary, in order.
using PlistStrings = std::vector<std::pair<std::string, std::string>>;

// Writes a property list (XML, or binary with `binary`) holding `strings`;
// makes the parent folders.
Error WriteInfoPlist(const std::string& path, const PlistStrings& strings, bool binary = false);

// What a bundle folder holds.
struct BundleLayout {
  // CFBundleIdentifier; no key at all when empty.
  std::string identifier;
  // The program "Contents/MacOS/<executable>"; none when empty.
  std::string executable;
  // The program's text (a script that exits 0 when empty) and whether it is
  // executable.
  std::string program = {};
  bool program_executable = true;
  // Whether "Contents/Info.plist" is written.
  bool info_plist = true;
  bool binary_plist = false;
  // More text entries of Info.plist ("CFBundleExecutable", "CFBundleIconFile", ...).
  PlistStrings extra_strings = {};
};

// Makes the folder `bundle` with what `layout` asks for.
Error MakeBundle(const std::string& bundle, const BundleLayout& layout);

// Writes an Apple icon file: one 128 x 128 image filled with the colour
// (r, g, b, a), as raw colour with an 8-bit mask (the it32 and t8mk
// elements); makes the parent folders.
Error WriteIcns(const std::string& path, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a = 255);

// A program named "open" in "<dir>/bin", put in the place of the system's
// opener (bundle::internal::SetOpenProgram) until destroyed; PATH is left
// alone. It records each call and exits with `exit_code`.
class FakeOpen {
 public:
  struct Call {
    std::vector<std::string> args;
    std::string pwd;
    bool stdin_empty = false;
  };

  FakeOpen(const std::string& dir, int exit_code = 0);
  ~FakeOpen();
  FakeOpen(const FakeOpen&) = delete;
  FakeOpen& operator=(const FakeOpen&) = delete;

  // The folder that holds the program.
  const std::string& bin_dir() const { return bin_dir_; }
  // The calls so far, oldest first.
  std::vector<Call> Calls() const;

 private:
  std::string bin_dir_;
  std::string record_;
  std::string old_program_;
};

}  // namespace lumora::platform::bundle::testing
