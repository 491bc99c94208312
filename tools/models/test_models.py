#!/usr/bin/python3
"""Small ONNX networks that the runtime tests load through the encrypted-resource path.

  test_models.py <name> <output file>

identity_<type>  one input "x" of shape 2x3, output "y" = x, for float, int8, uint8, uint16, uint32, int64
two_inputs       inputs "a" and "b" (1x4 float), output "sum" = a + b
open_dim         input "x" of shape Nx4 (N open), output "y" = x * 2
big_gather       input "i" (int64, 1), output "y" = table[i] over a 20 MB float table
"""
import sys

import onnx
from onnx import TensorProto, helper

TYPES = {
    "float": TensorProto.FLOAT,
    "int8": TensorProto.INT8,
    "uint8": TensorProto.UINT8,
    "uint16": TensorProto.UINT16,
    "uint32": TensorProto.UINT32,
    "int64": TensorProto.INT64,
}


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def build(name):
    if name.startswith("identity_"):
        t = TYPES[name[len("identity_"):]]
        x = helper.make_tensor_value_info("x", t, [2, 3])
        y = helper.make_tensor_value_info("y", t, [2, 3])
        return helper.make_graph([helper.make_node("Identity", ["x"], ["y"], name="id")], name, [x], [y])
    if name == "two_inputs":
        a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 4])
        b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 4])
        s = helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 4])
        return helper.make_graph([helper.make_node("Add", ["a", "b"], ["sum"], name="add")], name, [a, b], [s])
    if name == "open_dim":
        x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])
        two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
        return helper.make_graph([helper.make_node("Mul", ["x", "two"], ["y"], name="mul")], name, [x], [y], [two])
    if name == "big_gather":
        import numpy as np
        n = 5_000_000
        table = helper.make_tensor("table", TensorProto.FLOAT, [n], np.arange(n, dtype=np.float32).tobytes(), raw=True)
        i = helper.make_tensor_value_info("i", TensorProto.INT64, [1])
        y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])
        return helper.make_graph([helper.make_node("Gather", ["table", "i"], ["y"], name="gather")], name, [i], [y], [table])
    raise SystemExit("unknown test model: " + name)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    save(build(sys.argv[1]), sys.argv[2])
