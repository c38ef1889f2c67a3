#include "heap_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace vok_bench {
namespace {

// The benchmarks run on one thread; the counter is plain state of this binary only.
bool counting = false;
HeapUse use;

void add(void* block) {
  if (!counting || block == nullptr) return;
  use.held += static_cast<std::int64_t>(malloc_usable_size(block));
  if (use.held > use.peak) use.peak = use.held;
}

void remove(void* block) {
  if (!counting || block == nullptr) return;
  use.held -= static_cast<std::int64_t>(malloc_usable_size(block));
}

void* allocate(std::size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  add(block);
  return block;
}

void release(void* block) noexcept {
  remove(block);
  std::free(block);
}

}  // namespace

void start_heap_count() {
  use = HeapUse{};
  counting = true;
}

HeapUse stop_heap_count() {
  counting = false;
  return use;
}

HeapUse current_heap_count() { return use; }

}  // namespace vok_bench

// A block freed while counting that was allocated before counting began makes `held`
// dip below zero; the measurements only compare values taken inside one counting span.
void* operator new(std::size_t bytes) { return vok_bench::allocate(bytes); }
void* operator new[](std::size_t bytes) { return vok_bench::allocate(bytes); }
void operator delete(void* block) noexcept { vok_bench::release(block); }
void operator delete[](void* block) noexcept { vok_bench::release(block); }
void operator delete(void* block, std::size_t) noexcept { vok_bench::release(block); }
void operator delete[](void* block, std::size_t) noexcept { vok_bench::release(block); }
