"""Writes the fuzz_onnx seeds that reach the importer's external-data reading, and the side
file they name: run with /usr/bin/python3 (needs python3-onnx and numpy).

side_files/side.bin holds a 4 x 4 float matrix; the seeds are one MatMul whose weight
names it, names it from outside the folder, names a file that does not exist, or reads
past its end. fuzz_onnx imports with side_files/ as the model's folder.
"""
import os

import numpy as np
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))


def model(location, offset=0, length=64):
    weight = TensorProto()
    weight.name = "w"
    weight.data_type = TensorProto.FLOAT
    weight.dims.extend([4, 4])
    weight.data_location = TensorProto.EXTERNAL
    for key, value in (("location", location), ("offset", str(offset)), ("length", str(length))):
        entry = weight.external_data.add()
        entry.key = key
        entry.value = value
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"], name="/mm")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])], [weight])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    os.makedirs(os.path.join(HERE, "side_files"), exist_ok=True)
    with open(os.path.join(HERE, "side_files", "side.bin"), "wb") as out:
        out.write((np.arange(16, dtype=np.float32) / 8).tobytes())
    seeds = {
        "external_side_file": model("side.bin"),
        "external_outside_folder": model("../side_files/side.bin"),
        "external_missing_file": model("absent.bin"),
        "external_past_end": model("side.bin", 32, 64),
    }
    for name, seed in seeds.items():
        with open(os.path.join(HERE, "corpus", "onnx", name + ".onnx"), "wb") as out:
            out.write(seed.SerializeToString())


if __name__ == "__main__":
    main()
