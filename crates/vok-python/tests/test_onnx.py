"""import_onnx and evaluate: the committed fixtures against torch's outputs and vokc run."""

import json
import os
import pathlib
import subprocess
import threading
import time

import numpy as np
import pytest

import vok_compiler as vc

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "vok-onnx" / "fixtures"
VOKC = os.environ.get("VOKC")

# Each fixture with the largest absolute difference from torch allowed: both forms of GELU
# and every other activation match torch to within a few float32 roundings.
CASES = [
    ("mlp_gelu_tanh", 1e-5),
    ("mlp_gelu_erf", 1e-5),
    ("mlp_relu", 1e-5),
    ("mlp_sigmoid", 1e-5),
    ("mlp_silu", 1e-5),
    ("mlp_tanh", 1e-5),
    ("mlp_leaky_relu", 1e-5),
    ("mlp_celu", 1e-5),
    ("encoder_relu_4heads_3d", 1e-5),
    ("encoder_post_1head_2d", 1e-5),
    ("encoder_pre_4heads_2d", 1e-5),
    ("encoder_post_4heads_3d", 1e-5),
    ("encoder_pre_1head_3d", 1e-5),
    ("encoder_pre_2heads_3d_tanh", 1e-5),
    ("encoder_stack2_4heads_3d", 1e-5),
    ("encoder_post_2heads_3d_opset14", 1e-5),
]


def read_arrays(path):
    """Flat arrays by name, from a flat list or from {"shape": ..., "values": ...} as vokc run writes."""
    with open(path) as file:
        return {name: np.array(values["values"] if isinstance(values, dict) else values, dtype=np.float32)
                for name, values in json.load(file).items()}


def model_inputs(model, name):
    """The fixture's input values, keyed by graph input name, shaped as the model gives them."""
    arrays = read_arrays(FIXTURES / f"{name}.input.json")
    graph = model.graph
    return {graph.tensors[int(m.tensor)].name: arrays[m.name].reshape(m.shape) for m in model.inputs}


def run(model, name):
    """evaluate on the fixture's input, keyed by model output name."""
    results = vc.evaluate(model.graph, {**model_inputs(model, name), **model.weights})
    return {m.name: results[model.graph.tensors[int(m.tensor)].name] for m in model.outputs}


@pytest.mark.parametrize("name,bound", CASES)
def test_fixture_evaluates_to_torch_outputs(name, bound):
    model = vc.import_onnx(FIXTURES / f"{name}.onnx")
    graph, weights = model
    assert graph is model.graph and weights is model.weights
    vc.compile(graph, vc.CompilerOptions())

    assert [m.name for m in model.outputs] == ["y"]
    assert graph.outputs == [m.tensor for m in model.outputs]
    for tensor in graph.tensors:
        if tensor.kind == "weight":
            assert weights[tensor.name].dtype == np.float32
            assert weights[tensor.name].shape == tensor.shape
    assert len(weights) == sum(t.kind == "weight" for t in graph.tensors)

    outputs = run(model, name)
    expected = read_arrays(FIXTURES / f"{name}.expected.json")["y"]
    output_tensor = graph.tensors[int(model.outputs[0].tensor)]
    assert outputs["y"].shape == output_tensor.shape
    assert outputs["y"].size == expected.size
    assert np.max(np.abs(outputs["y"].ravel() - expected)) <= bound


def test_evaluate_takes_tensor_ids_and_returns_the_same_bits():
    model = vc.import_onnx(str(FIXTURES / "mlp_gelu_erf.onnx"))
    by_name = run(model, "mlp_gelu_erf")["y"]
    ids = {t.name: t.id for t in model.graph.tensors}
    values = {ids[key]: value for key, value in {**model_inputs(model, "mlp_gelu_erf"), **model.weights}.items()}
    by_id = vc.evaluate(model.graph, values)
    assert by_id.keys() == {model.graph.tensors[int(model.outputs[0].tensor)].name}
    assert next(iter(by_id.values())).tobytes() == by_name.tobytes()


@pytest.mark.skipif(not VOKC, reason="vokc is not built in this tree")
def test_evaluate_equals_vokc_run_bit_for_bit(tmp_path):
    name = "encoder_pre_4heads_2d"
    output_file = tmp_path / "output.json"
    subprocess.run([VOKC, "run", "--onnx", FIXTURES / f"{name}.onnx", "--input", FIXTURES / f"{name}.input.json",
                    "-o", output_file], check=True, capture_output=True)
    from_vokc = read_arrays(output_file)["y"]
    from_python = run(vc.import_onnx(FIXTURES / f"{name}.onnx"), name)["y"]
    assert from_python.ravel().tobytes() == from_vokc.tobytes()


def test_input_shapes_are_passed_to_the_importer():
    path = FIXTURES / "mlp_gelu_tanh.onnx"
    model = vc.import_onnx(path, input_shapes={"x": [4, 16]})
    assert model.inputs[0].shape == (4, 16)
    with pytest.raises(vc.CompileError) as raised:
        vc.import_onnx(path, input_shapes={"x": [5, 16]})
    assert raised.value.kind == "graph" and str(raised.value).startswith(f"{path}: input x: ")
    with pytest.raises(TypeError, match="input_shapes: expected a dict"):
        vc.import_onnx(path, input_shapes=[4, 16])
    with pytest.raises(OverflowError, match=r"input_shapes\['x'\]\[0\]"):
        vc.import_onnx(path, input_shapes={"x": [-1, 16]})
    with pytest.raises(vc.CompileError) as raised:
        vc.import_onnx(path, input_shapes={"z": [4, 16]})
    assert str(raised.value) == f"{path}: input shape for z: the model has no input z (its inputs: x)"


def test_unnamed_nodes_give_distinct_weights_and_names():
    # Three products of unnamed nodes (as onnx.helper writes them): three weights by three
    # names, and the README's evaluate(graph, {"x": x, **weights}) works.
    model = vc.import_onnx(FIXTURES / "cases" / "unnamed_nodes.onnx")
    graph, weights = model
    assert len(weights) == 3
    assert len({t.name for t in graph.tensors}) == len(graph.tensors)
    x = read_arrays(FIXTURES / "cases" / "unnamed_nodes.input.json")["x"]
    expected = read_arrays(FIXTURES / "cases" / "unnamed_nodes.expected.json")
    results = vc.evaluate(graph, {"x": x, **weights})
    names = {t.id: t.name for t in graph.tensors}
    for output in model.outputs:
        np.testing.assert_allclose(results[names[output.tensor]].reshape(-1), expected[output.name], rtol=1e-6, atol=1e-6)


def onnx_package():
    """The onnx Python package, or a skip without it. Debian's node-test data installs a
    bare onnx/backend folder, which imports as an empty namespace package: that is not it."""
    onnx = pytest.importorskip("onnx")
    if not hasattr(onnx, "load"):
        pytest.skip("the onnx Python package is not installed")
    return onnx

def test_external_data_is_read_beside_the_model(tmp_path):
    onnx = onnx_package()
    path = FIXTURES / "mlp_gelu_tanh.onnx"
    folder = tmp_path / "model"
    folder.mkdir()
    onnx.save_model(onnx.load(str(path)), str(folder / "model.onnx"), save_as_external_data=True,
                    location="weights.bin", size_threshold=0)
    inline = vc.import_onnx(path)
    external = vc.import_onnx(folder / "model.onnx")
    assert sorted(external.weights) == sorted(inline.weights)
    for name, values in inline.weights.items():
        assert np.array_equal(external.weights[name], values)
    # A side file outside the model's folder is refused.
    (tmp_path / "weights.bin").write_bytes((folder / "weights.bin").read_bytes())
    model = onnx.load(str(folder / "model.onnx"), load_external_data=False)
    for tensor in model.graph.initializer:
        for entry in tensor.external_data:
            if entry.key == "location":
                entry.value = "../weights.bin"
    onnx.save_model(model, str(folder / "escape.onnx"))
    with pytest.raises(vc.CompileError, match=r"external data file \.\./weights\.bin is not a path inside"):
        vc.import_onnx(folder / "escape.onnx")


def test_a_side_file_that_is_a_fifo_is_refused_without_opening_it(tmp_path):
    # Opening a FIFO for reading waits for a writer. A watcher opens it for writing
    # whenever a reader has it open (which would free a reader stuck in open): it must
    # never find one.
    onnx = onnx_package()
    model = onnx.load(str(FIXTURES / "mlp_gelu_tanh.onnx"))
    onnx.save_model(model, str(tmp_path / "model.onnx"), save_as_external_data=True, location="pipe.bin",
                    size_threshold=0)
    (tmp_path / "pipe.bin").unlink()
    os.mkfifo(tmp_path / "pipe.bin")
    done = threading.Event()
    seen = []

    def watch():
        while not done.is_set():
            try:
                os.close(os.open(tmp_path / "pipe.bin", os.O_WRONLY | os.O_NONBLOCK))
                seen.append(True)
            except OSError:
                pass
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(vc.CompileError, match=r"external data file pipe\.bin: not a regular file$"):
            vc.import_onnx(tmp_path / "model.onnx")
    finally:
        done.set()
        watcher.join()
    assert not seen


def fixture_inputs(model, path):
    """The fixture's input values by model input name, shaped as the model declares them."""
    with open(path) as file:
        arrays = json.load(file)
    return {m.name: np.array(arrays[m.name], dtype=np.float32).reshape(m.shape) for m in model.inputs}


def test_run_by_the_models_own_names_gives_evaluates_bits():
    for name in ("mlp_gelu_erf", "encoder_stack2_4heads_3d"):
        model = vc.import_onnx(FIXTURES / f"{name}.onnx")
        inputs = fixture_inputs(model, FIXTURES / f"{name}.input.json")
        by_hand = vc.evaluate(model.graph, {**model_inputs(model, name), **model.weights})
        names = {t.id: t.name for t in model.graph.tensors}
        # A Fortran-ordered copy of the same values is read through a contiguous copy.
        fortran = {key: np.asfortranarray(value) for key, value in inputs.items()}
        for given, threads in ((inputs, 1), (inputs, 3), (fortran, 1), (inputs, 1)):
            outputs = model.run(given, threads=threads)
            assert list(outputs) == [m.name for m in model.outputs]
            for m in model.outputs:
                assert outputs[m.name].dtype == np.float32
                assert outputs[m.name].shape == m.shape
                assert outputs[m.name].tobytes() == by_hand[names[m.tensor]].tobytes()
        # The inputs are read, never changed.
        assert all(np.array_equal(inputs[key], fortran[key]) for key in inputs)


def test_run_takes_integer_ids():
    family = FIXTURES / "families" / "embedding_projection"
    model = vc.import_onnx(f"{family}.onnx")
    (ids_input,) = model.inputs
    (output,) = model.outputs
    with open(f"{family}.input.json") as file:
        ids = np.array(json.load(file)["ids"], dtype=np.int64).reshape(ids_input.shape)
    expected = read_arrays(f"{family}.expected.json")["y"]
    results = [model.run({"ids": ids.astype(dtype)})[output.name] for dtype in (np.int64, np.int32, np.float32)]
    np.testing.assert_allclose(results[0].reshape(-1), expected, rtol=0, atol=1e-5)
    assert all(result.tobytes() == results[0].tobytes() for result in results)
    past = ids.copy()
    past.flat[0] = 50
    with pytest.raises(vc.CompileError, match="id 50 is out of range for 50 rows"):
        model.run({"ids": past})
    with pytest.raises(vc.CompileError, match=f"^tensor ids value {2**24 + 1} at 0 is not an integer$"):
        model.run({"ids": np.full(ids_input.shape, 2**24 + 1, dtype=np.int64)})
    # A refused run leaves the model as it was.
    assert model.run({"ids": ids})[output.name].tobytes() == results[0].tobytes()


def test_the_weights_are_held_once_read_only():
    model = vc.import_onnx(FIXTURES / "mlp_gelu_tanh.onnx")
    inputs = fixture_inputs(model, FIXTURES / "mlp_gelu_tanh.input.json")
    before = model.run(inputs)
    for values in model.weights.values():
        assert not values.flags.writeable
        with pytest.raises(ValueError):
            values.flags.writeable = True
        with pytest.raises(ValueError):
            values[...] = 0
    # The arrays view the values every run reads (each keeps them alive), and runs leave
    # them as they were.
    copies = {name: values.copy() for name, values in model.weights.items()}
    assert all(values.base is model._runner for values in model.weights.values())
    assert model.run(inputs, threads=2).keys() == before.keys()
    assert all(np.array_equal(model.weights[name], copies[name]) for name in copies)


def test_run_refuses_wrong_inputs_naming_them():
    model = vc.import_onnx(FIXTURES / "mlp_gelu_tanh.onnx")
    inputs = fixture_inputs(model, FIXTURES / "mlp_gelu_tanh.input.json")
    (x,) = model.inputs
    array = inputs[x.name]
    cases = [
        ([array], TypeError, "^inputs: expected a dict mapping model input names to arrays, got list$"),
        ({0: array}, TypeError, "^inputs: expected str keys, got int$"),
        ({}, vc.CompileError, f"^missing model input {x.name}$"),
        ({**inputs, "nowhere": array}, vc.CompileError, "^unknown model input nowhere$"),
        ({x.name: array.tolist()}, TypeError, rf"^inputs\['{x.name}'\]: expected a numpy.ndarray, got list$"),
        ({x.name: array.astype(np.float64)}, TypeError,
         rf"^inputs\['{x.name}'\]: expected a numpy.ndarray of float32, got float64$"),
        ({x.name: array.astype(np.int64)}, TypeError,
         rf"^inputs\['{x.name}'\]: expected a numpy.ndarray of float32, got int64$"),
        ({x.name: array.reshape(-1)}, ValueError,
         rf"^inputs\['{x.name}'\]: expected the shape \({', '.join(map(str, x.shape))},?\), got \({array.size},\)$"),
    ]
    for given, error, message in cases:
        with pytest.raises(error, match=message):
            model.run(given)
    for threads, error, message in THREAD_REFUSALS:
        with pytest.raises(error, match=message):
            model.run(inputs, threads=threads)
    model.run(inputs, threads=np.int64(2))


def test_import_errors(tmp_path):
    celu = FIXTURES / "refused_unique.onnx"
    with pytest.raises(vc.CompileError) as raised:
        vc.import_onnx(celu)
    assert raised.value.kind == "graph"
    assert str(raised.value) == f"{celu}: node /activation/Unique: unsupported operator Unique"

    truncated = tmp_path / "truncated.onnx"
    truncated.write_bytes((FIXTURES / "mlp_gelu_tanh.onnx").read_bytes()[:100])
    with pytest.raises(vc.CompileError) as raised:
        vc.import_onnx(truncated)
    assert str(raised.value) == f"{truncated}: model: not an ONNX model file (malformed or truncated)"

    with pytest.raises(FileNotFoundError):
        vc.import_onnx(tmp_path / "missing.onnx")


def test_evaluate_errors():
    model = vc.import_onnx(FIXTURES / "mlp_gelu_tanh.onnx")
    graph, weights = model
    x = model_inputs(model, "mlp_gelu_tanh")["x"]

    cases = [
        ({**weights}, vc.CompileError, "missing value for tensor x"),
        ({**weights, "x": x[:2]}, vc.CompileError, "tensor x has 32 values, expected 64"),
        ({**weights, "x": x.astype(np.float64)}, TypeError,
         "values['x']: expected a numpy.ndarray of float32, got one of float64"),
        ({**weights, "x": np.asfortranarray(x)}, ValueError, "values['x']: expected a C-contiguous"),
        ({**weights, "x": x.tolist()}, TypeError, "values['x']: expected a numpy.ndarray of float32, got list"),
        ({**weights, "x": x, "nowhere": x}, vc.CompileError, "unknown tensor nowhere"),
        ({**weights, "x": x, vc.TensorId(99): x}, vc.CompileError, "unknown tensor TensorId(99)"),
        ({**weights, "x": x, 0: x}, TypeError, "values: expected str or TensorId keys, got int"),
        ({**weights, "x": x, vc.TensorId(0): x}, ValueError,
         "values: tensor x is given both by name and by TensorId"),
    ]
    for values, error, message in cases:
        with pytest.raises(error) as raised:
            vc.evaluate(graph, values)
        assert str(raised.value).startswith(message), (message, str(raised.value))
    with pytest.raises(TypeError, match="values: expected a dict"):
        vc.evaluate(graph, [x])


def test_evaluate_on_threads_gives_the_same_bits():
    name = "encoder_stack2_4heads_3d"
    model = vc.import_onnx(FIXTURES / f"{name}.onnx")
    values = {**model_inputs(model, name), **model.weights}
    one = vc.evaluate(model.graph, values)
    for threads in (1, 2, 3):
        results = vc.evaluate(model.graph, values, threads=threads)
        assert results.keys() == one.keys()
        assert all(results[key].tobytes() == one[key].tobytes() for key in one)
    assert vc.evaluate(model.graph, values, threads=np.int64(2)).keys() == one.keys()
    for threads, error, message in THREAD_REFUSALS:
        with pytest.raises(error, match=message):
            vc.evaluate(model.graph, values, threads=threads)


# Thread counts refused by the rules of every argument, each naming threads.
THREAD_REFUSALS = [
    (0, ValueError, "^threads: expected 1 to 256, got 0$"),
    (-1, ValueError, "^threads: expected 1 to 256, got -1$"),
    (257, OverflowError, "^threads: expected 1 to 256, got 257$"),
    (2**31, OverflowError, f"^threads: expected 1 to 256, got {2**31}$"),
    (2**70, OverflowError, f"^threads: expected 1 to 256, got {2**70}$"),
    (True, TypeError, "^threads: expected an int from 1 to 256, got bool$"),
    (1.5, TypeError, "^threads: expected an int from 1 to 256, got float$"),
    ("2", TypeError, "^threads: expected an int from 1 to 256, got str$"),
    (None, TypeError, "^threads: expected an int from 1 to 256, got NoneType$"),
]


def test_evaluate_refuses_a_value_for_a_computed_tensor_by_name_and_by_id():
    model = vc.import_onnx(FIXTURES / "mlp_gelu_tanh.onnx")
    values = {**model_inputs(model, "mlp_gelu_tanh"), **model.weights}
    op = model.graph.ops[0]
    tensor = model.graph.tensors[int(op.output)]
    message = f"^tensor {tensor.name} is computed by op {op.name} and takes no value$"
    array = np.zeros(tensor.shape, dtype=np.float32)
    for key in (tensor.name, tensor.id):
        with pytest.raises(vc.CompileError, match=message):
            vc.evaluate(model.graph, {**values, key: array})


def test_evaluate_on_a_built_graph_with_a_repeated_output():
    graph = vc.Graph()
    x = graph.input("x", [2, 3])
    w = graph.weight("w", [3, 2])
    y = graph.matmul("y", x, w)
    graph.mark_output(y)
    graph.mark_output(y)
    left = np.arange(6, dtype=np.float32).reshape(2, 3)
    right = np.ones((3, 2), dtype=np.float32)
    assert list(vc.evaluate(graph, {"x": left, "w": right})) == ["y"]
    np.testing.assert_array_equal(vc.evaluate(graph, {x: left, w: right})["y"], [[3, 3], [12, 12]])
    assert vc.evaluate(graph, {x: left, w: right})["y"].shape == (2, 2)

    # Two outputs of one name cannot share a key.
    z = graph.gelu("y", y)
    graph.mark_output(z)
    with pytest.raises(vc.CompileError, match="^ambiguous tensor name y$"):
        vc.evaluate(graph, {x: left, w: right})


def test_docstrings():
    for function in (vc.import_onnx, vc.evaluate):
        assert "Raises" in function.__doc__ and "GIL" in function.__doc__
    assert "(graph, weights)" in vc.OnnxModel.__doc__
    assert "TensorId" in vc.ModelTensor.__doc__


def test_names_that_are_not_utf8_reach_python_with_replacement_characters(tmp_path):
    # ONNX names are bytes: same-length patches of the node and tensor names, and of the
    # output "y" (a one-byte string after its field tag and length), keep the file
    # well-formed.
    model = (FIXTURES / "mlp_gelu_tanh.onnx").read_bytes()
    patched = model.replace(b"/fc/", b"/fc\xff")
    assert patched.count(b"\x12\x01y") == 1 and patched.count(b"\n\x01y") == 1
    patched = patched.replace(b"\x12\x01y", b"\x12\x01\xff").replace(b"\n\x01y", b"\n\x01\xff")
    path = tmp_path / "bytes.onnx"
    path.write_bytes(patched)

    imported = vc.import_onnx(path)
    graph, weights = imported
    assert [output.name for output in imported.outputs] == ["\ufffd"]
    # The schedule's writers give text, whatever they make of such a name.
    schedule = vc.compile(graph)
    for text in (schedule.to_text(), schedule.to_json(), schedule.to_trace(), schedule.to_svg(),
                 schedule.to_html(), repr(schedule)):
        assert isinstance(text, str) and text
    assert any("/fc\ufffd" in name for name in weights)
    assert any("/fc\ufffd" in op.name for op in graph.ops)
    computed = [t for t in graph.tensors if "/fc\ufffd" in t.name and t.producer is not None]
    assert computed
    tensor = computed[-1]
    assert "\ufffd" in repr(tensor) and "\ufffd" in repr(graph.ops[tensor.producer.value])

    # A tensor whose name is not UTF-8 is given by its TensorId, and comes back under its
    # replaced name.
    graph.mark_output(tensor.id)
    values = {t.id: weights[t.name] for t in graph.tensors if t.name in weights}
    x = next(t for t in graph.tensors if t.kind == "input")
    values[x.id] = np.linspace(-1, 1, x.elements, dtype=np.float32)
    outputs = vc.evaluate(graph, values)
    assert outputs[tensor.name].shape == tensor.shape

    # Messages naming such a tensor carry the replacement character too.
    with pytest.raises(vc.CompileError, match="\ufffd"):
        vc.evaluate(graph, {x.id: values[x.id]})


def test_integer_ids_input_takes_integer_arrays():
    # An int64 ids input becomes an i32 graph input: integer numpy arrays feed it, the
    # embedding rows come out as torch gives them, and an id past the table is refused.
    family = FIXTURES / "families" / "embedding_projection"
    model = vc.import_onnx(f"{family}.onnx")
    graph, weights = model
    (ids_input,) = model.inputs
    ids_name = graph.tensors[int(ids_input.tensor)].name
    with open(f"{family}.input.json") as file:
        ids = np.array(json.load(file)["ids"], dtype=np.int64).reshape(ids_input.shape)
    expected = read_arrays(f"{family}.expected.json")["y"]
    (output,) = model.outputs
    for dtype in (np.int64, np.int32):
        results = vc.evaluate(graph, {ids_name: ids.astype(dtype), **weights})
        actual = results[graph.tensors[int(output.tensor)].name].reshape(-1)
        np.testing.assert_allclose(actual, expected, rtol=0, atol=1e-5)
    past = ids.copy()
    past.flat[0] = 50
    with pytest.raises(vc.CompileError, match="id 50 is out of range for 50 rows"):
        vc.evaluate(graph, {ids_name: past, **weights})
