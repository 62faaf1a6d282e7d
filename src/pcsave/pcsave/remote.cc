/*
 * Sends one account's save requests to the platform API and lets an answer through only after its
 * ids and contents have been checked. A call first looks at the context, then builds a protobuf
 * request, sends it through the client API and passes a failure to `RemoteError`. Answers are
 * copied into model types, so callers never hold protobuf data. `CosBucketURL` also serves as the
 * validator of upload configurations, and `ObjectKey` relies on the directory rules kept there.
 */
#include "pcsave/pcsave/remote.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <string>
#include <utility>

#include "apis/clientapi/pcsave/pcsave.pb.h"
#include "core/textx/textx.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"
#include "server_api/client_api/client_api.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/server_error.h"

namespace lumora::pcsave {
namespace {

namespace pb = ::apis::clientapi::pcsave;

constexpr std::int32_t kBusinessCodeErrorKind = 18;  // BUSINESS_CODE_ERROR
constexpr std::string_view kServiceDomain = "myqcloud.com";

std::string RegionalServiceHost(std::string_view region) {
  return "cos." + std::string(region) + "." + std::string(kServiceDomain);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The cause is logged first because the returned error no longer carries it. The context is asked
// before the transport test, so a call broken off by cancellation reports the cancellation even
// when it also looks like a transport failure.
Error RemoteError(const Context& ctx, const Error& err) {
  LogFailure(LoggerFrom(ctx), "business request failed", err);
  if (ctx.Done()) return ctx.Err();
  // The read calls share this mapping, so a lost read comes back as this sentinel too.
  if (server_api::IsTransportError(err)) return ErrCommitUnconfirmed;
  if (const server_api::ServerError* se = server_api::AsServerError(err);
      se != nullptr && se->type() == kBusinessCodeErrorKind) {
    // Built on first use and kept. It is consulted only for the matching kind, since the same
    // number under another kind has no meaning here.
    static const std::map<std::int32_t, const Error*> kByCode = {
        {450000, &ErrNotEnabled},       {450001, &ErrInvalidMetadata},
        {450002, &ErrSaveCountLimit},   {450003, &ErrStorageSizeLimit},
        {450004, &ErrRevisionMismatch}, {450005, &ErrSaveSizeLimit},
    };
    if (auto it = kByCode.find(se->business_code()); it != kByCode.end()) return *it->second;
  }
  return errors::New("cloud save API request failed");
}

class RemoteImpl final : public Remote {
 public:
  explicit RemoteImpl(std::uint64_t user_id) : user_id_(user_id) {}

  Result<RemoteMetadata> GetMetadata(const Context& ctx, std::uint64_t app_id) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    pb::GetMetadataRequest req;
    req.set_app_id(app_id);
    auto answer = server_api::client_api::PCSave().GetMetadata(ctx, req);
    if (!answer) return tl::unexpected(RemoteError(ctx, answer.error()));
    const pb::GetMetadataResponse& a = *answer;
    // An absent protobuf message reads as one with default values, so without this test a missing
    // configuration would be taken for an empty one.
    if (!a.has_cfg()) return tl::unexpected(ErrInvalidMetadata);
    if (!IDsMatch(app_id, a.app_id(), a.user_id())) return tl::unexpected(ErrInvalidMetadata);

    RemoteMetadata out;
    out.Cfg.Root = a.cfg().root();
    out.Cfg.SubDir = a.cfg().sub_dir();
    out.Cfg.Pattern = a.cfg().pattern();
    out.Cfg.Recursive = a.cfg().recursive();
    out.Cfg.FileCntLimit = a.cfg().file_cnt_limit();
    out.Cfg.FileSizeLimit = a.cfg().file_size_limit();
    out.Cfg.TotalSizeLimit = a.cfg().total_size_limit();
    // An unsupported root keeps its own error so that callers can tell it from a malformed answer.
    if (Error err = ValidateCfg(out.Cfg); err) {
      if (errors::Is(err, ErrUnsupportedRoot)) return tl::unexpected(err);
      return tl::unexpected(ErrInvalidMetadata);
    }
    // Size first seen for each hash. Two paths may share a hash, but equal content cannot have two
    // lengths: sizes 3 and 3 pass, 3 and 4 are refused.
    std::map<std::string, std::uint32_t> sizes;
    out.Metadata.reserve(static_cast<std::size_t>(a.metadata_size()));
    for (const pb::Metadata& m : a.metadata()) {
      if (!ValidTransferURL(m.url())) return tl::unexpected(ErrInvalidMetadata);
      auto [it, fresh] = sizes.emplace(m.hash(), m.size());
      if (!fresh && it->second != m.size()) return tl::unexpected(ErrInvalidMetadata);
      out.Metadata.push_back(
          FileRecord{m.path(), m.hash(), m.size(), m.modified_at(), m.uploaded_at()});
      out.DownloadURLs[m.hash()] = DownloadURL{m.url(), m.url_expiry_time()};
    }
    // The list came from the server, so the detailed cause is replaced by the general sentinel.
    if (Error err = ValidateManifest(out.Metadata); err) {
      return tl::unexpected(ErrInvalidMetadata);
    }
    out.Revision = a.revision();
    out.UpdatedAt = a.updated_at();
    return out;
  }

  Result<UploadCfg> GetUploadCfg(const Context& ctx, std::uint64_t app_id) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    pb::GetUploadCfgRequest req;
    req.set_app_id(app_id);
    auto answer = server_api::client_api::PCSave().GetUploadCfg(ctx, req);
    if (!answer) return tl::unexpected(RemoteError(ctx, answer.error()));
    const pb::GetUploadCfgResponse& a = *answer;
    if (!IDsMatch(app_id, a.app_id(), a.user_id())) return tl::unexpected(ErrInvalidMetadata);
    UploadCfg cfg{a.endpoint(), a.region(), a.bucket(), a.ak(), a.sk(), a.token(), a.upload_dir()};
    // Only the checks matter here and the address is dropped. A configuration that is returned
    // will pass again when its address is built.
    if (auto url = CosBucketURL(cfg); !url) return tl::unexpected(ErrInvalidMetadata);
    return cfg;
  }

  Result<CommitResult> UpdateMetadata(const Context& ctx, std::uint64_t app_id,
                                      std::uint32_t expected_revision,
                                      const Manifest& files) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    // This list is the caller's own, so the validator's error goes back unchanged and nothing is
    // sent.
    if (Error err = ValidateManifest(files); err) return tl::unexpected(err);
    pb::UpdateMetadataRequest req;
    req.set_app_id(app_id);
    req.set_revision(expected_revision);
    for (const FileRecord& f : files) {
      pb::UpdateMetadata* m = req.add_metadata();
      m->set_path(f.Path);
      m->set_hash(f.Hash);
      m->set_size(f.Size);
      m->set_modified_at(f.ModifiedAt);
      m->set_uploaded_at(f.UploadedAt);
    }
    auto answer = server_api::client_api::PCSave().UpdateMetadata(ctx, req);
    if (!answer) return tl::unexpected(RemoteError(ctx, answer.error()));
    // The server has already answered by now, so this error does not prove that nothing was
    // stored.
    if (!IDsMatch(app_id, answer->app_id(), answer->user_id())) {
      return tl::unexpected(ErrInvalidMetadata);
    }
    return CommitResult{answer->revision(), answer->updated_at()};
  }

 private:
  // The zero tests matter because a protobuf number left out of an answer reads as 0 by default
  // and would otherwise equal an id of 0.
  bool IDsMatch(std::uint64_t requested_app, std::uint64_t app, std::uint64_t user) const {
    return user_id_ != 0 && requested_app != 0 && app == requested_app && user == user_id_;
  }

  const std::uint64_t user_id_;
};

}  // namespace

std::shared_ptr<Remote> NewRemote(std::uint64_t user_id) {
  return std::make_shared<RemoteImpl>(user_id);
}

bool ValidTransferURL(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  if (core::textx::AsciiLower(std::string(parsed->scheme())) != "https") return false;
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return false;
  if (parsed->has_userinfo() || parsed->has_fragment()) return false;
  return true;
}

Result<std::string> CosBucketURL(const UploadCfg& cfg) {
  if (!ValidTransferURL(cfg.Endpoint)) return tl::unexpected(ErrInvalidMetadata);
  for (const std::string* field :
       {&cfg.Region, &cfg.Bucket, &cfg.AK, &cfg.SK, &cfg.Token, &cfg.UploadDir}) {
    if (field->empty()) return tl::unexpected(ErrInvalidMetadata);
  }
  auto parsed = boost::urls::parse_uri(cfg.Endpoint);
  if (!parsed) return tl::unexpected(ErrInvalidMetadata);
  std::string_view path = parsed->encoded_path();
  if (!(path.empty() || path == "/") || parsed->has_query()) {
    return tl::unexpected(ErrInvalidMetadata);
  }
  // Rules are tested on the host without its port, while the result is built with it. With bucket
  // "lum-1", "cos.ap-shanghai.myqcloud.com:8443" becomes
  // "lum-1.cos.ap-shanghai.myqcloud.com:8443".
  const std::string host(parsed->encoded_host());
  const std::string host_port(parsed->encoded_host_and_port());
  const std::string regional = RegionalServiceHost(cfg.Region);
  std::string bucket_host = host_port;
  if (host == regional) {
    bucket_host = cfg.Bucket + "." + host_port;
  } else if (EndsWith(host, "." + std::string(kServiceDomain))) {
    if (host != cfg.Bucket + "." + regional) return tl::unexpected(ErrInvalidMetadata);
  }

  // The directory is not part of the result. It is checked here because `ObjectKey` joins it
  // without any test.
  std::string_view dir = cfg.UploadDir;
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || dir.front() == '/' || dir.find_first_of("\\?#") != std::string_view::npos) {
    return tl::unexpected(ErrInvalidMetadata);
  }
  // Walks the segments between slashes. "saves//42" yields "saves", then an empty segment at index
  // 6, which is refused.
  for (std::size_t start = 0;;) {
    std::size_t end = dir.find('/', start);
    std::string_view seg =
        dir.substr(start, end == std::string_view::npos ? dir.npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return tl::unexpected(ErrInvalidMetadata);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(parsed->scheme()) + "://" + bucket_host;
}

// Objects are named by content, so files with equal hashes share one key. An empty directory would
// give "/" and the hash.
std::string ObjectKey(std::string_view upload_dir, std::string_view hash) {
  if (!upload_dir.empty() && upload_dir.back() == '/') upload_dir.remove_suffix(1);
  std::string key(upload_dir);
  key += '/';
  key += hash;
  return key;
}

}  // namespace lumora::pcsave
