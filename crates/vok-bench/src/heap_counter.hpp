// Heap accounting for the benchmark binary: while counting is on, every operator new and
// delete of the process updates the bytes held and their high-water mark.
#pragma once

#include <cstdint>

namespace vok_bench {

// Bytes held and the most held since the last reset, while counting.
struct HeapUse {
  std::int64_t held = 0;
  std::int64_t peak = 0;
};

// Starts counting from zero held bytes.
void start_heap_count();
// Stops counting and returns what was seen since start_heap_count.
HeapUse stop_heap_count();
// What has been seen so far, counting on.
HeapUse current_heap_count();

}  // namespace vok_bench
