"""The exception and the small records of vok_compiler, which the compiled core raises
and returns: plain Python classes, so that they behave as any other exception or tuple
(str(), pickling, unpacking)."""

from __future__ import annotations


class CompileError(Exception):
    """A library error: kind is "graph" (anything about a graph, the options or an
    exchange) or "memory" (tile memory that cannot be planned); message is the library's
    lower-case message, which str() gives."""

    def __init__(self, kind: str, message: str) -> None:
        super().__init__(kind, message)
        self.kind = kind
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return f"CompileError({self.kind!r}, {self.message!r})"


class ModelTensor(tuple):
    """One input or output of an imported model, the tuple (name, shape, tensor): its
    name in the model, its shape there (a tuple), and the TensorId of the graph tensor
    that holds its values (flat, row-major; the graph tensor's shape may drop unit
    dimensions of the model shape, never change the element order)."""

    def __new__(cls, name, shape, tensor):
        return super().__new__(cls, (name, shape, tensor))

    @property
    def name(self):
        """The name in the model."""
        return self[0]

    @property
    def shape(self):
        """The shape in the model, a tuple of ints."""
        return self[1]

    @property
    def tensor(self):
        """The TensorId of the graph tensor holding the values."""
        return self[2]

    def __repr__(self):
        return f"ModelTensor(name={self[0]!r}, shape={self[1]!r}, tensor={self[2]!r})"


class OnnxModel(tuple):
    """What import_onnx returns: the tuple (graph, weights), so that
    `graph, weights = import_onnx(path)` works, with the model's inputs and outputs
    as lists of ModelTensor (in the model's order; outputs also in the order of
    graph.outputs), and run() to run the model by its own names."""

    def __new__(cls, graph, weights, inputs, outputs, runner=None):
        model = super().__new__(cls, (graph, weights))
        model.inputs = inputs
        model.outputs = outputs
        model._runner = runner
        return model

    def run(self, inputs, *, threads=1):
        """Runs the model as imported (its weights as decoded then, whatever is done to
        graph or the weights dict since) and returns a dict mapping each model output
        name to a new float32 array shaped as the model declares it, in the model's order.

        inputs maps each model input name (ModelTensor.name) to a numpy array of the
        input's shape: float32 (read in place when C-contiguous), or integers for an input
        of ids (whole numbers in [-2**24, 2**24]). threads (1 to 256, default 1) as for
        evaluate; the outputs are the same bits for every count. One run of a model at a
        time; each runs without the GIL.

        Raises TypeError for an argument of the wrong type (a bool or a float for threads),
        ValueError for an array of the wrong shape or threads below 1, OverflowError for
        threads above 256, and CompileError (kind "graph") for "unknown model input
        {name}", "missing model input {name}", "tensor {name} value {v} at {i} is not an
        integer" and the like."""
        if self._runner is None:
            raise TypeError("run: this OnnxModel was not made by import_onnx")
        return self._runner.run(inputs, threads=threads)

    @property
    def graph(self):
        """The imported Graph."""
        return self[0]

    @property
    def weights(self):
        """A dict mapping each weight tensor's name to its float32 array."""
        return self[1]

    def __repr__(self):
        return (f"OnnxModel(graph={self[0]!r}, weights=<{len(self[1])} arrays>, "
                f"inputs={self.inputs!r}, outputs={self.outputs!r})")
