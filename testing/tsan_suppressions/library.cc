// Stands for an uninstrumented library that runs its user's code on its own
// threads' stacks, as gRPC runs a handler: built without -fsanitize=thread.
extern "C" __attribute__((visibility("default"))) void tsan_demo_library_call(void (*f)()) {
  f();
  asm volatile("" ::: "memory");  // keeps this frame on the stack (no tail call)
}
