"""The module as a whole: its documentation, and the README's example run unchanged."""

import inspect
import os
import pathlib
import re
import subprocess
import sys

import vok_compiler as vc

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def undocumented(name, value):
    """Names under `value` (itself included) whose docstring says nothing beyond a signature."""
    missing = []
    doc = inspect.getdoc(value) or ""
    text = "\n".join(line for line in doc.splitlines() if not re.match(r"^\w+\(.*\) -> ", line)).strip()
    if not text or text.startswith("Overloaded function"):
        missing.append(name)
    if inspect.isclass(value):
        for member, attribute in vars(value).items():
            if member.startswith("__") or member in {"_pybind11_conduit_v1_"}:
                continue
            missing += undocumented(f"{name}.{member}", attribute)
    return missing


def test_every_class_method_and_function_is_documented():
    assert vc.__doc__
    public = {name: value for name, value in vars(vc).items() if not name.startswith("_")}
    assert {"Graph", "compile", "Schedule", "CompileError", "EncoderWeights", "gelu"} <= public.keys()
    missing = []
    for name, value in public.items():
        if callable(value) or isinstance(value, property):
            missing += undocumented(name, value)
    assert missing == []
    assert "returns the Schedule" in vc.compile.__doc__ and "Raises CompileError" in vc.compile.__doc__


def readme_example():
    """The first python block of the README's Python section and the text block after it."""
    section = README.read_text().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    code, rest = section.split("```python\n", 1)[1].split("\n```\n", 1)
    output = rest.split("```text\n", 1)[1].split("\n```\n", 1)[0]
    return code, output


def test_readme_example_runs_unchanged(tmp_path):
    code, output = readme_example()
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vc.__file__)))
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, check=True)
    assert run.stdout == output + "\n"
    picture = (tmp_path / "plan.svg").read_text()
    assert "<svg" in picture
