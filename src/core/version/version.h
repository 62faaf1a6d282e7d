// Where the back end keeps its data, by build region.
//
// The build constants themselves (product, region, server, version texts) and
// `SupportsMultiAccount` live in core/buildinfo; this module derives the data
// root from them. Everything reads `buildinfo::Get()`, so a test override of the
// region applies here too.
//
// The data root is <user configuration folder>/<product folder>. The user
// configuration folder keeps the macOS per-user layout under the home folder:
// $HOME/Library/Application Support, with the home folder from $HOME, else from
// the user database. The product folder is "LumoraGlobal" in region "global"
// and "Lumora" in every other region. Joined paths are cleaned; the root is as
// absolute as the home folder that the environment names.
//
// When no home folder can be found the data root falls back to the running
// executable's folder joined with "data", and each such call logs "failed to
// get user config dir, fallback to exec dir" at ERROR with the lookup's error.
// Should the executable's folder be unknown as well, that is logged too and the
// result is empty: callers that need an absolute root must check for that
// rather than work relative to the current directory.
//
// Computed anew on each call; safe to call from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/errors/error.h"

namespace lumora::core::version {

// "Lumora" or "LumoraGlobal", by the build's region.
std::string ProductDirName();

// The root folder of the back end's data; the same as RoamingAppDataDir().
std::string AppDataDir();
std::string RoamingAppDataDir();

// The user's home folder: $HOME when set and not empty, else the user
// database's entry for the real user id. Fails when neither names one.
Result<std::string> HomeDir();

// The per-user configuration folder: <home>/Library/Application Support.
Result<std::string> UserConfigDir();

namespace testing {

// Makes HomeDir() return what `lookup` returns until destroyed. Overrides nest;
// set them up before starting the code under test.
class ScopedHomeDirLookup {
 public:
  explicit ScopedHomeDirLookup(std::function<Result<std::string>()> lookup);
  ~ScopedHomeDirLookup();
  ScopedHomeDirLookup(const ScopedHomeDirLookup&) = delete;
  ScopedHomeDirLookup& operator=(const ScopedHomeDirLookup&) = delete;

 private:
  std::function<Result<std::string>()> lookup_;
  const std::function<Result<std::string>()>* previous_;
};

}  // namespace testing
}  // namespace lumora::core::version
