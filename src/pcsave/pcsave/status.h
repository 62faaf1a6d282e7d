// Failure reasons and their user messages.
//
// A run that ends with an error gets a reason (`FailureReasonOf`) and the
// reason's fixed text for the user (`FailureMessage`), which reach the user
// interface with the run's final status. The statuses, prompts and choices
// themselves are members of the service (service.h, status.cc).
//
// Nothing here keeps state; any thread.
#pragma once

#include <string>

#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

inline const FailureReason kReasonScanFailed{"scan_failed"};
inline const FailureReason kReasonScanPathInvalid{"scan_path_invalid"};
inline const FailureReason kReasonApplyFailed{"apply_failed"};
inline const FailureReason kReasonFilesInUse{"files_in_use"};
inline const FailureReason kReasonPendingFileTask{"pending_file_task"};
inline const FailureReason kReasonCommitFailed{"commit_failed"};
inline const FailureReason kReasonCommitConflict{"commit_conflict"};
inline const FailureReason kReasonCommitUnconfirmed{"commit_unconfirmed"};
inline const FailureReason kReasonLocalChanged{"local_changed"};
inline const FailureReason kReasonLocalPrepareFailed{"local_prepare_failed"};
inline const FailureReason kReasonCleanupFailed{"cleanup_failed"};
inline const FailureReason kReasonSaveSizeLimit{"save_size_limit"};
inline const FailureReason kReasonSaveCountLimit{"save_count_limit"};
inline const FailureReason kReasonStorageSizeLimit{"storage_size_limit"};
inline const FailureReason kReasonTransferFailed{"transfer_failed"};
inline const FailureReason kReasonMetadataFailed{"metadata_failed"};
inline const FailureReason kReasonInvalidCloudData{"invalid_cloud_data"};
inline const FailureReason kReasonCloudValidationFailed{"cloud_validation_failed"};
inline const FailureReason kReasonUploadConfigFailed{"upload_config_failed"};
inline const FailureReason kReasonTaskReadFailed{"task_read_failed"};
inline const FailureReason kReasonTaskCheckFailed{"task_check_failed"};
inline const FailureReason kReasonPendingReadFailed{"pending_read_failed"};
inline const FailureReason kReasonPendingSaveFailed{"pending_save_failed"};
inline const FailureReason kReasonRecoverySaveFailed{"recovery_save_failed"};
inline const FailureReason kReasonBaselineReadFailed{"baseline_read_failed"};
inline const FailureReason kReasonBaselineSaveFailed{"baseline_save_failed"};
inline const FailureReason kReasonFileTaskSaveFailed{"file_task_save_failed"};
inline const FailureReason kReasonUpgradeRequired{"upgrade_required"};
inline const FailureReason kReasonAccountLoginRequired{"account_login_required"};

// The reason of a run that ended with `err`: the result's own reason when it
// has one, else by the error (files in use, pending file task, account
// changed, unsupported root, a recovery error by its stage, the three
// limits), else by the result's stage; "task_check_failed" for any other.
FailureReason FailureReasonOf(const SyncResult& result, const Error& err);

// The user message of a reason; empty for a value outside the table.
std::string FailureMessage(const FailureReason& reason);

}  // namespace lumora::pcsave
