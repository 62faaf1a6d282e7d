// A game's stream transport for the SDK benchmarks: it takes every message
// and only counts them, so a figure is the back end's work alone.
#pragma once

#include <atomic>

#include "core/errors/error.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

namespace lumora::bench {

class CountingTransport final : public lumsdk::lumsdk_stream::Transport {
 public:
  Error Write(const ::lumsdk::StreamMessage&) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::atomic<long> writes{0};
};

}  // namespace lumora::bench
