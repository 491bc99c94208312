#!/usr/bin/python3
"""Networks and tables of the landmark tracker and of the two head-pose estimators.

  track_models.py <what> <output file>

landmarks       stand-in landmark network: input "input" 1x3x224x224 (planar RGB, ImageNet-normalised);
                outputs "landmarks" 1x68x2 (x, y in [-1, 1] over the input), "log_uncertainty" 1x68,
                "occlusion" 1x68
head_pose       stand-in head-pose network: input "landmarks" 1x136 (68 normalised x, then 68 y);
                output "angles" 1x2 (pitch, yaw in degrees)
uncert_mean     stand-in table: 68 numbers, one per line (CR LF), the mean uncertainty per landmark
uncert_std      stand-in table: 68 numbers, the deviation of the uncertainty per landmark
shape_model     the 3-D face shape model: 25 lines of 198 numbers (66 x, then 66 y, then 66 z): the mean
                shape, then 24 orthonormal modes of variation
reference_face  the level frontal 68-point reference face: 68 lines "x y" in pixels

The face geometry comes from the public 68-point annotations that Debian's libdlib19.1 package ships
(faces from PASCAL VOC 2011, iBUG 300-W markup): their Procrustes mean is fitted by a similarity onto
the rows the head-pose code relies on, and those rows are then kept exactly. The depth of the mean face
is a smooth head surface with a nose ridge, fitted to the depth of the same rows. The modes are the
principal components of the annotated faces around the mean (rigid motions projected out), with
plausible depth variations added. Everything is deterministic.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

import numpy as np
import onnx  # noqa: F401  (checked and written through onnx_graph)
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_graph  # noqa: E402  (the model tools' shared helpers)

FACES_DIR = "/usr/share/doc/libdlib19.1/examples/faces"
N68 = 68
# The 66-point set: the 68-point layout without the inner mouth corners 60 and 64.
SET66 = [i for i in range(N68) if i not in (60, 64)]

# Rows of the mean shape (66-set index: x, y, z) that the fit and the head position depend on.
SHAPE_ROWS = {
    0: (-20.6547, -5.6482, 21.3079),
    8: (1.6587, 22.9008, -4.5357),
    30: (-0.1111, -2.6207, -13.4075),
    33: (0.1423, 1.3526, -8.0184),
    36: (-12.5316, -9.7449, -0.9053),
    45: (11.0209, -11.4279, -0.7424),
}
# Rows of the frontal reference face (68-point index: x, y), pixels.
REFERENCE_ROWS = {
    0: (138.957, 248.077),
    8: (225.409, 384.642),
    16: (311.608, 247.445),
    30: (228.756, 270.725),
    36: (173.78, 237.858),
    45: (278.971, 237.44),
}


def mirror_index(i):
    """The 68-point index of the point mirrored about the face's vertical mid-line."""
    if i <= 16:
        return 16 - i
    if i <= 26:
        return 43 - i
    if i <= 30:
        return i
    if i <= 35:
        return 66 - i
    eyes = {36: 45, 37: 44, 38: 43, 39: 42, 40: 47, 41: 46}
    eyes.update({v: k for k, v in eyes.items()})
    if i in eyes:
        return eyes[i]
    if i <= 59:
        outer = {48: 54, 49: 53, 50: 52, 51: 51, 55: 59, 56: 58, 57: 57}
        outer.update({v: k for k, v in outer.items()})
        return outer[i]
    inner = {60: 64, 61: 63, 62: 62, 65: 67, 66: 66}
    inner.update({v: k for k, v in inner.items()})
    return inner[i]


def load_annotated_faces():
    files = sorted(glob.glob(os.path.join(FACES_DIR, "*_with_face_landmarks.xml")))
    if not files:
        raise SystemExit("no 68-point annotations under %s (install libdlib19.1)" % FACES_DIR)
    shapes = []
    for f in files:
        for box in ET.parse(f).getroot().iter("box"):
            pts = {int(p.get("name")): (float(p.get("x")), float(p.get("y"))) for p in box.iter("part")}
            if len(pts) == N68:
                shapes.append(np.array([pts[i] for i in range(N68)], dtype=np.float64))
    if len(shapes) < 30:
        raise SystemExit("too few annotated faces (%d)" % len(shapes))
    return shapes


def similarity(src, dst):
    """Least-squares similarity (scale s, rotation R, translation t) with dst ~ s * src @ R.T + t."""
    mu_s, mu_d = src.mean(0), dst.mean(0)
    a, b = src - mu_s, dst - mu_d
    u, sig, vt = np.linalg.svd(b.T @ a)
    d = np.ones(len(sig))
    d[-1] = np.sign(np.linalg.det(u @ vt))
    r = u @ np.diag(d) @ vt
    s = (sig * d).sum() / (a ** 2).sum()
    return s, r, mu_d - s * mu_s @ r.T


def apply(sim, pts):
    s, r, t = sim
    return s * pts @ r.T + t


def procrustes_mean(shapes):
    """Generalised Procrustes mean of 2-D shapes, symmetrised about the vertical axis."""
    mean = shapes[0] - shapes[0].mean(0)
    mean /= np.linalg.norm(mean)
    for _ in range(20):
        aligned = [apply(similarity(s, mean), s) for s in shapes]
        new = np.mean(aligned, axis=0)
        new -= new.mean(0)
        new /= np.linalg.norm(new)
        ref = similarity(new, mean)
        new = apply(ref, new)
        if np.abs(new - mean).max() < 1e-12:
            break
        mean = new
    # Level it (outer eye corners horizontal) and make it left-right symmetric.
    eye = mean[45] - mean[36]
    ang = -np.arctan2(eye[1], eye[0])
    c, s = np.cos(ang), np.sin(ang)
    mean = mean @ np.array([[c, s], [-s, c]])
    mirrored = np.array([[-mean[mirror_index(i)][0], mean[mirror_index(i)][1]] for i in range(N68)])
    mean = 0.5 * (mean + mirrored)
    aligned = [apply(similarity(s_, mean), s_) for s_ in shapes]
    return mean, aligned


def fit_onto_rows(mean2d, rows):
    idx = sorted(rows)
    sim = similarity(mean2d[idx], np.array([rows[i][:2] for i in idx]))
    return apply(sim, mean2d), sim


def face_depth(xy66):
    """Depth of the mean face: a head surface (an elliptic cylinder, coming forward towards the
    chin) fitted to the given rows, a nose ridge and the lips in front of it."""
    x, y = xy66[:, 0], xy66[:, 1]
    anchors = [0, 8, 36, 45, 16]
    anchor_z = np.array([SHAPE_ROWS[0][2], SHAPE_ROWS[8][2], SHAPE_ROWS[36][2], SHAPE_ROWS[45][2],
                         SHAPE_ROWS[0][2]])
    best = None
    for half_width in np.linspace(21.0, 40.0, 191):
        curve = np.sqrt(np.clip(1.0 - (x / half_width) ** 2, 0.0, None))
        base = np.stack([np.ones(66), -curve, y], axis=1)
        coef, *_ = np.linalg.lstsq(base[anchors], anchor_z, rcond=None)
        err = np.abs(base[anchors] @ coef - anchor_z).max()
        if coef[1] > 0 and (best is None or err < best[0]):
            best = (err, base @ coef)
    z = best[1].copy()
    # Nose ridge from the bridge (27) to the tip (30); the nostril base (31-35) between the tip's
    # depth and its centre's row (33), the wings further back.
    tip = SHAPE_ROWS[30][2]
    bridge = z[27] - 2.0
    for i, k in zip(range(27, 31), (0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0)):
        z[i] = bridge + k * (tip - bridge)
    centre = SHAPE_ROWS[33][2]
    for i, k in ((31, 0.4), (32, 0.85), (33, 1.0), (34, 0.85), (35, 0.4)):
        z[i] = z[i] + k * (centre - z[i]) if i != 33 else centre
    # Lips a little in front of the surface, most at the middle.
    for i in range(48, 66):
        z[i] -= 2.0 * np.exp(-x[i] ** 2 / 40.0)
    return z


def shape_model():
    faces = load_annotated_faces()
    mean2d, aligned = procrustes_mean(faces)
    xy68, sim = fit_onto_rows(mean2d, SHAPE_ROWS)
    xy66 = xy68[SET66].copy()
    for i, (px, py, _) in SHAPE_ROWS.items():
        xy66[i] = (px, py)
    z = face_depth(xy66)
    for i, (_, _, pz) in SHAPE_ROWS.items():
        z[i] = pz
    mean = np.concatenate([xy66[:, 0], xy66[:, 1], z])

    # Plausible shapes: each annotated face in the model's frame, with a depth drawn around the
    # mean face's (overall depth, nose length, a gentle tilt of the surface).
    rng = np.random.default_rng(20240611)
    nose = np.zeros(66)
    nose[27:36] = z[27:36] - np.interp(np.arange(27, 36), [27, 35], [z[27], z[35]])
    samples = []
    for face in aligned:
        f = apply(sim, face)[SET66]
        for _ in range(6):
            dz = (rng.normal(0, 0.08) * (z - z.mean()) + rng.normal(0, 0.15) * nose
                  + rng.normal(0, 0.03) * (xy66[:, 1] - xy66[:, 1].mean()) * np.abs(xy66[:, 0]) / 20.0)
            samples.append(np.concatenate([f[:, 0], f[:, 1], z + dz]) - mean)
    data = np.array(samples)

    # Project out the rigid motions of the mean (translations, scale, small rotations).
    mx, my, mz = mean[:66], mean[66:132], mean[132:]
    one, zero = np.ones(66), np.zeros(66)
    rigid = np.array([
        np.concatenate([one, zero, zero]), np.concatenate([zero, one, zero]), np.concatenate([zero, zero, one]),
        mean, np.concatenate([zero, -mz, my]), np.concatenate([mz, zero, -mx]), np.concatenate([-my, mx, zero]),
    ])
    q, _ = np.linalg.qr(rigid.T)
    data = data - (data @ q) @ q.T
    _, _, vt = np.linalg.svd(data, full_matrices=False)
    modes = vt[:24]
    for k in range(24):
        if modes[k][np.argmax(np.abs(modes[k]))] < 0:
            modes[k] = -modes[k]
    return mean, modes


def reference_face():
    faces = load_annotated_faces()
    mean2d, _ = procrustes_mean(faces)
    ref, _ = fit_onto_rows(mean2d, REFERENCE_ROWS)
    for i, (px, py) in REFERENCE_ROWS.items():
        ref[i] = (px, py)
    return ref


def crop_template():
    """Where the stand-in network puts the 68 points in its input ([-1, 1] both ways): the mean face
    spanning [-2/3, 2/3] in x with the chin at 2/3, which is where the tracker's crop places a face."""
    mean2d, _ = procrustes_mean(load_annotated_faces())
    span = mean2d[:, 0].max() - mean2d[:, 0].min()
    t = mean2d * (4.0 / 3.0) / span
    t[:, 0] -= 0.5 * (t[:, 0].max() + t[:, 0].min())
    t[:, 1] += 2.0 / 3.0 - t[:, 1].max()
    return t


def save_model(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", onnx_graph.OPSET)],
                              producer_name="kv-model-tools")
    model.ir_version = onnx_graph.IR_VERSION
    model.doc_string = "stand-in: right interface, meaningless results"
    onnx_graph.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def landmarks_net():
    rng = np.random.default_rng(68)
    cells = 3 * 14 * 14
    w = (rng.normal(0.0, 1.0, (cells, 272)) * 0.5 / np.sqrt(cells)).astype(np.float32)
    b = rng.normal(0.0, 0.1, 272).astype(np.float32)
    template = crop_template().astype(np.float32).reshape(136)
    inits = [
        const("w", w), const("b", b), const("flat", np.array([1, cells], dtype=np.int64)),
        const("pts_shape", np.array([1, 68, 2], dtype=np.int64)),
        const("s0", np.array([0], dtype=np.int64)), const("s136", np.array([136], dtype=np.int64)),
        const("s204", np.array([204], dtype=np.int64)), const("s272", np.array([272], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        const("pt_gain", np.float32(0.05)), const("template", template.reshape(1, 136)),
        const("unc_gain", np.float32(0.5)), const("unc_bias", np.float32(-1.0)),
        const("occ_gain", np.float32(0.45)), const("occ_bias", np.float32(0.35)),
    ]
    nodes = [
        helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[16, 16], strides=[16, 16]),
        helper.make_node("Reshape", ["pooled", "flat"], ["feat"]),
        helper.make_node("MatMul", ["feat", "w"], ["mm"]),
        helper.make_node("Add", ["mm", "b"], ["pre"]),
        helper.make_node("Tanh", ["pre"], ["t"]),
        helper.make_node("Slice", ["t", "s0", "s136", "axis1"], ["t_pts"]),
        helper.make_node("Slice", ["t", "s136", "s204", "axis1"], ["t_unc"]),
        helper.make_node("Slice", ["t", "s204", "s272", "axis1"], ["t_occ"]),
        helper.make_node("Mul", ["t_pts", "pt_gain"], ["pts_off"]),
        helper.make_node("Add", ["pts_off", "template"], ["pts_flat"]),
        helper.make_node("Reshape", ["pts_flat", "pts_shape"], ["landmarks"]),
        helper.make_node("Mul", ["t_unc", "unc_gain"], ["unc_s"]),
        helper.make_node("Add", ["unc_s", "unc_bias"], ["log_uncertainty"]),
        helper.make_node("Mul", ["t_occ", "occ_gain"], ["occ_s"]),
        helper.make_node("Add", ["occ_s", "occ_bias"], ["occlusion"]),
    ]
    graph = helper.make_graph(
        nodes, "landmarks_stand_in",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, 68, 2]),
         helper.make_tensor_value_info("log_uncertainty", TensorProto.FLOAT, [1, 68]),
         helper.make_tensor_value_info("occlusion", TensorProto.FLOAT, [1, 68])],
        inits)
    return graph


def head_pose_net():
    rng = np.random.default_rng(136)
    w = (rng.normal(0.0, 1.0, (136, 2)) * 0.3).astype(np.float32)
    inits = [const("w", w), const("scale", np.array([30.0, 45.0], dtype=np.float32))]
    nodes = [
        helper.make_node("MatMul", ["landmarks", "w"], ["mm"]),
        helper.make_node("Tanh", ["mm"], ["t"]),
        helper.make_node("Mul", ["t", "scale"], ["angles"]),
    ]
    return helper.make_graph(
        nodes, "head_pose_stand_in",
        [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, 136])],
        [helper.make_tensor_value_info("angles", TensorProto.FLOAT, [1, 2])],
        inits)


def fmt(v):
    return "%.9g" % np.float32(v)


def write_text(path, lines, newline="\n"):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="") as f:
        for line in lines:
            f.write(line + newline)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    what, out = sys.argv[1], sys.argv[2]
    if what == "landmarks":
        save_model(landmarks_net(), out)
    elif what == "head_pose":
        save_model(head_pose_net(), out)
    elif what == "uncert_mean":
        rng = np.random.default_rng(6801)
        write_text(out, [fmt(np.exp(-1.0) * rng.uniform(0.95, 1.05)) for _ in range(N68)], "\r\n")
    elif what == "uncert_std":
        rng = np.random.default_rng(6802)
        write_text(out, [fmt(rng.uniform(0.035, 0.045)) for _ in range(N68)], "\r\n")
    elif what == "shape_model":
        mean, modes = shape_model()
        write_text(out, [" ".join(fmt(v) for v in row) for row in [mean] + list(modes)])
    elif what == "reference_face":
        write_text(out, [fmt(x) + " " + fmt(y) for x, y in reference_face()])
    else:
        raise SystemExit("unknown output: " + what)


if __name__ == "__main__":
    main()
