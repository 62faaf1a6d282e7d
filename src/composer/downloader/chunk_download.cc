// The content-server client: manifests, patch manifests and chunks.
#include <memory>
#include <string>
#include <utility>

#include "composer/bufpool/bufpool.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/downloader/internal/http_client.h"
#include "composer/manifest/manifest.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::downloader {
namespace {

using namespace internal;

class DownloaderImpl final : public Downloader {
 public:
  DownloaderImpl(std::string host, std::string query)
      : host_(std::make_shared<const std::string>(std::move(host))),
        query_(std::make_shared<const std::string>(std::move(query))) {}

  // A chunk run still going (its context ended, its workers finishing) uses
  // this downloader: wait for it.
  ~DownloaderImpl() override {
    // runs_ is guarded by runs_mu_. The task started by DownloadChunks keeps a bare pointer to
    // this object, so returning from here while a run is counted would leave that task with a dead
    // object.
    std::unique_lock lock(runs_mu_);
    runs_done_.wait(lock, [this] { return runs_ == 0; });
  }

  void SetHost(std::string host) override {
    // Replaces the whole shared string, so a URL call that has already loaded the old pointer goes
    // on reading an unchanged value.
    std::atomic_store(&host_, std::make_shared<const std::string>(std::move(host)));
  }
  void SetQuery(std::string query) override {
    std::atomic_store(&query_, std::make_shared<const std::string>(std::move(query)));
  }
  // Joins the parts with no separator of its own, so path must bring its leading slash, and the
  // query is stored without the question mark. Host "H", path "/chunk/x" and query "k=v" give
  // "H/chunk/x?k=v"; an empty query adds nothing.
  std::string URL(std::string_view path) const override {
    auto host = std::atomic_load(&host_);
    auto query = std::atomic_load(&query_);
    std::string url = (host ? *host : "") + std::string(path);
    if (query && !query->empty()) url += "?" + *query;
    return url;
  }

  Result<std::string> Fetch(const Context& ctx, const std::string& path, const Options& o) {
    auto host = std::atomic_load(&host_);
    if (!host || host->empty()) return Fail(errors::New("host is nil"));
    std::string body =
        o.chunk_size ? bufpool::Take(static_cast<std::size_t>(o.chunk_size)) : std::string();
    Error err = DownloadImpl(ctx, URL(path), o, &body, nullptr);
    if (err) return Fail(errors::Wrapf(err, "failed to download {}", path));
    return body;
  }

  Result<ManifestPtr> DownloadManifest(const Context& ctx, const std::string& id) override {
    Result<std::string> body = Fetch(ctx, "/manifest/" + id, Options{});
    if (!body) return Fail(errors::Wrapf(body.error(), "failed to download manifest {}", id));
    return manifest::FromBytes(*body);
  }

  Result<ManifestPtr> DownloadPatchManifest(const Context& ctx, const std::string& source_id,
                                            const std::string& target_id) override {
    Result<std::string> body =
        Fetch(ctx, "/patch_manifest/" + source_id + "_" + target_id, Options{});
    if (!body) {
      return Fail(errors::Wrapf(body.error(), "failed to download patch manifest from {} to {}",
                                source_id, target_id));
    }
    return manifest::FromBytes(*body);
  }

  Result<std::string> DownloadChunk(const Context& ctx, const ChunkTask& task,
                                    Progress* progress) override {
    std::string id = task.ChunkID();
    // The ID is 32 raw bytes, not text. It serves twice: encoded as the last part of the path, and
    // as the SHA-256 digest the received body must have.
    if (id.size() != 32)
      return Fail(errors::Newf("invalid download chunk ID length: {}", id.size()));
    std::uint64_t size = task.CompressedSize();
    // Zero would mean "no size given" further down, which turns off the size cap. The upper bound
    // leaves room for the cap, which is size + 1.
    if (size == 0 || size >= static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail(errors::Newf("invalid download chunk size: {}", size));
    }
    Options o;
    o.progress = progress;
    o.chunk_hash = id;
    o.chunk_size = size;
    return Fetch(ctx, "/chunk/" + core::randx::Base64URL(id), o);
  }

  std::shared_ptr<ctxx::Chan<ChunkResult>> DownloadChunks(
      const Context& ctx, std::shared_ptr<ctxx::Chan<ChunkTaskPtr>> tasks,
      Progress* progress) override {
    auto results = std::make_shared<ctxx::Chan<ChunkResult>>(100);
    auto self = this;
    {
      // Counted before the task starts; counting inside the task would let the destructor see zero
      // and finish before the task had run.
      std::lock_guard lock(runs_mu_);
      ++runs_;
    }
    tasks::Go("downloader.chunks", [self, ctx, tasks, results, progress] {
      auto [group, gctx] = download_strategy::Group(ctx);
      // Runs until Receive yields no task. It waits on gctx, the group's context, and not on ctx
      // itself.
      while (std::optional<ChunkTaskPtr> t = tasks->Receive(gctx)) {
        ChunkTaskPtr task = *t;
        group.Go([self, gctx = gctx, task, results, progress]() -> Error {
          Result<std::string> got = self->DownloadChunk(gctx, *task, progress);
          ChunkResult r{task, got ? nullptr : got.error(), got ? std::move(*got) : ""};
          // Copied out first, because r is moved into Send on the next line and the group still
          // needs the error.
          Error err = r.err;
          (void)results->Send(gctx, std::move(r));
          return err;
        });
      }
      (void)group.Wait();
      // Closed only after Wait, when no worker can still be sending. The result of Wait is dropped
      // because each worker puts its error into its own ChunkResult.
      results->Close();
      std::lock_guard lock(self->runs_mu_);
      // Notifies while holding runs_mu_, so the waiting destructor cannot go on to destroy
      // runs_done_ until the call has returned. Nothing may touch self after this block.
      if (--self->runs_ == 0) self->runs_done_.notify_all();
    });
    return results;
  }

 private:
  std::shared_ptr<const std::string> host_;
  std::shared_ptr<const std::string> query_;
  std::mutex runs_mu_;
  std::condition_variable runs_done_;
  int runs_ = 0;
};

}  // namespace

std::unique_ptr<Downloader> New(std::string host, std::string query) {
  return std::make_unique<DownloaderImpl>(std::move(host), std::move(query));
}

}  // namespace lumora::composer::downloader
