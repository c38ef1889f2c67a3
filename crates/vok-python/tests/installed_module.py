"""Imports vok_compiler from the site directory given as the only argument, as an
installed package, and compiles the default encoder with it. Run with python3 -I."""

import os
import site
import sys

site_dir = os.path.realpath(sys.argv[1])
site.addsitedir(site_dir)

import vok_compiler  # noqa: E402

where = os.path.realpath(vok_compiler._core.__file__)
if os.path.dirname(os.path.dirname(where)) != site_dir:
    sys.exit(f"imported {where}, not the module in {site_dir}")
schedule = vok_compiler.compile(vok_compiler.encoder_graph())
print(f"{len(schedule.phases)} phases, {len(schedule.allocations_array())} allocations")
print(f"from {where}")
