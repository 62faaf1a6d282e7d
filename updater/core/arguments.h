// The updater's command line (`UpdaterArguments`): the staged new bundle, the
// installed bundle it replaces, whether the new client is opened at the end,
// and the preview mode that shows one window state without installing.
//
//   --staged-app <abs path>        --destination-path <abs path>
//   --skip-launch                  --staging-path (refused)
//   --preview-phase <name>         --preview-progress <0..100>
//   --preview-error [<text>]
//
// Every option and its value are separate arguments; names match exactly;
// other arguments are skipped one at a time; a later option replaces an
// earlier one; the first fault ends parsing. A fault is an `Error` whose
// record is `UpdaterArgumentsError` (errors::As): its case, and for
// `unsupportedArgument` the refused text. Parsing is a pure function.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "updater/core/phase.h"

namespace lumora::updater {

struct UpdaterPreviewConfiguration {
  UpdaterPhase phase = UpdaterPhase::Preparing();
  std::optional<double> progress_override;
  friend bool operator==(const UpdaterPreviewConfiguration&,
                         const UpdaterPreviewConfiguration&) = default;
};

class UpdaterArgumentsError final : public errors::ErrorInfo {
 public:
  enum class Case {
    kUnsupportedArgument,
    kMissingStagedAppPath,
    kStagedAppPathMustBeAbsolute,
    kMissingDestinationPath,
    kDestinationPathMustBeAbsolute,
    kMissingPreviewPhase,
    kInvalidPreviewPhase,
    kInvalidPreviewProgress,
  };
  explicit UpdaterArgumentsError(Case c, std::string argument = {});
  static Error Make(Case c, std::string argument = {});
  Case error_case() const { return case_; }
  // The refused argument of `kUnsupportedArgument`; empty otherwise.
  const std::string& argument() const { return argument_; }

 private:
  Case case_;
  std::string argument_;
};

inline constexpr char kDefaultDestinationPath[] = "/Applications/Lumora.app";

struct UpdaterArguments {
  std::optional<std::string> staged_app_path;
  std::string destination_path = kDefaultDestinationPath;
  bool launch_updated_app = true;
  std::optional<UpdaterPreviewConfiguration> preview;

  // `argv` holds the program path as element 0.
  static Result<UpdaterArguments> Parse(const std::vector<std::string>& argv);

  friend bool operator==(const UpdaterArguments&, const UpdaterArguments&) = default;
};

struct UpdaterInstallPaths {
  std::string destination_path;

  static UpdaterInstallPaths Standard() { return {kDefaultDestinationPath}; }
  static UpdaterInstallPaths Resolve(const UpdaterArguments& arguments) {
    return {arguments.destination_path};
  }
  friend bool operator==(const UpdaterInstallPaths&, const UpdaterInstallPaths&) = default;
};

}  // namespace lumora::updater
