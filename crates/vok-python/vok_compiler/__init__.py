"""Ahead-of-time compilation of tensor dataflow graphs for a many-tile processor, with a
bit-reproducible single-precision reference of a transformer encoder block.

Build a Graph, compile() it with CompilerOptions into a Schedule, read its peaks,
allocations (as a numpy structured array) and pictures. Library errors raise
CompileError; wrong arguments raise TypeError, ValueError or OverflowError.

Names are bytes in the library (ONNX files may hold any): where one is not valid UTF-8,
Python sees it as a str with U+FFFD in place of each bad byte, and evaluate() takes the
tensor's value by its TensorId.

The classes and functions are compiled in vok_compiler._core; this package exports all
of them, with the exception and record classes of vok_compiler._types.
"""

from ._types import CompileError, ModelTensor, OnnxModel
from ._core import *  # noqa: F401,F403 (every public name of the core; its stubs list them)
from ._core import __version__

# The classes read as vok_compiler.X, where users find them, also in pickles.
from . import _core, _types  # noqa: E402 (bound already by the imports above)

for _module in (_core, _types):
    for _name in dir(_module):
        _value = getattr(_module, _name)
        if isinstance(_value, type) and _value.__module__ == _module.__name__:
            _value.__module__ = __name__
del _module, _name, _value
