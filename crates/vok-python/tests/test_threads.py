"""Calls from several threads at once give the results of one thread alone."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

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
