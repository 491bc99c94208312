#!/usr/bin/python3
"""TensorFlow Lite flatbuffer -> ONNX graph, written for ONNX Runtime's CPU kernels.

  tflite_onnx.py [options] <model.tflite | bundle.task:member.tflite> <output.onnx>

  --nchw-input           declare 4-D image inputs as N x C x H x W (the network's own layout is
                         N x H x W x C); the graph then holds no transpose at all for a network
                         of convolutions
  --rename OLD=NEW       rename a graph input or output (repeatable)
  --reference IN OUT     also run the flatbuffer's operators with NumPy (an independent reference,
                         in the flatbuffer's own layout) on the float32 input file IN (raw, the
                         declared input's shape) and write every output, concatenated, as raw
                         float32 to OUT

A member of a .task bundle (a zip archive) is named bundle.task:member.tflite.

What the graph looks like:
- float16 and (u)int8 weights behind DEQUANTIZE operators are turned into float32 constants;
- convolutions are ONNX Conv nodes in native N x C x H x W layout, weights pre-transposed, the bias
  inside the node and a fused activation as the next node (ONNX Runtime folds Conv + Relu/Clip);
- every tensor keeps a physical axis order of its own: an operator works in whatever order its
  input is stored in (its axes, paddings, constants and slices are mapped), so layout changes are
  only inserted where an operator cannot follow (a reshape that reorders data). A network of
  convolutions, element-wise operators, pooling and paddings converts without any Transpose node;
- SAME paddings become explicit paddings (the shapes are static);
- image tensors between convolutions whose channel count is not a multiple of 16 (the widest
  block of ONNX Runtime's blocked layout) get zero channels up to the next multiple (zero weights
  and biases, so those channels stay exactly zero): otherwise the blocked layout would stop there;
- zero channels appended by PAD become a 1 x 1 convolution that copies the channels;
- a per-channel PRELU on image tensors is written as x + (1 - a) Relu(-x) (as a x + Relu((1 - a) x)
  when no slope exceeds one), the two scalings as BatchNormalization nodes: ONNX Runtime runs those, Relu and Add in its blocked layout next to
  the convolutions, where a PRelu node would force two layout changes around every activation.

The flatbuffer is read directly (the TensorFlow Lite schema: Model, SubGraph, Tensor, Operator,
Buffer and the options tables used below); no TensorFlow is needed.
"""
import argparse
import os
import struct
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Opset 13: ONNX Runtime's blocked-layout (NCHWc) optimiser knows Add, Relu and BatchNormalization
# in their opset-13 versions only; a graph of a later opset leaves them in plain layout and pays
# layout changes around each of them.
OPSET = 13
IR_VERSION = 8

# ---------------------------------------------------------------- flatbuffer reading


class Table:
    """One flatbuffer table: fields by their index in the schema."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        self.vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vsize = struct.unpack_from("<H", buf, self.vtable)[0]

    def _offset(self, field):
        o = 4 + 2 * field
        return struct.unpack_from("<H", self.buf, self.vtable + o)[0] if o < self.vsize else 0

    def scalar(self, field, fmt, default=0):
        o = self._offset(field)
        return struct.unpack_from("<" + fmt, self.buf, self.pos + o)[0] if o else default

    def _target(self, field):
        o = self._offset(field)
        if not o:
            return None
        p = self.pos + o
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, field):
        p = self._target(field)
        return Table(self.buf, p) if p is not None else None

    def _vector(self, field):
        p = self._target(field)
        if p is None:
            return None, 0
        return p + 4, struct.unpack_from("<I", self.buf, p)[0]

    def tables(self, field):
        p, n = self._vector(field)
        if p is None:
            return []
        return [Table(self.buf, p + 4 * k + struct.unpack_from("<I", self.buf, p + 4 * k)[0]) for k in range(n)]

    def array(self, field, dtype):
        p, n = self._vector(field)
        if p is None:
            return None
        return np.frombuffer(self.buf, dtype=dtype, count=n, offset=p)

    def string(self, field):
        p, n = self._vector(field)
        return None if p is None else self.buf[p:p + n].decode("utf-8")


# The operators this converter knows (BuiltinOperator codes of the schema).
OPS = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D", 6: "DEQUANTIZE",
    9: "FULLY_CONNECTED", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 21: "RELU6", 22: "RESHAPE",
    23: "RESIZE_BILINEAR", 25: "SOFTMAX", 28: "TANH", 34: "PAD", 39: "TRANSPOSE", 40: "MEAN", 41: "SUB", 42: "DIV",
    43: "SQUEEZE", 45: "STRIDED_SLICE", 47: "EXP", 54: "PRELU", 55: "MAXIMUM", 57: "MINIMUM", 59: "NEG",
    74: "SUM", 75: "SQRT", 76: "RSQRT", 98: "LEAKY_RELU", 99: "SQUARED_DIFFERENCE", 100: "MIRROR_PAD",
    101: "ABS", 117: "HARD_SWISH",
}
# TensorType codes -> NumPy types.
TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 6: np.bool_, 7: np.int16, 9: np.int8,
         10: np.float64}
ACTIVATIONS = {0: None, 1: "RELU", 2: "RELU_N1_TO_1", 3: "RELU6", 4: "TANH"}


class Tensor:
    def __init__(self, index, name, shape, dtype, data, quant):
        self.index, self.name, self.shape, self.dtype, self.data, self.quant = index, name, shape, dtype, data, quant


class Operator:
    def __init__(self, kind, inputs, outputs, options):
        self.kind, self.inputs, self.outputs, self.options = kind, inputs, outputs, options


def _options(kind, t):
    """The fields of the operator's options table that the conversion needs."""
    if t is None:
        t_scalar = lambda f, fmt, d=0: d  # noqa: E731
    else:
        t_scalar = t.scalar
    if kind == "CONV_2D":
        return dict(padding=t_scalar(0, "b"), stride=(t_scalar(2, "i", 1), t_scalar(1, "i", 1)),
                    act=t_scalar(3, "b"), dilation=(t_scalar(5, "i", 1), t_scalar(4, "i", 1)))
    if kind == "DEPTHWISE_CONV_2D":
        return dict(padding=t_scalar(0, "b"), stride=(t_scalar(2, "i", 1), t_scalar(1, "i", 1)),
                    multiplier=t_scalar(3, "i", 1), act=t_scalar(4, "b"),
                    dilation=(t_scalar(6, "i", 1), t_scalar(5, "i", 1)))
    if kind in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
        return dict(padding=t_scalar(0, "b"), stride=(t_scalar(2, "i", 1), t_scalar(1, "i", 1)),
                    kernel=(t_scalar(4, "i", 1), t_scalar(3, "i", 1)), act=t_scalar(5, "b"))
    if kind in ("ADD", "MUL", "SUB", "DIV"):
        return dict(act=t_scalar(0, "b"))
    if kind == "CONCATENATION":
        return dict(axis=t_scalar(0, "i"), act=t_scalar(1, "b"))
    if kind in ("MEAN", "SUM"):
        return dict(keep_dims=bool(t_scalar(0, "b")))
    if kind == "STRIDED_SLICE":
        return dict(begin_mask=t_scalar(0, "i"), end_mask=t_scalar(1, "i"), ellipsis_mask=t_scalar(2, "i"),
                    new_axis_mask=t_scalar(3, "i"), shrink_axis_mask=t_scalar(4, "i"), offset=bool(t_scalar(5, "b")))
    if kind == "FULLY_CONNECTED":
        return dict(act=t_scalar(0, "b"), keep_num_dims=bool(t_scalar(2, "b")))
    if kind == "SOFTMAX":
        return dict(beta=t_scalar(0, "f", 1.0))
    if kind == "LEAKY_RELU":
        return dict(alpha=t_scalar(0, "f", 0.0))
    if kind == "MIRROR_PAD":
        return dict(mode=t_scalar(0, "b"))  # 0 REFLECT, 1 SYMMETRIC
    if kind == "RESIZE_BILINEAR":
        return dict(align_corners=bool(t_scalar(2, "b")), half_pixel=bool(t_scalar(3, "b")))
    if kind == "SQUEEZE":
        dims = t.array(0, "<i4") if t is not None else None
        return dict(dims=[] if dims is None else [int(d) for d in dims])
    return {}


class FlatModel:
    """The first subgraph of a TensorFlow Lite model: tensors (constant data included) and operators."""

    def __init__(self, data):
        self.buf = bytes(data)
        model = Table(self.buf, struct.unpack_from("<I", self.buf, 0)[0])
        codes = []
        for oc in model.tables(1):
            codes.append(max(oc.scalar(0, "b", 0), oc.scalar(3, "i", 0)))
        buffers = model.tables(4)
        graphs = model.tables(2)
        if len(graphs) != 1:
            raise SystemExit(f"expected one subgraph, found {len(graphs)}")
        g = graphs[0]
        self.tensors = []
        for i, t in enumerate(g.tables(0)):
            shape = t.array(0, "<i4")
            shape = [] if shape is None else [int(v) for v in shape]
            ttype = t.scalar(1, "b")
            if ttype not in TYPES:
                raise SystemExit(f"tensor {t.string(3)}: unsupported type {ttype}")
            dtype = np.dtype(TYPES[ttype]).newbyteorder("<")
            raw = buffers[t.scalar(2, "I")].array(0, "u1") if t.scalar(2, "I") < len(buffers) else None
            data = None
            if raw is not None and raw.size:
                data = np.frombuffer(raw.tobytes(), dtype=dtype).reshape(shape).astype(dtype.newbyteorder("="))
            q = t.table(4)
            quant = None
            if q is not None:
                scale = q.array(2, "<f4")
                zero = q.array(3, "<i8")
                if scale is not None and scale.size:
                    quant = dict(scale=scale.astype(np.float32), zero=zero.astype(np.int64) if zero is not None else
                                 np.zeros(scale.size, np.int64), axis=q.scalar(5, "i"))
            self.tensors.append(Tensor(i, t.string(3) or f"t{i}", shape, dtype, data, quant))
        self.inputs = [int(v) for v in g.array(1, "<i4")]
        self.outputs = [int(v) for v in g.array(2, "<i4")]
        self.operators = []
        for o in g.tables(3):
            code = codes[o.scalar(0, "I")]
            if code not in OPS:
                raise SystemExit(f"unsupported operator code {code}")
            kind = OPS[code]
            ins = [int(v) for v in o.array(1, "<i4")]
            outs = [int(v) for v in o.array(2, "<i4")]
            self.operators.append(Operator(kind, ins, outs, _options(kind, o.table(4))))
        self.metadata = {}
        for md in model.tables(6):
            self.metadata[md.string(0)] = md.scalar(1, "I")
        self.buffers = buffers

    def metadata_bytes(self, name):
        """The bytes of a named metadata entry (e.g. 'TFLITE_METADATA'), or None."""
        if name not in self.metadata:
            return None
        raw = self.buffers[self.metadata[name]].array(0, "u1")
        return None if raw is None else raw.tobytes()


def read_model_bytes(spec):
    """Bytes of a .tflite file, or of one member of a zip bundle named bundle.task:member."""
    if ":" in spec and not os.path.exists(spec):
        archive, member = spec.rsplit(":", 1)
        with zipfile.ZipFile(archive) as z:
            return z.read(member)
    with open(spec, "rb") as f:
        return f.read()


def dequantised(t):
    """Constant data of a quantised tensor as float32."""
    if t.data.dtype == np.float16:
        return t.data.astype(np.float32)
    if t.quant is None:
        raise SystemExit(f"{t.name}: integer constant without quantisation parameters")
    scale, zero, axis = t.quant["scale"], t.quant["zero"], t.quant["axis"]
    shape = [1] * t.data.ndim
    if scale.size > 1:
        shape[axis] = scale.size
    return ((t.data.astype(np.float32) - zero.reshape(shape).astype(np.float32)) * scale.reshape(shape)).astype(np.float32)


def fold_dequantize(model):
    """Constant values of every tensor, DEQUANTIZE of constants folded; returns (constants, operators left)."""
    consts = {t.index: t.data for t in model.tensors if t.data is not None}
    left = []
    for op in model.operators:
        if op.kind == "DEQUANTIZE" and op.inputs[0] in consts:
            consts[op.outputs[0]] = dequantised(model.tensors[op.inputs[0]])
        else:
            left.append(op)
    return consts, left


def same_pads(in_size, kernel, stride, dilation):
    """TensorFlow's SAME padding (before, after) along one axis."""
    out = -(-in_size // stride)
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - in_size, 0)
    return total // 2, total - total // 2


# ---------------------------------------------------------------- ONNX writing


def inverse(perm):
    inv = [0] * len(perm)
    for i, p in enumerate(perm):
        inv[p] = i
    return inv


def identity(rank):
    return list(range(rank))


NCHW = [0, 3, 1, 2]  # physical axis k holds logical (N, H, W, C) axis NCHW[k]


class Converter:
    """Writes ONNX nodes for the operators. Each tensor is stored with a permutation `perm` of its
    logical (flatbuffer) axes: physical = logical.transpose(perm)."""

    def __init__(self, model, nchw_input=False, renames=None, plain=False):
        self.m = model
        self.plain = plain
        self.renames = renames or {}
        self.consts, self.ops = fold_dequantize(model)
        self.nodes, self.inits = [], []
        self.names = {}   # tensor index -> ONNX name of its stored value
        self.perm = {}    # tensor index -> permutation of the stored value
        self.cache = {}   # (tensor index, perm) -> ONNX name of a transposed copy
        self.count = 0
        self.nchw_input = nchw_input
        self.transposes = 0
        self.wide = {} if plain else self._widened_channels()

    BLOCK = 16

    def _widened_channels(self):
        """Image tensors (N, H, W, C) made only by convolutions and PRELU and read only by
        convolutions and PRELU, whose C is not a multiple of BLOCK: tensor index -> padded C."""
        producers = {o: op for op in self.ops for o in op.outputs}
        consumers = {}
        for op in self.ops:
            for i in op.inputs:
                consumers.setdefault(i, []).append(op)
        kinds = ("CONV_2D", "DEPTHWISE_CONV_2D", "PRELU")
        cand = set()
        for t in self.m.tensors:
            i = t.index
            if (len(t.shape) == 4 and t.shape[3] % self.BLOCK and i in producers and producers[i].kind in kinds
                    and i not in self.m.outputs and i not in self.consts):
                cand.add(i)
        changed = True
        while changed:
            changed = False
            for i in list(cand):
                ok = True
                for op in consumers.get(i, []):
                    if op.kind not in kinds or op.inputs[0] != i:
                        ok = False
                    elif op.kind in ("DEPTHWISE_CONV_2D", "PRELU") and op.outputs[0] not in cand:
                        ok = False
                    elif op.kind == "DEPTHWISE_CONV_2D" and op.options["multiplier"] != 1:
                        ok = False
                if producers[i].kind in ("DEPTHWISE_CONV_2D", "PRELU") and producers[i].inputs[0] not in cand:
                    ok = False
                if not ok:
                    cand.discard(i)
                    changed = True
        return {i: -(-self.m.tensors[i].shape[3] // self.BLOCK) * self.BLOCK for i in cand}

    def fresh(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, array, hint="c"):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def node(self, op, inputs, hint=None, **attrs):
        out = self.fresh(hint or op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def shape(self, i):
        return self.m.tensors[i].shape

    def value(self, i, perm):
        """ONNX name of tensor i stored with the given permutation."""
        if i in self.consts:
            return self.const(np.transpose(self.consts[i], perm).astype(self._const_type(i)), "w")
        have = self.perm[i]
        if have == perm:
            return self.names[i]
        key = (i, tuple(perm))
        if key not in self.cache:
            # physical_have = L.T(have); wanted = L.T(perm) = physical_have.T(inverse(have)[perm])
            rel = [inverse(have)[p] for p in perm]
            if self._order_kept(self.shape(i), have, perm):
                out = self.node("Reshape", [self.names[i], self.const(
                    np.array([self.shape(i)[p] for p in perm], np.int64), "shape")], "relayout")
            else:
                out = self.node("Transpose", [self.names[i]], "transpose", perm=rel)
                self.transposes += 1
            self.cache[key] = out
        return self.cache[key]

    def _const_type(self, i):
        return np.float32 if self.consts[i].dtype in (np.float16, np.float64) else self.consts[i].dtype

    @staticmethod
    def _order_kept(shape, a, b):
        """True when the axes longer than one come in the same order under both permutations
        (then changing between them moves no data: a reshape does)."""
        return [p for p in a if shape[p] != 1] == [p for p in b if shape[p] != 1]

    def is_const(self, i):
        return i in self.consts

    def set(self, i, name, perm):
        self.names[i] = name
        self.perm[i] = list(perm)

    def activation(self, name, act):
        kind = ACTIVATIONS.get(act, "unknown")
        if kind is None:
            return name
        if kind == "RELU":
            return self.node("Relu", [name])
        if kind == "RELU6":
            return self.node("Clip", [name, self.const(np.float32(0.0)), self.const(np.float32(6.0))])
        if kind == "RELU_N1_TO_1":
            return self.node("Clip", [name, self.const(np.float32(-1.0)), self.const(np.float32(1.0))])
        if kind == "TANH":
            return self.node("Tanh", [name])
        raise SystemExit(f"unsupported fused activation {act}")

    # ---- operators

    def convert(self):
        for i in self.m.inputs:
            t = self.m.tensors[i]
            perm = NCHW if (self.nchw_input and len(t.shape) == 4) else identity(len(t.shape))
            self.set(i, t.name, perm)
        for op in self.ops:
            handler = getattr(self, "op_" + op.kind.lower(), None)
            if handler is None:
                raise SystemExit(f"no conversion for {op.kind}")
            handler(op)
        outputs = []
        for i in self.m.outputs:
            t = self.m.tensors[i]
            name = self.renames.get(t.name, t.name)
            self.nodes.append(helper.make_node("Identity", [self.value(i, identity(len(t.shape)))], [name],
                                               name=self.fresh("output")))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, t.shape))
        inputs = []
        for i in self.m.inputs:
            t = self.m.tensors[i]
            shape = [t.shape[p] for p in self.perm[i]]
            name = self.renames.get(t.name, t.name)
            if name != t.name:
                for n in self.nodes:
                    for k, v in enumerate(n.input):
                        if v == t.name:
                            n.input[k] = name
            inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        graph = helper.make_graph(self.nodes, "converted", inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kv-model-tools")
        model.ir_version = IR_VERSION
        return model

    def _conv_like(self, op, depthwise):
        o = op.options
        x = self.value(op.inputs[0], NCHW)
        n, h, w, c = self.shape(op.inputs[0])
        weights = self.consts[op.inputs[1]].astype(np.float32)
        if depthwise:  # [1, kh, kw, C * multiplier] -> [C * multiplier, 1, kh, kw]
            kh, kw = weights.shape[1:3]
            wt = weights.transpose(3, 0, 1, 2)
        else:  # [O, kh, kw, I] -> [O, I, kh, kw]
            kh, kw = weights.shape[1:3]
            wt = weights.transpose(0, 3, 1, 2)
        bias = None
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            bias = self.consts[op.inputs[2]].astype(np.float32).reshape(-1)
        # Zero channels: widened input (zero weights read them), widened output (zero weights and bias).
        c_in = self.wide.get(op.inputs[0], c)
        c_out = self.wide.get(op.outputs[0], wt.shape[0])
        if not depthwise and c_in > wt.shape[1]:
            wt = np.concatenate([wt, np.zeros((wt.shape[0], c_in - wt.shape[1], kh, kw), np.float32)], axis=1)
        if c_out > wt.shape[0]:
            extra = c_out - wt.shape[0]
            wt = np.concatenate([wt, np.zeros((extra,) + wt.shape[1:], np.float32)], axis=0)
            bias = np.concatenate([bias if bias is not None else np.zeros(c_out - extra, np.float32),
                                   np.zeros(extra, np.float32)])
        group = c_in if depthwise else 1
        pads = [0, 0, 0, 0]
        if o["padding"] == 0:
            ph = same_pads(h, kh, o["stride"][0], o["dilation"][0])
            pw = same_pads(w, kw, o["stride"][1], o["dilation"][1])
            pads = [ph[0], pw[0], ph[1], pw[1]]
        ins = [x, self.const(wt, "w")]
        if bias is not None:
            ins.append(self.const(bias, "b"))
        y = self.node("Conv", ins, "conv", kernel_shape=[kh, kw], strides=list(o["stride"]),
                      dilations=list(o["dilation"]), pads=pads, group=group)
        self.set(op.outputs[0], self.activation(y, o["act"]), NCHW)

    def op_conv_2d(self, op):
        self._conv_like(op, False)

    def op_depthwise_conv_2d(self, op):
        self._conv_like(op, True)

    def _pool(self, op, kind):
        o = op.options
        x = self.value(op.inputs[0], NCHW)
        _, h, w, _ = self.shape(op.inputs[0])
        pads = [0, 0, 0, 0]
        if o["padding"] == 0:
            ph = same_pads(h, o["kernel"][0], o["stride"][0], 1)
            pw = same_pads(w, o["kernel"][1], o["stride"][1], 1)
            pads = [ph[0], pw[0], ph[1], pw[1]]
        attrs = dict(kernel_shape=list(o["kernel"]), strides=list(o["stride"]), pads=pads)
        if kind == "AveragePool":
            attrs["count_include_pad"] = 0
        y = self.node(kind, [x], kind.lower(), **attrs)
        self.set(op.outputs[0], self.activation(y, o["act"]), NCHW)

    def op_max_pool_2d(self, op):
        self._pool(op, "MaxPool")

    def op_average_pool_2d(self, op):
        self._pool(op, "AveragePool")

    def _elementwise(self, op, onnx_op, act=0):
        """Element-wise operator on inputs broadcast against the output: works in the stored order
        of its first non-constant input of full rank."""
        out_shape = self.shape(op.outputs[0])
        rank = len(out_shape)
        perm = identity(rank)
        for i in op.inputs:
            if not self.is_const(i) and len(self.shape(i)) == rank:
                perm = self.perm[i]
                break
        ins = []
        for i in op.inputs:
            if self.is_const(i):
                c = self.consts[i]
                c = c.astype(np.float32) if c.dtype in (np.float16, np.float64) else c
                c = c.reshape([1] * (rank - c.ndim) + list(c.shape))
                ins.append(self.const(np.transpose(c, perm), "k"))
            elif len(self.shape(i)) == rank:
                ins.append(self.value(i, perm))
            else:
                # Lower rank: expand to full rank in logical order, then store as perm.
                shape = [1] * (rank - len(self.shape(i))) + list(self.shape(i))
                v = self.value(i, identity(len(self.shape(i))))
                v = self.node("Reshape", [v, self.const(np.array(shape, np.int64), "shape")])
                if perm != identity(rank):
                    v = self.node("Transpose", [v], perm=perm)
                    self.transposes += 1
                ins.append(v)
        y = self.node(onnx_op, ins)
        self.set(op.outputs[0], self.activation(y, act), perm)

    def op_add(self, op):
        self._elementwise(op, "Add", op.options["act"])

    def op_sub(self, op):
        self._elementwise(op, "Sub", op.options["act"])

    def op_mul(self, op):
        self._elementwise(op, "Mul", op.options["act"])

    def op_div(self, op):
        self._elementwise(op, "Div", op.options["act"])

    def op_maximum(self, op):
        self._elementwise(op, "Max")

    def op_minimum(self, op):
        self._elementwise(op, "Min")

    def op_squared_difference(self, op):
        self._elementwise(op, "Sub")
        d = self.names[op.outputs[0]]
        self.set(op.outputs[0], self.node("Mul", [d, d]), self.perm[op.outputs[0]])

    def _unary(self, op, onnx_op, **attrs):
        i = op.inputs[0]
        self.set(op.outputs[0], self.node(onnx_op, [self.names[i]], **attrs), self.perm[i])

    def op_logistic(self, op):
        self._unary(op, "Sigmoid")

    def op_tanh(self, op):
        self._unary(op, "Tanh")

    def op_relu(self, op):
        self._unary(op, "Relu")

    def op_neg(self, op):
        self._unary(op, "Neg")

    def op_sqrt(self, op):
        self._unary(op, "Sqrt")

    def op_exp(self, op):
        self._unary(op, "Exp")

    def op_abs(self, op):
        self._unary(op, "Abs")

    def op_hard_swish(self, op):
        self._unary(op, "HardSwish")

    def op_leaky_relu(self, op):
        self._unary(op, "LeakyRelu", alpha=op.options["alpha"])

    def op_relu6(self, op):
        i = op.inputs[0]
        self.set(op.outputs[0], self.activation(self.names[i], 3), self.perm[i])

    def op_rsqrt(self, op):
        i = op.inputs[0]
        self.set(op.outputs[0], self.node("Reciprocal", [self.node("Sqrt", [self.names[i]])]), self.perm[i])

    def op_prelu(self, op):
        x, a = op.inputs
        shape = self.shape(x)
        slope = self.consts.get(a)
        if len(shape) != 4 or slope is None or slope.size != shape[3] or self.perm[x] != NCHW:
            self._elementwise(op, "PRelu")
            return
        slope = slope.astype(np.float32).reshape(-1)
        if self.plain:
            self.set(op.outputs[0], self.node("PRelu", [self.names[x], self.const(slope.reshape(-1, 1, 1), "slope")],
                                              "prelu"), NCHW)
            return
        c = self.wide.get(x, slope.size)
        slope = np.concatenate([slope, np.zeros(c - slope.size, np.float32)])

        def scale(name, factor):
            ins = [name, self.const(factor.astype(np.float32), "scale"), self.const(np.zeros(c, np.float32), "shift"),
                   self.const(np.zeros(c, np.float32), "mean"), self.const(np.ones(c, np.float32), "var")]
            return self.node("BatchNormalization", ins, "scale", epsilon=0.0)

        xin = self.names[x]
        if (slope <= 1.0).all():
            # (1 - a) Relu(x) = Relu((1 - a) x) when no slope exceeds one: the Relu then runs inside
            # the scaling (ONNX Runtime fuses it), one pass less over the tensor.
            y = self.node("Add", [scale(xin, slope), self.node("Relu", [scale(xin, 1.0 - slope)])], "prelu")
        else:
            # x + (1 - a) Relu(-x): the negation runs as a scaling with the Relu fused into it and the
            # addition inside the second scaling, two passes over the tensor where
            # a x + (1 - a) Relu(x) takes three (its Relu reads x beside the first scaling).
            neg = self.node("Relu", [scale(xin, -np.ones(c, np.float32))])
            y = self.node("Add", [xin, scale(neg, 1.0 - slope)], "prelu")
        self.set(op.outputs[0], y, NCHW)

    def op_softmax(self, op):
        i = op.inputs[0]
        rank = len(self.shape(i))
        x = self.value(i, identity(rank)) if self.perm[i][-1] != rank - 1 else self.names[i]
        perm = identity(rank) if self.perm[i][-1] != rank - 1 else self.perm[i]
        if op.options["beta"] != 1.0:
            x = self.node("Mul", [x, self.const(np.float32(op.options["beta"]))])
        self.set(op.outputs[0], self.node("Softmax", [x], axis=perm.index(rank - 1)), perm)

    def _pads(self, op):
        i = op.inputs[0]
        pads = self.consts[op.inputs[1]].astype(np.int64)  # [rank, 2] logical
        perm = self.perm[i]
        return self.names[i], perm, np.concatenate([pads[perm, 0], pads[perm, 1]])

    def op_pad(self, op):
        x, perm, pads = self._pads(op)
        i = op.inputs[0]
        logical = self.consts[op.inputs[1]].astype(np.int64)
        shape = self.shape(i)
        if len(shape) == 4 and perm == NCHW and not logical[:3].any() and logical[3, 0] == 0:
            # Zero channels appended: a 1 x 1 convolution that copies the channels (ONNX Runtime
            # keeps it in its blocked layout, a Pad node would leave it).
            c, extra = shape[3], int(logical[3, 1])
            w = np.zeros((c + extra, c, 1, 1), np.float32)
            w[np.arange(c), np.arange(c), 0, 0] = 1.0
            self.set(op.outputs[0], self.node("Conv", [x, self.const(w, "w")], "pad", kernel_shape=[1, 1]), NCHW)
            return
        self.set(op.outputs[0], self.node("Pad", [x, self.const(pads, "pads")], mode="constant"), perm)

    def op_mirror_pad(self, op):
        x, perm, pads = self._pads(op)
        if op.options["mode"] != 0:
            raise SystemExit("MIRROR_PAD: only REFLECT is supported")
        self.set(op.outputs[0], self.node("Pad", [x, self.const(pads, "pads")], mode="reflect"), perm)

    def _reduce(self, op, onnx_op):
        i = op.inputs[0]
        rank = len(self.shape(i))
        axes = [int(a) % rank for a in np.atleast_1d(self.consts[op.inputs[1]])]
        perm = self.perm[i]
        phys = sorted(perm.index(a) for a in axes)
        keep = op.options["keep_dims"]
        if onnx_op == "ReduceSum":  # opset 13: axes as an input
            y = self.node(onnx_op, [self.names[i], self.const(np.array(phys, np.int64), "axes")], keepdims=int(keep))
        else:
            y = self.node(onnx_op, [self.names[i]], axes=phys, keepdims=int(keep))
        if keep:
            self.set(op.outputs[0], y, perm)
        else:
            left = [a for a in perm if a not in axes]
            order = sorted(left)
            self.set(op.outputs[0], y, [order.index(a) for a in left])

    def op_mean(self, op):
        self._reduce(op, "ReduceMean")

    def op_sum(self, op):
        self._reduce(op, "ReduceSum")

    def op_concatenation(self, op):
        rank = len(self.shape(op.outputs[0]))
        axis = op.options["axis"] % rank
        perm = identity(rank)
        for i in op.inputs:
            if not self.is_const(i):
                perm = self.perm[i]
                break
        y = self.node("Concat", [self.value(i, perm) for i in op.inputs], axis=perm.index(axis))
        self.set(op.outputs[0], self.activation(y, op.options["act"]), perm)

    def op_transpose(self, op):
        i = op.inputs[0]
        p = [int(v) for v in self.consts[op.inputs[1]]]
        # Output logical = input logical.T(p). Keep the stored data as it is: the output's
        # permutation q satisfies p[q] = perm_in.
        q = [inverse(p)[a] for a in self.perm[i]]
        self.set(op.outputs[0], self.names[i], q)

    def _reshape_to(self, op, shape):
        i = op.inputs[0]
        rank = len(self.shape(i))
        x = self.value(i, identity(rank))
        y = self.node("Reshape", [x, self.const(np.array(shape, np.int64), "shape")])
        self.set(op.outputs[0], y, identity(len(shape)))

    def op_reshape(self, op):
        self._reshape_to(op, self.shape(op.outputs[0]))

    def op_squeeze(self, op):
        self._reshape_to(op, self.shape(op.outputs[0]))

    def op_strided_slice(self, op):
        o = op.options
        if o["ellipsis_mask"] or o["new_axis_mask"]:
            raise SystemExit("STRIDED_SLICE: ellipsis and new-axis masks are not supported")
        i = op.inputs[0]
        shape = self.shape(i)
        rank = len(shape)
        begin = [int(v) for v in self.consts[op.inputs[1]]]
        end = [int(v) for v in self.consts[op.inputs[2]]]
        strides = [int(v) for v in self.consts[op.inputs[3]]]
        starts, ends = [], []
        for a in range(rank):
            b, e, s = begin[a], end[a], strides[a]
            if o["offset"]:
                e = b + e
            if o["begin_mask"] >> a & 1:
                b = 0 if s > 0 else shape[a] - 1
            if o["end_mask"] >> a & 1:
                e = shape[a] if s > 0 else -shape[a] - 1
            if o["shrink_axis_mask"] >> a & 1:
                e = b + 1 if b != -1 else shape[a]
            starts.append(b)
            ends.append(e)
        perm = self.perm[i]
        y = self.node("Slice", [self.names[i], self.const(np.array([starts[p] for p in perm], np.int64), "starts"),
                                self.const(np.array([ends[p] for p in perm], np.int64), "ends"),
                                self.const(np.arange(rank, dtype=np.int64), "axes"),
                                self.const(np.array([strides[p] for p in perm], np.int64), "steps")])
        shrink = [a for a in range(rank) if o["shrink_axis_mask"] >> a & 1]
        if shrink:
            phys = sorted(perm.index(a) for a in shrink)
            y = self.node("Squeeze", [y, self.const(np.array(phys, np.int64), "axes")])
            left = [a for a in perm if a not in shrink]
            order = sorted(left)
            perm = [order.index(a) for a in left]
        self.set(op.outputs[0], y, perm)

    def op_fully_connected(self, op):
        i = op.inputs[0]
        x = self.value(i, identity(len(self.shape(i))))
        w = self.consts[op.inputs[1]].astype(np.float32)  # [out, in]
        x = self.node("Reshape", [x, self.const(np.array([-1, w.shape[1]], np.int64), "shape")])
        y = self.node("MatMul", [x, self.const(w.T.copy(), "w")])
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            y = self.node("Add", [y, self.const(self.consts[op.inputs[2]].astype(np.float32), "b")])
        y = self.activation(y, op.options["act"])
        out_shape = self.shape(op.outputs[0])
        y = self.node("Reshape", [y, self.const(np.array(out_shape, np.int64), "shape")])
        self.set(op.outputs[0], y, identity(len(out_shape)))

    def op_resize_bilinear(self, op):
        i = op.inputs[0]
        x = self.value(i, NCHW)
        n, h, w, c = self.shape(op.outputs[0])
        mode = "align_corners" if op.options["align_corners"] else (
            "half_pixel" if op.options["half_pixel"] else "asymmetric")
        empty = self.const(np.zeros(0, np.float32), "roi")
        y = self.node("Resize", [x, empty, empty, self.const(np.array([n, c, h, w], np.int64), "sizes")],
                      mode="linear", coordinate_transformation_mode=mode)
        self.set(op.outputs[0], y, NCHW)


def convert(model_bytes, nchw_input=False, renames=None, plain=False):
    """ONNX model of the flatbuffer; also returns the number of Transpose nodes it needed.

    plain: no zero channels and PRELU as a PRelu node (a graph for int8 quantisation, whose
    kernels run in channels-last order, not in the float blocked layout)."""
    m = FlatModel(model_bytes)
    c = Converter(m, nchw_input, renames, plain)
    model = c.convert()
    return model, c.transposes, m


# ---------------------------------------------------------------- NumPy reference


def _np_pad_same(x, kh, kw, sh, sw, dh=1, dw=1, value=0.0):
    _, h, w, _ = x.shape
    ph = same_pads(h, kh, sh, dh)
    pw = same_pads(w, kw, sw, dw)
    return np.pad(x, ((0, 0), ph, pw, (0, 0)), constant_values=value)


def _np_conv(x, w, b, o, depthwise):
    """Direct NHWC convolution (im2col), float64."""
    kh, kw = w.shape[1:3]
    sh, sw = o["stride"]
    dh, dw = o["dilation"]
    if o["padding"] == 0:
        x = _np_pad_same(x, kh, kw, sh, sw, dh, dw)
    n, h, wd, c = x.shape
    oh = (h - (kh - 1) * dh - 1) // sh + 1
    ow = (wd - (kw - 1) * dw - 1) // sw + 1
    cols = np.empty((n, oh, ow, kh, kw, c))
    for a in range(kh):
        for bb in range(kw):
            cols[:, :, :, a, bb, :] = x[:, a * dh:a * dh + sh * (oh - 1) + 1:sh, bb * dw:bb * dw + sw * (ow - 1) + 1:sw, :]
    if depthwise:
        mult = w.shape[3] // c
        y = np.einsum("nhwabc,abcm->nhwcm", cols, w[0].reshape(kh, kw, c, mult)).reshape(n, oh, ow, c * mult)
    else:
        y = np.einsum("nhwabc,oabc->nhwo", cols, w)
    return y + (b if b is not None else 0.0)


def _np_act(x, act):
    kind = ACTIVATIONS.get(act)
    if kind == "RELU":
        return np.maximum(x, 0)
    if kind == "RELU6":
        return np.clip(x, 0, 6)
    if kind == "RELU_N1_TO_1":
        return np.clip(x, -1, 1)
    if kind == "TANH":
        return np.tanh(x)
    return x


def reference_run(model, inputs):
    """Runs the flatbuffer's operators in float64 with NumPy, in its own (N, H, W, C) layout."""
    vals = {}
    for t in model.tensors:
        if t.data is not None:
            vals[t.index] = t.data.astype(np.float64) if t.data.dtype.kind == "f" else t.data
    for i, x in zip(model.inputs, inputs):
        vals[i] = np.asarray(x, np.float64).reshape(model.tensors[i].shape)
    for op in model.operators:
        x = [vals.get(i) if i >= 0 else None for i in op.inputs]
        o = op.options
        k = op.kind
        if k == "DEQUANTIZE":
            y = dequantised(model.tensors[op.inputs[0]]).astype(np.float64)
        elif k in ("CONV_2D", "DEPTHWISE_CONV_2D"):
            y = _np_act(_np_conv(x[0], x[1], x[2] if len(x) > 2 else None, o, k == "DEPTHWISE_CONV_2D"), o["act"])
        elif k in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
            kh, kw = o["kernel"]
            sh, sw = o["stride"]
            xin = x[0]
            if o["padding"] == 0:
                xin = _np_pad_same(xin, kh, kw, sh, sw, value=np.nan)
            n, h, w, c = xin.shape
            oh, ow = (h - kh) // sh + 1, (w - kw) // sw + 1
            win = np.stack([xin[:, a:a + sh * (oh - 1) + 1:sh, bb:bb + sw * (ow - 1) + 1:sw, :]
                            for a in range(kh) for bb in range(kw)])
            y = np.nanmax(win, axis=0) if k == "MAX_POOL_2D" else np.nanmean(win, axis=0)
            y = _np_act(y, o["act"])
        elif k in ("ADD", "SUB", "MUL", "DIV"):
            f = {"ADD": np.add, "SUB": np.subtract, "MUL": np.multiply, "DIV": np.divide}[k]
            y = _np_act(f(x[0], x[1]), o["act"])
        elif k == "MAXIMUM":
            y = np.maximum(x[0], x[1])
        elif k == "MINIMUM":
            y = np.minimum(x[0], x[1])
        elif k == "SQUARED_DIFFERENCE":
            y = (x[0] - x[1]) ** 2
        elif k == "PRELU":
            y = np.where(x[0] >= 0, x[0], x[0] * x[1])
        elif k == "LOGISTIC":
            y = 1.0 / (1.0 + np.exp(-x[0]))
        elif k == "TANH":
            y = np.tanh(x[0])
        elif k == "RELU":
            y = np.maximum(x[0], 0)
        elif k == "RELU6":
            y = np.clip(x[0], 0, 6)
        elif k == "NEG":
            y = -x[0]
        elif k == "SQRT":
            y = np.sqrt(x[0])
        elif k == "RSQRT":
            y = 1.0 / np.sqrt(x[0])
        elif k == "EXP":
            y = np.exp(x[0])
        elif k == "ABS":
            y = np.abs(x[0])
        elif k == "HARD_SWISH":
            y = x[0] * np.clip(x[0] + 3, 0, 6) / 6
        elif k == "LEAKY_RELU":
            y = np.where(x[0] >= 0, x[0], x[0] * o["alpha"])
        elif k == "SOFTMAX":
            e = np.exp(o["beta"] * (x[0] - x[0].max(axis=-1, keepdims=True)))
            y = e / e.sum(axis=-1, keepdims=True)
        elif k in ("PAD", "MIRROR_PAD"):
            pads = [tuple(int(v) for v in row) for row in x[1]]
            y = np.pad(x[0], pads) if k == "PAD" else np.pad(x[0], pads, mode="reflect")
        elif k in ("MEAN", "SUM"):
            axes = tuple(int(a) for a in np.atleast_1d(x[1]))
            f = np.mean if k == "MEAN" else np.sum
            y = f(x[0], axis=axes, keepdims=o["keep_dims"])
        elif k == "CONCATENATION":
            y = _np_act(np.concatenate(x, axis=o["axis"]), o["act"])
        elif k == "TRANSPOSE":
            y = np.transpose(x[0], [int(v) for v in x[1]])
        elif k in ("RESHAPE", "SQUEEZE"):
            y = x[0].reshape(model.tensors[op.outputs[0]].shape)
        elif k == "STRIDED_SLICE":
            sl = []
            for a in range(x[0].ndim):
                b, e, s = int(x[1][a]), int(x[2][a]), int(x[3][a])
                if o["offset"]:
                    e = b + e
                if o["begin_mask"] >> a & 1:
                    b = None
                if o["end_mask"] >> a & 1:
                    e = None
                if o["shrink_axis_mask"] >> a & 1:
                    sl.append(b)
                else:
                    sl.append(slice(b, e, s))
            y = x[0][tuple(sl)]
        elif k == "FULLY_CONNECTED":
            w = x[1]
            y = x[0].reshape(-1, w.shape[1]) @ w.T
            if len(x) > 2 and x[2] is not None:
                y = y + x[2]
            y = _np_act(y, o["act"]).reshape(model.tensors[op.outputs[0]].shape)
        else:
            raise SystemExit(f"reference: no NumPy version of {k}")
        vals[op.outputs[0]] = y
    return [vals[i] for i in model.outputs]


def save(model, path):
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nchw-input", action="store_true")
    ap.add_argument("--rename", action="append", default=[], metavar="OLD=NEW")
    ap.add_argument("--reference", nargs=2, metavar=("INPUT", "OUTPUT"))
    ap.add_argument("model")
    ap.add_argument("output")
    args = ap.parse_args(argv)
    renames = dict(r.split("=", 1) for r in args.rename)
    data = read_model_bytes(args.model)
    model, transposes, flat = convert(data, args.nchw_input, renames)
    save(model, args.output)
    counts = {}
    for n in model.graph.node:
        counts[n.op_type] = counts.get(n.op_type, 0) + 1
    print(f"{os.path.basename(args.output)}: {sum(counts.values())} nodes "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())) + f"; transposes inserted: {transposes}")
    if args.reference:
        ins = []
        raw = np.fromfile(args.reference[0], dtype="<f4")
        for i in flat.inputs:
            n = int(np.prod(flat.tensors[i].shape))
            ins.append(raw[:n])
            raw = raw[n:]
        outs = reference_run(flat, ins)
        np.concatenate([o.astype("<f4").reshape(-1) for o in outs]).tofile(args.reference[1])


if __name__ == "__main__":
    main(sys.argv[1:])
