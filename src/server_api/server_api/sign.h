// Preparing and signing requests to the platform.
//
// Fixed order: `InjectHeaders` first (it may rewrite the query and sets the
// Authorization header), then exactly one signature, then the send.
//
// `InjectHeaders` binds the request's identity (identity.h) when it has none;
// in multi-account builds it sets the query's X-UA to the one pinned for that
// identity and drops any caller-set Authorization; it always removes X-SMFP;
// with a credential it sets
//   Authorization: MAC id="<kid>",ts="<unix seconds>",nonce="<8 random>",mac="<m>"
// where m is the standard base64 HMAC (SHA-256 when mac_algorithm is exactly
// "hmac-sha-256", else SHA-1) keyed with the mac_key over seven lines, each
// ended by a line feed: timestamp, nonce, METHOD, request URI, host (the
// request's Host override, else the URL's host with any port), "443" and an
// empty extension. It never fails.
//
// Signatures (a key is used as its unpadded base64url text):
//   - the form signature (`SignForm`, not for GET): "time" (server-corrected
//     Unix seconds) and "nonce" (16 random alphanumerics) are set in the form
//     body, and "sign" = lower-case hex MD5 of all body and query pairs
//     ("name=value", names sorted, each name's values sorted, joined by "&",
//     unescaped) followed by the key text; the body is re-encoded (names
//     sorted);
//   - the header signature (`Sign`, and `SignLumoraRequest` for a Content-Type
//     of application/x-protobuf): signer.h with the key text and the
//     server-corrected clock.
// The build's key is chosen by region and product: region global with
// cloud-middle-layer: the cloud key; region global otherwise: the main key;
// every other region: the mac key (the release-platform sender uses the pub
// key in place of the main key).
//
// Every function works on the one request it is given; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "server_api/http/http.h"
#include "settings/account_repo/credential.h"

namespace lumora::server_api {

void InjectHeaders(http::Request& request);
std::string SignMac(const http::Request& request,
                    const settings::account_repo::AccessToken& credential, std::int64_t timestamp,
                    std::string_view nonce);
// Removes X-SMFP and sets it to `value` when that is not blank.
void SetSMFPHeader(http::Request& request, std::string_view value);

// Header signature for protobuf bodies, else the form signature.
Error SignLumoraRequest(http::Request& request, std::string_view key);
// The header signature with the build's key.
Error Sign(http::Request& request);
Error SignForm(http::Request& request, std::string_view key);
// The build's key text (the same choice as Sign).
std::string GetSignSecret();

// The unpadded base64url text of key bytes.
std::string KeyText(std::string_view key);

// The keys of the senders by the build's region and product.
const std::string& LumoraAPIKey();
const std::string& PubAPIKey();

}  // namespace lumora::server_api
