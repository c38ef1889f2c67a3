"""Builds and installs the Python package vok_compiler: `python3 -m pip install .` here.

The extension vok_compiler._core is built by the project's CMake build (the Python files
come from crates/vok-python/vok_compiler), in a tree of its own under build_temp, or in
the configured tree that VOK_BUILD_DIR names. Needs only what the CMake build needs and
Debian's setuptools and wheel; nothing is downloaded. There is no pyproject.toml on
purpose: pip would then fetch setuptools into an isolated build environment.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
PACKAGE = ROOT / "crates" / "vok-python" / "vok_compiler"


def version():
    match = re.search(r"project\(vok_compiler VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return match.group(1)


class CMakeBuild(build_ext):
    """Builds the extension target with CMake and copies it where setuptools wants it."""

    def build_extension(self, extension):
        tree = os.environ.get("VOK_BUILD_DIR")
        if tree:
            tree = pathlib.Path(tree).resolve()
        else:
            tree = pathlib.Path(self.build_temp).resolve() / "cmake"
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                            "-DVOK_BUILD_TESTS=OFF", "-DVOK_BUILD_TOOLS=OFF", "-DVOK_BUILD_BENCHMARKS=OFF",
                            "-DVOK_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(tree), "--target", "vok_compiler_python", "-j", jobs], check=True)
        built = sorted((tree / "crates" / "vok-python" / "package" / "vok_compiler").glob("_core*.so"))
        if not built:
            raise RuntimeError(f"the CMake build in {tree} made no vok_compiler/_core extension")
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(
    name="vok-compiler",
    version=version(),
    description="Ahead-of-time compilation of tensor dataflow graphs for a many-tile processor",
    python_requires=">=3.11",
    install_requires=["numpy"],
    packages=["vok_compiler"],
    package_dir={"vok_compiler": str(PACKAGE.relative_to(ROOT))},
    package_data={"vok_compiler": ["py.typed", "_core.pyi"]},
    ext_modules=[Extension("vok_compiler._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
