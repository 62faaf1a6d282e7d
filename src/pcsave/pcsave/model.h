// The cloud-save records shared by every part of the subsystem: save files and
// manifests, the game's save configuration, the cloud side (the `Remote`
// interface and its records), the request and result of a sync with their
// typed strings, statuses, prompts and choices, and the package's sentinel
// errors.
//
// Records are plain values; a copy handed to another part belongs to the
// receiver. Temporary object-storage credentials (`UploadCfg`'s AK, SK and
// Token) are data for one run: they are kept in memory only, never written to
// a store and never logged.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "settings/settings/account_session.h"

namespace lumora::pcsave {

// ---------------------------------------------------------------- typed strings

// A text type with a fixed set of values (the constants below), kept apart
// from other texts by its tag.
template <class Tag>
class TypedString {
 public:
  TypedString() = default;
  explicit TypedString(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const TypedString&, const TypedString&) = default;
  friend auto operator<=>(const TypedString&, const TypedString&) = default;

 private:
  std::string value_;
};

using Phase = TypedString<struct PhaseTag>;
inline const Phase kPhaseBeforeLaunch{"before_launch"};
inline const Phase kPhaseAfterExit{"after_exit"};

using Outcome = TypedString<struct OutcomeTag>;
inline const Outcome kOutcomeSucceeded{"succeeded"};
inline const Outcome kOutcomeFailed{"failed"};
inline const Outcome kOutcomeSkipped{"skipped"};    // the user chose to skip
inline const Outcome kOutcomeDisabled{"disabled"};  // sync off, or not enabled for the game

// Empty when the run ended before deciding.
using Decision = TypedString<struct DecisionTag>;
inline const Decision kDecisionNoChange{"NO_CHANGE"};
inline const Decision kDecisionUseLocal{"USE_LOCAL"};
inline const Decision kDecisionUseCloud{"USE_CLOUD"};
inline const Decision kDecisionConflict{"CONFLICT"};

// Where a run is or ended; empty for a run that did nothing.
using Stage = TypedString<struct StageTag>;
inline const Stage kStageRecovery{"recovery"};
inline const Stage kStageMetadata{"metadata"};
inline const Stage kStageBaseline{"baseline"};
inline const Stage kStageScan{"scan"};
inline const Stage kStageChoice{"choice"};
inline const Stage kStageTransfer{"transfer"};
inline const Stage kStageCommit{"commit"};
inline const Stage kStageFileTask{"file_task"};
inline const Stage kStagePending{"pending"};
inline const Stage kStageApply{"apply"};
inline const Stage kStagePromote{"promote"};
inline const Stage kStageCleanup{"cleanup"};

// Why a run failed; empty on success. The values belong to the status and
// failure-message part of the subsystem.
using FailureReason = TypedString<struct FailureReasonTag>;

using PromptKind = TypedString<struct PromptKindTag>;
inline const PromptKind kPromptConflict{"conflict"};
inline const PromptKind kPromptRecovery{"recovery"};

using Choice = TypedString<struct ChoiceTag>;
inline const Choice kChoiceLocal{"local"};
inline const Choice kChoiceCloud{"cloud"};
inline const Choice kChoiceSkip{"skip"};

// ---------------------------------------------------------------- save files

// One save file. `Path` is relative to the save directory, "/"-separated and
// valid by the save-path rules (paths.h); paths are matched without regard
// to letter case. `Hash` is the SHA-256 of the content in 64 lower-case hex
// digits. Times are seconds since the Unix epoch.
struct FileRecord {
  std::string Path;
  std::string Hash;
  std::uint32_t Size = 0;
  std::int64_t ModifiedAt = 0;
  std::int64_t UploadedAt = 0;
  bool operator==(const FileRecord&) const = default;
};

// Records in the order they were built; no two share a path (ignoring case).
using Manifest = std::vector<FileRecord>;

// Where a game keeps its saves and how much may be uploaded.
struct Cfg {
  std::uint32_t Root = 0;
  std::string SubDir;
  std::string Pattern;
  bool Recursive = false;
  std::uint32_t FileCntLimit = 0;
  std::uint32_t FileSizeLimit = 0;
  std::uint64_t TotalSizeLimit = 0;
  bool operator==(const Cfg&) const = default;
};

// ---------------------------------------------------------------- the cloud side

// A presigned link; `ExpiryTime` (Unix seconds) <= 0 means none was given.
struct DownloadURL {
  std::string URL;
  std::int64_t ExpiryTime = 0;
  bool operator==(const DownloadURL&) const = default;
};

struct RemoteMetadata {
  Manifest Metadata;                                // in the server's order
  std::map<std::string, DownloadURL> DownloadURLs;  // by content hash
  pcsave::Cfg Cfg;
  std::uint32_t Revision = 0;
  std::int64_t UpdatedAt = 0;
};

// The object-storage upload configuration of one run. AK, SK and Token are
// temporary credentials: never stored, never logged.
struct UploadCfg {
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AK;
  std::string SK;
  std::string Token;
  std::string UploadDir;
};

struct CommitResult {
  std::uint32_t Revision = 0;
  std::int64_t UpdatedAt = 0;
};

// The cloud-save metadata client of one account.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual Result<RemoteMetadata> GetMetadata(const Context& ctx, std::uint64_t app_id) = 0;
  virtual Result<UploadCfg> GetUploadCfg(const Context& ctx, std::uint64_t app_id) = 0;
  virtual Result<CommitResult> UpdateMetadata(const Context& ctx, std::uint64_t app_id,
                                              std::uint32_t expected_revision,
                                              const Manifest& files) = 0;
};

// ---------------------------------------------------------------- a sync

struct SyncRequest {
  std::uint64_t UserID = 0;
  std::uint64_t AppID = 0;
  std::string InstallDir;
  pcsave::Phase Phase;
  bool Enabled = false;  // false: a no-op with outcome "disabled"
  settings::AccountSessionRef Session;
  std::string Scope;  // requests of different scopes never share a flight
  // Called before the run touches save files; may be unset.
  std::function<Error(const Context&, const Cfg&)> BeforeFileAccess;
};

struct SyncResult {
  FailureReason Reason;
  std::string Message;
  pcsave::Outcome Outcome;
  bool AllowLaunch = false;
  pcsave::Decision Decision;
  pcsave::Stage Stage;
  Error CleanupError;  // a clean-up failed after the saves were in place
};

// ---------------------------------------------------------------- statuses

struct Prompt {
  std::string OperationID;
  PromptKind Kind;
  Manifest Cloud;
  Manifest Local;
  bool RecoveryFailed = false;
};

// The state of one (user, app) pair.
struct Status {
  std::uint64_t Sequence = 0;
  pcsave::Phase Phase;
  std::string OperationID;
  pcsave::Stage Stage;
  std::optional<pcsave::Prompt> Prompt;
  std::optional<SyncResult> Result;
};

struct Event {
  std::uint64_t UserID = 0;
  std::uint64_t AppID = 0;
  pcsave::Status Status;
};

// The key of the per-pair tables: (user id, app id).
using PairKey = std::pair<std::uint64_t, std::uint64_t>;

// ---------------------------------------------------------------- sentinels

inline const Error& ErrQuiesced = errors::Sentinel("cloud save is blocked for this game");
inline const Error& ErrInvalidPath = errors::Sentinel("invalid save path");
inline const Error& ErrUnsupportedRoot = errors::Sentinel("unsupported save root");
inline const Error& ErrInvalidMetadata = errors::Sentinel("invalid cloud save metadata");
inline const Error& ErrInvalidRecord = errors::Sentinel("invalid save record");
inline const Error& ErrNotEnabled = errors::Sentinel("cloud save not enabled");
inline const Error& ErrRevisionMismatch = errors::Sentinel("cloud save revision mismatch");
inline const Error& ErrCommitUnconfirmed =
    errors::Sentinel("cloud save request result unconfirmed");
inline const Error& ErrSaveCountLimit = errors::Sentinel("cloud save count limit");
inline const Error& ErrStorageSizeLimit = errors::Sentinel("cloud save storage limit");
inline const Error& ErrSaveSizeLimit = errors::Sentinel("cloud save file size limit");
inline const Error& ErrStaleChoice = errors::Sentinel("cloud save choice is stale or invalid");
// What a refused game move reports.
inline const Error& ErrPendingMove = errors::Sentinel(
    "云存档同步未完成，请先启动一次游戏完成同步后再迁移；如已关闭该游戏的云存档同步，请先开启");
inline const Error& ErrPendingFileTask =
    errors::Sentinel("云存档文件任务尚未完成，请先完成同步后再启动游戏");
inline const Error& ErrFilesInUse =
    errors::Sentinel("此游戏的存档目录正在被其他实例使用，请先关闭该实例");

// `sentinel` with a detail: the text "<sentinel>: <detail>", matching the
// sentinel by identity.
Error WithDetail(const Error& sentinel, std::string_view detail);

}  // namespace lumora::pcsave
