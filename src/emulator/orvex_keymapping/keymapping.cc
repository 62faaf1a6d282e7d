/*
 * Fetches a game's key-mapping bytes through a file cache on disk. Fetch drives each attempt: the
 * resolver gives a URL, ReadCached tries the file named by that URL's hash, and on a miss Download
 * gets the bytes and WriteCached stores them before they are returned. A failed look-up, download
 * or store is remembered and the next attempt starts again from the look-up. A Fetcher does not
 * change after construction; what concurrent fetches share is the cache directory, which stays
 * consistent because files appear there by rename.
 */
#include "emulator/orvex_keymapping/keymapping.h"
#include "core/textx/textx.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "apis/clientapi/orvex/orvex.pb.h"
#include "core/digest/digest.h"
#include "core/platformpath/platformpath.h"
#include "emulator/orvex_keymapping/server_lookup.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"

namespace lumora::emulator::orvex_keymapping {
namespace {

namespace fs = std::filesystem;
namespace http = server_api::http;

constexpr std::string_view kSuffix = ".orvex_keymapping";
constexpr std::string_view kTempSuffix = ".orvex_keymapping.tmp";

// mkdir -p with mode 0755 for the directories it makes.
Error MakeDirs(const std::string& dir) {
  // Makes one prefix of the path at a time: "/a/b" gives mkdir "/a", then "/a/b". The search
  // starts at index 1, so a leading slash yields no empty prefix.
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    path = dir.substr(0, at);
    if (path.empty()) continue;
    // EEXIST also comes back for a regular file of that name. The next level then fails with
    // ENOTDIR, or the stat after the loop finds it if it was the last one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::PathErrorFromErrno("mkdir", path, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errors::PathErrorFromErrno("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::PathErrorFromErrno("mkdir", dir, ENOTDIR);
  return nullptr;
}

Error WriteAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
    // 40 from offset 60. EINTR repeats the round with nothing lost.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

}  // namespace

std::string URLHash(const std::string& url) { return core::digest::Sha256Hex(url); }

std::string DefaultCacheRoot() {
  return (fs::path(core::platformpath::Current().CacheDir) / "orvex" / "keymapping_config")
      .string();
}

Result<std::string> APIURLResolver::ResolveKeymappingURL(const Context& ctx, std::uint64_t app_id,
                                                         const std::string& package_name) {
  apis::clientapi::orvex::KeymappingConfigResponse response;
  RETURN_IF_ERROR(ServerLookup(ctx, "/orvex/v1/keymapping-config", app_id, package_name,
                               "keymapping config", &response));
  return core::textx::TrimmedSpace(response.url());
}

Fetcher::Fetcher(std::shared_ptr<URLResolver> resolver,
                 std::shared_ptr<const server_api::HTTPClient> http_client, int max_attempts,
                 std::string cache_root)
    : resolver_(std::move(resolver)),
      http_client_(http_client ? std::move(http_client) : server_api::Client()),
      max_attempts_(std::max(1, max_attempts)),
      cache_root_(core::textx::TrimmedSpace(cache_root).empty() ? DefaultCacheRoot()
                                                                : std::move(cache_root)) {}

std::unique_ptr<Fetcher> New() {
  return std::make_unique<Fetcher>(std::make_shared<APIURLResolver>(), server_api::Client(),
                                   kDefaultAttempts, std::string());
}

// Hashing turns a URL of any length, slashes included, into one file name of fixed length directly
// below the root.
std::string Fetcher::CacheFile(const std::string& url) const {
  return (fs::path(cache_root_) / (URLHash(url) + std::string(kSuffix))).string();
}

Result<std::string> Fetcher::Fetch(const Context& ctx, std::uint64_t app_id,
                                   const std::string& package_name) const {
  Error last;
  for (int attempt = 1; attempt <= max_attempts_; ++attempt) {
    auto resolved = resolver_->ResolveKeymappingURL(ctx, app_id, package_name);
    if (!resolved) {
      last = resolved.error();
      continue;
    }
    std::string url = core::textx::TrimmedSpace(*resolved);
    if (url.empty()) return Fail(ErrConfigNotFound);
    // The reason for a miss is dropped: an absent, unreadable, oversized or irregular cache file
    // leads to the download alike.
    if (auto cached = ReadCached(url)) return cached;
    auto bytes = Download(ctx, url);
    if (!bytes) {
      last = bytes.error();
      continue;
    }
    // The store has to succeed for the attempt to count, so downloaded bytes are discarded when
    // they cannot be cached.
    if (Error err = WriteCached(url, *bytes); err) {
      last = err;
      continue;
    }
    return bytes;
  }
  // max_attempts_ is at least 1 and a round that does not return sets last, so there is an error
  // to wrap here.
  return Fail(errors::Wrapf(last, "download keymapping failed after {} attempts", max_attempts_));
}

Result<std::string> Fetcher::ReadCached(const std::string& url) const {
  std::string path = CacheFile(url);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  struct stat st {};
  // Only a regular file of at most the bound is a cached key mapping (an
  // empty one included: it is what the server's URL gave).
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxKeymappingBytes) {
    ::close(fd);
    return Fail(errors::New("cached keymapping unusable"));
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      int number = errno;
      ::close(fd);
      return Fail(errors::PathErrorFromErrno("read", path, number));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (bytes.size() > kMaxKeymappingBytes) {
      ::close(fd);
      return Fail(errors::New("cached keymapping unusable"));
    }
  }
  ::close(fd);
  return bytes;
}

Result<std::string> Fetcher::Download(const Context& ctx, const std::string& url) const {
  auto request = http::NewRequest(ctx, "GET", url);
  if (!request) return Fail(request.error());
  auto answer = http_client_->Do(std::move(*request));
  if (!answer) return Fail(answer.error());
  // The body is read before the status is looked at, since the error for another status quotes it.
  // A body over the limit therefore fails as a read error whatever the status was.
  auto body = http::ReadAll(answer->body.get(), kMaxKeymappingBytes);
  (void)answer->body->Close();
  if (!body) return Fail(body.error());
  if (answer->status != 200) {
    return Fail(
        errors::Newf("unexpected status {}: {}", answer->status, core::textx::TrimmedSpace(*body)));
  }
  return body;
}

Error Fetcher::WriteCached(const std::string& url, const std::string& bytes) const {
  RETURN_IF_ERROR(MakeDirs(cache_root_));
  // The temporary file sits in the cache directory itself, so the rename stays within one
  // directory and replaces the target in one step.
  std::string tmpl = (fs::path(cache_root_) / ("XXXXXX" + std::string(kTempSuffix))).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps writes the chosen name into the buffer, hence the writable copy ending in a null
  // byte. It needs the suffix length to find the six X characters in front of it, and it creates
  // the file with mode 0600, which the rename keeps.
  int fd = ::mkstemps(name.data(), static_cast<int>(kTempSuffix.size()));
  if (fd < 0) return errors::PathErrorFromErrno("create", tmpl, errno);
  std::string tmp(name.data());
  Error err = WriteAll(fd, bytes, tmp);
  // The close runs even after a failed write, but its error is taken only if there is no earlier
  // one. A failed close also prevents the rename, as the data may not have been written.
  if (::close(fd) != 0 && !err) err = errors::PathErrorFromErrno("close", tmp, errno);
  if (!err) {
    std::string target = CacheFile(url);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      err = errors::PathErrorFromErrno("rename", tmp, errno);
    }
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace lumora::emulator::orvex_keymapping
