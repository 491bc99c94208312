#!/usr/bin/python3
"""Head-pose network: 68 normalised landmarks in, pitch and yaw in degrees out.

  head_pose.py [--report] <shape model> <output.onnx>

<shape model> is the 3-D face shape model text the shape-model fit uses (the mean of 66 points as
66 x, 66 y, 66 z, then 24 modes of variation in the same layout; any whitespace between numbers).

The network is trained here, with numpy, on synthetic views of that face: the mean shape plus
random mode weights, turned by a known yaw, pitch and roll, seen through a pinhole camera at a
random distance, with noise on every landmark. Its input is what the head-pose estimator feeds it:
the 68 points relative to the nose tip (30), divided by the distance of the outer eye corners (36,
45), laid out as 68 x then 68 y. Its outputs are pitch (positive: the face turned up) and yaw
(positive: the face turned towards the image's right side), in degrees.

  input 'landmarks' 1x136 float;  output 'angles' 1x2 float (pitch, yaw)

The face model's own orientation is taken out first: it is turned so that it is mirror-symmetric
about the vertical plane through the camera axis (no yaw, no roll) and the outer eye corners and
the outer mouth corners lie at one depth (no pitch). --report prints the error on held-out
synthetic views. Everything is seeded: the same inputs give the same network.
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

N68 = 68
SET66 = [i for i in range(N68) if i not in (60, 64)]
NOSE, EYE_R, EYE_L = 30, 36, 45
EPS = 1.1920928955078125e-7

YAW_RANGE, PITCH_RANGE, ROLL_RANGE = 70.0, 45.0, 35.0
NOISE = 0.02          # landmark noise, in outer-eye-corner distances
MODE_WEIGHT = 1.5     # standard deviation of each mode weight (the face is about 40 units wide)
HIDDEN = (64, 32)
SAMPLES, HELD_OUT = 60000, 20000
EPOCHS, BATCH = 12, 256


def mirror_index(i):
    """The 68-point index mirrored about the face's vertical mid-line."""
    pairs = {}
    for a, b in [(0, 16), (1, 15), (2, 14), (3, 13), (4, 12), (5, 11), (6, 10), (7, 9), (17, 26), (18, 25), (19, 24),
                 (20, 23), (21, 22), (31, 35), (32, 34), (36, 45), (37, 44), (38, 43), (39, 42), (40, 47), (41, 46),
                 (48, 54), (49, 53), (50, 52), (55, 59), (56, 58), (60, 64), (61, 63), (65, 67)]:
        pairs[a], pairs[b] = b, a
    return pairs.get(i, i)


def read_shape_model(path):
    with open(path) as f:
        values = np.array([float(v) for v in f.read().split()])
    if values.size < 198 or values.size % 198:
        raise SystemExit(f"{path}: expected rows of 198 numbers (66 x, 66 y, 66 z)")
    rows = values.reshape(-1, 198)
    return rows[0], rows[1:]


def to_points(row):
    """198 values (66 x, 66 y, 66 z) -> 68 x 3 points; the inner mouth corners (60, 64), which the
    66-point set leaves out, are placed between the outer corners and the inner lips."""
    p66 = np.stack([row[:66], row[66:132], row[132:]], axis=1)
    p = np.zeros((N68, 3))
    p[SET66] = p66
    p[60] = 0.8 * p[48] + 0.1 * (p[61] + p[67])
    p[64] = 0.8 * p[54] + 0.1 * (p[63] + p[65])
    return p


def rotation(yaw, pitch, roll):
    """Face rotation (degrees; scalars or arrays of N): [3, 3] or [N, 3, 3]. x to the image's right,
    y down, z away from the camera. Positive yaw moves the nose tip to the right, positive pitch
    moves it up."""
    y, p, r = (np.radians(np.asarray(v, dtype=np.float64)) for v in (yaw, pitch, roll))
    one, zero = np.ones_like(y), np.zeros_like(y)

    def mat(rows):
        return np.moveaxis(np.array(rows), (0, 1), (-2, -1))

    ry = mat([[np.cos(y), zero, -np.sin(y)], [zero, one, zero], [np.sin(y), zero, np.cos(y)]])
    rx = mat([[one, zero, zero], [zero, np.cos(p), np.sin(p)], [zero, -np.sin(p), np.cos(p)]])
    rz = mat([[np.cos(r), -np.sin(r), zero], [np.sin(r), np.cos(r), zero], [zero, zero, one]])
    return rz @ ry @ rx


def canonical(points):
    """Turns the face so that it is mirror-symmetric (no yaw, no roll) and level in depth (no pitch)."""
    pts = points - points.mean(axis=0)
    mirror = [mirror_index(i) for i in range(N68)]

    def asymmetry(yaw, roll):
        q = pts @ rotation(yaw, 0.0, roll).T
        m = q[mirror] * np.array([-1, 1, 1])
        return ((q - m) ** 2).sum()

    best = (0.0, 0.0)
    for step in (1.0, 0.1, 0.01):
        grid = [(best[0] + a * step, best[1] + b * step) for a in range(-15, 16) for b in range(-15, 16)]
        best = min(grid, key=lambda yr: asymmetry(*yr))
    pts = pts @ rotation(best[0], 0.0, best[1]).T
    # Pitch: eye corners and mouth corners at one depth.
    eyes, mouth = pts[[36, 45]].mean(axis=0), pts[[48, 54]].mean(axis=0)
    pitch = np.degrees(np.arctan2(mouth[2] - eyes[2], mouth[1] - eyes[1]))
    pts = pts @ rotation(0.0, -pitch, 0.0).T
    return pts


def normalise(p2):
    """[N, 68, 2] image points -> the estimator's input [N, 136]."""
    d = np.sqrt(((p2[:, EYE_L] - p2[:, EYE_R]) ** 2).sum(axis=1)) + EPS
    n = (p2 - p2[:, NOSE:NOSE + 1]) / d[:, None, None]
    return np.concatenate([n[:, :, 0], n[:, :, 1]], axis=1).astype(np.float32)


def synthesise(mean, modes, count, rng):
    """Random views: (inputs [count, 136], targets [count, 2] = pitch, yaw)."""
    base = canonical(to_points(mean))
    # The modes, expressed in the canonical frame (the same rotation applied to their vectors).
    centred = to_points(mean) - to_points(mean).mean(axis=0)
    rot, *_ = np.linalg.lstsq(centred, base, rcond=None)
    mode_pts = np.stack([to_points(m) for m in modes]) @ rot
    # Half the views are of the mirror-image face, so that the network treats both sides alike.
    mirror = [mirror_index(i) for i in range(N68)]
    flip = np.array([-1.0, 1.0, 1.0])
    mirrored = rng.random(count) < 0.5
    yaw = rng.uniform(-YAW_RANGE, YAW_RANGE, count)
    pitch = rng.uniform(-PITCH_RANGE, PITCH_RANGE, count)
    roll = rng.uniform(-ROLL_RANGE, ROLL_RANGE, count)
    weights = rng.normal(0.0, MODE_WEIGHT, (count, len(modes)))
    shapes = base[None] + np.einsum("nk,kpc->npc", weights, mode_pts)
    shapes[mirrored] = shapes[mirrored][:, mirror] * flip
    rots = rotation(yaw, pitch, roll)
    cam = np.einsum("nij,npj->npi", rots, shapes)
    # Pinhole camera 3 to 15 face widths away.
    dist = rng.uniform(120.0, 600.0, count)
    img = cam[:, :, :2] / (1.0 + cam[:, :, 2:3] / dist[:, None, None])
    eye = np.sqrt(((img[:, EYE_L] - img[:, EYE_R]) ** 2).sum(axis=1))
    img = img + rng.normal(0.0, NOISE, img.shape) * eye[:, None, None]
    return normalise(img), np.stack([pitch, yaw], axis=1).astype(np.float32)


class Mlp:
    def __init__(self, sizes, rng):
        self.w = [rng.normal(0, np.sqrt(1.0 / a), (a, b)).astype(np.float32) for a, b in zip(sizes[:-1], sizes[1:])]
        self.b = [np.zeros(b, np.float32) for b in sizes[1:]]

    def forward(self, x):
        acts = [x]
        for i, (w, b) in enumerate(zip(self.w, self.b)):
            x = x @ w + b
            if i < len(self.w) - 1:
                x = np.tanh(x)
            acts.append(x)
        return acts

    def train(self, x, y, rng, epochs, batch, lr=2e-3):
        params = self.w + self.b
        m = [np.zeros_like(p) for p in params]
        v = [np.zeros_like(p) for p in params]
        t = 0
        for epoch in range(epochs):
            order = rng.permutation(len(x))
            rate = lr * (0.5 * (1 + np.cos(np.pi * epoch / epochs)))
            for s in range(0, len(x), batch):
                idx = order[s:s + batch]
                acts = self.forward(x[idx])
                grad = 2.0 * (acts[-1] - y[idx]) / len(idx)
                gw, gb = [None] * len(self.w), [None] * len(self.b)
                for i in reversed(range(len(self.w))):
                    gw[i] = acts[i].T @ grad
                    gb[i] = grad.sum(axis=0)
                    if i > 0:
                        grad = (grad @ self.w[i].T) * (1 - acts[i] ** 2)
                t += 1
                for k, (p, g) in enumerate(zip(params, gw + gb)):
                    m[k] = 0.9 * m[k] + 0.1 * g
                    v[k] = 0.999 * v[k] + 0.001 * g * g
                    p -= rate * (m[k] / (1 - 0.9 ** t)) / (np.sqrt(v[k] / (1 - 0.999 ** t)) + 1e-8)

    def predict(self, x):
        return self.forward(x)[-1]


def annotated_faces(folder):
    """68-point annotations of dlib's example photographs: the estimator's inputs [N, 136]."""
    import glob
    import os
    import xml.etree.ElementTree as ET
    shapes = []
    for f in sorted(glob.glob(os.path.join(folder, "*_with_face_landmarks.xml"))):
        for box in ET.parse(f).getroot().iter("box"):
            pts = {int(p.get("name")): (float(p.get("x")), float(p.get("y"))) for p in box.iter("part")}
            if len(pts) == N68:
                shapes.append([pts[i] for i in range(N68)])
    return normalise(np.array(shapes, dtype=np.float64)) if shapes else None


def export(net, scale, path):
    nodes, inits = [], []
    x = "landmarks"
    for i, (w, b) in enumerate(zip(net.w, net.b)):
        last = i == len(net.w) - 1
        if last:
            w, b = w * scale, b * scale
        inits += [numpy_helper.from_array(w.astype(np.float32), f"w{i}"), numpy_helper.from_array(b.astype(np.float32), f"b{i}")]
        nodes.append(helper.make_node("MatMul", [x, f"w{i}"], [f"mm{i}"], name=f"matmul{i}"))
        out = "angles" if last else f"pre{i}"
        nodes.append(helper.make_node("Add", [f"mm{i}", f"b{i}"], [out], name=f"add{i}"))
        if not last:
            nodes.append(helper.make_node("Tanh", [out], [f"act{i}"], name=f"tanh{i}"))
            x = f"act{i}"
    graph = helper.make_graph(nodes, "head_pose",
                              [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, 136])],
                              [helper.make_tensor_value_info("angles", TensorProto.FLOAT, [1, 2])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="kv-head-pose")
    model.ir_version = 8
    model.doc_string = "pitch and yaw (degrees) from 68 normalised landmarks; trained on synthetic views of a 3-D face"
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--report", action="store_true", help="print the error on held-out synthetic views")
    ap.add_argument("--faces", help="folder of dlib's annotated example faces: their mean pitch becomes the zero")
    ap.add_argument("shape_model")
    ap.add_argument("output")
    args = ap.parse_args(argv)
    mean, modes = read_shape_model(args.shape_model)
    rng = np.random.default_rng(20240617)
    x, y = synthesise(mean, modes, SAMPLES + HELD_OUT, rng)
    scale = np.array([PITCH_RANGE, YAW_RANGE], np.float32)
    net = Mlp([136, *HIDDEN, 2], rng)
    net.train(x[:SAMPLES], y[:SAMPLES] / scale, rng, EPOCHS, BATCH)
    if args.report:
        err = np.abs(net.predict(x[SAMPLES:]) * scale - y[SAMPLES:])
        print(f"held_out_views: {HELD_OUT}")
        print(f"pitch_mean_abs_error: {err[:, 0].mean():.2f} deg")
        print(f"yaw_mean_abs_error: {err[:, 1].mean():.2f} deg")
        inner = (np.abs(y[SAMPLES:, 1]) < 45) & (np.abs(y[SAMPLES:, 0]) < 30)
        print(f"yaw_mean_abs_error_within_45: {err[inner, 1].mean():.2f} deg")
        print(f"pitch_mean_abs_error_within_30: {err[inner, 0].mean():.2f} deg")
    if args.faces:
        # Zero pitch: the model's eye and mouth corners at one depth is not how people face a
        # camera; the mean pitch of the annotated photographs (people facing the camera, on
        # average) is taken as level instead.
        faces = annotated_faces(args.faces)
        if faces is None or len(faces) < 10:
            raise SystemExit(f"{args.faces}: too few annotated faces")
        pred = net.predict(faces) * scale
        offset = float(pred[:, 0].mean())
        net.b[-1][0] -= offset / scale[0]
        print(f"annotated_faces: {len(faces)}, pitch zero moved by {offset:.1f} deg, mean yaw {pred[:, 1].mean():.1f} deg")
    export(net, scale, args.output)


if __name__ == "__main__":
    main(sys.argv[1:])
