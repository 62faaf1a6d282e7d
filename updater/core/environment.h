// The one interface through which the install sequence touches the system
// (`UpdaterEnvironment`), so that the sequence holds no file or process code
// and runs against a recording fake in tests. `LiveUpdaterEnvironment`
// (live_environment.h) is the implementation the updater uses.
//
// All paths are absolute. Failures are error values: the updater's own
// (errors.h) or the platform's file and process errors, passed on unchanged.
// An implementation is used by one task at a time.
#pragma once

#include <optional>
#include <string>

#include "core/errors/error.h"

namespace lumora::updater {

class UpdaterEnvironment {
 public:
  virtual ~UpdaterEnvironment() = default;

  // True when something exists at the path.
  virtual bool FileExists(const std::string& path) = 0;
  // True when the nearest existing folder above the path can be written by
  // this user, so that a bundle can be created or replaced there without
  // administrator rights. Never tests the path itself.
  virtual bool IsWritable(const std::string& path) = 0;
  // Null only when the bundle's code signature is valid and made by the team.
  virtual Error VerifyAppSignature(const std::string& path,
                                   const std::string& expected_team_identifier) = 0;
  // None when nothing exists at the path; otherwise the CFBundleIdentifier of
  // the bundle there, or an empty text when it has none that can be read.
  virtual std::optional<std::string> BundleIdentifier(const std::string& path) = 0;
  // Puts the staged bundle at the destination; on failure the previous bundle
  // is back where it could be put back, and the error says whether not.
  virtual Error ReplaceApp(const std::string& staging_path,
                           const std::string& destination_path) = 0;
  // Finishes or undoes what a replacement stopped part-way (a kill, a power
  // cut) left beside the destination: backups and copies on their way in.
  // A backup goes back when the destination is missing or not whole (its
  // signature by the team fails); backups beside a whole destination and
  // copies go. In a folder this user cannot write nothing is changed and
  // what is left is logged (the privileged replacement removes it). Never
  // fails; logs what it does.
  virtual void RecoverInterruptedReplacement(const std::string& destination_path,
                                             const std::string& expected_team_identifier) = 0;
  // The same with administrator rights, asking the user for them.
  virtual Error ReplaceAppPrivileged(const std::string& staging_path,
                                     const std::string& destination_path) = 0;
  // Starts the application at the path as a new, independent process.
  virtual Error LaunchApp(const std::string& path) = 0;
  // Deletes the item at the path with its contents; a missing path is success.
  virtual Error RemoveItem(const std::string& path) = 0;
  // Asks every running instance of the application to quit; returns when none
  // runs, or forces the rest after the grace period. Never fails.
  virtual void TerminateRunningApp(const std::string& bundle_identifier) = 0;
};

}  // namespace lumora::updater
