"""Small helpers for writing ONNX graphs by hand: a builder that names nodes and
constants, and the graph pieces the model tools share (pooling an image into a
grid of means, a fixed projection, squashing into a range, ...).

Everything is deterministic: the fixed weights come from a seeded legacy NumPy
generator, whose stream does not change between NumPy releases.
"""
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

OPSET = 17
IR_VERSION = 8  # what ONNX Runtime 1.16 and later all read


class GraphBuilder:
    """Collects inputs, nodes, constants and outputs of one graph."""

    def __init__(self, name):
        self.name = name
        self.rng = np.random.RandomState(zlib.crc32(name.encode()))
        self.inputs, self.outputs, self.nodes, self.constants = [], [], [], []
        self._count = 0

    def _fresh(self, hint):
        self._count += 1
        return f"{hint}_{self._count}"

    def input(self, name, shape, elem=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, tensor, name, shape, elem=TensorProto.FLOAT):
        self.nodes.append(helper.make_node("Identity", [tensor], [name], name=self._fresh("out")))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def const(self, values, dtype=np.float32, hint="c"):
        array = np.asarray(values, dtype=dtype)
        name = self._fresh(hint)
        self.constants.append(numpy_helper.from_array(array, name))
        return name

    def op(self, op_type, *inputs, **attrs):
        out = self._fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], name=out + "_node", **attrs))
        return out

    def model(self, doc):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.constants, doc_string=doc)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kv-model-tools")
        model.ir_version = IR_VERSION
        return model


def save(model, path):
    """Checks the model, makes sure the inferred output shapes are the declared ones, writes it."""
    onnx.checker.check_model(model)
    inferred = shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    declared = {o.name: o for o in model.graph.output}
    for out in inferred.graph.output:
        want = [d.dim_value for d in declared[out.name].type.tensor_type.shape.dim]
        got = [d.dim_value for d in out.type.tensor_type.shape.dim]
        if want != got:
            raise SystemExit(f"{model.graph.name}: output {out.name} declared {want} but computes {got}")
    onnx.save(model, path)


# ---------------------------------------------------------------- shared graph pieces


def grid_means(g, image, cell):
    """Mean of every cell x cell block of an N x C x H x W image, flattened to N x (C * H/cell * W/cell)."""
    pooled = g.op("AveragePool", image, kernel_shape=list(cell), strides=list(cell))
    return g.op("Flatten", pooled, axis=1)


def standardise(g, row, eps=1e-4):
    """(row - mean) / sqrt(variance + eps) along the last axis: blind to overall brightness and contrast."""
    mean = g.op("ReduceMean", row, axes=[-1], keepdims=1)
    centred = g.op("Sub", row, mean)
    variance = g.op("ReduceMean", g.op("Mul", centred, centred), axes=[-1], keepdims=1)
    return g.op("Div", centred, g.op("Sqrt", g.op("Add", variance, g.const(eps))))


def projection(g, rows, n_in, n_out, gain=1.0, bias=0.0):
    """rows (.. x n_in) times a fixed random n_in x n_out matrix (unit variance gain / sqrt(n_in)), plus bias."""
    weights = g.rng.standard_normal((n_in, n_out)) * (gain / np.sqrt(n_in))
    bias = np.broadcast_to(np.asarray(bias, dtype=np.float32), (n_out,))
    return g.op("Add", g.op("MatMul", rows, g.const(weights, hint="w")), g.const(bias, hint="b"))


def squash(g, values, low, high):
    """Maps any real value into (low, high) through a logistic curve."""
    return g.op("Add", g.op("Mul", g.op("Sigmoid", values), g.const(high - low)), g.const(low))


def bounded(g, values, limit):
    """Maps any real value into (-limit, limit) through tanh."""
    return g.op("Mul", g.op("Tanh", values), g.const(limit))


def columns(g, matrix, begin, end):
    """Columns begin..end-1 of a two-dimensional tensor."""
    return g.op("Slice", matrix, g.const([begin], np.int64), g.const([end], np.int64), g.const([1], np.int64))


def softmax(g, logits):
    return g.op("Softmax", logits, axis=-1)

