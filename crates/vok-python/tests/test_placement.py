"""Placement options on CompilerOptions, what they change in a schedule, and fit()."""

import json
import os
import subprocess

import pytest

import vok_compiler as vc

VOKC = os.environ.get("VOKC")


def test_placement_keywords_properties_and_repr():
    options = vc.CompilerOptions(placement="balanced")
    assert (options.placement, options.received_pieces) == ("balanced", None)
    assert repr(options) == "CompilerOptions(tile_count=64, data_base=0x52000, data_limit=0xe0000, placement='balanced')"
    options.received_pieces = "unplanned"
    assert options == vc.CompilerOptions(placement="balanced", received_pieces="unplanned")
    assert options != vc.CompilerOptions(placement="balanced")
    options.received_pieces = None
    assert options == vc.CompilerOptions(placement="balanced")
    assert vc.CompilerOptions().placement == "packed"
    for keywords, error, message in [
        ({"placement": "spread"}, ValueError, '^placement: expected "packed" or "balanced", got "spread"'),
        ({"placement": 1}, TypeError, "^placement: "),
        ({"received_pieces": "some"}, ValueError, "^received_pieces: "),
        ({"received_pieces": True}, TypeError, "^received_pieces: "),
    ]:
        with pytest.raises(error, match=message):
            vc.CompilerOptions(**keywords)


def test_balanced_schedule_spreads_and_records_its_options():
    graph = vc.encoder_graph()
    packed = vc.compile(graph)
    balanced = vc.compile(graph, vc.CompilerOptions(placement="balanced"))
    assert balanced.options.placement == "balanced"
    # The default encoder piles everything from tile 0 when packed; balanced starts the
    # weights after the input and spreads them round the tiles.
    assert packed.layouts[1].tiles == list(range(16))
    assert balanced.layouts[1].tiles == list(range(8, 24))
    # Four blocks: their weights pile up from tile 0 when packed, and spread when balanced.
    stack = vc.encoder_stack_graph(vc.EncoderConfig(), 4)
    peaks = {placement: max(vc.compile(stack, vc.CompilerOptions(placement=placement)).peak_sram.values())
             for placement in ("packed", "balanced")}
    assert peaks == {"packed": 27648, "balanced": 18432}
    written = json.loads(balanced.to_json())
    assert written["options"]["placement"] == "balanced"
    assert written["options"]["received_pieces"] == "planned"
    assert "placement" not in json.loads(packed.to_json())["options"]
    assert "balanced, received pieces planned" in balanced.to_text()
    assert "placement" not in packed.to_text()


def test_fit_finds_a_count_that_fits_while_one_fewer_does_not():
    graph = vc.encoder_stack_graph(vc.EncoderConfig(), 4)
    options = vc.CompilerOptions(placement="balanced", data_limit=0x60000)
    found = vc.fit(graph, options)
    assert found.tile_count is not None and found.tile_count >= found.lower_bound
    assert (found.tile_count, True) in found.tried
    at = vc.CompilerOptions(placement="balanced", data_limit=0x60000, tile_count=found.tile_count)
    schedule = vc.compile(graph, at)
    assert max(schedule.peak_sram.values()) == found.highest_peak
    assert found.balance_bound <= found.highest_peak <= 0x60000 - 0x52000
    if found.tile_count > found.lower_bound:
        at.tile_count = found.tile_count - 1
        with pytest.raises(vc.CompileError):
            vc.compile(graph, at)
    assert repr(found).startswith(f"<vok_compiler.FitResult: fits on {found.tile_count} tiles")


def test_fit_says_when_nothing_fits_and_passes_graph_errors():
    graph = vc.encoder_graph()
    # A window of 16 bytes holds no block of the encoder on any tile count.
    found = vc.fit(graph, vc.CompilerOptions(data_base=0x52000, data_limit=0x52010))
    assert found.tile_count is None
    assert found.busiest_bytes > 16
    assert found.largest and all(isinstance(name, str) and size > 0 for name, size in found.largest)
    with pytest.raises(vc.CompileError, match="graph has no outputs"):
        vc.fit(vc.Graph())


@pytest.mark.skipif(not VOKC, reason="vokc is not built in this tree")
def test_writers_give_the_bytes_of_vokc_for_balanced_schedules():
    schedule = vc.compile(vc.encoder_graph(), vc.CompilerOptions(placement="balanced"))
    for form, written in [("text", schedule.to_text()), ("json", schedule.to_json()), ("html", schedule.to_html())]:
        printed = subprocess.run([VOKC, "compile", "--encoder", "--placement", "balanced", "--format", form],
                                 check=True, capture_output=True).stdout.decode()
        assert written == printed, form
