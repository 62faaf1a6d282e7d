#include "testing/content_server/content_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace lumora::content_server {

using server_stand_in::Answer;

std::unique_ptr<ContentServer> ContentServer::Start(std::string root) {
  server_stand_in::ServerStandIn::Options options;
  options.tls = false;
  auto server = server_stand_in::ServerStandIn::Start(options);
  if (!server) return nullptr;
  std::unique_ptr<ContentServer> cs(new ContentServer(std::move(root), std::move(server)));
  ContentServer* self = cs.get();
  // The handler keeps a raw pointer, which works because the object already sits on the heap and
  // moving the unique_ptr does not move it. The destructor stops the server before that pointer
  // goes stale.
  cs->server_->SetFallback([self](const RecordedRequest& req) { return self->Serve(req); });
  return cs;
}

ContentServer::ContentServer(std::string root,
                             std::unique_ptr<server_stand_in::ServerStandIn> server)
    : root_(std::move(root)), server_(std::move(server)) {}

// Needed before the members go: they are destroyed in reverse order, so the mutex and fault lists,
// declared after server_, would vanish while a handler might still use them.
ContentServer::~ContentServer() { server_->Stop(); }

void ContentServer::SetStatus(std::string path_prefix, int status) {
  std::lock_guard lock(mu_);
  status_faults_.emplace_back(std::move(path_prefix), status);
}
void ContentServer::CorruptBodies(std::string path_prefix, int times) {
  std::lock_guard lock(mu_);
  corrupt_faults_.emplace_back(std::move(path_prefix), times);
}
void ContentServer::SetHeadStatus(int status) {
  std::lock_guard lock(mu_);
  head_status_ = status;
}
void ContentServer::SetIgnoreRange(bool on) {
  std::lock_guard lock(mu_);
  ignore_range_ = on;
}
void ContentServer::SetUnknownTotal(bool on) {
  std::lock_guard lock(mu_);
  unknown_total_ = on;
}
void ContentServer::SetWeakETags(bool on) {
  std::lock_guard lock(mu_);
  weak_etags_ = on;
}
void ContentServer::BeforeServe(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mu_);
  before_ = std::move(hook);
}
void ContentServer::ClearFaults() {
  std::lock_guard lock(mu_);
  status_faults_.clear();
  corrupt_faults_.clear();
  head_status_ = 0;
  ignore_range_ = false;
  unknown_total_ = false;
  weak_etags_ = false;
  before_ = nullptr;
}

// A path shorter than the prefix cannot match, as substr is clipped to its end. An empty prefix
// counts every request with that method.
std::size_t ContentServer::Count(std::string_view method, std::string_view path_prefix) const {
  std::size_t n = 0;
  for (const auto& r : server_->Requests()) {
    if (r.method == method && std::string_view(r.path).substr(0, path_prefix.size()) == path_prefix)
      ++n;
  }
  return n;
}

// The quotes are part of the value: 10 bytes changed at second 5, nanosecond 7 give "10-5.7". The
// file is looked up at each call, so a file changed during a download gets a new tag on the next
// request. A failed stat gives an empty string.
std::string ContentServer::ETagOf(std::string_view path) const {
  struct stat st {};
  std::string full = root_ + std::string(path);
  if (::stat(full.c_str(), &st) != 0) return "";
  return "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\"";
}

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "bytes=a-b" (b optional); false when not of that shape.
bool ParseRange(std::string_view v, long long& a, long long& b) {
  if (!HasPrefix(v, "bytes=")) return false;
  v.remove_prefix(6);
  auto dash = v.find('-');
  // A dash at position 0 is the suffix form, such as "bytes=-500"; it is not taken as a range, and
  // the caller sends the whole file.
  if (dash == std::string_view::npos || dash == 0) return false;
  try {
    a = std::stoll(std::string(v.substr(0, dash)));
    std::string rest(v.substr(dash + 1));
    // An open end becomes -1, which Serve turns into the last byte: "bytes=100-" gives a=100,
    // b=-1.
    b = rest.empty() ? -1 : std::stoll(rest);
  } catch (...) {
    return false;
  }
  return a >= 0;
}

}  // namespace

Answer ContentServer::Serve(const RecordedRequest& req) {
  std::function<void(const RecordedRequest&)> before;
  {
    std::lock_guard lock(mu_);
    // Copied so the hook runs without the lock and may call the setters, which take the same
    // mutex. The faults are read afterwards, so a fault set by the hook already applies to this
    // request.
    before = before_;
  }
  if (before) before(req);
  const std::string& path = req.path;
  bool corrupt = false;
  int head_status = 0;
  bool ignore_range = false;
  bool unknown_total = false;
  bool weak = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [prefix, status] : status_faults_) {
      if (HasPrefix(path, prefix)) return Answer(status, "fault\n", "text/plain");
    }
    // Reached when no status fault matched, so a request answered by one uses up no corruption.
    // One GET takes at most one count, from the first matching entry that has any left, even if
    // the file then turns out to be missing.
    if (req.method == "GET") {
      for (auto& [prefix, times] : corrupt_faults_) {
        if (times > 0 && HasPrefix(path, prefix)) {
          --times;
          corrupt = true;
          break;
        }
      }
    }
    head_status = head_status_;
    ignore_range = ignore_range_;
    unknown_total = unknown_total_;
    weak = weak_etags_;
  }
  if (req.method == "HEAD" && head_status != 0) return Answer(head_status, "", "text/plain");
  if (path.find("..") != std::string::npos) return Answer(404, "not found\n", "text/plain");
  const std::string full = root_ + path;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(full.c_str(), R_OK) != 0) {
    return Answer(404, "not found\n", "text/plain");
  }
  const long long size = static_cast<long long>(st.st_size);
  // The body is sent from the file (sendfile); only a body to corrupt is read.
  std::string body;
  if (corrupt) {
    std::ifstream in(full, std::ios::binary);
    if (!in) return Answer(404, "not found\n", "text/plain");
    std::ostringstream buf;
    buf << in.rdbuf();
    body = buf.str();
    // XOR with a non-zero mask is sure to change the byte and keeps the length. The flip is made
    // in the whole file before a range is cut: in a file of 1000 bytes it hits byte 500, so the
    // range 0-99 arrives unchanged.
    if (!body.empty()) body[body.size() / 2] ^= 0x5a;
  }
  Answer a(200, "", "application/octet-stream");
  auto send_part = [&](long long first, long long length) {
    if (corrupt) {
      a.body = body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
    } else {
      a.body_file = full;
      a.body_offset = static_cast<std::uint64_t>(first);
      a.body_length = static_cast<std::uint64_t>(length);
    }
  };
  std::string etag = ETagOf(path);
  a.headers.emplace_back("ETag", weak ? "W/" + etag : etag);
  a.headers.emplace_back("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  long long first = 0, last = 0;
  // A range counts when If-Range is absent or equals the current strong tag. Otherwise control
  // falls through to the full 200 answer, so a client does not join parts of two file states.
  if (!range.empty() && !ignore_range && (if_range.empty() || (!weak && if_range == etag)) &&
      ParseRange(range, first, last)) {
    // Clips the end to the file: at size 1000, "bytes=900-" and "bytes=900-5000" both become
    // 900-999, a length of 100. For an empty file, start 0 is already past the end and gives 416.
    if (last < 0 || last >= size) last = size - 1;
    if (first >= size) {
      Answer r(416, "", "text/plain");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    a.status = 206;
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                (unknown_total ? "*" : std::to_string(size)));
    send_part(first, last - first + 1);
    return a;
  }
  send_part(0, size);
  return a;
}

}  // namespace lumora::content_server
