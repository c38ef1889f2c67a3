// General constant folding of one node whose inputs are all constants (see folding.cpp).
#pragma once

#include <optional>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Folds `node`, whose lowering is `lower`, when it reads at least one input and every
// input is a constant known at import (within the importer's size limit): its outputs
// are recorded as constants, or its refusal is returned. Nothing when the node is not
// folded: the caller lowers it as usual.
std::optional<Result<void>> fold_constant_node(LoweringContext& context, const Node& node, LoweringFunction lower);

}  // namespace vok_onnx::detail
