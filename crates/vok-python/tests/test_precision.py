"""Element types and 16-bit storage from Python: the precision option of CompilerOptions
and evaluate, and the dtypes of inputs and weights."""

import numpy as np
import pytest

import vok_compiler as vc


def small_graph():
    graph = vc.Graph()
    x = graph.input("x", [4, 64])
    w = graph.weight("w", [64, 128])
    graph.mark_output(graph.gelu("z", graph.matmul("y", x, w)))
    return graph


def to_bf16(values):
    """Round float32 values to bfloat16 (nearest even) and back, as numpy sees the bits."""
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) << 16
    return rounded.astype(np.uint32).view(np.float32)


def test_compiler_options_precision():
    options = vc.CompilerOptions()
    assert options.precision == "f32"
    assert "precision" not in repr(options)
    half = vc.CompilerOptions(precision="bf16")
    assert half.precision == "bf16"
    assert repr(half).endswith(", precision='bf16')")
    assert half != options
    options.precision = "f16"
    assert options.precision == "f16"
    with pytest.raises(ValueError, match='precision: expected "f32", "f16" or "bf16", got "f64"'):
        vc.CompilerOptions(precision="f64")
    with pytest.raises(TypeError, match="precision"):
        vc.CompilerOptions(precision=16)


@pytest.mark.parametrize("precision", ["f16", "bf16"])
def test_sixteen_bit_storage_halves_the_blocks(precision):
    graph = small_graph()
    wide = vc.compile(graph)
    narrow = vc.compile(graph, vc.CompilerOptions(precision=precision))
    # x 512 bytes, w over 16 tiles, y and z one tile each: no exchange any more.
    assert [len(layout.tiles) for layout in narrow.layouts] == [1, 16, 1, 1]
    assert [len(layout.tiles) for layout in wide.layouts] == [1, 32, 2, 2]
    assert len(narrow.phases) == len(wide.phases) - 1
    assert sorted({allocation.size for allocation in narrow.allocations}) == [512, 1024]
    assert '"precision": "%s"' % precision in narrow.to_json() or '"precision":"%s"' % precision in narrow.to_json()


def test_evaluate_rounds_to_bfloat16():
    graph = vc.Graph()
    a = graph.input("a", [3])
    b = graph.input("b", [3])
    graph.mark_output(graph.add("s", a, b))
    left = np.array([1.0, 40000.0, 0.1], dtype=np.float32)
    right = np.array([2.0**-12, 40000.0, 0.2], dtype=np.float32)
    plain = vc.evaluate(graph, {"a": left, "b": right})["s"]
    assert plain.tobytes() == (left + right).tobytes()
    rounded = vc.evaluate(graph, {"a": left, "b": right}, precision="bf16", threads=2)["s"]
    expected = to_bf16(to_bf16(left) + to_bf16(right))
    assert rounded.dtype == np.float32
    assert rounded.tobytes() == expected.tobytes()
    half = vc.evaluate(graph, {"a": left, "b": right}, precision="f16")["s"]
    assert np.isinf(half[1])  # 80000 is past the largest float16
    with np.errstate(over="ignore"):
        expected_half = (left.astype(np.float16) + right.astype(np.float16)).astype(np.float32)
    assert half.tobytes() == expected_half.tobytes()
    with pytest.raises(ValueError, match="precision"):
        vc.evaluate(graph, {"a": left, "b": right}, precision="half")


def test_input_and_weight_dtypes():
    graph = vc.Graph()
    names = {"f32": "float32", "f16": "float16", "bf16": "bfloat16", "i8": "int8", "u8": "uint8",
             "i32": "int32", "i64": "int64", "bool": "bool"}
    for short, numpy_name in names.items():
        tensor = graph.input("in_" + short, [2], dtype=short)
        assert graph.tensors[tensor.value].dtype == numpy_name
    w = graph.weight("w", [2], dtype="bf16")
    assert graph.tensors[w.value].dtype == "bfloat16"
    with pytest.raises(ValueError, match="dtype"):
        graph.weight("bad", [2], dtype="i32")
    with pytest.raises(ValueError, match="dtype"):
        graph.input("bad", [2], dtype="f64")
    # A result of bfloat16 operands is bfloat16; the file keeps every type.
    s = graph.add("s", w, graph.tensors[2].id)  # in_bf16
    assert graph.tensors[s.value].dtype == "bfloat16"
    mixed = graph.add("m", w, graph.tensors[0].id)  # in_f32
    assert graph.tensors[mixed.value].dtype == "float32"
    graph.mark_output(s)
    read = vc.Graph.from_json(graph.to_json())
    assert [t.dtype for t in read.tensors] == [t.dtype for t in graph.tensors]
    assert read.to_json() == graph.to_json()


def test_integer_inputs_take_integer_arrays_within_their_range():
    graph = vc.Graph()
    small = graph.input("small", [3], dtype="i8")
    graph.mark_output(small)
    out = vc.evaluate(graph, {"small": np.array([-128, 0, 127], dtype=np.int64)})["small"]
    assert out.tolist() == [-128.0, 0.0, 127.0]
    with pytest.raises(vc.CompileError, match="^tensor small value 128 at 2 is out of range for i8$"):
        vc.evaluate(graph, {"small": np.array([0, 1, 128], dtype=np.int16)})
