"""Exact exchanges through CompilerOptions, and simulate() against evaluate()."""

import numpy as np
import pytest

import vok_compiler as vc


def product_graph():
    graph = vc.Graph()
    x = graph.input("x", [12, 40])
    w = graph.weight("w", [40, 56])
    graph.mark_output(graph.softmax("s", graph.gelu("g", graph.matmul("y", x, w)), 1))
    return graph


def test_exchange_keyword_property_and_repr():
    options = vc.CompilerOptions(exchange="exact")
    assert options.exchange == "exact"
    assert repr(options) == "CompilerOptions(tile_count=64, data_base=0x52000, data_limit=0xe0000, exchange='exact')"
    options.exchange = "positional"
    assert options == vc.CompilerOptions()
    assert vc.CompilerOptions().exchange == "positional"
    for keywords, error, message in [
        ({"exchange": "whole"}, ValueError, '^exchange: expected "positional" or "exact", got "whole"'),
        ({"exchange": 1}, TypeError, "^exchange: "),
    ]:
        with pytest.raises(error, match=message):
            vc.CompilerOptions(**keywords)


@pytest.mark.parametrize("tiles,placement", [(1, "packed"), (5, "balanced"), (64, "packed")])
def test_simulate_equals_evaluate_bit_for_bit(tiles, placement):
    graph = product_graph()
    rng = np.random.default_rng(3)
    values = {"x": rng.standard_normal(480).astype(np.float32), "w": rng.standard_normal(2240).astype(np.float32)}
    schedule = vc.compile(graph, vc.CompilerOptions(tile_count=tiles, placement=placement, exchange="exact"))
    simulated = vc.simulate(graph, schedule, values)
    expected = vc.evaluate(graph, values)
    assert simulated.keys() == expected.keys()
    for name in expected:
        assert simulated[name].shape == expected[name].shape
        assert simulated[name].view(np.uint32).tolist() == expected[name].view(np.uint32).tolist()


def test_simulate_refuses_a_positional_schedule():
    graph = product_graph()
    values = {"x": np.zeros(480, np.float32), "w": np.zeros(2240, np.float32)}
    with pytest.raises(vc.CompileError, match="^simulate needs an exact schedule"):
        vc.simulate(graph, vc.compile(graph), values)
