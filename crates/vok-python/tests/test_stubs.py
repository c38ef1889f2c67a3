"""The package's type stubs against the compiled module: every class, method, property
and function that vok_compiler._core binds has a stub in vok_compiler/_core.pyi with the
binding's parameter names, every stub names something bound, and the package exports
every public name of the core."""

import ast
import pathlib
import re

import pytest

import vok_compiler
from vok_compiler import _core

PACKAGE = pathlib.Path(vok_compiler.__file__).parent
STUBS = PACKAGE / "_core.pyi"
SOURCE_STUBS = pathlib.Path(__file__).resolve().parents[1] / "vok_compiler" / "_core.pyi"

# The special methods whose stubs tell a type checker something: the others (__eq__,
# __repr__, ...) every object has.
CHECKED_SPECIAL = {"__init__", "__int__", "__hash__", "__lt__", "__le__", "__gt__", "__ge__"}


def checked_member(member):
    """Whether a class member needs a stub: public members, the notebook hooks _repr_*_ and
    the special methods above."""
    if member.startswith("__"):
        return member in CHECKED_SPECIAL
    return not member.startswith("_pybind11")


def stub_parameters(function):
    """A stub's parameter names, in order, without the bare * and /."""
    arguments = function.args
    names = [argument.arg for argument in arguments.posonlyargs + arguments.args]
    if arguments.vararg:
        names.append("*" + arguments.vararg.arg)
    names += [argument.arg for argument in arguments.kwonlyargs]
    if arguments.kwarg:
        names.append("**" + arguments.kwarg.arg)
    return tuple(names)


def split_top_level(text):
    """`text` split at the commas that are not inside brackets or quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for character in text:
        if quote:
            quote = None if character == quote else quote
        elif character in "'\"":
            quote = character
        elif character in "([{":
            depth += 1
        elif character in ")]}":
            depth -= 1
        elif character == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += character
    if current.strip():
        parts.append(current)
    return [part.strip() for part in parts]


def bound_signatures(function):
    """The parameter names of each signature pybind11 wrote at the head of the docstring
    (several for an overloaded function); None when there is none (a Python function)."""
    signatures = []
    for line in (function.__doc__ or "").splitlines():
        match = re.match(r"^(?:\d+\. )?\w+\((.*)\) -> ", line)
        if not match:
            continue
        names = []
        for parameter in split_top_level(match.group(1)):
            name = parameter.split(":", 1)[0].split("=", 1)[0].strip()
            if name not in ("*", "/"):
                names.append(name)
        signatures.append(tuple(names))
    return signatures or None


def same_parameters(bound, stubbed):
    """pybind11 names an unnamed parameter argN: any stub name will do for it."""
    return len(bound) == len(stubbed) and all(
        re.fullmatch(r"arg\d+", have) or have == want for have, want in zip(bound, stubbed))


def read_stubs():
    """{name: (kind, data)} for the module level; a class's data is {member: signatures or
    'attribute'}; a function's data is its list of signatures."""
    tree = ast.parse(STUBS.read_text(), filename=str(STUBS))
    stubs = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = {ast.unparse(decorator) for decorator in item.decorator_list}
                    if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                        members[item.name] = "attribute"
                    else:
                        members.setdefault(item.name, []).append(stub_parameters(item))
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = "attribute"
            stubs[node.name] = ("class", members)
        elif isinstance(node, ast.FunctionDef):
            stubs.setdefault(node.name, ("function", []))[1].append(stub_parameters(node))
        elif isinstance(node, ast.AnnAssign):
            stubs[node.target.id] = ("attribute", None)
    return stubs


def public_names(module):
    return [name for name in dir(module) if not name.startswith("_") or name == "__version__"]


def compare(where, bound, stubbed, problems):
    if bound is None:
        return
    for signature in bound:
        if not any(same_parameters(signature, stub) for stub in stubbed):
            problems.append(f"{where}: the binding takes ({', '.join(signature)}) but the stub in "
                            f"_core.pyi takes {' or '.join('(' + ', '.join(s) + ')' for s in stubbed)}")


def test_every_binding_has_a_stub_with_its_parameters():
    stubs = read_stubs()
    problems = []
    for name in public_names(_core):
        value = getattr(_core, name)
        if name not in stubs:
            problems.append(f"vok_compiler._core.{name} is bound but has no stub in vok_compiler/_core.pyi")
            continue
        kind, data = stubs[name]
        if isinstance(value, type):
            if kind != "class":
                problems.append(f"{name} is a class but its stub is a {kind}")
                continue
            for member, attribute in vars(value).items():
                if not checked_member(member):
                    continue
                if member == "__init__" and bound_signatures(attribute) is None:
                    continue  # no constructor: pybind11's own __init__ refuses the call
                if member not in data:
                    problems.append(f"{name}.{member} is bound but has no stub in vok_compiler/_core.pyi")
                elif isinstance(attribute, property) or attribute is None:
                    if data[member] != "attribute":
                        problems.append(f"{name}.{member} is an attribute but its stub is a method")
                elif data[member] == "attribute":
                    problems.append(f"{name}.{member} is a method but its stub is a property")
                else:
                    function = attribute.__func__ if isinstance(attribute, staticmethod) else attribute
                    compare(f"{name}.{member}", bound_signatures(function), data[member], problems)
            for member in data:
                if not hasattr(value, member):
                    problems.append(f"the stub {name}.{member} names nothing the module binds")
        elif callable(value):
            if kind != "function":
                problems.append(f"{name} is a function but its stub is a {kind}")
            else:
                compare(name, bound_signatures(value), data, problems)
    for name in stubs:
        if not hasattr(_core, name):
            problems.append(f"the stub {name} names nothing the module binds")
    assert not problems, "\n".join(problems)


def test_the_package_exports_the_core_and_ships_its_stubs():
    for name in public_names(_core):
        assert getattr(vok_compiler, name) is getattr(_core, name), name
    for name in ("CompileError", "ModelTensor", "OnnxModel"):
        assert getattr(vok_compiler, name).__module__ == "vok_compiler", name
    assert (PACKAGE / "py.typed").exists()
    assert STUBS.read_text() == SOURCE_STUBS.read_text(), "the built package holds stale stubs"
    # The exception and the records are Python classes, importable where pickles find them.
    assert vok_compiler.Graph.__module__ == "vok_compiler"
    assert not hasattr(_core, "CompileError")


@pytest.mark.parametrize("source", [STUBS, PACKAGE / "__init__.py", PACKAGE / "_types.py"])
def test_the_package_files_parse(source):
    ast.parse(source.read_text(), filename=str(source))
