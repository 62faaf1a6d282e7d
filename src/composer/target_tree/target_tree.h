// Shaping the installation directory around the install stages.
//
// Before the stages, CleanUpOldFiles removes whatever stands where the target
// manifest needs another kind of entry, and the files the installed (source)
// version listed that the target no longer has. After successful stages,
// SetupFileStructure creates the manifest's directories, empty files and
// symbolic links and gives EXECUTABLE entries mode 0755; CleanUpCache removes
// the staging, patch-cache and pre-download directories.
//
// Kinds of entry: a directory (DIRECTORY), a link (SYMLINK, its text in
// `link_target`), a file with content (`total_size` > 0) and an empty file.
// What fits on disk: a directory for a directory entry; a link with the
// manifest's text for a link entry; a regular file for a file with content; a
// regular file for an empty file, or a directory when the app id and path are
// in the table of known misclassified directories (anything else there fails
// with "空文件 %s 的目标路径不是普通文件: %s"). A link never stands in for a
// directory or a file: it is removed itself, never followed, so nothing is
// written through a link.
//
// Safety: every manifest name passes safefs::CheckName before it is joined to
// the installation directory. A refused target name fails the step at once
// (nothing is changed on disk); a refused source name is skipped with a
// warning. Links are created only when their text stays inside the
// installation directory. Directories that only the source lists are removed
// only when empty once the source's files are gone, so files the game created
// there (saves, settings) survive.
//
// Errors: the messages name the entry and wrap the system error (PathError),
// whose errno decides the code the user sees.
//
// Threads: one call at a time per installation directory (the pipeline's run).
#pragma once

#include <sys/stat.h>

#include <string>

#include "composer/pb/forward.h"
#include "core/errors/error.h"

namespace lumora::composer::target_tree {

// The directories one run works on.
struct Dirs {
  std::string install_dir;
  std::string staging_dir;
  std::string patch_cache_dir;
  std::string predownload_dir;
};

// `source` and `target` may be null.
Error CleanUpOldFiles(const Dirs& dirs, const pb::Manifest* source, const pb::Manifest* target);
Error SetupFileStructure(const Dirs& dirs, const pb::Manifest* source, const pb::Manifest* target);
void CleanUpCache(const Dirs& dirs);
// Removes every file the manifest lists from `install_dir` (failures ignored),
// then its directories that are empty, longest path first. Names that are not
// safe are skipped with a warning.
void CleanUpByManifest(const std::string& install_dir, const pb::Manifest& m);

// lstat of the entry's path below `root` (links are never followed).
Result<struct stat> StatTargetManifestPath(const std::string& root, const pb::File& entry);
// Whether what stands at the path (`st`) fits the entry (link texts are
// compared by the callers).
Result<bool> TargetPathMatchesManifest(const pb::Manifest& m, const pb::File& entry,
                                       const struct stat& st);
bool IsKnownMisclassifiedDirectory(const pb::Manifest& m, const pb::File& entry);
// A look-up error meaning the path does not exist or a parent is not a
// directory (ENOENT, ENOTDIR).
bool IsMissingOrPathTypeConflict(const Error& err);

// The one entry of the table of known misclassified directories.
inline constexpr std::uint64_t kMisclassifiedAppID = 4015;
inline constexpr const char* kMisclassifiedPath = "data/streamingassets/audio/soundbanks";

}  // namespace lumora::composer::target_tree
