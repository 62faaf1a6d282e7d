#include "server_api/server_api/sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"

namespace lumora::server_api {
namespace {

using ::testing::HasSubstr;
namespace repo = settings::account_repo;

// A failed parse is reported by EXPECT_TRUE, which does not stop the function, so the URLs passed
// in must be valid.
http::Request NewReq(std::string method, std::string url, std::string body = "") {
  Result<http::Request> r = http::NewRequest({}, std::move(method), url);
  EXPECT_TRUE(r);
  r->body = std::move(body);
  return std::move(*r);
}

// A recorded request as the stand-in would see this one.
server_stand_in::RecordedRequest Recorded(const http::Request& r) {
  server_stand_in::RecordedRequest out;
  out.method = r.method;
  out.target = r.url.RequestURI();
  out.path = r.url.escaped_path;
  out.raw_query = r.url.raw_query;
  out.body = r.body;
  for (const auto& h : r.header.entries()) out.headers.push_back(h);
  // The host is not among the header entries, so it is added here with the same fallback that
  // SignMac uses. Without it the MAC check would have no host line to rebuild.
  out.headers.emplace_back("Host", r.host.empty() ? r.url.host : r.host);
  return out;
}

// Expected MACs computed with an independent HMAC implementation.
TEST(SignMacTest, SevenLinesWithPort443) {
  repo::AccessToken token{"kid", "at", "mac", "mk", "hmac-sha-256"};
  // The lower-case method shows that SignMac upper-cases it, and port 8443 shows that the host
  // line keeps the port while the port line stays 443.
  http::Request req = NewReq("post", "https://api.example:8443/a/b?x=1");
  EXPECT_EQ(SignMac(req, token, 1700000000, "abcdefgh"),
            "Kwa470i6iWCbx0A8RL2fAAeRnSLxP8EBvi0BiAJ8P9w=");
  // The three names share one expected value because each differs from "hmac-sha-256" and
  // therefore falls back to SHA-1.
  for (const char* alg : {"hmac-sha-1", "", "HMAC-SHA-256"}) {
    token.mac_algorithm = alg;
    EXPECT_EQ(SignMac(req, token, 1700000000, "abcdefgh"), "XRS/pMbVlCEYf/hFgTvz5iQ7w0s=") << alg;
  }
  http::Request hosted = NewReq("GET", "http://127.0.0.1:9000");
  hosted.host = "other.host";
  token.mac_algorithm = "hmac-sha-1";
  EXPECT_EQ(SignMac(hosted, token, 1700000000, "abcdefgh"), "tccKOhd0TFbffP/BCe/mgW5kshA=");
}

TEST(SignFormTest, GETIsLeftAlone) {
  http::Request req = NewReq("GET", "https://h/a?x=1");
  ASSERT_FALSE(SignForm(req, "key"));
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.url.raw_query, "x=1");
}

TEST(SignFormTest, RepeatedNamesAndQueryValuesAreSignedTogether) {
  // Name b appears in both body and query, so its values 2, 1 and q have to be sorted together.
  // V%3D1 has to be signed in its decoded form, V=1.
  http::Request req = NewReq("POST", "https://h/a?b=q&X-UA=V%3D1", "b=2&a=z&b=1");
  ASSERT_FALSE(SignForm(req, "key bytes"));
  http::Values body = *http::ParseQuery(req.body);
  EXPECT_EQ(body["b"], (std::vector<std::string>{"2", "1"}));  // body order kept
  EXPECT_EQ(body.count("X-UA"), 0u);                           // the query stays in the query
  EXPECT_EQ(body["nonce"].at(0).size(), 16u);
  // The verifier answers an empty string on success and a reason otherwise.
  EXPECT_EQ(
      server_stand_in::VerifyFormSignature(Recorded(req), server_stand_in::KeyText("key bytes")),
      "");
  // The stand-in's check fails for any other key.
  EXPECT_NE(server_stand_in::VerifyFormSignature(Recorded(req), server_stand_in::KeyText("other")),
            "");
  // %zz is not a valid escape, so parsing the body fails and SignForm hands that error back.
  http::Request bad = NewReq("POST", "https://h/a", "a=%zz");
  EXPECT_TRUE(SignForm(bad, "k"));
}

TEST(SignLumoraRequestTest, ProtobufBodiesGetTheHeaderSignature) {
  http::Request req = NewReq("POST", "https://h/p", std::string("\x08\x01", 2));
  // The charset parameter shows that only the media type decides which signature is used.
  req.header.Set("Content-Type", "application/x-protobuf; charset=utf-8");
  ASSERT_FALSE(SignLumoraRequest(req, "key bytes"));
  EXPECT_EQ(req.body, std::string("\x08\x01", 2));
  EXPECT_EQ(
      server_stand_in::VerifyHeaderSignature(Recorded(req), server_stand_in::KeyText("key bytes")),
      "");
  // With no Content-Type the request takes the form path, which signs in the body and leaves the
  // X-Lum headers unset.
  http::Request form = NewReq("POST", "https://h/p", "a=1");
  ASSERT_FALSE(SignLumoraRequest(form, "key bytes"));
  EXPECT_FALSE(form.header.Has("X-Lum-Sign"));
  EXPECT_THAT(form.body, HasSubstr("sign="));
}

TEST(KeyTextTest, UnpaddedBase64URL) {
  // These bytes are "+//+" in standard base64, so both replaced characters are covered.
  EXPECT_EQ(KeyText(std::string("\xfb\xff\xfe", 3)), "-__-");
  // Two bytes would normally end in one "=", which has to be gone.
  EXPECT_EQ(KeyText("ab"), "YWI");
}

TEST(KeyChoiceTest, ByRegionAndProduct) {
  std::string mac, main, cloud, pub;
  {
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("cn", "lumpc", "rel"));
    mac = LumoraAPIKey();
    // Outside "global" both senders share one key. The two later blocks show that they part only
    // for a product other than cloud-middle-layer.
    EXPECT_EQ(PubAPIKey(), mac);
  }
  {
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("global", "lumpc", "rel"));
    main = LumoraAPIKey();
    pub = PubAPIKey();
  }
  {
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("global", "cloud-middle-layer", "rel"));
    cloud = LumoraAPIKey();
    EXPECT_EQ(PubAPIKey(), cloud);
    EXPECT_EQ(GetSignSecret(), KeyText(cloud));
  }
  EXPECT_EQ(mac, test::HexBytes(LUMORA_TEST_SIGN_KEY_MAC_HEX));
  // The global keys are checked by length and by being different from each other; the mac key
  // above is compared byte for byte.
  EXPECT_EQ(main.size(), 30u);
  EXPECT_EQ(cloud.size(), 30u);
  EXPECT_EQ(pub.size(), 24u);
  EXPECT_NE(main, mac);
  EXPECT_NE(main, cloud);
  EXPECT_NE(pub, main);
}

TEST(InjectHeadersTest, AuthorizationAndSMFPByBuild) {
  test::StandInPlatform platform;
  repo::AccessToken token{"kid-1", "at", "mac", "mk", "hmac-sha-256"};
  {
    // Single-account build without a credential: the caller's own header stays.
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("global", "lumpc", "rel"));
    http::Request req = NewReq("GET", "https://h/a?X-UA=V%3D1");
    req.header.Set("Authorization", "Bearer own");
    req.header.Set("X-SMFP", "fingerprint");
    InjectHeaders(req);
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer own");
    EXPECT_FALSE(req.header.Has("X-SMFP"));
    EXPECT_EQ(req.url.raw_query, "X-UA=V%3D1");
  }
  {
    // Multi-account build, nobody signed in: removed, and X-UA without VID.
    buildinfo::testing::ScopedBuildInfo b(test::BuildWith("cn", "lumpc", "rel"));
    // The value decodes to V=1&VID=9. With nobody signed in the VID part must go, leaving V=1.
    http::Request req = NewReq("GET", "https://h/a?X-UA=V%3D1%26VID%3D9");
    req.header.Set("Authorization", "Bearer own");
    InjectHeaders(req);
    EXPECT_FALSE(req.header.Has("Authorization"));
    EXPECT_EQ(req.url.raw_query, "X-UA=V%3D1");
  }
  {
    // A bound credential of no stored account.
    repo::Snapshot s;
    s.credential = token;
    http::Request req = NewReq("POST", "https://h/a");
    // Binding the identity to the context makes InjectHeaders use this credential instead of
    // looking up a signed-in account.
    req.ctx = ContextWithIdentity(req.ctx, s);
    InjectHeaders(req);
    std::string auth = req.header.Get("Authorization");
    EXPECT_THAT(auth, HasSubstr("MAC id=\"kid-1\",ts=\""));
    // Recorded after InjectHeaders, so the MAC is checked against the query as it will be sent.
    server_stand_in::RecordedRequest rec = Recorded(req);
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(rec, "kid-1", "mk", "hmac-sha-256"), "");
  }
}

}  // namespace
}  // namespace lumora::server_api
