#!/usr/bin/env python3
"""Fails when a tracked text file holds an absolute path of someone's machine.

A path into a folder under /home, /root, /work or /Users written into the repository
only works on the machine it came from. Every file git tracks is read, except
binary ones (a NUL byte in the first 8 KiB: ONNX models, pictures); each hit is printed
as FILE:LINE with the line. Outside a git checkout the tree is walked instead, leaving
out build trees.

    check_paths.py [--root REPO]
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys

# A path that starts at one of those folders: not preceded by a character that would
# make it part of a relative path or a word (src/home/... is fine).
MACHINE_PATH = re.compile(r"(?<![\w.~/-])/(?:home|root|work|Users)/")


def tracked_files(root):
    """Paths relative to root of the files to check."""
    try:
        listing = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True,
                                 check=True).stdout
        return [pathlib.Path(name) for name in listing.decode("utf-8", "surrogateescape").split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, folders, names in os.walk(root):
            folders[:] = [name for name in folders if name != ".git" and not name.startswith("build")]
            found += [pathlib.Path(folder, name).relative_to(root) for name in names]
        return sorted(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[1])
    root = parser.parse_args().root.resolve()
    hits = []
    checked = 0
    for name in tracked_files(root):
        path = root / name
        if not path.is_file() or path.is_symlink():
            continue
        data = path.read_bytes()
        if b"\0" in data[:8192]:
            continue
        checked += 1
        for number, line in enumerate(data.decode("utf-8", "replace").split("\n"), start=1):
            if MACHINE_PATH.search(line):
                hits.append(f"{name}:{number}: {line.strip()[:200]}")
    for hit in hits:
        print(hit)
    print(f"{checked} files checked, {len(hits)} lines with a machine's absolute path", file=sys.stderr)
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
