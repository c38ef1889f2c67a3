// vok-compiler: ahead-of-time compilation of tensor dataflow graphs for a many-tile
// processor, with a bit-reproducible reference of a transformer encoder block.
#pragma once

#include "checked_arithmetic.hpp"
#include "compile.hpp"
#include "cost.hpp"
#include "encoder.hpp"
#include "error.hpp"
#include "evaluate.hpp"
#include "fit.hpp"
#include "graph.hpp"
#include "half_float.hpp"
#include "layout.hpp"
#include "memory_planner.hpp"
#include "partition.hpp"
#include "reference_kernels.hpp"
#include "schedule.hpp"
#include "simulate.hpp"
#include "text.hpp"
