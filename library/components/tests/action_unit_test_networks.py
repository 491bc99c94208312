#!/usr/bin/python3
"""Small ONNX networks for the action-unit component tests.

  action_unit_test_networks.py <name> <output file>

probe         input "face" 1x3x128x128; output "action_units" 1x18: outputs 0-2 the means of the three
              input planes, 3-17 the constants of CONSTANTS (6.2 and -0.3 test the clamping, 14-16
              are never read, 17 is AU45)
small_input   input "face" 1x3x64x64, output 1x18 (an input of the wrong size)
few_outputs   input "face" 1x3x128x128, output 1x10 (too few outputs)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Outputs 3..17.
CONSTANTS = [6.2, -0.3, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 0.5, 9.0, 9.0, 9.0, 4.25]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def constant_output(name, side, n_out):
    face = helper.make_tensor_value_info("face", TensorProto.FLOAT, [1, 3, side, side])
    out = helper.make_tensor_value_info("action_units", TensorProto.FLOAT, [1, n_out])
    zero = numpy_helper.from_array(np.zeros((1, 1), np.float32), "zero")
    values = numpy_helper.from_array(np.full((1, n_out), 1.0, np.float32), "values")
    nodes = [
        helper.make_node("ReduceMean", ["face"], ["m"], axes=[1, 2, 3], keepdims=0, name="mean"),
        helper.make_node("Reshape", ["m", "shape"], ["m11"], name="reshape"),
        helper.make_node("Mul", ["m11", "zero"], ["z"], name="mul"),
        helper.make_node("Add", ["z", "values"], ["action_units"], name="add"),
    ]
    shape = numpy_helper.from_array(np.array([1, 1], np.int64), "shape")
    return helper.make_graph(nodes, name, [face], [out], [zero, values, shape])


def probe():
    face = helper.make_tensor_value_info("face", TensorProto.FLOAT, [1, 3, 128, 128])
    out = helper.make_tensor_value_info("action_units", TensorProto.FLOAT, [1, 18])
    rest = numpy_helper.from_array(np.array([CONSTANTS], np.float32), "rest")
    nodes = [
        helper.make_node("ReduceMean", ["face"], ["means"], axes=[2, 3], keepdims=0, name="plane_means"),
        helper.make_node("Concat", ["means", "rest"], ["action_units"], axis=1, name="concat"),
    ]
    return helper.make_graph(nodes, "probe", [face], [out], [rest])


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    name = argv[1]
    if name == "probe":
        graph = probe()
    elif name == "small_input":
        graph = constant_output(name, 64, 18)
    elif name == "few_outputs":
        graph = constant_output(name, 128, 10)
    else:
        raise SystemExit("unknown test network: " + name)
    save(graph, argv[2])


if __name__ == "__main__":
    main(sys.argv)
