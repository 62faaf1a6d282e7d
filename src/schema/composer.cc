/*
 * Touching each entry through its mutable accessor matters because Clear alone would leave all
 * four progress entries absent.
 */
#include "schema/composer.h"

#include "apis/lumpc/m/lumpc.pb.h"

namespace lumora::schema {

void ZeroComposerStats(apis::lumpc::m::Composer* composer) {
  apis::lumpc::m::Composer::Stats* stats = composer->mutable_stats();
  stats->Clear();
  stats->mutable_verify();
  stats->mutable_download();
  stats->mutable_install();
  stats->mutable_dependency();
}

}  // namespace lumora::schema
