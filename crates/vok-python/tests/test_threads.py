"""Calls from several threads at once give the results of one thread alone."""

import pathlib
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vok_compiler as vc


def graphs():
    configs = [
        vc.EncoderConfig(),
        vc.EncoderConfig(sequence=64, hidden=128, heads=8, feed_forward=512),
        vc.EncoderConfig(sequence=128, hidden=256, heads=4, feed_forward=1024),
    ]
    return [vc.encoder_stack_graph(config, layers) for config in configs for layers in (1, 3)]


def test_compile_from_threads_equals_one_thread():
    cases = [(graph, vc.CompilerOptions(tile_count=tiles)) for graph in graphs() for tiles in (64, 1024)]
    alone = [vc.compile(graph, options) for graph, options in cases]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda case: vc.compile(*case), cases * 2))
    assert together == alone * 2
    assert [s.to_json() for s in together[: len(cases)]] == [s.to_json() for s in alone]


def test_shared_graph_and_reference_from_threads():
    graph = vc.encoder_graph()
    config = vc.EncoderConfig(sequence=16, hidden=32, heads=4, feed_forward=64)
    weights = vc.EncoderWeights.deterministic(config)
    values = np.linspace(-1, 1, 16 * 32, dtype=np.float32).reshape(16, 32)
    expected = vc.encoder_reference(config, values, weights)
    with ThreadPoolExecutor(max_workers=4) as pool:
        schedules = list(pool.map(lambda _: vc.compile(graph), range(8)))
        outputs = list(pool.map(lambda _: vc.encoder_reference(config, values, weights), range(8)))
    assert all(schedule == schedules[0] for schedule in schedules)
    assert all(output.tobytes() == expected.tobytes() for output in outputs)


def runs_without_the_gil(call, times=50):
    """Whether the main thread gets to run Python code while a worker makes up to `times`
    calls of `call`.

    With a switch interval far longer than the calls, the worker keeps the GIL unless it
    gives it up itself: the main thread, woken by the event, runs either during a call
    that released the GIL, which the worker then sees and stops, or only once the worker
    has made all its calls."""
    started = threading.Event()
    state = {"main ran": False, "seen by worker": False}

    def work():
        started.set()
        for _ in range(times):
            call()
            if state["main ran"]:
                state["seen by worker"] = True
                return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        with ThreadPoolExecutor(max_workers=1) as pool:
            future = pool.submit(work)
            started.wait()
            state["main ran"] = True
            future.result()
    finally:
        sys.setswitchinterval(interval)
    return state["seen by worker"]


def test_long_calls_release_the_gil():
    config = vc.EncoderConfig(sequence=128, hidden=768, heads=12, feed_forward=3072)
    graph = vc.encoder_stack_graph(config, 4)
    options = vc.CompilerOptions(tile_count=1024)
    schedule = vc.compile(graph, options)
    small = vc.EncoderConfig(sequence=64, hidden=256, heads=4, feed_forward=1024)
    weights = vc.EncoderWeights.deterministic(small)
    values = np.ones((64, 256), dtype=np.float32)
    big = np.ones((400, 400), dtype=np.float32)
    onnx_file = pathlib.Path(__file__).resolve().parents[2] / "vok-onnx" / "fixtures" / "encoder_stack2_4heads_3d.onnx"
    model = vc.import_onnx(onnx_file)
    model_values = {**model.weights}
    for tensor in model.graph.tensors:
        if tensor.kind == "input":
            model_values[tensor.name] = np.ones(tensor.shape, dtype=np.float32)
    calls = {
        "compile": lambda: vc.compile(graph, options),
        "import_onnx": lambda: vc.import_onnx(onnx_file),
        "evaluate": lambda: vc.evaluate(model.graph, model_values),
        "encoder_reference": lambda: vc.encoder_reference(small, values, weights),
        "matmul": lambda: vc.matmul(big, big),
        "to_json": schedule.to_json,
    }
    assert [name for name, call in calls.items() if not runs_without_the_gil(call)] == []
    # The check can fail: a call that keeps the GIL is seen as such.
    assert not runs_without_the_gil(lambda: sum(range(100_000)))


@pytest.mark.parametrize("toggled", ["left", "right"])
def test_kernels_read_a_snapshot_of_arrays_other_threads_write(toggled):
    # One operand small enough that numpy fills it holding the GIL, the other large, so
    # that the product takes long: a kernel reading the small one while another thread
    # refills it would mix its two states. Every result element is then 200 x the fill.
    small = np.ones((2, 200) if toggled == "left" else (200, 2), dtype=np.float32)
    large = np.ones((200, 3000) if toggled == "left" else (3000, 200), dtype=np.float32)
    operands = (small, large) if toggled == "left" else (large, small)
    stop = threading.Event()

    def refill():
        fill = 1.0
        while not stop.is_set():
            fill = 3.0 - fill
            small[...] = fill

    writer = threading.Thread(target=refill)
    writer.start()
    try:
        for _ in range(20):
            result = vc.matmul(*operands)
            assert np.unique(result).tolist() in ([200.0], [400.0])
    finally:
        stop.set()
        writer.join()
