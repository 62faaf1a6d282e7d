// Reactor pieces of the gRPC servers (the SDK's and the mini-game runtime's):
// a reactor in the call's own memory, and a unary call that a worker of ours
// finishes. Included by the servers' sources only; they link gRPC::grpc++.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "core/tasks/handover.h"

namespace lumora::lumsdk::lumsdk_grpc {

// The memory of a reactor that lives in the call's own memory
// (grpc_call_arena_alloc), as gRPC keeps the reactors it makes itself: it
// goes with the call once gRPC is done with it. gRPC reads the reactor after
// OnDone was started on another thread (an early finish is moved out as the
// reactor is bound), in an order kept inside its library, so OnDone ends
// only what is ours (an object it owns, or its members one by one with
// std::destroy_at) and the reactor's own destructor is not run: its bases own
// no memory once it is bound (an early finish's status was moved out), nor
// do SelfBoundUnaryReactor's lock and condition once OnDone waited on them.
// A reactor is made there with NewReactor; what it owns may live there too:
//   new (InCallArena<MyState>(sc)) MyState(...);
template <class Reactor>
void* InCallArena(grpc::CallbackServerContext* sc) {
  static_assert(alignof(Reactor) <= alignof(std::max_align_t));
  return grpc_call_arena_alloc(sc->c_call(), sizeof(Reactor));
}

// A reactor of ours in the call's own memory, constructed as gRPC's own parts
// are, out of ThreadSanitizer's sight (core::tasks::LibraryCode): gRPC's
// first reaction reads the reactor (its virtual call) on another of its
// threads before any code of ours runs there, so that no acquire of ours
// could come before it. So the constructor does nothing of ours but the
// members' default initialisation; the caller then sets the reactor up
// (seen as usual) and hands it over before the method returns it. (gRPC's
// own default reactor, ServerContext::DefaultReactor, is made as LibraryCode
// for the same reason.)
//   auto* r = NewReactor<MyReactor>(sc);  // MyReactor() public, trivial
//   r->Start(...);                         // ends with HandOver(r)
//   return r;
template <class Reactor>
Reactor* NewReactor(grpc::CallbackServerContext* sc) {
  void* memory = InCallArena<Reactor>(sc);
  core::tasks::LibraryCode grpc_code;
  return new (memory) Reactor();
}

// The key of the calls' ends: a reactor's OnDone hands it over as it returns,
// and whoever destroys a server takes it over once the server's Shutdown has
// returned, which gRPC does only after every call's OnDone (in an order kept
// inside its library). What the calls did, such as a Finish run from a thread
// of ours (which reads the server), then comes before the server's end.
inline const void* CallsEnded() {
  static const char key = 0;
  return &key;
}

// A unary call finished by our own work (Complete, from any thread), which
// may come before gRPC binds the call to its reactor on its own thread once
// the method has returned. This bind (in place of ServerUnaryReactor's, which
// keeps such an early finish under a lock of gRPC's) keeps it under mu_, so
// that the work, the bind and OnDone are ordered by this code's own lock.
// OnDone calls WaitCompletedAndBound first: the thread that finished the call
// is then done with it (and with the messages gRPC frees after OnDone).
class SelfBoundUnaryReactor : public grpc::ServerUnaryReactor {
 public:
  // Finishes the call; the only way to.
  void Complete(grpc::Status status) {
    grpc::ServerCallbackUnary* call = nullptr;
    {
      std::lock_guard lock(mu_);
      call = call_;
      if (call == nullptr) {
        // Not bound yet: the bind finishes it.
        early_ = std::move(status);
        completed_ = true;
        cv_.notify_all();
        return;
      }
    }
    {
      core::tasks::LibraryCode grpc_code;
      call->Finish(std::move(status));
    }
    std::lock_guard lock(mu_);
    completed_ = true;
    cv_.notify_all();
  }

 protected:
  // Until Complete and the bind have returned.
  void WaitCompletedAndBound() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return completed_ && bound_; });
  }

 private:
  using grpc::ServerUnaryReactor::Finish;
  using grpc::ServerUnaryReactor::StartSendInitialMetadata;

  void InternalBindCall(grpc::ServerCallbackUnary* call) final {
    std::optional<grpc::Status> early;
    {
      std::lock_guard lock(mu_);
      call_ = call;
      early = std::move(early_);
      early_.reset();
      if (!early) {
        bound_ = true;
        cv_.notify_all();
        return;
      }
    }
    {
      core::tasks::LibraryCode grpc_code;
      call->Finish(std::move(*early));
    }
    std::lock_guard lock(mu_);
    bound_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  grpc::ServerCallbackUnary* call_ = nullptr;  // guarded by mu_
  std::optional<grpc::Status> early_;          // guarded by mu_
  bool completed_ = false;                     // guarded by mu_
  bool bound_ = false;                         // guarded by mu_
};

}  // namespace lumora::lumsdk::lumsdk_grpc
