"""CompilerOptions, compile and the Schedule: records, peaks, the allocations array, the
writers (byte for byte those of vokc) and the errors."""

import os
import subprocess
import sys

import numpy as np
import pytest

import vok_compiler as vc


def test_options_keywords_defaults_and_ranges():
    options = vc.CompilerOptions()
    assert (options.tile_count, options.data_base, options.data_limit) == (64, 0x52000, 0xE0000)
    options = vc.CompilerOptions(tile_count=65535, data_base=0, data_limit=2**32 - 1)
    assert repr(options) == "CompilerOptions(tile_count=65535, data_base=0x0, data_limit=0xffffffff)"
    options.tile_count = 8
    assert options == vc.CompilerOptions(tile_count=8, data_base=0, data_limit=2**32 - 1)
    for keywords, error in [
        ({"tile_count": 65536}, OverflowError),
        ({"tile_count": -1}, OverflowError),
        ({"data_base": 2**32}, OverflowError),
        ({"data_limit": 1.5}, TypeError),
        ({"data_limit": None}, TypeError),
        ({"tile_count": False}, TypeError),
    ]:
        with pytest.raises(error, match=f"^{next(iter(keywords))}: expected an int"):
            vc.CompilerOptions(**keywords)
    with pytest.raises(OverflowError, match="^data_base: "):
        options.data_base = -5
    assert options.data_base == 0
    with pytest.raises(TypeError):
        vc.CompilerOptions(8)  # keywords only


def test_default_encoder_schedule(encoder_schedule):
    schedule = encoder_schedule
    assert len(schedule.phases) == 17
    assert len(schedule.allocations) == 360
    assert schedule.tile_count == 64
    assert len(schedule.layouts) == 22
    assert schedule.options == vc.CompilerOptions()
    assert schedule.graph == vc.encoder_graph()
    computes = [p for p in schedule.phases if isinstance(p, vc.Compute)]
    exchanges = [p for p in schedule.phases if isinstance(p, vc.Exchange)]
    assert len(computes) == 15 and len(exchanges) == 2
    assert [int(p.op) for p in computes] == list(range(15))
    command = computes[0].commands[0]
    assert command.specialization.operation == "layer_norm"
    assert command.specialization.shape == (32, 64)
    assert command.tile == 0
    transfer = exchanges[0].transfers[0]
    assert transfer.source_tile != transfer.destination_tile and transfer.bytes > 0
    assert schedule.layouts[0].tensor == vc.TensorId(0)
    assert schedule.layouts[0].sharding == "rows"
    assert schedule.layouts[0].tiles == list(range(8))
    # peak_sram agrees with the blocks: the highest end above data_base on each tile.
    ends = {}
    for block in schedule.allocations:
        ends[block.tile] = max(ends.get(block.tile, 0), block.address + block.size - 0x52000)
    assert schedule.peak_sram == ends
    assert schedule.peak_sram[0] == 9216


def test_records_render_and_compare(encoder_schedule):
    block = encoder_schedule.allocations[0]
    assert repr(block) == (
        "Allocation {tensor: TensorId(0), tile: 0, address: 335872, size: 1024, live_from: 0, live_until: 10}"
    )
    assert block == encoder_schedule.allocations[0]
    assert block != encoder_schedule.allocations[1]
    assert repr(encoder_schedule.layouts[0]).startswith("Layout {tensor: TensorId(0), tiles: [0, 1,")
    assert repr(encoder_schedule).startswith("Schedule {layouts: [Layout {tensor: TensorId(0)")
    assert repr(encoder_schedule).endswith("}}")


def test_allocations_array_matches_the_records(encoder_schedule):
    rows = encoder_schedule.allocations_array()
    assert rows.dtype.names == ("tensor", "tile", "address", "size", "live_from", "live_until")
    assert [rows.dtype[name] for name in rows.dtype.names] == [
        np.dtype(np.uint64), np.dtype(np.uint16), np.dtype(np.uint32),
        np.dtype(np.uint32), np.dtype(np.uint64), np.dtype(np.uint64)]
    records = [
        (int(b.tensor), b.tile, b.address, b.size, b.live_from, b.live_until)
        for b in encoder_schedule.allocations
    ]
    assert rows.tolist() == records
    # Every byte is defined, padding included: two arrays of one schedule are equal bytes.
    assert rows.tobytes() == encoder_schedule.allocations_array().tobytes()
    assert rows.flags.c_contiguous and rows.flags.owndata


def test_large_schedule_makes_no_object_per_allocation():
    config = vc.EncoderConfig(sequence=128, hidden=768, heads=12, feed_forward=3072)
    graph = vc.encoder_stack_graph(config, 2)
    options = vc.CompilerOptions(tile_count=1024)
    before = sys.getallocatedblocks()
    schedule = vc.compile(graph, options)
    rows = schedule.allocations_array()
    peaks = schedule.peak_sram
    svg = schedule._repr_svg_()
    grown = sys.getallocatedblocks() - before
    assert len(rows) > 20000
    assert len(peaks) == 1024 and "<svg" in svg
    assert grown < 3000, grown


def test_schedules_compare_by_records(small_graph, encoder_schedule):
    assert vc.compile(small_graph) == vc.compile(small_graph)
    assert vc.compile(small_graph) != vc.compile(small_graph, vc.CompilerOptions(tile_count=8))
    assert vc.compile(small_graph) != encoder_schedule


def test_compile_errors(small_graph):
    cases = [
        (vc.Graph(), vc.CompilerOptions(), "graph", "graph has no outputs"),
        (small_graph, vc.CompilerOptions(tile_count=0), "graph", "invalid compiler options"),
        (small_graph, vc.CompilerOptions(data_base=0x1000, data_limit=0x1000), "graph", "invalid compiler options"),
        (vc.encoder_graph(), vc.CompilerOptions(data_limit=0x53000), "memory", "tile 0 exceeds data limit allocating wo"),
    ]
    for graph, options, kind, message in cases:
        with pytest.raises(vc.CompileError) as raised:
            vc.compile(graph, options)
        assert (raised.value.kind, raised.value.message) == (kind, message)
    with pytest.raises(TypeError):
        vc.compile(small_graph, {"tile_count": 8})


def test_compile_keeps_its_own_copy_of_the_graph(small_graph):
    schedule = vc.compile(small_graph)
    small_graph.input("later", [1])
    assert len(schedule.graph.tensors) == 4
    assert "later" not in schedule.to_text()


VOKC = os.environ.get("VOKC")


def vokc(*arguments):
    return subprocess.run([VOKC, *arguments], check=True, capture_output=True).stdout.decode()


@pytest.mark.skipif(not VOKC, reason="vokc is not built in this tree")
def test_writers_give_the_bytes_of_vokc(encoder_schedule):
    cases = [
        (["--format", "text"], encoder_schedule.to_text()),
        (["--format", "json"], encoder_schedule.to_json()),
        (["--format", "trace"], encoder_schedule.to_trace()),
        (["--format", "svg"], encoder_schedule.to_svg()),
        (["--format", "svg", "--tile", "3"], encoder_schedule.to_svg(3)),
        (["--format", "svg", "--tile", "all"], encoder_schedule.to_svg("all")),
        (["--format", "html"], encoder_schedule.to_html()),
    ]
    for arguments, written in cases:
        assert written == vokc("compile", "--encoder", *arguments), arguments
    assert vc.encoder_graph().to_json() == vokc("export", "--encoder")


def test_notebook_pictures(encoder_schedule):
    assert encoder_schedule._repr_html_() == encoder_schedule.to_html()
    assert encoder_schedule.to_html().startswith("<!DOCTYPE html>")


def test_svg_choices(encoder_schedule):
    assert encoder_schedule._repr_svg_() == encoder_schedule.to_svg() == encoder_schedule.to_svg(None)
    assert encoder_schedule.to_svg(0) == encoder_schedule.to_svg()  # tile 0 is the busiest
    assert encoder_schedule.to_svg("all") != encoder_schedule.to_svg()
    with pytest.raises(ValueError, match=r"^tile 64 holds no blocks \(tiles 0-63 do\)$"):
        encoder_schedule.to_svg(64)
    with pytest.raises(ValueError, match="^tile: expected a tile number, \"all\" or None, got 'busiest'$"):
        encoder_schedule.to_svg("busiest")
    with pytest.raises(OverflowError, match="^tile: expected an int from 0 to 65535, got 65536$"):
        encoder_schedule.to_svg(65536)
    with pytest.raises(TypeError, match="^tile: "):
        encoder_schedule.to_svg(1.0)


def test_notebook_summary(encoder_schedule):
    class Printer:
        def text(self, value):
            self.value = value

    printer = Printer()
    encoder_schedule._repr_pretty_(printer, False)
    assert printer.value == (
        "<vok_compiler.Schedule: 17 phases, 360 allocations on 64 tiles, highest peak 9216 bytes on tile 0>"
    )
