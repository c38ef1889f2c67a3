#!/usr/bin/env python3
"""Runs the shell examples of the README and of docs/ as a reader would.

Every fenced block opened with ```sh in the named Markdown files is run by bash (with
-e and pipefail) in a fresh temporary folder that holds a link `crates` to the
repository's crates, so that examples may name committed fixtures by their path from the
project root, and with the given vokc first on the PATH. A block whose fence follows the
line `<!-- example: not run (REASON) -->` is skipped: it needs what a fresh folder does
not have (a large export, a build of its own, a package). Any block that exits with a
status other than 0 fails the run, named by its file and line.

    doc_examples.py --vokc BUILD/crates/vokc/vokc [--root REPO] [FILE...]

Without FILEs: README.md and every docs/*.md of the repository.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = re.compile(r"^<!-- example: not run \(.+\) -->$")


def examples(path):
    """(line, code, skipped) for each ```sh block of one Markdown file."""
    found = []
    lines = path.read_text(encoding="utf-8").split("\n")
    index = 0
    previous = ""
    while index < len(lines):
        line = lines[index]
        if line.startswith("```"):
            info = line[3:].strip()
            start = index
            index += 1
            body = []
            while index < len(lines) and not lines[index].startswith("```"):
                body.append(lines[index])
                index += 1
            if index == len(lines):
                raise SystemExit(f"{path}:{start + 1}: code block not closed")
            if info == "sh":
                found.append((start + 1, "\n".join(body) + "\n", bool(SKIP.match(previous))))
            previous = ""
        elif line.strip():
            previous = line.strip()
        index += 1
    return found


def run(root, vokc, path, line, code):
    """Runs one block in a fresh folder; returns an error text or None."""
    with tempfile.TemporaryDirectory(prefix="vok-example-") as folder:
        work = pathlib.Path(folder) / "project"
        work.mkdir()
        (work / "crates").symlink_to(root / "crates", target_is_directory=True)
        tools = pathlib.Path(folder) / "bin"
        tools.mkdir()
        (tools / "vokc").symlink_to(vokc)
        environment = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
        try:
            result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=work,
                                    env=environment, capture_output=True, text=True, timeout=600)
        except subprocess.TimeoutExpired:
            return f"{path}:{line}: the example did not finish in 600 s"
        if result.returncode != 0:
            return (f"{path}:{line}: the example exited with status {result.returncode}\n"
                    f"--- example\n{code}--- standard output\n{result.stdout[-4000:]}"
                    f"--- standard error\n{result.stderr[-4000:]}")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vokc", required=True, type=pathlib.Path, help="the vokc to run the examples with")
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[1],
                        help="the repository (default: the one holding this script)")
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    arguments = parser.parse_args()
    root = arguments.root.resolve()
    vokc = arguments.vokc.resolve()
    if not os.access(vokc, os.X_OK):
        raise SystemExit(f"{vokc}: not an executable")
    if shutil.which("bash") is None:
        raise SystemExit("bash not found")
    files = arguments.files or [root / "README.md", *sorted((root / "docs").glob("*.md"))]

    failures = []
    ran = skipped = 0
    for path in files:
        for line, code, skip in examples(path):
            shown = path.relative_to(root) if path.is_relative_to(root) else path
            if skip:
                skipped += 1
                continue
            ran += 1
            error = run(root, vokc, shown, line, code)
            if error:
                failures.append(error)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{ran} examples run, {len(failures)} failed, {skipped} marked not run")
    if ran == 0:
        print("no example found", file=sys.stderr)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
