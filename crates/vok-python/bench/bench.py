"""Times the Python module on the benchmark suite's largest case, beside the same calls in C++.

    compile             compile() of 24 encoder blocks (sequence 512, hidden 1,024, heads 16,
                        feed-forward 4,096) on 4,096 tiles, the schedule freed again, as the C++
                        case compile/stack24/4096 does
    allocations_array   Schedule.allocations_array() of that schedule, against the C++ deep copy
                        of the schedule (copy_schedule/stack24/4096)
    threads             eight compiles of a smaller stack on one thread, then on two

With --cpp PATH the C++ benchmark binary (vok_bench) runs the two C++ cases and the ratios are
printed. Times are CPU time per call in milliseconds, the median of the repetitions. Run with
Debian's interpreter and the module on PYTHONPATH:

    PYTHONPATH=build/bench/crates/vok-python /usr/bin/python3 crates/vok-python/bench/bench.py \\
        --cpp build/bench/crates/vok-bench/vok_bench
"""

import argparse
import json
import statistics
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import vok_compiler as vc

LARGE = vc.EncoderConfig(sequence=512, hidden=1024, heads=16, feed_forward=4096)
MEDIUM = vc.EncoderConfig(sequence=128, hidden=768, heads=12, feed_forward=3072)


def milliseconds(call, repetitions, clock=time.process_time):
    """The median time of `call` on `clock` (CPU time by default) in milliseconds, after one
    call to warm up."""
    call()
    times = []
    for _ in range(repetitions):
        start = clock()
        call()
        times.append((clock() - start) * 1000)
    return statistics.median(times)


def cpp_figures(binary, repetitions):
    """CPU milliseconds of the C++ cases compile/stack24/4096 and copy_schedule/stack24/4096."""
    run = subprocess.run(
        [binary, "--benchmark_filter=^(compile|copy_schedule)/stack24/4096$",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    figures = {}
    for row in json.loads(run.stdout)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            figures[row["run_name"].split("/")[0]] = row["cpu_time"]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp", help="the vok_bench binary, to run the same cases in C++")
    parser.add_argument("--repetitions", type=int, default=5)
    arguments = parser.parse_args()

    graph = vc.encoder_stack_graph(LARGE, 24)
    options = vc.CompilerOptions(tile_count=4096)
    schedule = vc.compile(graph, options)
    allocations = len(schedule.allocations_array())
    python = {
        "compile": milliseconds(lambda: vc.compile(graph, options), arguments.repetitions),
        "allocations_array": milliseconds(schedule.allocations_array, arguments.repetitions),
    }
    del schedule

    print(f"stack24/4096: {allocations} allocations")
    if arguments.cpp:
        cpp = cpp_figures(arguments.cpp, arguments.repetitions)
        print(f"{'case':<40} {'Python ms':>10} {'C++ ms':>10} {'ratio':>6}")
        for name, cpp_name in [("compile", "compile"), ("allocations_array", "copy_schedule")]:
            print(f"{name + ' vs ' + cpp_name:<40} {python[name]:>10.1f} {cpp[cpp_name]:>10.1f} "
                  f"{python[name] / cpp[cpp_name]:>6.2f}")
    else:
        for name, figure in python.items():
            print(f"{name:<40} {figure:>10.1f} ms")

    graphs = [vc.encoder_stack_graph(MEDIUM, 12)] * 8
    medium = vc.CompilerOptions(tile_count=1024)
    one = milliseconds(lambda: [vc.compile(g, medium) for g in graphs], arguments.repetitions, time.perf_counter)
    with ThreadPoolExecutor(max_workers=2) as pool:
        two = milliseconds(lambda: list(pool.map(lambda g: vc.compile(g, medium), graphs)),
                           arguments.repetitions, time.perf_counter)
    print(f"8 compiles of stack12/1024: {one:.1f} ms on one thread, {two:.1f} ms on two "
          f"({one / two:.2f} times faster)")


if __name__ == "__main__":
    main()
