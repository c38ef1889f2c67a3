"""Fixtures shared by the module's tests."""

import pytest

import vok_compiler as vc


@pytest.fixture(scope="session")
def encoder_schedule():
    """The default encoder block compiled with the default options."""
    return vc.compile(vc.encoder_graph(vc.EncoderConfig()), vc.CompilerOptions())


@pytest.fixture
def small_graph():
    """x [4, 64] @ w [64, 128], then GELU, marked as the output."""
    graph = vc.Graph()
    x = graph.input("x", [4, 64])
    w = graph.weight("w", [64, 128])
    y = graph.matmul("y", x, w)
    graph.mark_output(graph.gelu("z", y))
    return graph
