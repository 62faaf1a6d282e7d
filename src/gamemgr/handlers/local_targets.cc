/*
 * Registers two methods that let the client choose a program for a local PC game: one judges a
 * path the user picked, the other lists programs found on the machine. Each handler passes its
 * request on to the game manager's own function and copies the resulting record field by field
 * into a protobuf response. The handlers keep no state of their own.
 */
#include "gamemgr/handlers/internal/local_targets.h"

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "gamemgr/gamemgr/local_candidates.h"
#include "gamemgr/gamemgr/local_executable.h"

namespace lumora::gamemgr::handlers::internal {
namespace pb = apis::lumpc::gamemgr;

void AddLocalTargetRoutes(ui_api::http_service::MethodTable& t) {
  t.On<pb::ValidateLocalPCGameExecutableRequest, pb::ValidateLocalPCGameExecutableResponse>(
      "ValidateLocalPCGameExecutable",
      [](const Context& ctx, const pb::ValidateLocalPCGameExecutableRequest& r)
          -> Result<std::unique_ptr<pb::ValidateLocalPCGameExecutableResponse>> {
        auto [v, err] = ValidateLocalPCGameExecutableWithContext(ctx, r.executable_path());
        // An error here means the check itself could not be made. A path that is refused still
        // answers successfully, with `valid` false and the text for the user in `reason`, as for
        // an empty path.
        if (err) return Fail(err);
        auto out = std::make_unique<pb::ValidateLocalPCGameExecutableResponse>();
        out->set_valid(v.valid);
        out->set_exists(v.exists);
        out->set_type(v.type);
        out->set_suspicious(v.suspicious);
        out->set_reason(v.reason);
        out->set_name(v.name);
        out->set_executable_path(v.executable_path);
        out->set_install_dir(v.install_dir);
        for (const std::string& a : v.launch_args) out->add_launch_args(a);
        out->set_icon_path(v.icon_path);
        for (const std::string& m : v.match_names) out->add_match_names(m);
        return out;
      });
  t.On<pb::ListLocalPCGameExecutableCandidatesRequest,
       pb::ListLocalPCGameExecutableCandidatesResponse>(
      "ListLocalPCGameExecutableCandidates",
      [](const Context& ctx, const pb::ListLocalPCGameExecutableCandidatesRequest& r)
          -> Result<std::unique_ptr<pb::ListLocalPCGameExecutableCandidatesResponse>> {
        // Without `refresh` the list may come from a cache and still name a program that has been
        // deleted since. With it the folders are scanned again.
        ASSIGN_OR_RETURN(std::vector<LocalPCGameExecutableCandidate> list,
                         ListLocalPCGameExecutableCandidates(ctx, r.refresh()));
        auto out = std::make_unique<pb::ListLocalPCGameExecutableCandidatesResponse>();
        // The candidates keep the order of the list, and an empty list gives a successful, empty
        // answer.
        for (const LocalPCGameExecutableCandidate& c : list) {
          pb::LocalPCGameExecutableCandidate* p = out->add_candidates();
          p->set_name(c.name);
          p->set_executable_path(c.executable_path);
          p->set_type(c.type);
          for (const std::string& s : c.sources) p->add_sources(s);
          p->set_suspicious(c.suspicious);
          p->set_reason(c.reason);
          for (const std::string& m : c.match_names) p->add_match_names(m);
        }
        return out;
      });
}

}  // namespace lumora::gamemgr::handlers::internal
