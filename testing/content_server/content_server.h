// A local stand-in of the content server for tests: plain HTTP on 127.0.0.1
// that serves a directory tree ("/manifest/<id>", "/patch_manifest/<a>_<b>",
// "/chunk/<id>", or any other file below the root) with HEAD, GET and single
// byte ranges (206 with Content-Range), an ETag per file (size and change
// time) that If-Range is checked against, and scripted faults.
//
//   auto cs = content_server::ContentServer::Start(dir);
//   cs->SetStatus("/chunk/", 503);          // every request under the prefix
//   cs->CorruptBodies("/chunk/", 1);         // the next GET body has one byte flipped
//   cs->SetHeadStatus(405);                  // HEAD answered 405
//   cs->SetIgnoreRange(true);                // ranges answered 200 with the whole file
//   cs->SetWeakETags(true);                  // ETags "W/..." (never match If-Range)
//   cs->BeforeServe([](const RecordedRequest& r) { ... });  // e.g. change a file mid-download
//   ... cs->BaseURL() ..., cs->Requests(), cs->Count("GET", "/chunk/") ...
//
// Faults match by path prefix (query ignored); the first matching status
// fault wins. A missing file is 404. Paths with ".." are 404. Bodies are sent
// from the file itself (sendfile, no copy in this process) except a body to
// corrupt, which is read first.
// Threads: the server's own (see server_stand_in.h); every member may be
// called from any thread while it runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::content_server {

using server_stand_in::RecordedRequest;

class ContentServer {
 public:
  static std::unique_ptr<ContentServer> Start(std::string root);
  ~ContentServer();

  std::string BaseURL() const { return server_->BaseURL(); }
  const std::string& Root() const { return root_; }

  void SetStatus(std::string path_prefix, int status);
  void CorruptBodies(std::string path_prefix, int times);
  void SetHeadStatus(int status);
  void SetIgnoreRange(bool on);
  // Answers a range's Content-Range with "*" as the total size.
  void SetUnknownTotal(bool on);
  // Weak ETags: an If-Range never matches them, so a range with If-Range is
  // answered 200 with the whole file.
  void SetWeakETags(bool on);
  // Called on the connection's thread before each request is served.
  void BeforeServe(std::function<void(const RecordedRequest&)> hook);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  std::size_t Count(std::string_view method, std::string_view path_prefix) const;
  void ClearRequests() { server_->ClearRequests(); }
  // Connections accepted so far.
  int Connections() const { return server_->Connections(); }

  // The ETag the server gives the file at `path` below the root now.
  std::string ETagOf(std::string_view path) const;

 private:
  ContentServer(std::string root, std::unique_ptr<server_stand_in::ServerStandIn> server);
  server_stand_in::Answer Serve(const RecordedRequest& req);

  std::string root_;
  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int>> status_faults_;   // guarded by mu_
  std::vector<std::pair<std::string, int>> corrupt_faults_;  // guarded by mu_
  int head_status_ = 0;                                      // guarded by mu_
  bool ignore_range_ = false;                                // guarded by mu_
  bool unknown_total_ = false;                               // guarded by mu_
  bool weak_etags_ = false;                                  // guarded by mu_
  std::function<void(const RecordedRequest&)> before_;       // guarded by mu_
};

}  // namespace lumora::content_server
