// Test-only: a game's SDK client in a process of its own. Calls
// "/lumsdk.LumSDK/SessionCheck" on <target> ("127.0.0.1:<port>" or
// "unix:<path>") with "lumsdk-session" <session> and prints
// "code=<n> message=<text>".
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>

#include "lumsdk/lumsdk.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sdk_call <target> <session>\n");
    return 2;
  }
  auto stub =
      ::lumsdk::LumSDK::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  ctx.AddMetadata("lumsdk-session", argv[2]);
  ::lumsdk::SessionCheckResponse resp;
  grpc::Status st = stub->SessionCheck(&ctx, ::lumsdk::SessionCheckRequest(), &resp);
  std::printf("code=%d message=%s\n", static_cast<int>(st.error_code()),
              st.error_message().c_str());
  std::fflush(stdout);
  return 0;
}
