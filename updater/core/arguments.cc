/*
 * Turns an argument vector into an `UpdaterArguments` or the first fault found. `Parse` walks the
 * list once, stepping over each value it takes and checking paths and numbers as it meets them,
 * while the preview options are only collected. After the walk the phase name decides: with one,
 * `PreviewConfiguration` builds the preview and no staged app is needed; without one, a staged app
 * is required. Faults are built by `UpdaterArgumentsError::Make`, so each carries its case and a
 * readable message.
 */
#include "updater/core/arguments.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace lumora::updater {
namespace {

using Case = UpdaterArgumentsError::Case;

// The names become part of the error message. With no `default` in the switch, a compiler that
// warns about unhandled enumerators can point at a newly added one.
const char* CaseName(Case c) {
  switch (c) {
    case Case::kUnsupportedArgument: return "unsupportedArgument";
    case Case::kMissingStagedAppPath: return "missingStagedAppPath";
    case Case::kStagedAppPathMustBeAbsolute: return "stagedAppPathMustBeAbsolute";
    case Case::kMissingDestinationPath: return "missingDestinationPath";
    case Case::kDestinationPathMustBeAbsolute: return "destinationPathMustBeAbsolute";
    case Case::kMissingPreviewPhase: return "missingPreviewPhase";
    case Case::kInvalidPreviewPhase: return "invalidPreviewPhase";
    case Case::kInvalidPreviewProgress: return "invalidPreviewProgress";
  }
  return "unknown";
}

// The generic description an error value gets: the type and the case.
std::string Describe(Case c, const std::string& argument) {
  std::string text =
      std::string("The operation couldn't be completed. (UpdaterArguments.Error.") + CaseName(c);
  // For a refused option the text ends in `unsupportedArgument("--staging-path"))`; with no
  // argument it ends in the case name and one bracket.
  if (!argument.empty()) text += "(\"" + argument + "\")";
  return text + ")";
}

// An optional sign, then one or more digits and nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> ParseWholeNumber(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // The `i++` steps past either sign, so a lone "+" reaches the end here and is refused like an
  // empty text.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so the unsigned value never passes 2^63. With 922337203685477580
    // read so far, a final 8 still fits (exactly 2^63) but a 9 does not.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude > kLimit - 1) return std::nullopt;
  // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
  if (negative)
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// A following option counts as a missing value, so a value taken through this test cannot begin
// with a dash. The order of the tests keeps both index accesses in range.
bool NoValue(const std::vector<std::string>& argv, std::size_t i) {
  return i + 1 >= argv.size() || argv[i + 1].empty() || argv[i + 1][0] == '-';
}

Result<UpdaterPreviewConfiguration> PreviewConfiguration(const std::string& phase_name,
                                                         std::optional<std::int64_t> progress,
                                                         std::optional<std::string> message) {
  UpdaterPreviewConfiguration config;
  if (phase_name == "preparing") {
    config.phase = UpdaterPhase::Preparing();
  } else if (phase_name == "mounting") {
    config.phase = UpdaterPhase::Mounting();
  } else if (phase_name == "copying") {
    // Without a given progress the phase stands at 50 of 100 and no override is set.
    config.phase = UpdaterPhase::Copying(progress.value_or(50), 100);
  } else if (phase_name == "replacing") {
    config.phase = UpdaterPhase::Replacing();
  } else if (phase_name == "launching") {
    config.phase = UpdaterPhase::Launching();
  } else if (phase_name == "failed") {
    // Only an absent message gets the default text; an empty one is kept.
    config.phase = UpdaterPhase::Failed(message.value_or("模拟更新失败"));
  } else if (phase_name == "completed") {
    config.phase = UpdaterPhase::Completed();
  } else {
    return Fail(UpdaterArgumentsError::Make(Case::kInvalidPreviewPhase));
  }
  // Applies to whichever phase was named: 30 becomes 0.3 even for one without a count.
  if (progress) config.progress_override = static_cast<double>(*progress) / 100.0;
  return config;
}

}  // namespace

// The base class is initialised first, so `Describe` reads `argument` before it is moved into the
// member.
UpdaterArgumentsError::UpdaterArgumentsError(Case c, std::string argument)
    : ErrorInfo(Describe(c, argument)), case_(c), argument_(std::move(argument)) {}

Error UpdaterArgumentsError::Make(Case c, std::string argument) {
  return Error(std::make_shared<UpdaterArgumentsError>(c, std::move(argument)));
}

Result<UpdaterArguments> UpdaterArguments::Parse(const std::vector<std::string>& argv) {
  auto fail = [](Case c, std::string argument = {}) {
    return Fail(UpdaterArgumentsError::Make(c, std::move(argument)));
  };
  if (argv.size() < 2) return fail(Case::kMissingStagedAppPath);
  UpdaterArguments out;
  std::optional<std::string> phase_name;
  std::optional<std::int64_t> progress;
  std::optional<std::string> message;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--staged-app" || arg == "--destination-path") {
      const bool staged = arg == "--staged-app";
      if (NoValue(argv, i)) {
        return fail(staged ? Case::kMissingStagedAppPath : Case::kMissingDestinationPath);
      }
      const std::string& value = argv[++i];
      // `NoValue` has refused an empty value, so there is a first character to test.
      if (value[0] != '/') {
        return fail(staged ? Case::kStagedAppPathMustBeAbsolute
                           : Case::kDestinationPathMustBeAbsolute);
      }
      (staged ? out.staged_app_path.emplace() : out.destination_path) = value;
    } else if (arg == "--skip-launch") {
      out.launch_updated_app = false;
    } else if (arg == "--preview-phase") {
      if (NoValue(argv, i)) return fail(Case::kMissingPreviewPhase);
      phase_name = argv[++i];
    } else if (arg == "--preview-progress") {
      // `NoValue` is not used here, so that signed numbers reach the parser: "-0" is accepted as 0
      // and "-5" fails the range test.
      if (i + 1 >= argv.size() || argv[i + 1].empty()) return fail(Case::kInvalidPreviewProgress);
      const std::optional<std::int64_t> n = ParseWholeNumber(argv[++i]);
      if (!n || *n < 0 || *n > 100) return fail(Case::kInvalidPreviewProgress);
      progress = *n;
    } else if (arg == "--preview-error") {
      if (i + 1 >= argv.size()) {
        // As the last argument the option has no text, and it also clears one given earlier.
        message.reset();
      } else {
        // Takes the next argument whatever it looks like, even the name of another option.
        message = argv[++i];
      }
    } else if (arg == "--staging-path") {
      return fail(Case::kUnsupportedArgument, "--staging-path");
    }
  }
  // Decided after the walk, so the preview options may come in any order. Without a phase name, a
  // progress or message has been read but has no effect.
  if (phase_name) {
    ASSIGN_OR_RETURN(UpdaterPreviewConfiguration preview,
                     PreviewConfiguration(*phase_name, progress, message));
    out.staged_app_path.reset();
    out.preview = std::move(preview);
    return out;
  }
  if (!out.staged_app_path) return fail(Case::kMissingStagedAppPath);
  return out;
}

}  // namespace lumora::updater
