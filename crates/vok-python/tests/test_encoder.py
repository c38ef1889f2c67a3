"""The encoder workload, the reference forward pass and the kernels on numpy arrays."""

import numpy as np
import pytest

import vok_compiler as vc

SMALL = dict(sequence=4, hidden=8, heads=2, feed_forward=16)


def ascending_sum(values):
    """The single-precision sum from -0.0 in ascending order, one rounding per addition."""
    total = np.float32(-0.0)
    for value in values.ravel():
        total = np.float32(total + value)
    return total


def test_config():
    config = vc.EncoderConfig(**SMALL)
    assert repr(config) == "EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16)"
    assert vc.EncoderConfig() == vc.EncoderConfig(sequence=32, hidden=64, heads=4, feed_forward=256)
    config.heads = 4
    assert config.heads == 4
    with pytest.raises(OverflowError, match="^hidden: expected an int from 0 to 18446744073709551615, got -8$"):
        vc.EncoderConfig(hidden=-8)
    with pytest.raises(TypeError, match="^heads: "):
        config.heads = 2.0


def test_encoder_graphs():
    graph = vc.encoder_graph()
    assert (len(graph.tensors), len(graph.ops)) == (22, 15)
    assert [graph.tensors[int(t)].name for t in graph.outputs] == ["ffn_residual"]
    assert vc.encoder_graph(vc.EncoderConfig()) == graph
    assert vc.encoder_stack_graph(vc.EncoderConfig(), 1) == graph
    stack = vc.encoder_stack_graph(vc.EncoderConfig(), 3)
    assert len(stack.ops) == 45
    assert stack.tensors[int(stack.outputs[0])].name == "layer2.ffn_residual"
    for call, message in [
        (lambda: vc.encoder_graph(vc.EncoderConfig(hidden=63)), "invalid encoder dimensions"),
        (lambda: vc.encoder_stack_graph(vc.EncoderConfig(), 0), "invalid encoder layers"),
    ]:
        with pytest.raises(vc.CompileError, match=f"^{message}$"):
            call()
    with pytest.raises(OverflowError, match="^layers: "):
        vc.encoder_stack_graph(vc.EncoderConfig(), -1)


def test_deterministic_weights():
    config = vc.EncoderConfig(**SMALL)
    weights = vc.EncoderWeights.deterministic(config)
    shapes = [(8, 8)] * 4 + [(8, 16), (16, 8)]
    matrices = [weights.wq, weights.wk, weights.wv, weights.wo, weights.w1, weights.w2]
    assert [m.shape for m in matrices] == shapes
    assert all(m.dtype == np.float32 and not m.flags.writeable for m in matrices)
    # Element i of a matrix with R rows and salt s: ((i*17 + s*31) mod 101 - 50) / sqrt(50 R).
    i = np.arange(8 * 16)
    expected = (((i * 17 + 5 * 31) % 101 - 50).astype(np.float32) / np.sqrt(np.float32(50 * 8))).reshape(8, 16)
    assert np.array_equal(weights.w1, expected)
    assert weights == vc.EncoderWeights.deterministic(config)
    assert repr(weights).startswith("<vok_compiler.EncoderWeights: wq 8 x 8,")
    with pytest.raises(ValueError):
        weights.wq[0, 0] = 1.0


def test_reference_checksum_to_the_bit():
    config = vc.EncoderConfig(**SMALL)
    values = ((np.arange(32, dtype=np.float32) - 9) / 16).reshape(4, 8)
    output = vc.encoder_reference(config, values, vc.EncoderWeights.deterministic(config))
    assert output.dtype == np.float32 and output.shape == (4, 8)
    assert np.isfinite(output).all()
    assert float(ascending_sum(output)) == 107.4642333984375
    again = vc.encoder_reference(config, values, vc.EncoderWeights.deterministic(config))
    assert again.tobytes() == output.tobytes()


def test_reference_with_own_weights_and_errors():
    config = vc.EncoderConfig(**SMALL)
    deterministic = vc.EncoderWeights.deterministic(config)
    matrices = {name: np.array(getattr(deterministic, name)) for name in ("wq", "wk", "wv", "wo", "w1", "w2")}
    own = vc.EncoderWeights(**matrices)
    assert own == deterministic
    values = np.zeros((4, 8), dtype=np.float32)
    assert vc.encoder_reference(config, values, own).tobytes() == vc.encoder_reference(config, values, deterministic).tobytes()

    short = vc.EncoderWeights(**{**matrices, "w2": np.zeros((15, 8), dtype=np.float32)})
    with pytest.raises(vc.CompileError, match="^encoder weight w2 too small$"):
        vc.encoder_reference(config, values, short)
    no_heads = vc.EncoderConfig(**{**SMALL, "heads": 0})
    with pytest.raises(vc.CompileError, match="^invalid encoder heads$"):
        vc.encoder_reference(no_heads, values, deterministic)
    huge = vc.EncoderConfig(sequence=0, hidden=2**40, heads=1, feed_forward=1)
    with pytest.raises(vc.CompileError, match="^encoder dimensions overflow$"):
        vc.encoder_reference(huge, np.zeros((0, 2**40), dtype=np.float32), deterministic)
    with pytest.raises(ValueError, match=r"^input: expected the shape \(sequence, hidden\) = \(4, 8\), got \(8, 4\)$"):
        vc.encoder_reference(config, np.zeros((8, 4), dtype=np.float32), deterministic)
    empty = vc.EncoderConfig(sequence=0, hidden=8, heads=2, feed_forward=16)
    assert vc.encoder_reference(empty, np.zeros((0, 8), dtype=np.float32), deterministic).shape == (0, 8)


def sequential_matmul(left, right):
    rows, inner = left.shape
    result = np.zeros((rows, right.shape[1]), dtype=np.float32)
    for r in range(rows):
        for c in range(right.shape[1]):
            total = np.float32(0.0)
            for k in range(inner):
                total = np.float32(total + np.float32(left[r, k] * right[k, c]))
            result[r, c] = total
    return result


def test_kernels():
    rng = np.random.default_rng(7)
    left = rng.standard_normal((3, 5), dtype=np.float32)
    right = rng.standard_normal((5, 4), dtype=np.float32)
    assert vc.matmul(left, right).tobytes() == sequential_matmul(left, right).tobytes()

    normed = vc.layer_norm(left, 1e-5)
    assert normed.shape == (3, 5) and normed.dtype == np.float32
    assert np.allclose(normed.mean(axis=1), 0, atol=1e-6)
    assert np.allclose(normed.std(axis=1), 1, atol=1e-3)

    soft = vc.softmax_rows(left)
    assert np.allclose(soft.sum(axis=1), 1, atol=1e-6)
    assert (soft > 0).all()
    assert not np.array_equal(left, soft)  # the input stays as it was

    values = np.array([[-3.0, -1.0], [0.0, 2.0]], dtype=np.float32)
    expected = 0.5 * values * (1 + np.tanh(0.7978846 * (values + 0.044715 * values**3)))
    assert np.allclose(vc.gelu(values), expected, atol=1e-6)
    assert vc.gelu(values).shape == (2, 2)
    assert vc.gelu(np.float32([1.0]))[0] == vc.gelu(np.float32([[1.0]]))[0, 0]


def test_kernels_on_empty_arrays():
    assert vc.matmul(np.zeros((0, 5), np.float32), np.zeros((5, 3), np.float32)).shape == (0, 3)
    assert vc.matmul(np.zeros((2, 0), np.float32), np.zeros((0, 3), np.float32)).tolist() == [[0.0] * 3] * 2
    assert vc.layer_norm(np.zeros((0, 4), np.float32), 1e-5).shape == (0, 4)
    assert vc.softmax_rows(np.zeros((3, 0), np.float32)).shape == (3, 0)
    assert vc.gelu(np.zeros((0,), np.float32)).shape == (0,)
    with pytest.raises(ValueError, match="too large"):
        vc.matmul(np.zeros((2**40, 0), np.float32), np.zeros((0, 2**40), np.float32))


@pytest.mark.parametrize(
    "values, error, message",
    [
        (np.zeros((2, 2), np.float64), TypeError, "left: expected a numpy.ndarray of float32, got one of float64"),
        (np.zeros((2, 2), ">f4"), TypeError, "left: expected a numpy.ndarray of float32, got one of >f4"),
        ([[1.0, 2.0], [3.0, 4.0]], TypeError, "left: expected a numpy.ndarray of float32, got list"),
        (np.zeros((4, 4), np.float32)[:, ::2], ValueError, "left: expected a C-contiguous, aligned array"),
        (np.zeros((2, 2), np.float32).T, ValueError, "left: expected a C-contiguous"),
        (np.frombuffer(bytes(17), np.float32, 4, 1).reshape(2, 2), ValueError, "aligned"),
        (np.zeros(4, np.float32), ValueError, "left: expected 2 dimensions, got 1"),
        (np.zeros((2, 3), np.float32), ValueError, r"matmul: left is (2, 3) and right is (2, 2): the inner sizes differ"),
    ],
)
def test_kernels_refuse_arrays(values, error, message):
    with pytest.raises(error) as raised:
        vc.matmul(values, np.zeros((2, 2), np.float32))
    assert message in str(raised.value)


def test_every_kernel_checks_its_arrays():
    wrong = np.zeros((2, 2), np.float64)
    for call in (lambda: vc.layer_norm(wrong, 1e-5), lambda: vc.softmax_rows(wrong), lambda: vc.gelu(wrong),
                 lambda: vc.encoder_reference(vc.EncoderConfig(**SMALL), wrong, None),
                 lambda: vc.EncoderWeights(wq=wrong, wk=wrong, wv=wrong, wo=wrong, w1=wrong, w2=wrong)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("dimensions", [SMALL, dict(sequence=5, hidden=8, heads=4, feed_forward=12),
                                        dict(sequence=3, hidden=6, heads=1, feed_forward=8), {}])
def test_heads_graph_evaluates_to_the_reference_and_the_plain_graph_does_not(dimensions):
    config = vc.EncoderConfig(**dimensions)
    weights = vc.EncoderWeights.deterministic(config)
    rows = np.random.default_rng(7).standard_normal((config.sequence, config.hidden)).astype(np.float32)
    reference = vc.encoder_reference(config, rows, weights)
    values = {"input": rows, **{name: getattr(weights, name) for name in ("wq", "wk", "wv", "wo", "w1", "w2")}}

    heads = vc.evaluate(vc.encoder_heads_graph(config), {**values, **vc.encoder_heads_constants(config)})
    np.testing.assert_allclose(heads["ffn_residual"], reference, rtol=1e-5, atol=1e-5)
    # The plain block: one head over the full width, unscaled scores.
    plain = vc.evaluate(vc.encoder_graph(config), values)
    assert np.abs(plain["ffn_residual"] - reference).max() > 1e-2


def test_heads_constants_and_errors():
    constants = vc.encoder_heads_constants(vc.EncoderConfig(**SMALL))
    assert sorted(constants) == ["attention_scale", "head0.columns", "head1.columns"]
    assert constants["attention_scale"].shape == (4, 4) and constants["attention_scale"][0, 0] == 0.5
    np.testing.assert_array_equal(constants["head1.columns"], np.eye(8, dtype=np.float32)[:, 4:])
    for function in (vc.encoder_heads_graph, vc.encoder_heads_constants):
        with pytest.raises(vc.CompileError, match="^invalid encoder dimensions$"):
            function(vc.EncoderConfig(hidden=8, heads=3))
