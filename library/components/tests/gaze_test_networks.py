#!/usr/bin/python3
"""Small ONNX networks for the gaze component tests.

  gaze_test_networks.py <name> <output file>

probe         inputs "eye_image" 1x3x120x200 and "head_angles" 1x2; output "gaze_vector" 1x3:
              (head pitch, head yaw, mean of the first input plane), so a test can see what reached
              the network
run_fails     the gaze interface, but every run fails (a gather outside its table)
short_output  the gaze inputs, output 1x2 (too few values for a vector)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def inputs():
    return [helper.make_tensor_value_info("eye_image", TensorProto.FLOAT, [1, 3, 120, 200]),
            helper.make_tensor_value_info("head_angles", TensorProto.FLOAT, [1, 2])]


def probe():
    out = helper.make_tensor_value_info("gaze_vector", TensorProto.FLOAT, [1, 3])
    consts = [numpy_helper.from_array(np.array([0], np.int64), "c0"),
              numpy_helper.from_array(np.array([1], np.int64), "c1"),
              numpy_helper.from_array(np.array([1, 1], np.int64), "shape")]
    nodes = [
        helper.make_node("Slice", ["eye_image", "c0", "c1", "c1"], ["plane0"], name="slice"),
        helper.make_node("ReduceMean", ["plane0"], ["m"], axes=[1, 2, 3], keepdims=0, name="mean"),
        helper.make_node("Reshape", ["m", "shape"], ["m11"], name="reshape"),
        helper.make_node("Concat", ["head_angles", "m11"], ["gaze_vector"], axis=1, name="concat"),
    ]
    return helper.make_graph(nodes, "probe", inputs(), [out], consts)


def run_fails():
    out = helper.make_tensor_value_info("gaze_vector", TensorProto.FLOAT, [1, 3])
    consts = [numpy_helper.from_array(np.array([0.0, 0.0, -1.0], np.float32), "table"),
              numpy_helper.from_array(np.array([[5.0, 6.0, 7.0]], np.float32), "far"),
              numpy_helper.from_array(np.zeros((1, 1), np.float32), "zero")]
    nodes = [
        # indices 5, 6, 7 into a table of three: fails when run, whatever the inputs
        helper.make_node("ReduceSum", ["head_angles"], ["s"], keepdims=1, name="sum"),
        helper.make_node("Mul", ["s", "zero"], ["z"], name="mul"),
        helper.make_node("Add", ["z", "far"], ["f"], name="add"),
        helper.make_node("Cast", ["f"], ["i"], to=TensorProto.INT64, name="cast"),
        helper.make_node("Gather", ["table", "i"], ["gaze_vector"], axis=0, name="gather"),
    ]
    return helper.make_graph(nodes, "run_fails", inputs(), [out], consts)


def short_output():
    out = helper.make_tensor_value_info("gaze_vector", TensorProto.FLOAT, [1, 2])
    nodes = [helper.make_node("Identity", ["head_angles"], ["gaze_vector"], name="id")]
    return helper.make_graph(nodes, "short_output", inputs(), [out])


NETWORKS = {f.__name__: f for f in (probe, run_fails, short_output)}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in NETWORKS:
        raise SystemExit(__doc__)
    save(NETWORKS[sys.argv[1]](), sys.argv[2])
