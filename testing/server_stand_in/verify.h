// Checks that a stand-in makes of what the client put into a request: the form
// signature, the MAC authorisation and the header signature, each computed
// here from the recorded request alone (the client's own signing code is not
// used), so a test that passes them shows what a server would accept.
//
// Each check returns "" when the request passes, else the reason.
#pragma once

#include <string>
#include <string_view>

#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::server_stand_in {

// The unpadded base64url text of key bytes: the text that signatures use.
std::string KeyText(std::string_view key_bytes);

// The body carries "time", a 16-character "nonce" and "sign"; sign is the
// lower-case hex MD5 of every body and query pair but sign ("name=value",
// names sorted, each name's values sorted, joined by "&") followed by the key
// text.
std::string VerifyFormSignature(const RecordedRequest& request, std::string_view key_text);

// Authorization: MAC id="<kid>",ts="<t>",nonce="<n>",mac="<m>" where m is the
// standard base64 HMAC (SHA-256 for "hmac-sha-256", else SHA-1) keyed with the
// MAC key over "t\nn\nMETHOD\nrequest URI\nhost\n<port>\n\n", host being the
// request's Host header.
std::string VerifyMacAuthorization(const RecordedRequest& request, std::string_view kid,
                                   std::string_view mac_key, std::string_view algorithm,
                                   std::string_view port = "443");

// X-Lum-Sign is the standard base64 HMAC-SHA-256 keyed with the key text over
// method, request URI, the x-lum headers but the sign ("name:value", sorted)
// and the body, each line ended by a line feed.
std::string VerifyHeaderSignature(const RecordedRequest& request, std::string_view key_text);

}  // namespace lumora::server_stand_in
