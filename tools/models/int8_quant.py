#!/usr/bin/python3
"""Static int8 quantisation of a float ONNX network of convolutions, in the QDQ form that ONNX
Runtime's CPU provider turns into its int8 kernels (QLinearConv, QLinearAdd, ...).

  int8_quant.py <float.onnx> <kv_onnx_run> <calibration.raw> <out.onnx> [--weight-bits N]
  int8_quant.py check <kv_onnx_run> <work folder>

check    quantises a small seeded network of the mesh's kinds of layers (convolution, PRelu,
         depthwise convolution, residual addition, max-pooling, a float head) and compares the int8
         network, run by ONNX Runtime, with the float one on held-out inputs.

calibration.raw holds float32 inputs of the network, one set after another (as kv_onnx_run reads
them): the activation ranges are measured on them.

What the graph looks like:
- every activation that a convolution, addition, PRelu, Relu or max-pooling reads or writes passes
  through QuantizeLinear -> DequantizeLinear (uint8, the zero point and scale from the smallest and
  largest value the calibration inputs give it, zero always representable); tensors that reach a
  graph output through reshapes alone stay float (the network's readings keep their precision, the
  convolutions writing them run in float on dequantised inputs);
- convolution weights are int8, symmetric, one scale per output channel, behind a DequantizeLinear;
  biases are int32 in the scale of input x weight (zero point 0), as the int8 convolution wants;
- weights use WEIGHT_BITS bits (7 by default): on x86 machines without VNNI ONNX Runtime's uint8 x
  int8 kernels add pairs of products in 16 bits, and 255 x 64 x 2 stays within that range where
  255 x 127 x 2 does not. With VNNI (or 8-bit weights on a machine with it) nothing saturates.
Integer arithmetic is exact, so the quantised network is as deterministic as the float one.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WEIGHT_BITS = 7
QUANTISED = ("Conv", "Add", "PRelu", "Relu", "MaxPool")
SHAPE_ONLY = ("Reshape", "Identity", "Squeeze", "Unsqueeze", "Flatten")


def _producers(graph):
    return {o: n for n in graph.node for o in n.output}


def _consumers(graph):
    out = {}
    for n in graph.node:
        for i in n.input:
            out.setdefault(i, []).append(n)
    return out


def activations(model):
    """The float activations to quantise, in graph order."""
    g = model.graph
    inits = {t.name for t in g.initializer}
    consumers = _consumers(g)
    outputs = {o.name for o in g.output}

    def reaches_output(t, seen=()):
        if t in outputs:
            return True
        return any(n.op_type in SHAPE_ONLY and reaches_output(n.output[0]) for n in consumers.get(t, []))

    names = []
    for n in g.node:
        if n.op_type not in QUANTISED:
            continue
        data_in = n.input[:1] if n.op_type in ("Conv", "PRelu") else n.input
        for t in list(data_in) + list(n.output):
            if t and t not in inits and t not in names and not reaches_output(t):
                names.append(t)
    return names


def calibration_model(model, names):
    """The network with each activation's smallest and largest value as extra outputs (scalars)."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    del g.output[:]
    for t in names:
        for op in ("ReduceMin", "ReduceMax"):
            out = f"{t}/{op.lower()}"
            g.node.append(helper.make_node(op, [t], [out], name=out, keepdims=0))
            g.output.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, []))
    return m


def measure_ranges(model, runner, calibration_raw):
    """(low, high) of each activation over the calibration inputs: {name: (low, high)}."""
    names = activations(model)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "calibration.onnx")
        onnx.save(calibration_model(model, names), path)
        out = os.path.join(tmp, "ranges.raw")
        subprocess.run([runner, path, calibration_raw, out], check=True, stdout=subprocess.DEVNULL)
        r = np.fromfile(out, "<f4").reshape(-1, len(names), 2)
    return {t: (float(r[:, k, 0].min()), float(r[:, k, 1].max())) for k, t in enumerate(names)}


def activation_params(low, high):
    """uint8 scale and zero point covering [low, high] and zero."""
    low, high = min(low, 0.0), max(high, 0.0)
    scale = (high - low) / 255.0 if high > low else 1.0
    zero = int(np.clip(np.round(-low / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def weight_params(w, bits):
    """Symmetric int8 per-output-channel quantisation: (int8 weights, float32 scales)."""
    top = 2 ** (bits - 1) - 1
    peak = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
    scale = np.where(peak > 0, peak / top, 1.0).astype(np.float32)
    q = np.clip(np.round(w / scale.reshape((-1,) + (1,) * (w.ndim - 1))), -top - 1, top).astype(np.int8)
    return q, scale


def quantise(model, ranges, weight_bits=WEIGHT_BITS):
    """The QDQ int8 network: activations with ranges, convolution weights and biases."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    g = m.graph
    inits = {t.name: t for t in g.initializer}
    new_inits, nodes = [], []
    params = {t: activation_params(*ranges[t]) for t in ranges}

    def const(name, a):
        new_inits.append(numpy_helper.from_array(np.array(a), name))  # keeps scalars 0-d
        return name

    def qdq(t):
        scale, zero = params[t]
        s, z = const(f"{t}/scale", scale), const(f"{t}/zero", zero)
        nodes.append(helper.make_node("QuantizeLinear", [t, s, z], [f"{t}/q"], name=f"{t}/quantise"))
        nodes.append(helper.make_node("DequantizeLinear", [f"{t}/q", s, z], [f"{t}/dq"], name=f"{t}/dequantise"))
        return f"{t}/dq"

    # The graph input and initial activations first: their QDQ pairs go where they are made.
    dq = {}
    made = {o for n in g.node for o in n.output}
    for t in params:
        if t not in made:
            dq[t] = qdq(t)
    for n in g.node:
        ins = list(n.input)
        if n.op_type in QUANTISED:
            data = 1 if n.op_type in ("Conv", "PRelu") else len(ins)
            ins = [dq.get(t, t) if k < data else t for k, t in enumerate(ins)]
        if n.op_type == "Conv" and ins[0] in dq.values() and n.input[1] in inits:
            w = numpy_helper.to_array(inits[n.input[1]]).astype(np.float32)
            q, ws = weight_params(w, weight_bits)
            base = n.name or n.output[0]
            wq = const(f"{base}/weight_q", q)
            wn = f"{base}/weight"
            nodes.append(helper.make_node("DequantizeLinear", [wq, const(f"{wn}/scale", ws),
                                                              const(f"{wn}/zero", np.zeros(len(ws), np.int8))],
                                          [wn], name=f"{wn}/dequantise", axis=0))
            ins[1] = wn
            if len(ins) > 2 and ins[2]:
                b = numpy_helper.to_array(inits[n.input[2]]).astype(np.float64)
                bs = (np.float64(params[n.input[0]][0]) * ws.astype(np.float64)).astype(np.float32)
                bq = np.clip(np.round(b / bs), -2 ** 31, 2 ** 31 - 1).astype(np.int32)
                bn = f"{base}/bias"
                nodes.append(helper.make_node("DequantizeLinear", [const(f"{bn}_q", bq), const(f"{bn}/scale", bs),
                                                                  const(f"{bn}/zero", np.zeros(len(bs), np.int32))],
                                              [bn], name=f"{bn}/dequantise", axis=0))
                ins[2] = bn
        c = onnx.NodeProto()
        c.CopyFrom(n)
        del c.input[:]
        c.input.extend(ins)
        nodes.append(c)
        for t in n.output:
            if t in params:
                dq[t] = qdq(t)
    used = {i for n in nodes for i in n.input}
    del g.node[:]
    g.node.extend(nodes)
    kept = [t for t in g.initializer if t.name in used]
    del g.initializer[:]
    g.initializer.extend(kept + [t for t in new_inits if t.name in used])
    onnx.checker.check_model(m)
    return m


def quantised(model, runner, calibration_raw, weight_bits=WEIGHT_BITS):
    return quantise(model, measure_ranges(model, runner, calibration_raw), weight_bits)


def _check_network(rng):
    """A small float network like the mesh's blocks, seeded; input 1 x 3 x 16 x 16, output 1 x 6."""
    def w(*shape, s=0.5):
        return (rng.standard_normal(shape) * s).astype(np.float32)

    inits = {"w1": w(8, 3, 3, 3), "b1": w(8, s=0.2), "a1": np.abs(w(8, 1, 1, s=0.3)), "wd": w(8, 1, 3, 3),
             "bd": w(8, s=0.2), "wp": w(8, 8, 1, 1, s=0.3), "bp": w(8, s=0.2), "a2": np.abs(w(8, 1, 1, s=0.3)),
             "wh": w(6, 8, 8, 8, s=0.05), "bh": w(6), "shape": np.array([1, 6], np.int64)}
    nodes = [helper.make_node("Conv", ["input", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("PRelu", ["c1", "a1"], ["p1"]),
             helper.make_node("Conv", ["p1", "wd", "bd"], ["cd"], pads=[1, 1, 1, 1], group=8),
             helper.make_node("Conv", ["cd", "wp", "bp"], ["cp"]),
             helper.make_node("Add", ["p1", "cp"], ["r"]),
             helper.make_node("PRelu", ["r", "a2"], ["p2"]),
             helper.make_node("MaxPool", ["p2"], ["m"], kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("Conv", ["m", "wh", "bh"], ["h"]),
             helper.make_node("Reshape", ["h", "shape"], ["output"])]
    graph = helper.make_graph(nodes, "check", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 16, 16])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 6])],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


def _has_vnni():
    """Whether this x86 machine has VNNI (8-bit products summed in 32 bits); False where unknown."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(f.read().split())
    except OSError:
        return False
    return bool(flags & {"avx512_vnni", "avx_vnni"})


def check(runner, folder):
    """The int8 network against the float one: errors within 3% (mean) and 10% (largest) of the
    outputs' spread (a wrong scale, zero point or bias scale moves them by far more)."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    model = _check_network(rng)
    calibration, held_out = (rng.random((n, 3, 16, 16), np.float32) for n in (64, 16))
    raw, test = os.path.join(folder, "calibration.raw"), os.path.join(folder, "held_out.raw")
    calibration.astype("<f4").tofile(raw)
    held_out.astype("<f4").tofile(test)
    ok = True
    outs = {}
    vnni = _has_vnni()
    for name, m in (("float", model), ("int8", quantised(model, runner, raw)),
                    ("int8_8bit", quantised(model, runner, raw, 8))):
        path = os.path.join(folder, f"{name}.onnx")
        onnx.save(m, path)
        out = os.path.join(folder, f"{name}.raw")
        subprocess.run([runner, path, test, out], check=True)
        outs[name] = np.fromfile(out, "<f4").reshape(len(held_out), 6)
        if name != "float":
            q = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer if t.name.endswith("/weight_q")}
            bits = 8 if name.endswith("8bit") else WEIGHT_BITS
            kinds = {n.op_type for n in m.graph.node}
            convs_q = sum(1 for n in m.graph.node if n.op_type == "Conv" and n.input[1].endswith("/weight"))
            peak = max(int(np.abs(v.astype(np.int32)).max()) for v in q.values())
            # Every convolution reads int8 weights (the head too: its input is int8, its output float).
            fine = convs_q == 4 and peak <= 2 ** (bits - 1) and "QuantizeLinear" in kinds
            spread = outs["float"].std()
            err = np.abs(outs[name] - outs["float"])
            # 8-bit weights saturate the 16-bit pair sums of machines without VNNI: there their errors
            # are shown, not held to the bound.
            held = bits == WEIGHT_BITS or vnni
            close = err.mean() <= 0.03 * spread and err.max() <= 0.1 * spread
            fine = fine and (close or not held)
            print(f"{name}: int8 convolutions {convs_q}, largest weight {peak}, mean error {err.mean() / spread:.4f}, "
                  f"largest {err.max() / spread:.4f} of the outputs' spread"
                  + ("" if held else " (this machine has no VNNI: shown, not checked)"))
            ok = ok and fine
    print("int8 check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if argv and argv[0] == "check":
        if len(argv) != 3:
            raise SystemExit(__doc__)
        return check(argv[1], argv[2])
    bits = WEIGHT_BITS
    if len(argv) == 6 and argv[4] == "--weight-bits":
        bits = int(argv[5])
        argv = argv[:4]
    if len(argv) != 4 or not 2 <= bits <= 8:
        raise SystemExit(__doc__)
    src, runner, raw, out = argv
    m = quantised(onnx.load(src), runner, raw, bits)
    onnx.save(m, out + ".tmp")
    os.replace(out + ".tmp", out)
    counts = {}
    for n in m.graph.node:
        counts[n.op_type] = counts.get(n.op_type, 0) + 1
    print(f"{os.path.basename(out)}: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
