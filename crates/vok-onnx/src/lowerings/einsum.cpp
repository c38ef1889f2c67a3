// Einsum by composition. The equation's labels (an ellipsis stands for the same unnamed
// dimensions, aligned from the right, in every operand) name each operand's axes; the
// output is the one written after "->", else every label met once, in alphabetical order
// after the ellipsis dimensions. Then:
// - a label repeated within one operand takes its diagonal: the two axes last, flattened,
//   each row padded with n zeros and read as [n, n + 1], whose first column is the
//   diagonal (no arithmetic);
// - a label that only one operand has and the output does not is summed out there;
// - operands are combined left to right, two at a time, as one batched matrix product:
//   the labels both share and a later operand or the output needs are the batch, the
//   labels both share and nothing later needs are the inner dimension;
// - a label the result still holds but the output does not is summed out, and the result
//   is transposed into the output's order.
// A label of different sizes in two operands (broadcasting a dimension of 1) is refused.
#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::ReduceFunction;

// An operand or partial result: a graph tensor of shape `dims`, one label per axis.
struct Term {
  TensorId tensor;
  std::string labels;
  Shape dims;
};

std::uint64_t product(const Shape& dims) {
  return std::accumulate(dims.begin(), dims.end(), std::uint64_t{1}, std::multiplies<>());
}

// The term with its axes in the order of `labels` (a permutation of its own).
Term reorder(Composer& compose, const Term& term, const std::string& labels) {
  if (labels == term.labels) return term;
  Shape permutation;
  Shape dims;
  for (const char label : labels) {
    const std::uint64_t axis = term.labels.find(label);
    permutation.push_back(axis);
    dims.push_back(term.dims[axis]);
  }
  return Term{compose.transpose(term.tensor, permutation), labels, dims};
}

// The term with the axes of `drop` summed out.
Term sum_out(Composer& compose, const Term& term, const std::string& drop) {
  if (drop.empty()) return term;
  Shape axes;
  Term kept;
  for (std::size_t a = 0; a < term.labels.size(); ++a) {
    if (drop.find(term.labels[a]) != std::string::npos) {
      axes.push_back(a);
    } else {
      kept.labels += term.labels[a];
      kept.dims.push_back(term.dims[a]);
    }
  }
  kept.tensor = compose.reshape(compose.reduce(ReduceFunction::Sum, term.tensor, axes, true), held_shape(kept.dims));
  return kept;
}

// The term with the first two axes of `label` taken once, along their diagonal (a third
// axis of the label stays, for the next call).
Term diagonal(Composer& compose, const Term& term, char label) {
  const std::size_t first = term.labels.find(label);
  const std::size_t second = term.labels.find(label, first + 1);
  const std::uint64_t n = term.dims[first];
  Shape permutation;
  Term result;
  for (std::size_t a = 0; a < term.labels.size(); ++a) {
    if (a == first || a == second) continue;
    permutation.push_back(a);
    result.labels += term.labels[a];
    result.dims.push_back(term.dims[a]);
  }
  const std::uint64_t rows = product(result.dims);
  permutation.push_back(first);
  permutation.push_back(second);
  bool identity = true;
  for (std::size_t a = 0; a < permutation.size(); ++a) identity = identity && permutation[a] == a;
  const TensorId last = identity ? term.tensor : compose.transpose(term.tensor, permutation);
  const TensorId flat = compose.reshape(last, {rows, n * n});
  const TensorId padded = compose.concat({flat, compose.weight({rows, n}, std::vector<float>(rows * n, 0.0F))}, 1);
  const TensorId column = compose.slice(compose.reshape(padded, {rows, n, n + 1}), 2, 0, 1);
  result.labels += label;
  result.dims.push_back(n);
  result.tensor = compose.reshape(column, held_shape(result.dims));
  return result;
}

// The first label that `labels` holds twice, or 0.
char repeated(const std::string& labels) {
  for (std::size_t a = 0; a < labels.size(); ++a) {
    if (labels.find(labels[a], a + 1) != std::string::npos) return labels[a];
  }
  return 0;
}

// Ellipsis dimensions are labelled with these, from the right.
constexpr std::string_view kEllipsisLabels = "0123456789";

}  // namespace

Result<void> lower_einsum(LoweringContext& context, const Node& node) {
  const onnx::AttributeProto* attribute = Attributes(node).find("equation");
  if (attribute == nullptr) return refuse(where(node) + "missing equation");
  std::string equation;
  for (const char c : attribute->s()) {
    if (c != ' ') equation += c;
  }
  const std::size_t arrow = equation.find("->");
  const std::string left = equation.substr(0, arrow);
  std::vector<std::string> written;
  for (std::size_t start = 0;;) {
    const std::size_t comma = left.find(',', start);
    written.push_back(left.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (static_cast<int>(written.size()) != node.input_size()) {
    return refuse(where(node) + "equation " + attribute->s() + " does not match its " +
                  std::to_string(node.input_size()) + " inputs");
  }
  Composer compose(context, node);
  const auto bad = [&] { return refuse(where(node) + "invalid equation " + attribute->s()); };
  // Each operand's labels with its ellipsis spelt out, and the size of each label.
  std::vector<Term> terms;
  std::map<char, std::uint64_t> sizes;
  std::size_t ellipsis_rank = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Shape shape = compose.shape_of(static_cast<int>(i));
    if (compose.failed()) return compose.done();
    std::string labels = written[i];
    const std::size_t dots = labels.find("...");
    const std::size_t named = labels.size() - (dots == std::string::npos ? 0 : 3);
    if (shape.size() < named || (dots == std::string::npos && shape.size() != named)) return bad();
    if (dots != std::string::npos) {
      const std::size_t rank = shape.size() - named;
      if (rank > kEllipsisLabels.size()) return bad();
      ellipsis_rank = std::max(ellipsis_rank, rank);
      labels.replace(dots, 3, std::string(kEllipsisLabels.substr(kEllipsisLabels.size() - rank)));
    }
    for (std::size_t a = 0; a < labels.size(); ++a) {
      const char label = labels[a];
      if (!std::isalpha(static_cast<unsigned char>(label)) && kEllipsisLabels.find(label) == std::string::npos) return bad();
      const auto [entry, fresh] = sizes.emplace(label, shape[a]);
      if (!fresh && entry->second != shape[a]) {
        return refuse(where(node) + "unsupported broadcast of label " + std::string(1, label) + " (sizes " +
                      std::to_string(entry->second) + " and " + std::to_string(shape[a]) + ")");
      }
    }
    terms.push_back(Term{compose.input(static_cast<int>(i)), labels, shape});
  }
  const std::string ellipsis(kEllipsisLabels.substr(kEllipsisLabels.size() - ellipsis_rank));
  std::string output;
  if (arrow != std::string::npos) {
    output = equation.substr(arrow + 2);
    if (const std::size_t dots = output.find("..."); dots != std::string::npos) output.replace(dots, 3, ellipsis);
    for (const char label : output) {
      if (!sizes.contains(label) || std::count(output.begin(), output.end(), label) != 1) return bad();
    }
  } else {
    output = ellipsis;
    std::string all;
    for (const Term& term : terms) all += term.labels;
    for (const auto& [label, size] : sizes) {
      if (std::isalpha(static_cast<unsigned char>(label)) && std::count(all.begin(), all.end(), label) == 1) output += label;
    }
  }
  // The labels that operands from `from` on, or the output, read.
  const auto needed = [&](std::size_t from) {
    std::string labels = output;
    for (std::size_t k = from; k < terms.size(); ++k) labels += terms[k].labels;
    return labels;
  };
  for (std::size_t i = 0; i < terms.size(); ++i) {
    while (const char label = repeated(terms[i].labels)) terms[i] = diagonal(compose, terms[i], label);
    std::string others = output;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      if (k != i) others += terms[k].labels;
    }
    std::string drop;
    for (const char label : terms[i].labels) {
      if (others.find(label) == std::string::npos) drop += label;
    }
    terms[i] = sum_out(compose, terms[i], drop);
  }
  Term result = terms[0];
  for (std::size_t k = 1; k < terms.size(); ++k) {
    const Term& b = terms[k];
    const std::string later = needed(k + 1);
    std::string batch, a_only, inner, b_only;
    for (const char label : result.labels) {
      if (b.labels.find(label) == std::string::npos) {
        a_only += label;
      } else {
        (later.find(label) != std::string::npos ? batch : inner) += label;
      }
    }
    for (const char label : b.labels) {
      if (result.labels.find(label) == std::string::npos) b_only += label;
    }
    const auto dims_of = [&](const std::string& labels) {
      Shape dims;
      for (const char label : labels) dims.push_back(sizes.at(label));
      return dims;
    };
    const std::uint64_t nb = product(dims_of(batch)), m = product(dims_of(a_only)), kk = product(dims_of(inner)),
                        n = product(dims_of(b_only));
    const Term a_sorted = reorder(compose, result, batch + a_only + inner);
    const Term b_sorted = reorder(compose, b, batch + inner + b_only);
    TensorId made;
    if (nb == 1) {
      made = compose.matmul(compose.reshape(a_sorted.tensor, {m, kk}), compose.reshape(b_sorted.tensor, {kk, n}));
    } else {
      made = compose.batch_matmul(compose.reshape(a_sorted.tensor, {nb, m, kk}), compose.reshape(b_sorted.tensor, {nb, kk, n}));
    }
    result.labels = batch + a_only + b_only;
    result.dims = dims_of(result.labels);
    result.tensor = compose.reshape(made, held_shape(result.dims));
  }
  std::string drop;
  for (const char label : result.labels) {
    if (output.find(label) == std::string::npos) drop += label;
  }
  result = reorder(compose, sum_out(compose, result, drop), output);
  return compose.set(0, result.tensor, result.dims);
}

}  // namespace vok_onnx::detail
