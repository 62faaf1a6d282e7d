// The cloud-save metadata client: the three platform calls of one account
// (read the cloud metadata, fetch temporary upload credentials, commit a new
// file list) behind the `Remote` interface, with every answer checked and
// every failure turned into the subsystem's sentinels.
//
// `NewRemote(user_id)` is the service's remote factory. A remote holds only
// its user id; it is immutable and may be used from several tasks at once.
// Each call takes the run's context, which carries the account binding (the
// platform call is authorised for that account) and the run's logger; the
// calls block until the server answers, the client's time limit runs out or
// the context ends. Nothing is cached and nothing is retried here.
//
// Every answer must name the requested app and this remote's user (a remote
// of user 0 accepts nothing); else ErrInvalidMetadata. Failures become, in
// this order: the context's error when it has ended; ErrCommitUnconfirmed for
// a transport failure (the request may have reached the server); the
// sentinel of a business code 450000-450005 of kind BUSINESS_CODE_ERROR;
// otherwise "cloud save API request failed" without the cause, which is
// logged ("business request failed", classified, never its text).
//
// The temporary credentials of an upload configuration never reach a log:
// the platform calls keep their bodies out of the debug log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

std::shared_ptr<Remote> NewRemote(std::uint64_t user_id);

// Whether a link may carry an object transfer: an absolute URL with the
// scheme https (any case), a host, no user information, no fragment, and no
// carriage return or line feed anywhere in the text.
bool ValidTransferURL(std::string_view text);

// The object storage's address of a bucket, "https://<host>[:port]", from an
// upload configuration; ErrInvalidMetadata when the configuration breaks the
// address rules: the endpoint must be a valid transfer URL without a path
// (other than "/") or query, every other field non-empty; an endpoint naming
// the region's service host "cos.<region>.myqcloud.com" gets the bucket put
// in front of its host; any other host under "myqcloud.com" must already be
// "<bucket>.cos.<region>.myqcloud.com"; other hosts are used as they are.
// The upload directory, with one trailing "/" removed, must be non-empty,
// relative, free of "\", "?" and "#", and made of non-empty segments other
// than "." and "..".
Result<std::string> CosBucketURL(const UploadCfg& cfg);

// The object key of a content hash: the upload directory without one
// trailing "/", "/", the hash.
std::string ObjectKey(std::string_view upload_dir, std::string_view hash);

}  // namespace lumora::pcsave
