/*
 * Runs tables of hosts and peer addresses through the loopback checks; a failure prints the text
 * that caused it.
 */
#include "core/netx/loopback.h"

#include <gtest/gtest.h>

namespace lumora::core::netx {
namespace {

TEST(Loopback, LiteralsNamesAndPeerAddresses) {
  for (const char* h : {"127.0.0.1", "127.255.255.255", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackIP(h)) << h;
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost", "::ffff:127.0.0.1", "128.0.0.1", "0x7f.0.0.1", "::2", "[::1",
                        "", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackIP(h)) << h;
  }
  for (const char* h : {"LocalHost", "::ffff:127.0.0.1", "[::ffff:127.9.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // A domain that merely begins with localhost is refused, because the name must match as a whole.
  for (const char* h : {"localhost.evil.example", "::ffff:10.0.0.1", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
  EXPECT_FALSE(IsLoopbackHostHeader("[::ffff:127.0.0.1]:80"));
  for (const char* a : {"127.0.0.1:5000", "[::1]:80", "127.3.2.1"})
    EXPECT_TRUE(IsLoopbackRemote(a)) << a;
  for (const char* a : {"10.0.0.1:5000", "[::2]:80", "[::1", "localhost:1"}) {
    EXPECT_FALSE(IsLoopbackRemote(a)) << a;
  }
}

}  // namespace
}  // namespace lumora::core::netx
