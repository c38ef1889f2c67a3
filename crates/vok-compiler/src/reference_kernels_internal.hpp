// The reference kernels' per-row arithmetic, shared with the fast kernels so that both
// run the same operations in the same order. Not part of the public interface.
#pragma once

#include <span>

namespace vok_compiler::internal {

// Normalises one row of `values` (at least one element) into `out` (the same length;
// may be `values` itself), exactly as layer_norm does each row.
void layer_norm_row(std::span<const float> values, float epsilon, std::span<float> out);

// Normalises one row as rms_norm does each row; the same contract as layer_norm_row.
void rms_norm_row(std::span<const float> values, float epsilon, std::span<float> out);

}  // namespace vok_compiler::internal
