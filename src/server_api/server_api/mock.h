// Developer mocks: answers the back end gives itself instead of sending a
// request to the network.
//
// A mock names a method ("*" for any) and a path, optional conditions on the
// query, on a form body or on a JSON body, and the status and JSON body to
// answer. Mocks live in memory (nothing is persisted), are managed from the
// debug console and apply only while the debug switch is on: the environment
// variable LUMORA_MAIN_DEBUG is not empty, in any build; without it no request
// is ever mocked and the management calls fail with "http mock is only
// available in debug mode".
// They are served by the mock stage of the process-wide client (client.h),
// so they cover every request sent through it, whatever its host.
//
// Matching a request: the mock under the request's own method and path, then
// the one under "*" and the path; a disabled candidate is skipped. Query
// conditions need every named parameter with exactly the listed values in
// order. Form conditions apply only to "application/x-www-form-urlencoded"
// bodies, JSON conditions only to "application/json" and "+json" bodies, and
// neither to a body above 1 MiB. A JSON condition is an object that the body
// must contain: members of objects may be left out at any depth, arrays match
// element by element (objects inside them member for member), numbers by
// exact value (1, 1.0 and 1e0 are equal).
//
// The answer: the mock's status with its reason phrase, Content-Type
// "application/json", X-Lumora-Mock "1", and the body re-rendered for every
// answer with each member named "now", at any depth, set to the current Unix
// time in seconds.
//
// Threads: the store is a shared table; management calls replace entries,
// matching copies the two candidates and then works without a lock. Every
// function may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"

namespace lumora::server_api {

struct HTTPMock {
  std::string method;        // "method": upper case, or "*"
  std::string path;          // "path": begins with "/"
  int status_code = 0;       // "status_code": 100..599 (0 reads as 200)
  std::string body;          // "body": JSON text
  bool enabled = false;      // "enabled"
  bool enabled_set = false;  // not serialised; false: `enabled` becomes true
  std::chrono::system_clock::time_point updated_at;  // "updated_at", RFC 3339
  http::Values query;                                // "query", left out when empty
  http::Values form;                                 // "form", left out when empty
  std::string json_body;                             // "json_body", left out when empty
};

bool HTTPMockEnabled();
// Sorted by path, then method.
std::vector<HTTPMock> ListHTTPMocks();
Result<HTTPMock> SetHTTPMock(HTTPMock mock);
Result<bool> DeleteHTTPMock(std::string_view method, std::string_view path);
Error ClearHTTPMocks();

// The matching decision for one request (a decision bound with
// WithHTTPMockMatch is returned as it is).
std::optional<HTTPMock> GetHTTPMock(const http::Request& request);
// Binds the decision to the request's context, so it is made once.
void WithHTTPMockMatch(http::Request& request, std::optional<HTTPMock> mock);
http::Response NewHTTPMockResponse(const http::Request& request, const HTTPMock& mock);

// The stage that serves mocks, handing every other request to `next`.
std::shared_ptr<RoundTripper> NewMockRoundTripper(std::shared_ptr<RoundTripper> next);

// The mock's JSON form (for the debug console).
std::string EncodeHTTPMock(const HTTPMock& mock);
Result<HTTPMock> DecodeHTTPMock(std::string_view json);

}  // namespace lumora::server_api
