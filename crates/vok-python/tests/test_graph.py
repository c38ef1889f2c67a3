"""Graph: the builder, its errors, ids, records, graph files and argument checks."""

import math
import os
import pickle
import re

import numpy as np
import pytest

import vok_compiler as vc


def test_builder_makes_tensors_and_ops(small_graph):
    graph = small_graph
    assert [t.name for t in graph.tensors] == ["x", "w", "y", "z"]
    assert [t.kind for t in graph.tensors] == ["input", "weight", "intermediate", "output"]
    assert graph.tensors[2].shape == (4, 128)
    assert graph.tensors[2].producer == vc.OpId(0)
    assert graph.tensors[0].producer is None
    assert graph.tensors[0].elements == 256
    assert graph.tensors[0].dtype == "float32"
    assert [op.kind for op in graph.ops] == ["matmul", "gelu"]
    assert graph.ops[0].inputs == [vc.TensorId(0), vc.TensorId(1)]
    assert graph.ops[0].output == vc.TensorId(2)
    assert graph.outputs == [vc.TensorId(3)]
    graph.validate()
    assert repr(graph.tensors[0]) == "Tensor(id=TensorId(0), name='x', kind='input', shape=(4, 64))"
    assert repr(graph) == "<vok_compiler.Graph with 4 tensors, 2 ops and 1 outputs>"


def test_payloads_are_attributes():
    graph = vc.Graph()
    x = graph.input("x", [2, 3])
    t = graph.transpose("t", x, (1, 0))
    n = graph.layer_norm("n", t, 1e-5)
    s = graph.softmax("s", n, 1)
    graph.add("a", s, s)
    m = graph.mul("m", s, s)
    r = graph.reshape("r", m, [6])
    attributes = [op.attributes for op in graph.ops]
    assert attributes[0] == {"permutation": (1, 0)}
    assert attributes[1]["epsilon"] == pytest.approx(1e-5)
    assert attributes[2] == {"axis": 1}
    assert attributes[3] == {}
    assert attributes[4] == {}
    assert attributes[5] == {"shape": (6,)}
    assert graph.tensors[int(t)].shape == (3, 2)
    assert (graph.tensors[int(m)].shape, graph.tensors[int(r)].shape) == ((3, 2), (6,))


def test_builder_errors_leave_the_graph_unchanged():
    graph = vc.Graph()
    x = graph.input("x", [4, 64])
    w = graph.weight("w", [32, 8])
    before = (graph.tensors, graph.ops)
    cases = [
        (lambda: graph.matmul("y", x, w), "y: incompatible matmul [4, 64] x [32, 8]"),
        (lambda: graph.add("a", x, w), "a: binary shapes differ"),
        (lambda: graph.mul("m", x, w), "m: binary shapes differ"),
        (lambda: graph.reshape("r", x, [4, 0]), "r: reshape to [4, 0] has a zero dimension"),
        (lambda: graph.reshape("r", x, [4, 63]), "r: reshape [4, 64] to [4, 63] changes the element count"),
        (lambda: graph.transpose("t", x, [0, 0]), "t: invalid transpose permutation"),
        (lambda: graph.softmax("s", x, 2), "s: softmax axis out of range"),
        (lambda: graph.gelu("g", vc.TensorId(99)), "g: unknown input"),
    ]
    for call, message in cases:
        with pytest.raises(vc.CompileError) as raised:
            call()
        assert (raised.value.kind, raised.value.message, str(raised.value)) == ("graph", message, message)
    assert (graph.tensors, graph.ops) == before


def test_validate_errors():
    graph = vc.Graph()
    graph.input("x", [4, 0])
    with pytest.raises(vc.CompileError, match="^invalid tensor x$"):
        graph.validate()
    graph = vc.Graph()
    graph.input("x", [4])
    with pytest.raises(vc.CompileError, match="^graph has no outputs$"):
        graph.validate()
    graph.mark_output(vc.TensorId(7))
    with pytest.raises(vc.CompileError, match="^unknown output tensor 7$"):
        graph.validate()


def test_compile_error_is_an_ordinary_exception():
    error = vc.CompileError("memory", "address overflow")
    assert isinstance(error, Exception)
    assert (error.kind, error.message, str(error)) == ("memory", "address overflow", "address overflow")
    assert repr(error) == "CompileError('memory', 'address overflow')"
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.kind, copy.message) == ("memory", "address overflow")


def test_ids_are_values():
    assert repr(vc.TensorId(3)) == "TensorId(3)"
    assert repr(vc.OpId(3)) == "OpId(3)"
    assert int(vc.TensorId(2**64 - 1)) == 2**64 - 1
    assert vc.TensorId(3) == vc.TensorId(3) and vc.TensorId(3) != vc.TensorId(4)
    assert vc.TensorId(3) != vc.OpId(3) and vc.TensorId(3) != 3
    assert sorted([vc.TensorId(5), vc.TensorId(1), vc.TensorId(3)]) == [vc.TensorId(1), vc.TensorId(3), vc.TensorId(5)]
    assert len({vc.TensorId(1), vc.TensorId(1), vc.TensorId(2)}) == 2
    assert {vc.OpId(1): "a"}[vc.OpId(1)] == "a"
    assert vc.TensorId(1).value == 1


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda g: g.input("x", [4, -1]), OverflowError, "shape[1]: expected an int from 0 to 18446744073709551615, got -1"),
        (lambda g: g.input("x", [2**64]), OverflowError, "shape[0]: expected an int from 0 to 18446744073709551615, got 18446744073709551616"),
        (lambda g: g.input("x", [4.0]), TypeError, "shape[0]: expected an int from 0 to 18446744073709551615, got float"),
        (lambda g: g.input("x", [True]), TypeError, "got bool"),
        (lambda g: g.input("x", "44"), TypeError, "shape: expected a list or tuple of ints, got str"),
        (lambda g: g.input(b"x", [4]), TypeError, "incompatible function arguments"),
        (lambda g: g.softmax("s", vc.TensorId(0), -1), OverflowError, "axis: expected an int"),
        (lambda g: g.layer_norm("n", vc.TensorId(0), 1e39), OverflowError, "epsilon: 1e+39 is out of range for a 32-bit float"),
        (lambda g: g.layer_norm("n", vc.TensorId(0), 10**400), OverflowError, "epsilon: "),
        (lambda g: g.layer_norm("n", vc.TensorId(0), "1e-5"), TypeError, "epsilon: expected a float, got str"),
        (lambda g: g.gelu("g", 0), TypeError, "incompatible function arguments"),
        (lambda g: vc.TensorId(-1), OverflowError, "value: expected an int"),
    ],
)
def test_bad_arguments_are_refused(call, error, message):
    graph = vc.Graph()
    graph.input("x", [4, 4])
    with pytest.raises(error) as raised:
        call(graph)
    assert message in str(raised.value)
    assert len(graph.tensors) == 1


def test_numpy_integers_are_ints():
    import numpy as np

    graph = vc.Graph()
    x = graph.input("x", np.array([4, 8], dtype=np.int64).tolist() + [np.uint16(2)])
    assert graph.tensors[int(x)].shape == (4, 8, 2)


def test_graph_files_round_trip(tmp_path):
    graph = vc.encoder_graph()
    path = tmp_path / "encoder.graph.json"
    graph.save(path)
    assert vc.Graph.load(path) == graph
    assert vc.Graph.load(str(path)) == graph
    assert path.read_text() == graph.to_json()
    assert vc.Graph.from_json(graph.to_json()) == graph


def test_graph_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        vc.Graph.load(tmp_path / "missing.json")
    bad = tmp_path / "bad.json"
    bad.write_text('{"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [-4]}], "ops": [], "outputs": []}')
    with pytest.raises(vc.CompileError) as raised:
        vc.Graph.load(bad)
    assert raised.value.kind == "graph"
    assert raised.value.message.startswith(f"{bad}: /tensors/0/shape/0 (tensor \"x\"): negative number -4")
    with pytest.raises(vc.CompileError, match=r"^json: line 1, column 2: syntax error"):
        vc.Graph.from_json("{")
    with pytest.raises(IsADirectoryError):
        vc.encoder_graph().save(tmp_path)


@pytest.mark.parametrize("path", [True, False, 0, 1, 2.5, None, ["g.json"]])
def test_paths_are_str_bytes_or_path_like_only(small_graph, path, capfd):
    # An int or a bool would be taken for a file descriptor, used and closed.
    name = type(path).__name__
    for call in (lambda: small_graph.save(path), lambda: vc.Graph.load(path), lambda: vc.import_onnx(path)):
        with pytest.raises(TypeError, match=f"^path: expected a str, bytes or os.PathLike, got {name}$"):
            call()
    os.fstat(0)
    os.fstat(1)
    assert capfd.readouterr().out == ""


def test_paths_as_str_bytes_and_path_like(small_graph, tmp_path):
    class Location:
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return self.path

    for path in (str(tmp_path / "a.json"), bytes(tmp_path / "b.json"), tmp_path / "c.json",
                 Location(str(tmp_path / "d.json"))):
        small_graph.save(path)
        assert vc.Graph.load(path) == small_graph
    with pytest.raises(vc.CompileError, match="^" + re.escape(str(tmp_path)) + "/bad\ufffd.json: "):
        bad = bytes(tmp_path) + b"/bad\xff.json"
        with open(bad, "w") as file:
            file.write("{")
        vc.Graph.load(bad)


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x.astype(np.float64)))


_ERF = np.vectorize(math.erf)

# Each activation: the call, its kind, its attributes and its values in float64.
ACTIVATIONS = [
    (lambda g, x: g.relu("a", x), "relu", {}, lambda x: np.maximum(x, 0.0)),
    (lambda g, x: g.sigmoid("a", x), "sigmoid", {}, _sigmoid),
    (lambda g, x: g.silu("a", x), "silu", {}, lambda x: x * _sigmoid(x)),
    (lambda g, x: g.tanh("a", x), "tanh", {}, np.tanh),
    (lambda g, x: g.leaky_relu("a", x, 0.25), "leaky_relu", {"alpha": 0.25}, lambda x: np.where(x > 0, x, 0.25 * x)),
    (lambda g, x: g.gelu_erf("a", x), "gelu_erf", {}, lambda x: 0.5 * x * (1.0 + _ERF(x / math.sqrt(2.0)))),
]


@pytest.mark.parametrize("build, kind, attributes, exact", ACTIVATIONS, ids=[a[1] for a in ACTIVATIONS])
def test_activations_build_evaluate_and_round_trip(build, kind, attributes, exact):
    graph = vc.Graph()
    x = graph.input("x", [2, 5])
    graph.mark_output(build(graph, x))
    assert (graph.ops[0].kind, graph.ops[0].attributes, graph.tensors[1].shape) == (kind, attributes, (2, 5))
    values = np.linspace(-6.0, 6.0, 10, dtype=np.float32).reshape(2, 5)
    result = vc.evaluate(graph, {"x": values})["a"]
    np.testing.assert_allclose(result, exact(values.astype(np.float64)), rtol=1e-6, atol=1e-6)
    assert vc.Graph.from_json(graph.to_json()) == graph
    with pytest.raises(vc.CompileError) as raised:
        build(graph, vc.TensorId(99))
    assert raised.value.message == "a: unknown input"


# Tensor operations: the call on x [2, 3, 4], w [4, 5], ids [2] i32; kind, attributes,
# result shape and the expected value from x = 0..23, w = 0..19, ids = [2, 0].
_X = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
_W = np.arange(20, dtype=np.float32).reshape(4, 5)
TENSOR_OPERATIONS = [
    (lambda g, x, w, ids: g.batch_matmul("a", x, w), "batch_matmul", {}, (2, 3, 5), _X @ _W),
    (lambda g, x, w, ids: g.slice("a", x, 2, 1, 3), "slice", {"axis": 2, "start": 1, "end": 3}, (2, 3, 2), _X[:, :, 1:3]),
    (lambda g, x, w, ids: g.concat("a", [x, x], 1), "concat", {"axis": 1}, (2, 6, 4), np.concatenate([_X, _X], 1)),
    (lambda g, x, w, ids: g.gather_rows("a", w, ids), "gather_rows", {}, (2, 5), _W[[2, 0]]),
]


@pytest.mark.parametrize("build, kind, attributes, shape, expected", TENSOR_OPERATIONS,
                         ids=[t[1] for t in TENSOR_OPERATIONS])
def test_tensor_operations_build_evaluate_and_round_trip(build, kind, attributes, shape, expected):
    graph = vc.Graph()
    x = graph.input("x", [2, 3, 4])
    w = graph.weight("w", [4, 5])
    ids = graph.input("ids", [2], dtype="i32")
    graph.mark_output(build(graph, x, w, ids))
    op = graph.ops[0]
    assert (op.kind, op.attributes, graph.tensors[op.output.value].shape) == (kind, attributes, shape)
    assert graph.tensors[op.output.value].dtype == "float32"
    for id_values in (np.array([2, 0], dtype=np.int64), np.array([2, 0], dtype=np.int32),
                      np.array([2, 0], dtype=np.float32)):
        result = vc.evaluate(graph, {"x": _X, "w": _W, "ids": id_values})["a"]
        np.testing.assert_array_equal(result, expected)
    loaded = vc.Graph.from_json(graph.to_json())
    assert loaded == graph
    assert loaded.tensors[2].dtype == "int32"
    with pytest.raises(vc.CompileError) as raised:
        build(graph, x, w, vc.TensorId(99)) if kind == "gather_rows" else build(graph, vc.TensorId(99), w, ids)
    assert raised.value.message == "a: unknown input"


def test_i32_inputs_and_their_values():
    graph = vc.Graph()
    table = graph.weight("t", [3, 2])
    ids = graph.input("ids", [2], dtype="i32")
    graph.mark_output(graph.gather_rows("g", table, ids))
    assert graph.tensors[1].dtype == "int32" and graph.tensors[0].dtype == "float32"
    with pytest.raises(ValueError, match='dtype: expected "f32", "f16", "bf16", "i8", "u8", "i32", "i64" or "bool", got \'f64\''):
        graph.input("bad", [2], dtype="f64")
    t = np.zeros((3, 2), dtype=np.float32)
    with pytest.raises(vc.CompileError, match="^op g: id 3 is out of range for 3 rows$"):
        vc.evaluate(graph, {"t": t, "ids": np.array([0, 3])})
    with pytest.raises(vc.CompileError, match="^tensor ids value 16777217 at 1 is not an integer$"):
        vc.evaluate(graph, {"t": t, "ids": np.array([0, 2**24 + 1])})
    with pytest.raises(vc.CompileError, match="^tensor ids value 0.5 at 0 is not an integer$"):
        vc.evaluate(graph, {"t": t, "ids": np.array([0.5, 1], dtype=np.float32)})
    # Integer arrays are for i32 tensors only.
    with pytest.raises(TypeError, match="expected a numpy.ndarray of float32"):
        vc.evaluate(graph, {"t": np.zeros((3, 2), dtype=np.int64), "ids": np.array([0, 1])})
    with pytest.raises(vc.CompileError, match="^g: ids is not f32$"):
        graph.relu("g", ids)


def test_leaky_relu_alpha_is_a_finite_float32():
    graph = vc.Graph()
    x = graph.input("x", [4])
    with pytest.raises(vc.CompileError, match="^l: leaky_relu alpha is not finite$"):
        graph.leaky_relu("l", x, math.inf)
    with pytest.raises(OverflowError, match="alpha: 1e\\+39 is out of range for a 32-bit float"):
        graph.leaky_relu("l", x, 1e39)
    with pytest.raises(TypeError, match="alpha: expected a float, got str"):
        graph.leaky_relu("l", x, "0.1")
    assert len(graph.ops) == 0
    graph.leaky_relu("l", x, 0.1)
    assert graph.ops[0].attributes["alpha"] == np.float32(0.1)


# Broadcasting binary operations and rms_norm: the call, its kind and its values in float64.
BROADCASTS = [
    (lambda g, a, b: g.sub("y", a, b), "sub", np.subtract),
    (lambda g, a, b: g.div("y", a, b), "div", np.divide),
    (lambda g, a, b: g.add_broadcast("y", a, b), "add_broadcast", np.add),
    (lambda g, a, b: g.mul_broadcast("y", a, b), "mul_broadcast", np.multiply),
]


@pytest.mark.parametrize("build, kind, exact", BROADCASTS, ids=[b[1] for b in BROADCASTS])
@pytest.mark.parametrize("right_shape", [(2, 3, 4), (4,), (1,), (3, 1), (2, 1, 4)], ids=str)
def test_broadcasts_build_evaluate_and_round_trip(build, kind, exact, right_shape):
    graph = vc.Graph()
    a = graph.input("a", [2, 3, 4])
    b = graph.weight("b", list(right_shape))
    graph.mark_output(build(graph, a, b))
    assert (graph.ops[0].kind, graph.ops[0].attributes, graph.tensors[2].shape) == (kind, {}, (2, 3, 4))
    left = np.linspace(-3.0, 3.0, 24, dtype=np.float32).reshape(2, 3, 4)
    right = np.linspace(0.5, 2.0, int(np.prod(right_shape)), dtype=np.float32).reshape(right_shape)
    result = vc.evaluate(graph, {"a": left, "b": right})["y"]
    # One float32 operation per element: numpy's float32 arithmetic gives the same bits.
    np.testing.assert_array_equal(result, exact(left, right).astype(np.float32))
    assert vc.Graph.from_json(graph.to_json()) == graph


def test_broadcast_refusals():
    graph = vc.Graph()
    a = graph.input("a", [2, 3])
    v = graph.input("v", [2])
    with pytest.raises(vc.CompileError) as raised:
        graph.add_broadcast("y", a, v)
    assert raised.value.message == "y: cannot broadcast [2] to [2, 3]"
    with pytest.raises(vc.CompileError) as raised:
        graph.sub("y", v, a)
    assert raised.value.message == "y: cannot broadcast [2, 3] to [2]"
    with pytest.raises(vc.CompileError) as raised:
        graph.div("y", a, vc.TensorId(99))
    assert raised.value.message == "y: unknown input"
    assert len(graph.ops) == 0


def test_rms_norm_builds_evaluates_and_round_trips():
    graph = vc.Graph()
    x = graph.input("x", [2, 4])
    graph.mark_output(graph.rms_norm("n", x, 1e-6))
    assert (graph.ops[0].kind, graph.ops[0].attributes) == ("rms_norm", {"epsilon": np.float32(1e-6)})
    values = np.array([[1, 2, 3, 4], [-2, 2, -2, 2]], dtype=np.float32)
    result = vc.evaluate(graph, {"x": values})["n"]
    exact = values / np.sqrt(np.mean(values.astype(np.float64) ** 2, axis=-1, keepdims=True) + 1e-6)
    np.testing.assert_allclose(result, exact, rtol=1e-6)
    assert vc.Graph.from_json(graph.to_json()) == graph
    with pytest.raises(OverflowError, match="epsilon: 1e\\+39 is out of range for a 32-bit float"):
        graph.rms_norm("m", x, 1e39)


# The vision operations: numpy forms in float64, padding as (top, left, bottom, right).
def _conv2d(x, w, stride, padding, dilation, groups):
    n, c, _, _ = x.shape
    o, cg, kh, kw = w.shape
    top, left, bottom, right = padding
    padded = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (top, bottom), (left, right)))
    rows = (padded.shape[2] - dilation[0] * (kh - 1) - 1) // stride[0] + 1
    columns = (padded.shape[3] - dilation[1] * (kw - 1) - 1) // stride[1] + 1
    out = np.zeros((n, o, rows, columns))
    for oc in range(o):
        first = oc // (o // groups) * cg
        for ky in range(kh):
            for kx in range(kw):
                y0, x0 = ky * dilation[0], kx * dilation[1]
                window = padded[:, first:first + cg, y0:y0 + stride[0] * rows:stride[0], x0:x0 + stride[1] * columns:stride[1]]
                out[:, oc] += np.einsum("nchw,c->nhw", window, w[oc, :, ky, kx].astype(np.float64))
    return out


def _max_pool2d(x, kernel, stride, padding, dilation):
    top, left, bottom, right = padding
    padded = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (top, bottom), (left, right)), constant_values=-np.inf)
    rows = (padded.shape[2] - dilation[0] * (kernel[0] - 1) - 1) // stride[0] + 1
    columns = (padded.shape[3] - dilation[1] * (kernel[1] - 1) - 1) // stride[1] + 1
    out = np.full(x.shape[:2] + (rows, columns), -np.inf)
    for ky in range(kernel[0]):
        for kx in range(kernel[1]):
            y0, x0 = ky * dilation[0], kx * dilation[1]
            out = np.maximum(out, padded[:, :, y0:y0 + stride[0] * rows:stride[0], x0:x0 + stride[1] * columns:stride[1]])
    return out


VISION = [
    ("conv2d defaults", {}, (6, 4, 3, 3)),
    ("conv2d strided padded", {"stride": (2, 1), "padding": (1, 0, 2, 1)}, (6, 4, 3, 2)),
    ("conv2d dilated grouped", {"dilation": (2, 2), "groups": 2, "padding": [2, 2, 2, 2]}, (6, 2, 3, 3)),
    ("conv2d depthwise", {"groups": 4, "padding": (1, 1, 1, 1)}, (4, 1, 3, 3)),
]


@pytest.mark.parametrize("label, options, weight_shape", VISION, ids=[v[0] for v in VISION])
def test_conv2d_builds_evaluates_and_round_trips(label, options, weight_shape):
    graph = vc.Graph()
    x = graph.input("x", [2, 4, 9, 8])
    w = graph.weight("w", list(weight_shape))
    graph.mark_output(graph.conv2d("c", x, w, **options))
    full = {"stride": (1, 1), "padding": (0, 0, 0, 0), "dilation": (1, 1), "groups": 1}
    full.update({key: tuple(value) if isinstance(value, list) else value for key, value in options.items()})
    assert (graph.ops[0].kind, graph.ops[0].attributes) == ("conv2d", full)
    rng = np.random.default_rng(7)
    values = rng.standard_normal((2, 4, 9, 8)).astype(np.float32)
    weight = rng.standard_normal(weight_shape).astype(np.float32)
    result = vc.evaluate(graph, {"x": values, "w": weight})["c"]
    expected = _conv2d(values, weight, full["stride"], full["padding"], full["dilation"], full["groups"])
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)
    assert vc.Graph.from_json(graph.to_json()) == graph


def test_pools_build_evaluate_and_round_trip():
    graph = vc.Graph()
    x = graph.input("x", [2, 3, 7, 6])
    p = graph.max_pool2d("p", x, kernel=(3, 2), stride=(2, 2), padding=(1, 0, 1, 1), dilation=(1, 2))
    graph.mark_output(p)
    graph.mark_output(graph.global_avg_pool("a", x))
    assert graph.ops[0].attributes == {"kernel": (3, 2), "stride": (2, 2), "padding": (1, 0, 1, 1), "dilation": (1, 2)}
    assert (graph.ops[1].kind, graph.ops[1].attributes) == ("global_avg_pool", {})
    values = np.random.default_rng(3).standard_normal((2, 3, 7, 6)).astype(np.float32)
    result = vc.evaluate(graph, {"x": values})
    np.testing.assert_array_equal(result["p"], _max_pool2d(values, (3, 2), (2, 2), (1, 0, 1, 1), (1, 2)))
    np.testing.assert_allclose(result["a"], values.astype(np.float64).mean(axis=(2, 3), keepdims=True), rtol=1e-5, atol=1e-5)
    assert vc.Graph.from_json(graph.to_json()) == graph


def test_vision_arguments_and_errors():
    graph = vc.Graph()
    x = graph.input("x", [1, 4, 8, 8])
    w = graph.weight("w", [8, 4, 3, 3])
    with pytest.raises(TypeError):
        graph.conv2d("c", x, w, (1, 1))  # the parameters are keywords only
    with pytest.raises(TypeError):
        graph.max_pool2d("p", x)  # the kernel has no default
    with pytest.raises(ValueError, match="^padding: expected 4 ints, got 2$"):
        graph.conv2d("c", x, w, padding=(1, 1))
    with pytest.raises(ValueError, match="^kernel: expected 2 ints, got 1$"):
        graph.max_pool2d("p", x, kernel=[2])
    with pytest.raises(vc.CompileError, match="^c: conv2d groups do not divide the channels$"):
        graph.conv2d("c", x, w, groups=3)
    with pytest.raises(vc.CompileError, match=re.escape("c: conv2d weight [8, 4, 3, 3] does not match input [1, 4, 8, 8]")):
        graph.conv2d("c", x, w, groups=2)
    with pytest.raises(vc.CompileError, match="^c: conv2d window larger than the padded input$"):
        graph.conv2d("c", x, w, dilation=(4, 1))
    with pytest.raises(vc.CompileError, match="^p: max_pool2d kernel, stride and dilation must be positive$"):
        graph.max_pool2d("p", x, kernel=(2, 2), stride=(0, 1))
    with pytest.raises(vc.CompileError, match="^a: global_avg_pool input must be rank 4$"):
        graph.global_avg_pool("a", graph.input("v", [4, 8]))
    assert len(graph.ops) == 0
    c = graph.conv2d("c", x, w)
    assert graph.tensors[c.value].shape == (1, 8, 6, 6)


def test_where_broadcasts_and_copies_bits():
    graph = vc.Graph()
    c = graph.input("c", [3, 1])
    a = graph.input("a", [2, 1, 4])
    b = graph.weight("b", [4])
    s = graph.where("s", c, a, b)
    graph.mark_output(s)
    assert graph.tensors[s.value].shape == (2, 3, 4)
    assert (graph.ops[0].kind, graph.ops[0].attributes) == ("where", {})
    cond = np.array([[0.0], [np.nan], [-0.0]], dtype=np.float32)
    on_true = np.array([-np.inf, np.nan, -0.0, 1.5, 2.0, 3.0, -4.0, 5.0], dtype=np.float32).reshape(2, 1, 4)
    on_false = np.array([-0.0, np.inf, 7.0, np.nan], dtype=np.float32)
    expected = np.where(cond != 0, on_true, on_false)  # NaN != 0 is true: on_true
    for threads in (1, 3):
        result = vc.evaluate(graph, {"c": cond, "a": on_true, "b": on_false}, threads=threads)
        np.testing.assert_array_equal(result["s"].view(np.uint32), expected.view(np.uint32))
    assert vc.Graph.from_json(graph.to_json()) == graph
    with pytest.raises(vc.CompileError, match=re.escape("w: cannot broadcast [3, 1], [2, 1, 4] and [5]")):
        graph.where("w", c, a, graph.input("d", [5]))
    with pytest.raises(vc.CompileError, match="^w: i is not f32$"):
        graph.where("w", graph.input("i", [4], dtype="i32"), b, b)


# The binary family against numpy in float32: the function's name, and numpy's value.
_AS_MASK = lambda condition: condition.astype(np.float32)  # noqa: E731
BINARIES = [
    ("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("div", np.divide),
    ("max", np.maximum), ("min", np.minimum), ("mod", np.fmod),
    ("prelu", lambda x, s: np.where(x < 0, s * x, x)),
    ("equal", lambda x, y: _AS_MASK(x == y)), ("less", lambda x, y: _AS_MASK(x < y)),
    ("less_or_equal", lambda x, y: _AS_MASK(x <= y)), ("greater", lambda x, y: _AS_MASK(x > y)),
    ("greater_or_equal", lambda x, y: _AS_MASK(x >= y)),
    ("and", lambda x, y: _AS_MASK((x != 0) & (y != 0))), ("or", lambda x, y: _AS_MASK((x != 0) | (y != 0))),
    ("xor", lambda x, y: _AS_MASK((x != 0) ^ (y != 0))),
]


@pytest.mark.parametrize("function, exact", BINARIES, ids=[b[0] for b in BINARIES])
def test_binary_broadcasts_like_numpy_and_round_trips(function, exact):
    graph = vc.Graph()
    x = graph.input("x", [4, 1])
    w = graph.weight("w", [3])
    graph.mark_output(graph.binary("b", function, x, w))
    op = graph.ops[0]
    assert (op.kind, op.attributes, graph.tensors[op.output.value].shape) == (function, {"function": function}, (4, 3))
    xs = np.array([[-2.5], [0.0], [1.0], [3.0]], dtype=np.float32)
    ws = np.array([1.0, -2.0, 3.0], dtype=np.float32)
    with np.errstate(all="ignore"):
        expected = exact(xs, ws).astype(np.float32)
    np.testing.assert_array_equal(vc.evaluate(graph, {"x": xs, "w": ws})["b"], expected)
    assert vc.Graph.from_json(graph.to_json()) == graph


def test_binary_pow_and_its_refusals():
    graph = vc.Graph()
    x = graph.input("x", [3])
    y = graph.input("y", [2, 1])
    graph.mark_output(graph.binary("p", "pow", x, y))
    result = vc.evaluate(graph, {"x": np.array([1, 2, 3], dtype=np.float32),
                                 "y": np.array([[2], [0.5]], dtype=np.float32)})["p"]
    np.testing.assert_allclose(result, [[1, 4, 9], [1, math.sqrt(2), math.sqrt(3)]], rtol=1e-6)
    with pytest.raises(ValueError, match="^function: unknown binary function 'atan2'$"):
        graph.binary("q", "atan2", x, x)
    with pytest.raises(vc.CompileError, match=re.escape("q: cannot broadcast [3] and [2]")):
        graph.binary("q", "add", x, graph.input("z", [2]))
    with pytest.raises(vc.CompileError, match="^q: unknown input$"):
        graph.binary("q", "add", x, vc.TensorId(99))
    assert [op.name for op in graph.ops] == ["p"]


def test_map_names_its_function_and_parameters():
    graph = vc.Graph()
    x = graph.input("x", [2, 2])
    graph.mark_output(graph.map("c", x, "clip", alpha=-1.0, beta=math.inf))
    graph.mark_output(graph.map("e", x, "exp"))
    assert [op.kind for op in graph.ops] == ["clip", "exp"]
    assert graph.ops[0].attributes == {"function": "clip", "alpha": -1.0, "beta": math.inf}
    values = np.array([[-3.0, 0.5], [2.0, 30.0]], dtype=np.float32)
    out = vc.evaluate(graph, {"x": values})
    np.testing.assert_array_equal(out["c"], np.maximum(values, -1.0))
    np.testing.assert_allclose(out["e"], np.exp(values.astype(np.float64)), rtol=1e-6)
    assert vc.Graph.from_json(graph.to_json()) == graph
    with pytest.raises(ValueError, match="^function: unknown map function 'relu6'$"):
        graph.map("r", x, "relu6")
    with pytest.raises(vc.CompileError, match="^r: map parameter is nan$"):
        graph.map("r", x, "elu", alpha=math.nan)
    assert len(graph.ops) == 2


# The reduce family against numpy: the function's name and numpy's value in float64.
REDUCTIONS = [
    ("sum", lambda x, a, k: np.sum(x, axis=a, keepdims=k)),
    ("mean", lambda x, a, k: np.mean(x, axis=a, keepdims=k)),
    ("max", lambda x, a, k: np.max(x, axis=a, keepdims=k)),
    ("min", lambda x, a, k: np.min(x, axis=a, keepdims=k)),
    ("prod", lambda x, a, k: np.prod(x, axis=a, keepdims=k)),
    ("l1", lambda x, a, k: np.sum(np.abs(x), axis=a, keepdims=k)),
    ("l2", lambda x, a, k: np.sqrt(np.sum(x * x, axis=a, keepdims=k))),
    ("log_sum", lambda x, a, k: np.log(np.sum(x, axis=a, keepdims=k))),
    ("log_sum_exp", lambda x, a, k: np.log(np.sum(np.exp(x), axis=a, keepdims=k))),
    ("sum_square", lambda x, a, k: np.sum(x * x, axis=a, keepdims=k)),
]


@pytest.mark.parametrize("function, exact", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_reduce_matches_numpy_and_round_trips(function, exact):
    values = (np.arange(24, dtype=np.float32).reshape(2, 3, 4) % 7) * 0.25 + 0.5
    for axes, keep_dims in (((1,), True), ((0, 2), False), ((), False)):
        graph = vc.Graph()
        x = graph.input("x", [2, 3, 4])
        graph.mark_output(graph.reduce("r", function, x, axes, keep_dims))
        op = graph.ops[0]
        assert (op.kind, op.attributes) == ("reduce_" + function,
                                            {"function": function, "axes": axes, "keep_dims": keep_dims})
        expected = np.asarray(exact(values.astype(np.float64), axes or None, keep_dims)).reshape(-1)
        result = vc.evaluate(graph, {"x": values})["r"].reshape(-1)
        np.testing.assert_allclose(result, expected, rtol=2e-6)
        assert vc.Graph.from_json(graph.to_json()) == graph


def test_reduce_refusals():
    graph = vc.Graph()
    x = graph.input("x", [2, 3])
    everything = graph.reduce("all", "sum", x, keep_dims=False)
    assert graph.tensors[everything.value].shape == (1,)
    with pytest.raises(ValueError, match="^function: unknown reduce function 'argmax'$"):
        graph.reduce("r", "argmax", x)
    with pytest.raises(vc.CompileError, match=re.escape("r: reduce axes [1, 0] are not sorted, distinct and below rank 2")):
        graph.reduce("r", "sum", x, [1, 0])
    assert len(graph.ops) == 1


def test_data_movement_matches_numpy_and_round_trips():
    values = np.arange(12, dtype=np.float32).reshape(3, 4)
    graph = vc.Graph()
    x = graph.input("x", [3, 4])
    ids = graph.input("ids", [2], dtype="i64")
    cases = {
        "p": (graph.pad("p", x, [1, 0, 0, 2], mode="reflect"),
              np.pad(values, ((1, 0), (0, 2)), mode="reflect")),
        "e": (graph.expand("e", graph.slice("row", x, 0, 0, 1), [2, 1, 4]),
              np.broadcast_to(values[:1], (2, 1, 4))),
        "s": (graph.strided_slice("s", x, [2, 3], [-1, -2], [3, 2]), values[::-1, ::-2]),
        "g": (graph.gather("g", x, ids, axis=1), np.take(values, [-1, 1], axis=1)),
        "r": (graph.resize("r", x, [6, 8], [2.0, 2.0], mode="nearest", coordinates="asymmetric",
                           rounding="floor"), values.repeat(2, axis=0).repeat(2, axis=1)),
    }
    for name, (tensor, _) in cases.items():
        graph.mark_output(tensor)
    assert [op.kind for op in graph.ops if op.name in cases] == ["pad", "expand", "strided_slice", "gather", "resize"]
    assert graph.ops[0].attributes == {"mode": "reflect", "pads": (1, 0, 0, 2), "value": 0.0}
    results = vc.evaluate(graph, {"x": values, "ids": np.array([-1, 1], dtype=np.float32)})
    for name, (_, expected) in cases.items():
        np.testing.assert_array_equal(results[name], expected)
    assert vc.Graph.from_json(graph.to_json()) == graph
    with pytest.raises(ValueError, match="^mode: unknown pad mode 'wrap'$"):
        graph.pad("bad", x, [0, 0, 0, 0], mode="wrap")
    with pytest.raises(vc.CompileError, match=re.escape("bad: reflect pad 4 is not below dimension 4")):
        graph.pad("bad", x, [0, 4, 0, 0], mode="reflect")
