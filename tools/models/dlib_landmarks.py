#!/usr/bin/python3
"""Landmark network for the face tracker, converted from dlib's 68-point shape predictor.

  dlib_landmarks.py [--rect L,T,R,B] [--single] [--tables MEAN DEVIATION] <dump file> <output.onnx>

<dump file> is the cascade as written by kv_dlib_shape_dump (dlib_shape_dump.cpp).

  input  'input'            1x3x224x224 float, planar RGB, ImageNet-normalised (the tracker's crop)
  output 'landmarks'        1x68x2 float: x, y in [-1, 1] over the input (input pixel u -> u / 112 - 1)
  output 'log_uncertainty'  1x68 float
  output 'occlusion'        1x68 float (higher = less visible)

Each run of the cascade computes what dlib's predictor computes: per level the similarity transform
from the mean shape to the current shape (fitted in double precision), the feature-pixel positions
(anchor point plus transformed offset, mapped from the unit square of the face box to input pixels
in double precision and rounded to the nearest pixel), nearest-pixel sampling of the grey image (the
integer mean of the three channels; 0 outside), the split tests, the walk down each tree, and the
leaf vectors added to the shape one tree after another in float.

--rect gives dlib's face box in input pixels (left, top, right, bottom: dlib's inclusive corners);
the default is the measured relation between the tracker's crop and dlib's detector box
(DEFAULT_RECT_FRACTIONS). --single writes one plain run of the cascade on that box, which matches
dlib's predictor run on the same image and box (kv_dlib_check verify). The network the library
embeds tries candidate boxes around it (HYPOTHESES, some of them turned for tilted faces): a short
cascade from each, again from the box its result implies (REFITS), then the full cascade from the box
that result implies. Such a box is the similarity fit of the mean shape, so it turns with a tilted
face and the cascade meets the face upright, as it was trained. The candidate whose last short and
full results agree best gives the points, and their disagreement gives the uncertainty (see the
models README). --finalists N lets only the N candidates whose first SHARED_LEVELS full levels agree
best with their short runs run the rest (default: all of them). --tables (the tracker's two
uncertainty tables) sets where the occlusion score reaches 1; without them it only marks points
outside the input.
"""
import argparse
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 224
# The tracker's normalisation: value = byte * scale + offset, per channel R, G, B.
NORM_SCALE = np.array([0.017124755, 0.017507002, 0.017429195], dtype=np.float32)
NORM_OFFSET = np.array([-2.117904, -2.0357141, -1.8044444], dtype=np.float32)

# Where dlib's detector box lies inside the tracker's crop, measured with
# `kv_dlib_check mapping` on 69 faces (dlib's annotated example faces and the faces dlib
# finds in a few more example photos): the mean position of the box's left, top, right and
# bottom pixel centres as fractions of the crop side (0 = the crop's left or top edge,
# 1 = its right or bottom edge). Per face the spread is about 0.05-0.065.
DEFAULT_RECT_FRACTIONS = (0.1444, 0.0732, 0.8425, 0.7717)

# Candidate face boxes around the measured one: (scale, shift right, shift down, turn), the shifts
# in box sides, the turn in degrees (clockwise in the picture). Faces turned aside or tilted sit
# differently in the tracker's crop than frontal ones, and the crop placed from a detector's box
# holds the face higher than the one placed from the last points. Faces tilted by 30 degrees or
# more are found only from a turned candidate: the cascade from an upright box settles there on a
# shape tilted the wrong way.
HYPOTHESES = [(1.0, 0.0, 0.0, 0.0), (1.2, 0.1, 0.0, 0.0), (1.2, -0.1, 0.0, 0.0), (1.1, 0.0, 0.0, 25.0),
              (1.1, 0.0, 0.0, -25.0), (1.1, 0.0, -0.1, 0.0)]
COARSE_LEVELS = 6
REFITS = 1  # short runs again from the box each first short run implies
# Levels of the full cascade every candidate runs; after them only the FINALISTS candidates whose
# partial results agree best with their short ones go on. All of them by default: fewer save time
# but change the winner on frames where candidates nearly tie (see the models README).
SHARED_LEVELS = 6
FINALISTS = 6
UNCERTAINTY_FLOOR = 1e-3
UNCERTAINTY_POOLING = 0.8


class Model:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:8] != b"KVSPDUMP":
            raise ValueError(f"{path}: not a shape predictor dump")
        version, levels, trees, splits, leaves, parts, pixels = struct.unpack_from("<7I", data, 8)
        if version != 1:
            raise ValueError(f"{path}: unsupported dump version {version}")
        off = 8 + 7 * 4

        def take(dtype, count):
            nonlocal off
            a = np.frombuffer(data, dtype=dtype, count=count, offset=off)
            off += a.nbytes
            return a

        self.levels, self.trees, self.splits, self.leaves, self.parts, self.pixels = levels, trees, splits, leaves, parts, pixels
        self.initial = take("<f4", 2 * parts).reshape(parts, 2).copy()
        self.anchor, self.deltas, self.idx1, self.idx2, self.thresh, self.leaf_values = [], [], [], [], [], []
        for _ in range(levels):
            self.anchor.append(take("<u4", pixels).astype(np.int64))
            self.deltas.append(take("<f4", 2 * pixels).reshape(pixels, 2).copy())
            self.idx1.append(take("<u4", trees * splits).reshape(trees, splits).astype(np.int64))
            self.idx2.append(take("<u4", trees * splits).reshape(trees, splits).astype(np.int64))
            self.thresh.append(take("<f4", trees * splits).reshape(trees, splits).copy())
            self.leaf_values.append(take("<f4", trees * leaves * 2 * parts).reshape(trees * leaves, 2 * parts).copy())
        if off != len(data):
            raise ValueError(f"{path}: {len(data) - off} trailing bytes")
        if leaves != splits + 1 or (leaves & (leaves - 1)) != 0:
            raise ValueError("trees must be complete binary trees")
        self.depth = leaves.bit_length() - 1


class Graph:
    """Collects nodes and initialisers; every node and value gets a unique name."""

    def __init__(self):
        self.nodes, self.inits, self.count, self.const_cache = [], [], 0, {}

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, array, hint="c"):
        array = np.asarray(array)
        key = None
        if array.size <= 4:
            key = (array.dtype.str, array.shape, array.tobytes())
            if key in self.const_cache:
                return self.const_cache[key]
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(array, n))
        if key is not None:
            self.const_cache[key] = n
        return n

    def op(self, op_type, inputs, hint=None, outputs=1, **attrs):
        hint = hint or op_type.lower()
        outs = [self.name(hint) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=self.name(f"n_{hint}"), **attrs))
        return outs[0] if outputs == 1 else outs


def i64(*v):
    return np.array(v, dtype=np.int64)


def planar(rows):
    """[..., 2P] interleaved (x0, y0, x1, ...) -> the same values ordered x0..xP-1, y0..yP-1."""
    parts = rows.shape[-1] // 2
    order = np.concatenate([np.arange(parts) * 2, np.arange(parts) * 2 + 1])
    return rows[..., order]


def build_canvas(g, x):
    """The integer grey level dlib uses, (R + G + B) / 3 truncated, with a border of zeros that
    every sample outside the input reads; flattened to [(SIDE + 2)^2]."""
    scale = NORM_SCALE.reshape(1, 3, 1, 1)
    offset = NORM_OFFSET.reshape(1, 3, 1, 1)
    v = g.op("Sub", [x, g.const(offset, "norm_offset")], "denorm_sub")
    v = g.op("Div", [v, g.const(scale, "norm_scale")], "denorm_div")
    v = g.op("Round", [v], "bytes")
    v = g.op("Clip", [v, g.const(np.float32(0)), g.const(np.float32(255))], "bytes_clip")
    s = g.op("ReduceSum", [v, g.const(i64(1))], "channel_sum", keepdims=0)
    s = g.op("Div", [s, g.const(np.float32(3))], "grey_div")
    s = g.op("Floor", [s], "grey")
    s = g.op("Pad", [s, g.const(i64(0, 1, 1, 0, 1, 1), "border")], "canvas")
    return g.op("Reshape", [s, g.const(i64(-1))], "canvas_flat")


class Cascade:
    """Graph pieces of the cascade for a batch of B runs on the same image. A shape is [B, 2, P]
    float (x row, y row) in the unit square of its run's face box. A face box maps that square to
    input pixels in double: (scale, turn, offset) with pixel = scale * u + turn * swap(u) + offset,
    swap(u) the shape with its x and y rows exchanged; scale [B, 2 or 1, 1] is the diagonal of
    the map, turn [B, 2, 1] its off-diagonal (None for an upright box) and offset [B, 2, 1]. A
    turned box is a face box tilted in the picture: the cascade then runs as dlib's would on the
    picture turned upright."""

    def __init__(self, g, model):
        self.g, self.m = g, model
        init = model.initial.astype(np.float64).T  # [2, P]
        fc = init - init.mean(axis=1, keepdims=True)
        self.sigma = float((fc * fc).sum())
        self.fc = g.const(fc, "mean_centred")
        self.fc_perp = g.const(np.stack([-fc[1], fc[0]]), "mean_perp")
        self.levels = []
        walk, bias = tree_walk_tables(model.depth)
        self.walk, self.walk_bias = g.const(walk, "walk"), g.const(bias, "walk_bias")
        self.tree_base = g.const(np.arange(model.trees, dtype=np.int64) * model.leaves, "tree_base")
        for lv in range(model.levels):
            self.levels.append({
                "dx": g.const(model.deltas[lv][:, 0].copy(), f"delta_x_l{lv}"),
                "dy": g.const(model.deltas[lv][:, 1].copy(), f"delta_y_l{lv}"),
                "thresh": g.const(model.thresh[lv].reshape(-1), f"split_thresh_l{lv}"),
                "leaves": g.const(planar(model.leaf_values[lv]), f"leaves_l{lv}"),
            })
        self.per_batch = {}

    def batch_consts(self, lv, batch):
        """Index constants of level `lv` shaped for a batch of `batch` runs: the anchor point of every
        feature pixel and the two feature pixels of every split. They are stored at full batch size
        and as int32, the form in which ONNX Runtime's GatherElements reads them fastest (expanding
        them in the graph, or int64 indices, cost about a sixth of the network's time)."""
        key = (lv, batch)
        if key not in self.per_batch:
            m, g = self.m, self.g

            def full(values, shape, hint):
                return g.const(np.ascontiguousarray(np.broadcast_to(values, shape).astype(np.int32)), f"{hint}_l{lv}_b{batch}")

            splits = (batch, m.trees * m.splits)
            self.per_batch[key] = (full(m.anchor[lv], (batch, 2, m.pixels), "anchor"),
                                   full(m.idx1[lv].reshape(1, -1), splits, "split_a"),
                                   full(m.idx2[lv].reshape(1, -1), splits, "split_b"))
        return self.per_batch[key]

    def similarity(self, shape):
        """dlib's similarity transform from the mean shape to each shape, fitted in double:
        scale-rotation (a, b) as float [B, 1, 1] each."""
        g = self.g
        sd = g.op("Cast", [shape], "shape_f64", to=TensorProto.DOUBLE)
        mean = g.op("ReduceMean", [sd], "shape_mean", axes=[2], keepdims=1)
        tc = g.op("Sub", [sd, mean], "shape_centred")
        a = g.op("ReduceSum", [g.op("Mul", [tc, self.fc], "fit_dot"), g.const(i64(1, 2))], "fit_a_sum", keepdims=1)
        b = g.op("ReduceSum", [g.op("Mul", [tc, self.fc_perp], "fit_cross"), g.const(i64(1, 2))], "fit_b_sum", keepdims=1)
        sigma = g.const(np.float64(self.sigma))
        a = g.op("Cast", [g.op("Div", [a, sigma], "fit_a")], "fit_a_f32", to=TensorProto.FLOAT)
        b = g.op("Cast", [g.op("Div", [b, sigma], "fit_b")], "fit_b_f32", to=TensorProto.FLOAT)
        return a, b

    def to_box(self, unit, box, hint):
        """Unit-square coordinates [B, 2, P] (double) -> input pixels through the face box."""
        g = self.g
        scale, turn, offset = box
        pix = g.op("Mul", [unit, scale], f"{hint}_scale")
        if turn is not None:
            swapped = g.op("Concat", [g.op("Slice", [unit, g.const(i64(1)), g.const(i64(2)), g.const(i64(1))], f"{hint}_uy"),
                                      g.op("Slice", [unit, g.const(i64(0)), g.const(i64(1)), g.const(i64(1))], f"{hint}_ux")],
                           f"{hint}_swap", axis=1)
            pix = g.op("Add", [pix, g.op("Mul", [swapped, turn], f"{hint}_turn")], f"{hint}_turned")
        return g.op("Add", [pix, offset], f"{hint}_shift")

    def level(self, lv, canvas, shape, box, batch, exact=True):
        g, m, k = self.g, self.m, self.levels[lv]
        anchor, split_a, split_b = self.batch_consts(lv, batch)
        a, b = self.similarity(shape)
        # dlib: tform * delta as float products and their sum, then the anchor point added.
        px = g.op("Sub", [g.op("Mul", [a, k["dx"]], "a_dx"), g.op("Mul", [b, k["dy"]], "b_dy")], "feat_x")
        py = g.op("Add", [g.op("Mul", [b, k["dx"]], "b_dx"), g.op("Mul", [a, k["dy"]], "a_dy")], "feat_y")
        pxy = g.op("Concat", [px, py], "feat_xy", axis=1)
        anchors = g.op("GatherElements", [shape, anchor], "anchor_xy", axis=2)
        pxy = g.op("Add", [pxy, anchors], "feat_unit")
        # To input pixels in double, nearest pixel as floor(v + 0.5); anything outside the input
        # lands on the zero border of the canvas.
        pix = self.to_box(g.op("Cast", [pxy], "feat_f64", to=TensorProto.DOUBLE), box, "box")
        pix = g.op("Floor", [g.op("Add", [pix, g.const(np.float64(0.5))], "half")], "nearest")
        pix = g.op("Clip", [pix, g.const(np.float64(-1)), g.const(np.float64(SIDE))], "clip_pix")
        idx = g.op("ReduceSum", [g.op("Mul", [pix, g.const(np.array([[1.0], [SIDE + 2.0]]), "stride")], "rowcol"),
                                 g.const(i64(1))], "flat_sum", keepdims=0)
        idx = g.op("Add", [idx, g.const(np.float64(SIDE + 3))], "flat_index")
        idx = g.op("Reshape", [g.op("Cast", [idx], "flat_i32", to=TensorProto.INT32), g.const(i64(-1))], "flat_list")
        feats = g.op("GatherElements", [canvas, idx], "samples", axis=0)
        feats = g.op("Reshape", [feats, g.const(i64(batch, m.pixels))], "features")
        # Split tests, then every tree's leaf: the leaf whose path matches all its tests.
        f1 = g.op("GatherElements", [feats, split_a], "split_va", axis=1)
        f2 = g.op("GatherElements", [feats, split_b], "split_vb", axis=1)
        go_left = g.op("Greater", [g.op("Sub", [f1, f2], "split_diff"), k["thresh"]], "go_left")
        go_left = g.op("Reshape", [g.op("Cast", [go_left], "go_left_f", to=TensorProto.FLOAT),
                                   g.const(i64(batch, m.trees, m.splits))], "tests")
        score = g.op("Add", [g.op("MatMul", [go_left, self.walk], "path_match"), self.walk_bias], "path_score")
        leaf = g.op("ArgMax", [score], "leaf", axis=2, keepdims=0)
        rows = g.op("Gather", [k["leaves"], g.op("Add", [leaf, self.tree_base], "leaf_row")], "leaf_values", axis=0)
        if not exact:
            # One reduction: fast, but rounds differently from dlib's running sum.
            step = g.op("Reshape", [g.op("ReduceSum", [rows, g.const(i64(1))], "leaf_sum", keepdims=0),
                                    g.const(i64(batch, 2, m.parts))], "step")
            return g.op("Add", [shape, step], "shape_next")
        # current_shape += leaf, tree after tree, in float: the shape plus the first tree's leaf
        # replaces that leaf, then a running sum over the trees (cheaper than prepending the shape).
        flat_shape = g.op("Reshape", [shape, g.const(i64(batch, 1, 2 * m.parts))], "shape_row")
        head = g.op("Slice", [rows, g.const(i64(0)), g.const(i64(1)), g.const(i64(1))], "first_leaf")
        head = g.op("Add", [flat_shape, head], "first_sum")
        first_rows = np.stack([np.arange(batch), np.zeros(batch, np.int64)], axis=1).reshape(batch, 1, 2)
        rows = g.op("ScatterND", [rows, g.const(first_rows.astype(np.int64), "first_row"), head], "addends")
        sums = g.op("CumSum", [rows, g.const(np.int64(1))], "running_sum")
        last = g.op("Gather", [sums, g.const(np.int64(m.trees - 1))], "shape_sum", axis=1)
        return g.op("Reshape", [last, g.const(i64(batch, 2, m.parts))], "shape_next")

    def run(self, canvas, start, box, batch, levels, exact=True, first_level=0):
        """Cascade levels first_level .. levels - 1 from `start` (the shape after the levels before)."""
        shape = start
        for lv in range(first_level, levels):
            shape = self.level(lv, canvas, shape, box, batch, exact)
        return shape

    def to_pixels(self, shape, box):
        return self.to_box(self.g.op("Cast", [shape], "unit_f64", to=TensorProto.DOUBLE), box, "px")


def tree_walk_tables(depth):
    """Leaf selection as one product: tests [.., 2^depth - 1] (1 = go left) times `walk` plus
    `bias` equals `depth` exactly for the leaf whose path agrees with every test on it."""
    splits, leaves = 2 ** depth - 1, 2 ** depth
    walk = np.zeros((splits, leaves), np.float32)
    bias = np.zeros(leaves, np.float32)
    for leaf in range(leaves):
        node = leaf + splits
        while node > 0:
            parent = (node - 1) // 2
            if node == 2 * parent + 1:
                walk[parent, leaf] = 1.0
            else:
                walk[parent, leaf] = -1.0
                bias[leaf] += 1.0
            node = parent
    return walk, bias


def box_from_points(g, model, pts):
    """The face box dlib's cascade would most likely be given for points [B, 2, P] (double, input
    pixels): the least-squares similarity fit of the mean shape to the points. Its scale and angle
    make the box, which is turned with a face tilted in the picture, and the mean shape's centre
    lands on the points' centre. Returns the box (see Cascade) and its side [B, 1, 1]."""
    init = model.initial.astype(np.float64).T
    centre = init.mean(axis=1, keepdims=True)
    mc = init - centre
    sigma = np.float64((mc * mc).sum())
    pmean = g.op("ReduceMean", [pts], "pts_mean", axes=[2], keepdims=1)
    pc = g.op("Sub", [pts, pmean], "pts_centred")
    a = g.op("ReduceSum", [g.op("Mul", [pc, g.const(mc, "box_fit_mean")], "box_fit_dot"), g.const(i64(1, 2))],
             "box_fit_sum", keepdims=1)
    b = g.op("ReduceSum", [g.op("Mul", [pc, g.const(np.stack([-mc[1], mc[0]]), "box_fit_perp")], "box_fit_cross"),
                           g.const(i64(1, 2))], "box_fit_cross_sum", keepdims=1)
    a = g.op("Div", [a, g.const(sigma)], "box_fit_a")  # [B, 1, 1]: s cos(angle)
    b = g.op("Div", [b, g.const(sigma)], "box_fit_b")  # [B, 1, 1]: s sin(angle)
    side = g.op("Sqrt", [g.op("Add", [g.op("Mul", [a, a], "box_fit_aa"), g.op("Mul", [b, b], "box_fit_bb")],
                                "box_fit_norm2")], "box_side_fit")
    # pixel = [a -b; b a] (u - centre) + points' centre
    turn = g.op("Mul", [b, g.const(np.array([[-1.0], [1.0]]), "turn_signs")], "box_turn_fit")  # [B, 2, 1]
    cx, cy = float(centre[0, 0]), float(centre[1, 0])
    moved = g.op("Add", [g.op("Mul", [a, g.const(centre, "mean_centre")], "box_centre_scaled"),
                         g.op("Mul", [turn, g.const(np.array([[cy], [cx]]), "mean_centre_swapped")], "box_centre_turned")],
                 "box_centre")
    off = g.op("Sub", [pmean, moved], "box_offset_fit")
    return (a, turn, off), side


def read_tables(mean_path, dev_path, parts):
    tables = []
    for path in (mean_path, dev_path):
        with open(path) as f:
            values = [float(v) for v in f.read().split()]
        if len(values) != parts:
            raise ValueError(f"{path}: expected {parts} numbers")
        tables.append(np.array(values))
    return tables[0], tables[1]


def hypothesis_boxes(rect, hyps):
    """Candidate boxes (scale, turn, offset as arrays) around `rect`: per hypothesis (scale, shift
    right, shift down, angle), the box scaled and shifted (in box sides) and turned by the angle
    (degrees, clockwise in the picture) about its centre. Upright candidates only: turn is None."""
    l, t, r, b = rect
    size = np.array([r - l, b - t])
    centre = np.array([(l + r) / 2, (t + b) / 2])
    turned = any(h[3] != 0 for h in hyps)
    scale = np.zeros((len(hyps), 2, 1))
    turn = np.zeros((len(hyps), 2, 1))
    offset = np.zeros((len(hyps), 2, 1))
    for h, (s, dx, dy, degrees) in enumerate(hyps):
        c = centre + np.array([dx, dy]) * size
        cos, sin = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
        sx, sy = size * s
        # pixel = [sx cos, -sy sin; sx sin, sy cos] u + offset, the unit square's centre at c
        scale[h, :, 0] = [sx * cos, sy * cos]
        turn[h, :, 0] = [-sy * sin, sx * sin]
        offset[h, :, 0] = c - np.array([sx * cos * 0.5 - sy * sin * 0.5, sx * sin * 0.5 + sy * cos * 0.5])
    return scale, (turn if turned else None), offset


def outputs(g, model, pix, log_sigma, calibration):
    """Output tensors from the chosen points [1, 2, P] (double, input pixels) and log-uncertainty [1, P]."""
    # Input pixel u -> u / 112 - 1: pixel 0 at -1, the far edge of the last pixel at +1.
    pts = g.op("Sub", [g.op("Div", [pix, g.const(np.float64(SIDE / 2))], "unit_span"), g.const(np.float64(1))], "signed")
    pts = g.op("Transpose", [g.op("Cast", [pts], "points_f32", to=TensorProto.FLOAT)], "points_xy", perm=[0, 2, 1])
    g.nodes.append(helper.make_node("Identity", [pts], ["landmarks"], name="n_landmarks_out"))
    g.nodes.append(helper.make_node("Identity", [log_sigma], ["log_uncertainty"], name="n_log_uncertainty_out"))
    # Occlusion: outside the input, or uncertain beyond the calibrated limit.
    outside = g.op("Or", [g.op("Less", [pix, g.const(np.float64(-0.5))], "lt_edge"),
                          g.op("Greater", [pix, g.const(np.float64(SIDE - 0.5))], "gt_edge")], "outside_xy")
    outside = g.op("ReduceMax", [g.op("Cast", [outside], "outside_f", to=TensorProto.FLOAT)], "outside_any",
                   axes=[1], keepdims=0)
    occ = outside
    if calibration is not None:
        mean, dev = calibration
        limit = np.log(np.maximum(mean + 4.0 * dev, 1e-6))
        lo = g.const(limit.astype(np.float32) - 1.0, "occ_lo")
        score = g.op("Clip", [g.op("Sub", [log_sigma, lo], "occ_sub"), g.const(np.float32(0)), g.const(np.float32(1))],
                     "occ_uncertain")
        occ = g.op("Max", [score, outside], "occ_any")
    g.nodes.append(helper.make_node("Identity", [occ], ["occlusion"], name="n_occlusion_out"))


def pick(g, tensors, index, hint):
    """The rows `index` (int64 [k]) of each tensor (None stays None)."""
    return [None if t is None else g.op("Gather", [t, index], f"{hint}_pick", axis=0) for t in tensors]


def agreement(g, a, b, side, rows, hint):
    """Per candidate, how far two results [rows, 2, P] (double, input pixels) lie apart relative to
    the box side [rows, 1, 1]: the per-point distances [rows, P] and their mean log [rows]."""
    diff = g.op("Sub", [a, b], f"{hint}_diff")
    dist = g.op("Sqrt", [g.op("ReduceSum", [g.op("Mul", [diff, diff], f"{hint}_sq"), g.const(i64(1))], f"{hint}_sq_sum",
                              keepdims=0)], f"{hint}_dist")  # [rows, P]
    dist = g.op("Div", [dist, g.op("Reshape", [side, g.const(i64(rows, 1))], f"{hint}_side")], f"{hint}_rel")
    q = g.op("ReduceMean", [g.op("Log", [g.op("Add", [dist, g.const(np.float64(UNCERTAINTY_FLOOR))], f"{hint}_floor")],
                                 f"{hint}_log")], f"{hint}_mean", axes=[1], keepdims=0)
    return dist, q


def build(model, rect, hyps, coarse_levels, refits, calibration=None, single=False, shared_levels=SHARED_LEVELS,
          finalists=FINALISTS):
    g = Graph()
    canvas = build_canvas(g, "input")
    mean = model.initial.T.astype(np.float32)[None]  # [1, 2, P]
    c = Cascade(g, model)
    if single:
        # One run of the cascade on one fixed box: exactly dlib's predictor on this box.
        scale, _, offset = hypothesis_boxes(rect, [(1.0, 0.0, 0.0, 0.0)])
        box = (g.const(scale, "box_size"), None, g.const(offset, "box_origin"))
        shape = c.run(canvas, g.const(mean, "mean_shape"), box, 1, model.levels)
        pix = c.to_pixels(shape, box)
        log_sigma = g.const(np.zeros((1, model.parts), np.float32), "no_uncertainty")
    else:
        H = len(hyps)
        start = g.const(np.repeat(mean, H, axis=0), "mean_shapes")
        scale, turn, offset = hypothesis_boxes(rect, hyps)
        box = (g.const(scale, "hyp_size"), None if turn is None else g.const(turn, "hyp_turn"), g.const(offset, "hyp_origin"))
        # Stage 1: a short cascade from each candidate box; stage 2: the full cascade from the box
        # its result implies. A candidate whose two results agree found the face.
        first = c.to_pixels(c.run(canvas, start, box, H, coarse_levels, exact=False), box)
        for _ in range(refits):
            boxr, _ = box_from_points(g, model, first)
            first = c.to_pixels(c.run(canvas, start, boxr, H, coarse_levels, exact=False), boxr)
        box2, s2 = box_from_points(g, model, first)
        # The full cascade's first levels run from every candidate's box; only the finalists, the
        # candidates whose partial result already agrees best with their short one, run the rest.
        # The winner is the finalist whose short and full results agree best.
        shape = c.run(canvas, start, box2, H, shared_levels)
        K = min(finalists, H)
        if K < H:
            _, q_shared = agreement(g, first, c.to_pixels(shape, box2), s2, H, "partial")
            order = g.op("TopK", [g.op("Cast", [q_shared], "partial_q_f32", to=TensorProto.FLOAT), g.const(i64(K))],
                         "finalists", outputs=2, axis=0, largest=0, sorted=1)[1]
            shape, first, s2 = pick(g, [shape, first, s2], order, "finalist")
            box2 = tuple(pick(g, list(box2), order, "finalist_box"))
        second = c.to_pixels(c.run(canvas, shape, box2, K, model.levels, first_level=shared_levels), box2)
        dist, q = agreement(g, first, second, s2, K, "stage")
        best = g.op("ArgMin", [q], "best", axis=0, keepdims=1)  # [1]
        pix = g.op("Gather", [second, best], "chosen", axis=0)  # [1, 2, P]
        # Uncertainty: how far the chosen candidate's two results lie apart, per point relative to
        # the face box, on a log scale, mostly pooled over the face (UNCERTAINTY_POOLING): where the
        # crop holds a face the cascade brings both runs to it; elsewhere they part.
        near = g.op("Gather", [dist, best], "chosen_dist", axis=0)  # [1, P]
        logd = g.op("Log", [g.op("Add", [near, g.const(np.float64(UNCERTAINTY_FLOOR))], "u_floor")], "u_log")
        pooled = g.op("ReduceMean", [logd], "u_pool", axes=[1], keepdims=1)
        logd = g.op("Add", [g.op("Mul", [logd, g.const(np.float64(1 - UNCERTAINTY_POOLING))], "u_own"),
                            g.op("Mul", [pooled, g.const(np.float64(UNCERTAINTY_POOLING))], "u_shared")], "u_mix")
        log_sigma = g.op("Cast", [logd], "u_f32", to=TensorProto.FLOAT)
    outputs(g, model, pix, log_sigma, calibration)

    graph = helper.make_graph(
        g.nodes, "dlib_shape_predictor_68",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, model.parts, 2]),
         helper.make_tensor_value_info("log_uncertainty", TensorProto.FLOAT, [1, model.parts]),
         helper.make_tensor_value_info("occlusion", TensorProto.FLOAT, [1, model.parts])],
        g.inits)
    onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="kv-dlib-landmarks")
    onnx_model.ir_version = 8
    helper.set_model_props(onnx_model, {"face_box": ",".join(repr(float(v)) for v in rect),
                                        "source": "dlib shape_predictor_68_face_landmarks"})
    return onnx_model


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rect", help="face box in input pixels: left,top,right,bottom (default: the measured one)")
    ap.add_argument("--single", action="store_true", help="one plain run of the cascade on the face box (for checks)")
    ap.add_argument("--tables", nargs=2, metavar=("MEAN", "DEVIATION"),
                    help="the uncertainty tables, for the occlusion score")
    ap.add_argument("--finalists", type=int, default=FINALISTS,
                    help=f"candidates that run the whole cascade (default {FINALISTS})")
    ap.add_argument("--shared-levels", type=int, default=SHARED_LEVELS,
                    help=f"levels of the full cascade every candidate runs before the finalists are picked (default {SHARED_LEVELS})")
    ap.add_argument("dump")
    ap.add_argument("output")
    args = ap.parse_args(argv)
    if args.rect:
        rect = tuple(float(v) for v in args.rect.split(","))
        if len(rect) != 4:
            ap.error("--rect needs four numbers")
    else:
        rect = tuple(f * SIDE - 0.5 for f in DEFAULT_RECT_FRACTIONS)
    model = Model(args.dump)
    calibration = read_tables(args.tables[0], args.tables[1], model.parts) if args.tables else None
    onnx_model = build(model, rect, HYPOTHESES, COARSE_LEVELS, REFITS, calibration, args.single,
                       args.shared_levels, args.finalists)
    onnx.checker.check_model(onnx_model)
    onnx.save(onnx_model, args.output)


if __name__ == "__main__":
    main(sys.argv[1:])
