// A race in our own code that ThreadSanitizer must report whatever
// testing/tsan.supp says about the libraries around it. Two threads increment
// one counter without a lock: in a handler of ours, and (by the mode in the
// first argument)
//   handler        in the same handler, each called by an uninstrumented
//                  library, as gRPC calls a handler;
//   against_grpc   in a function of gRPC's header code, inlined into ours:
//                  our frame is on top of one stack, gRPC's of the other;
//   against_reactor_base
//                  likewise in the constructor of a gRPC reactor's base;
//   under_grpc     in the handler called from gRPC's header code on both
//                  threads: our frame on top, gRPC's below it.
#include <cstring>
#include <thread>

extern "C" void tsan_demo_library_call(void (*f)());

namespace {
int counter = 0;
__attribute__((noinline)) void Handler() {
  ++counter;
  asm volatile("" ::: "memory");
}
}  // namespace

// Stand-ins for gRPC's header code (what its headers compile into ours), and
// for a message of ours that it parses.
namespace lumsdk {
struct StreamRequest {};
}  // namespace lumsdk
namespace grpc::internal {
struct DemoCallOp {
  __attribute__((noinline)) static void Finish() {
    ++counter;
    asm volatile("" ::: "memory");
  }
};
struct ServerReactor {
  __attribute__((noinline)) ServerReactor() {
    ++counter;
    asm volatile("" ::: "memory");
  }
};
template <class R>
struct CallOpRecvMessage {
  __attribute__((noinline)) static void FinishOp() {
    Handler();
    asm volatile("" ::: "memory");
  }
};
}  // namespace grpc::internal

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "handler";
  void (*a_fn)() = [] { tsan_demo_library_call(Handler); };
  void (*b_fn)() = a_fn;
  if (std::strcmp(mode, "against_grpc") == 0) {
    b_fn = [] { grpc::internal::DemoCallOp::Finish(); };
  } else if (std::strcmp(mode, "against_reactor_base") == 0) {
    b_fn = [] { grpc::internal::ServerReactor base; };
  } else if (std::strcmp(mode, "under_grpc") == 0) {
    a_fn = b_fn = [] { grpc::internal::CallOpRecvMessage<lumsdk::StreamRequest>::FinishOp(); };
  }
  std::thread a(a_fn);
  std::thread b(b_fn);
  a.join();
  b.join();
  return counter == 2 ? 0 : 1;
}
