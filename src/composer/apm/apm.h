// The install engine's performance (APM) settings.
//
// `Config` is what the remote configuration gives (settings/remote_config,
// APM_ComposerConfig): whether the engine reports its run-end, patch-apply and
// file-access-failure events, and at which sample rates and caps. The reports
// themselves come with the engine's performance-report package.
#pragma once

#include <cstdint>

namespace lumora::composer::apm {

struct Config {
  bool enabled = true;
  // Share of runs whose end event is sent, 0 to 1.
  double run_end_sample_rate = 1;
  // Share of patch applications whose end event is sent, 0 to 1.
  double patch_apply_end_sample_rate = 1;
  // The cap on patch-apply end events of one run (at least 0).
  std::int64_t patch_apply_end_max_per_run = 0;
  // Share of file-access failures that are sent, 0 to 1.
  double file_access_failure_sample_rate = 1;
  // The cap on owner processes named in a file-access failure (at least 0).
  std::int64_t file_access_failure_max_owner_processes = 8;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace lumora::composer::apm
