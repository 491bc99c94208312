#!/usr/bin/python3
"""Head-pose network: 68 normalised landmarks in, pitch and yaw in degrees out.

  head_pose.py [--report] [--faces FOLDER [--mesh <points.onnx> <kv_onnx_run>]] <bundle.task> <map.txt> <output.onnx>
  head_pose.py --self-test <bundle.task> <map.txt>
  head_pose.py --check <points.onnx> <kv_onnx_run> <faces folder> <bundle.task> <map.txt> <network.onnx> <reference.txt>

The face is the canonical 3-D face of the face landmarker bundle (its geometry metadata), and its 68
points are made from its vertices exactly as the landmark network makes them from the mesh's points
(the blend weights of <map.txt>, written by face_mesh.py fit). So the training views behave as the
tracker's points do: the same outline points, the same blends of depth.

The network is trained here, with numpy, on synthetic views of that face: its 68 points with random
changes of proportion (width, height, depth, jaw), turned by a known yaw, pitch and roll, seen
through a pinhole camera at a random distance, with noise on every landmark. With --mesh, the faces
also carry the shapes of real faces (identity and expression: the mesh's 3-D points on every face of
the example photographs of --faces and their mirror images, carried onto the canonical face by its
rigid points), so that a smile or an open mouth does not read as pitch, and every view carries the
mesh's mirror gap of one of those faces (how the face in a mirror photograph differs from the mirror
image of the face in the photograph), so that yaw does not follow it. Its input is what the
head-pose estimator feeds it: the 68 points relative to the nose tip (30), divided by the distance of
the outer eye corners (36, 45), laid out as 68 x then 68 y. Its outputs are pitch (positive: the face
turned down, the sign of the shape model's fit and of the gaze) and yaw (positive: the face turned towards the image's right side), in degrees; zero is
the canonical face looking straight into the camera.

  input 'landmarks' 1x136 float;  output 'angles' 1x2 float (pitch, yaw)

--report prints the error on held-out synthetic views. --check compares the network with the pose
the mesh's own 3-D points imply (a rotation fitted between the canonical face and the mesh's 468 face
points, and one fitted on its rigid points only) on dlib's annotated example photographs and their
mirror images, and on the faces of the two photographs without annotations. Everything is seeded: the
same inputs give the same network.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_mesh  # noqa: E402

N68 = 68
SET66 = [i for i in range(N68) if i not in (60, 64)]
NOSE, EYE_R, EYE_L = 30, 36, 45
EPS = 1.1920928955078125e-7

YAW_RANGE, PITCH_RANGE, ROLL_RANGE = 70.0, 45.0, 35.0
NOISE = 0.02          # landmark noise, in outer-eye-corner distances
OUTLINE_NOISE = 0.08  # noise of the jaw outline points
HIDDEN = (128, 64)
SAMPLES, HELD_OUT = 60000, 20000
EPOCHS, BATCH = 12, 256
REAL_SHARE, REAL_SCALE = 0.8, 1.5  # views with a real face's shape; its largest scale
GAP_SCALE = 5.0                    # largest size of the mesh's mirror gap on a view


def mirror_index(i):
    """The 68-point index mirrored about the face's vertical mid-line."""
    pairs = {}
    for a, b in [(0, 16), (1, 15), (2, 14), (3, 13), (4, 12), (5, 11), (6, 10), (7, 9), (17, 26), (18, 25), (19, 24),
                 (20, 23), (21, 22), (31, 35), (32, 34), (36, 45), (37, 44), (38, 43), (39, 42), (40, 47), (41, 46),
                 (48, 54), (49, 53), (50, 52), (55, 59), (56, 58), (60, 64), (61, 63), (65, 67)]:
        pairs[a], pairs[b] = b, a
    return pairs.get(i, i)


def canonical_points(bundle, map_path):
    """The canonical face's 68 points (camera frame: x right, y down, z away from the camera), made
    from its vertices with the landmark network's blend weights; centred."""
    vertices, _ = face_mesh.canonical_face(bundle)
    cam = vertices * np.array([1.0, -1.0, -1.0])
    idx, wts = face_mesh.read_map(map_path)
    pts = np.einsum("jk,jkc->jc", wts, cam[idx])
    return pts - pts.mean(axis=0), cam


class Turning:
    """The part of the landmark network's blends that follows the mesh's yaw (the outline): the
    canonical face's 68 points for t, t^2, ... of face_mesh.yaw_powers ([powers, 68, 3]; they
    sum to zero weight, so need no centring) and the mesh's yaw reading of a turned canonical face."""

    def __init__(self, bundle, map_path):
        vertices, _ = face_mesh.canonical_face(bundle)
        cam = vertices * np.array([1.0, -1.0, -1.0])
        idx, _, turn = face_mesh.read_map(map_path, turn=True)
        self.points = np.einsum("tjk,jkc->tjc", turn, cam[idx])
        _, self.pairs = face_mesh.canonical_geometry(bundle)
        self.cam = cam

    def offsets(self, rots):
        """[N, 68, 3]: what the yaw-dependent blends add to the 68 points of the canonical face turned
        by rots [N, 3, 3], before the turn; the yaw as the network reads it from the turned face."""
        used = np.unique(self.pairs)
        where = np.searchsorted(used, self.pairs)
        out = np.zeros((len(rots), N68, 3))
        for s in range(0, len(rots), 10000):
            turned = np.einsum("nij,pj->npi", rots[s:s + 10000], self.cam[used])
            yaw = face_mesh.mesh_yaw(turned, where)
            powers = face_mesh.yaw_powers(yaw, len(self.points))
            out[s:s + 10000] = np.einsum("nt,tjc->njc", powers[:, 1:], self.points)
        return out


EYE_CORNERS = [33, 133, 362, 263]  # canonical face vertices: outer and inner corners of both eyes


def rigid_points(canonical):
    """The canonical face's vertices that expressions leave in place: the forehead above the brows,
    the temples (beside and above the eyes, outside the brows' outer ends), the nose's ridge from
    between the eyes to the tip, and the four eye corners. Not the brows, lids, cheeks, lips or jaw.
    canonical: [468, 3] in the camera frame (y down), in the canonical face's units (centimetres)."""
    x, y = canonical[:, 0], canonical[:, 1]
    forehead = y < -6.0
    temples = (np.abs(x) > 6.2) & (y > -6.0) & (y < -1.0)
    ridge = (np.abs(x) < 0.6) & (y > -4.5) & (y < 0.6)
    return np.union1d(np.where(forehead | temples | ridge)[0], EYE_CORNERS)


def similarity(points, canonical):
    """Least-squares (scale, rotation, shift) carrying canonical onto points ([P, 3] each)."""
    ca, pa = canonical.mean(axis=0), points.mean(axis=0)
    a, b = canonical - ca, points - pa
    u, sv, vt = np.linalg.svd(b.T @ a)
    d = np.diag([1.0, 1.0, np.sign(np.linalg.det(u @ vt))])
    r = u @ d @ vt
    s = (sv * np.diag(d)).sum() / (a ** 2).sum()
    return s, r, pa - s * r @ ca


# Where the library's detector finds the faces of dlib's example photographs that carry no 68-point
# annotation (left, top, width): the first crop of each, before the mesh's own points place it.
UNANNOTATED = {
    "Tom_Cruise_avp_2014_4.jpg": [(81, 167, 407)],
    "bald_guys.jpg": [(68, 660, 155), (1458, 74, 279), (68, 37, 148), (868, 367, 161), (558, 392, 167),
                      (68, 1252, 167), (1079, 1270, 161), (1110, 1046, 130), (769, 772, 161), (546, 56, 173),
                      (384, 766, 217), (55, 953, 136), (1452, 1314, 111), (328, 423, 130), (55, 342, 155),
                      (1061, 722, 167), (359, 1196, 179), (335, 24, 111), (1824, 404, 105), (868, 62, 155),
                      (1799, 1283, 136), (775, 1202, 161), (322, 211, 111), (1638, 672, 99)],
}


def crop_points(u, box):
    """The mesh's [V, 68, 2] crop coordinates in [-1, 1] -> frame pixels of the crops box [V, 4]."""
    box = np.asarray(box, np.float64)
    return np.stack([(u[..., 0] + 1.0) * box[:, None, 2] / 2.0 + box[:, None, 0],
                     (u[..., 1] + 1.0) * box[:, None, 3] / 2.0 + box[:, None, 1]], axis=-1)


class MeshOnPhotographs:
    """The mesh's 3-D points on every face of dlib's example photographs and on the face in the mirror
    image of its photograph: the annotated faces in the crop the tracker places from their
    annotations, the others (UNANNOTATED) in the crop it places from the mesh's own points after
    three frames. mesh [2F, 478, 3] and points [2F, 68, 2] (the landmark network's 68 points), in
    pixels about the crop's centre, each face followed by its mirror image; names [F]."""

    def __init__(self, points_model, runner, folder, bundle, map_path, unannotated=True):
        idx, wts, turn = face_mesh.read_map(map_path, turn=True)
        _, pairs = face_mesh.canonical_geometry(bundle)

        def run(tensors):
            out = face_mesh.run_graph(runner, points_model, tensors, 478 * 3 + 1)
            mesh = out[:, :1434].reshape(-1, 478, 3)
            return mesh, face_mesh.map_points(mesh, idx, wts, turn, pairs)

        frames, faces = {}, []
        for path, pts in face_mesh.annotated_faces(folder):
            faces.append((path, pts))
        for name, boxes in (UNANNOTATED.items() if unannotated else ()):
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                continue
            frames[path] = face_mesh.read_image(path)
            crops = [face_mesh.clip_box(int(x - w / 4), int(y - w / 4), int(1.5 * w), frames[path].shape)
                     for x, y, w in boxes]
            for _ in range(3):
                _, p68 = run([face_mesh.network_input(frames[path], b) for b in crops])
                pts = crop_points(p68, crops)
                crops = [face_mesh.net_box_from_points(p, frames[path].shape) for p in pts]
            faces += [(path, p) for p in pts]
        tensors, boxes = [], []
        for path, pts in faces:
            if path not in frames:
                frames[path] = face_mesh.read_image(path)
            for t, _, box, _ in face_mesh.face_views_of(frames[path], pts):
                tensors.append(t)
                boxes.append(box)
        if len(tensors) != 2 * len(faces):
            raise SystemExit("a face of the example photographs has no crop")
        mesh, points = run(tensors)
        # In pixels (a crop clipped at the frame's edge is stretched to the network's square input);
        # depth in the crop's width.
        half = np.asarray(boxes, np.float64)[:, 2:4] / 2.0
        self.mesh = mesh * np.concatenate([half, half[:, :1]], axis=1)[:, None, :]
        self.points = points * half[:, None, :]
        self.names = [os.path.basename(path) for path, _ in faces]


def real_shapes(mesh, cam, idx, wts):
    """What real faces add to the canonical face's 68 points: each mesh [V, 478, 3] carried onto the
    canonical face by the similarity that best fits its rigid points, less the canonical face, made
    into 68 points with the landmark network's blends: [V, 68, 3] (identity and expression, no pose)."""
    rigid = rigid_points(cam)
    out = np.zeros((len(mesh), N68, 3))
    for v, m in enumerate(mesh):
        s, r, t = similarity(m[rigid], cam[rigid])
        back = ((m[:468] - t) @ r) / s
        out[v] = np.einsum("jk,jkc->jc", wts, (back - cam)[idx])
    return out


def mirror_gaps(points):
    """The mesh's mirror non-equivariance in the estimator's input: the face in the mirror photograph
    less the mirror image of the face in the photograph, [F, 136] for points [2F, 68, 2]."""
    x = normalise(points)
    return x[1::2] - x[0::2] @ mirror_matrix()


def rotation(yaw, pitch, roll):
    """Face rotation (degrees; scalars or arrays of N): [3, 3] or [N, 3, 3]. x to the image's right,
    y down, z away from the camera. Positive yaw moves the nose tip to the right, positive pitch
    moves it down."""
    y, p, r = (np.radians(np.asarray(v, dtype=np.float64)) for v in (yaw, pitch, roll))
    one, zero = np.ones_like(y), np.zeros_like(y)

    def mat(rows):
        return np.moveaxis(np.array(rows), (0, 1), (-2, -1))

    ry = mat([[np.cos(y), zero, -np.sin(y)], [zero, one, zero], [np.sin(y), zero, np.cos(y)]])
    rx = mat([[one, zero, zero], [zero, np.cos(p), -np.sin(p)], [zero, np.sin(p), np.cos(p)]])
    rz = mat([[np.cos(r), -np.sin(r), zero], [np.sin(r), np.cos(r), zero], [zero, zero, one]])
    return rz @ ry @ rx


def normalise(p2):
    """[N, 68, 2] image points -> the estimator's input [N, 136]."""
    d = np.sqrt(((p2[:, EYE_L] - p2[:, EYE_R]) ** 2).sum(axis=1)) + EPS
    n = (p2 - p2[:, NOSE:NOSE + 1]) / d[:, None, None]
    return np.concatenate([n[:, :, 0], n[:, :, 1]], axis=1).astype(np.float32)


def synthesise(base, count, rng, turning=None, real=None, gaps=None):
    """Random views: (inputs [count, 136], targets [count, 2] = pitch, yaw). With turning (a
    Turning), the outline follows each view's yaw as the landmark network's does. With real
    (real_shapes [V, 68, 3]), most faces carry a real face's identity and expression (a mix of two,
    scaled); with gaps (mirror_gaps [F, 136]), every view carries one of them, of random size and sign
    (up to GAP_SCALE times its own), turned with the view's roll."""
    mirror = [mirror_index(i) for i in range(N68)]
    flip = np.array([-1.0, 1.0, 1.0])
    yaw = rng.uniform(-YAW_RANGE, YAW_RANGE, count)
    pitch = rng.uniform(-PITCH_RANGE, PITCH_RANGE, count)
    roll = rng.uniform(-ROLL_RANGE, ROLL_RANGE, count)
    # Faces differ: proportions across, down and in depth, a longer or shorter jaw and chin,
    # a little asymmetry; half the views are of the mirror-image face.
    width = np.exp(rng.normal(0.0, 0.06, count))
    height = np.exp(rng.normal(0.0, 0.06, count))
    depth = np.exp(rng.normal(0.0, 0.12, count))
    shapes = base[None] * np.stack([width, height, depth], axis=1)[:, None, :]
    jaw = np.zeros(N68)
    jaw[:17] = np.exp(-((np.arange(17) - 8) / 5.0) ** 2)
    shapes[:, :, 1] += rng.normal(0.0, 0.04, count)[:, None] * jaw[None] * np.ptp(base[:, 1])
    shapes += rng.normal(0.0, 0.01, shapes.shape) * np.ptp(base[:, 0])
    if real is not None:
        # Identity and expression of real faces: two of them mixed, scaled up to REAL_SCALE.
        a, b = rng.integers(0, len(real), count), rng.integers(0, len(real), count)
        mix = rng.uniform(0.0, 1.0, count)[:, None, None]
        size = rng.uniform(0.0, REAL_SCALE, count) * (rng.random(count) < REAL_SHARE)
        shapes += size[:, None, None] * (mix * real[a] + (1.0 - mix) * real[b]) * \
            np.stack([width, height, depth], axis=1)[:, None, :]
    mirrored = rng.random(count) < 0.5
    shapes[mirrored] = shapes[mirrored][:, mirror] * flip
    rots = rotation(yaw, pitch, roll)
    if turning is not None:
        # A mirror-image face turned by a rotation has the outline of the face turned by the mirror
        # image of that rotation, mirrored.
        flipped = rots * np.outer(flip, flip)[None]
        offsets = turning.offsets(np.where(mirrored[:, None, None], flipped, rots))
        offsets[mirrored] = offsets[mirrored][:, mirror] * flip
        shapes += offsets * np.stack([width, height, depth], axis=1)[:, None, :]
    cam = np.einsum("nij,npj->npi", rots, shapes)
    # Pinhole camera 3 to 15 face widths away.
    face_width = np.ptp(base[:, 0])
    dist = rng.uniform(3.0, 15.0, count) * face_width
    img = cam[:, :, :2] / (1.0 + cam[:, :, 2:3] / dist[:, None, None])
    eye = np.sqrt(((img[:, EYE_L] - img[:, EYE_R]) ** 2).sum(axis=1))
    # The outline (jaw) points follow the face's silhouette and move most between a photograph and
    # its mirror image: more noise there, so that the angles rest on the inner points.
    noise = np.full(N68, NOISE)
    noise[:17] = OUTLINE_NOISE
    img = img + rng.normal(0.0, 1.0, img.shape) * noise[None, :, None] * eye[:, None, None]
    if gaps is not None:
        # Where the mesh puts the points of a mirror photograph apart from the mirror image of the
        # photograph's: part of no pose, so no part of the answer.
        g = gaps[rng.integers(0, len(gaps), count)].reshape(count, 2, N68).transpose(0, 2, 1)
        size = rng.uniform(-GAP_SCALE, GAP_SCALE, count)
        r = np.radians(roll)
        turn = np.stack([np.stack([np.cos(r), -np.sin(r)], axis=1), np.stack([np.sin(r), np.cos(r)], axis=1)], axis=1)
        img = img + size[:, None, None] * np.einsum("nij,npj->npi", turn, g) * eye[:, None, None]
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


def mirror_matrix():
    """136 x 136: the estimator's input of the mirror image of a face (x negated, left and right
    points exchanged; the nose tip and the eye-corner distance stay)."""
    m = np.zeros((136, 136), np.float32)
    for i in range(N68):
        j = mirror_index(i)
        m[j, i] = -1.0
        m[N68 + j, N68 + i] = 1.0
    return m


def predict_symmetric(net, x):
    """The exported network's answer: the network run on the face and on its mirror image; pitch the
    mean of both, yaw half their difference. So a face and its mirror image read opposite yaws of
    one size and one pitch."""
    a, b = net.predict(x), net.predict(x @ mirror_matrix())
    return np.stack([(a[:, 0] + b[:, 0]) / 2.0, (a[:, 1] - b[:, 1]) / 2.0], axis=1)


def export(net, scale, path):
    nodes, inits = [], []
    # Rows: the face, then its mirror image.
    inits.append(numpy_helper.from_array(mirror_matrix(), "mirror"))
    nodes.append(helper.make_node("MatMul", ["landmarks", "mirror"], ["mirrored"], name="mirror"))
    nodes.append(helper.make_node("Concat", ["landmarks", "mirrored"], ["both"], name="both", axis=0))
    x = "both"
    for i, (w, b) in enumerate(zip(net.w, net.b)):
        last = i == len(net.w) - 1
        if last:
            w, b = w * scale, b * scale
        inits += [numpy_helper.from_array(w.astype(np.float32), f"w{i}"), numpy_helper.from_array(b.astype(np.float32), f"b{i}")]
        nodes.append(helper.make_node("MatMul", [x, f"w{i}"], [f"mm{i}"], name=f"matmul{i}"))
        out = f"pre{i}"
        nodes.append(helper.make_node("Add", [f"mm{i}", f"b{i}"], [out], name=f"add{i}"))
        if not last:
            nodes.append(helper.make_node("Tanh", [out], [f"act{i}"], name=f"tanh{i}"))
            x = f"act{i}"
    # [2, 2] -> [1, 4] (pitch, yaw of the face, pitch, yaw of the mirror image) -> [1, 2].
    inits.append(numpy_helper.from_array(np.array([1, 4], np.int64), "flat"))
    inits.append(numpy_helper.from_array(np.array([[0.5, 0.0], [0.0, 0.5], [0.5, 0.0], [0.0, -0.5]], np.float32), "combine"))
    nodes.append(helper.make_node("Reshape", [out, "flat"], ["pair"], name="pair"))
    nodes.append(helper.make_node("MatMul", ["pair", "combine"], ["angles"], name="combine"))
    graph = helper.make_graph(nodes, "head_pose",
                              [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, 136])],
                              [helper.make_tensor_value_info("angles", TensorProto.FLOAT, [1, 2])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kv-head-pose")
    model.ir_version = 8
    model.doc_string = ("pitch and yaw (degrees) from 68 normalised landmarks, the same for a face and its mirror "
                        "image (yaw of opposite sign); trained on synthetic views of a 3-D face")
    onnx.checker.check_model(model)
    onnx.save(model, path)


def angles_of(r):
    """(pitch, yaw, roll) in degrees of a rotation made by rotation(yaw, pitch, roll)."""
    yaw = np.degrees(np.arcsin(np.clip(r[2, 0], -1.0, 1.0)))
    pitch = np.degrees(np.arctan2(r[2, 1], r[2, 2]))
    roll = np.degrees(np.arctan2(r[1, 0], r[0, 0]))
    return pitch, yaw, roll


def mesh_pose(points, canonical):
    """The rotation of the canonical face that best carries it onto the mesh's 3-D points (least
    squares with scale and shift): (pitch, yaw, roll) in degrees."""
    return angles_of(similarity(points, canonical)[1])


def procrustes_roll(reference, points):
    """The head-pose estimator's roll: Procrustes alignment of the reference face onto the points."""
    x = points - points.mean(axis=0)
    y = reference - reference.mean(axis=0)
    x /= np.linalg.norm(x)
    y /= np.linalg.norm(y)
    u, _, vt = np.linalg.svd(x.T @ y)
    r = vt.T @ u.T
    return np.degrees(np.arctan2(r[1, 0], r[0, 0]))


def load_network(path):
    """The exported network's layers (MatMul weights and biases in order)."""
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    net = Mlp.__new__(Mlp)
    net.w = [inits[f"w{i}"] for i in range(len(HIDDEN) + 1)]
    net.b = [inits[f"b{i}"] for i in range(len(HIDDEN) + 1)]
    return net


def fit_figures(pred, truth):
    """Mean absolute error and slope of pred against truth, one column: (mae, slope)."""
    return np.abs(pred - truth).mean(), np.polyfit(truth, pred, 1)[0]


def check(points_model, runner, folder, bundle, map_path, network, reference_path):
    seen = MeshOnPhotographs(points_model, runner, folder, bundle, map_path)
    _, canonical = canonical_points(bundle, map_path)
    rigid = rigid_points(canonical)
    pred = predict_symmetric(load_network(network), normalise(seen.points))
    everything = np.array([mesh_pose(m[:468], canonical) for m in seen.mesh])
    steady = np.array([mesh_pose(m[rigid], canonical[rigid]) for m in seen.mesh])
    annotated = np.repeat([n not in UNANNOTATED for n in seen.names], 2)
    reference = np.loadtxt(reference_path)
    ok = True
    # The annotated faces and their mirror images: against the pose of all the mesh's points (which
    # moves with the mouth and jaw) and of its rigid points.
    for truth, what in ((everything, "the_mesh"), (steady, "the_mesh_rigid_points")):
        for k, name in ((0, "pitch"), (1, "yaw")):
            t = truth[annotated, k]
            mae, slope = fit_figures(pred[annotated, k], t)
            print(f"{name}_mean_abs_error_against_{what}: {mae:.2f} deg (slope {slope:.2f}, mesh {name} "
                  f"{t.min():.0f} to {t.max():.0f} deg)")
            ok = ok and mae <= 5.0 and 0.8 <= slope <= 1.2
    p = pred[annotated]
    roll = np.array([procrustes_roll(reference, q) for q in seen.points[annotated]])
    yaw_gap = np.abs(p[0::2, 1] + p[1::2, 1])
    roll_gap = np.abs(roll[0::2] + roll[1::2])
    print(f"mirror_images_yaw_sum: mean {yaw_gap.mean():.2f} deg, largest {yaw_gap.max():.2f} deg, "
          f"{(yaw_gap > 3.0).sum()} of {len(yaw_gap)} above 3 deg (yaw {np.abs(p[0::2, 1]).min():.0f} to "
          f"{np.abs(p[0::2, 1]).max():.0f} deg)")
    print(f"mirror_images_roll_sum: mean {roll_gap.mean():.2f} deg, largest {roll_gap.max():.2f} deg, "
          f"{(roll_gap > 3.0).sum()} of {len(roll_gap)} above 3 deg")
    # The mesh itself does not see a photograph and its mirror image quite alike (the pose of its own
    # rigid points differs by up to about 6.5 degrees on a few faces): the mean must stay within 3.
    ok = ok and yaw_gap.mean() <= 3.0 and roll_gap.mean() <= 3.0 and roll_gap.max() <= 3.0
    # The faces without annotations (the mesh places their crops): a smiling face and a sheet of
    # portraits, against the rigid points' pose.
    for name in UNANNOTATED:
        at = np.repeat([n == name for n in seen.names], 2)
        if not at.any():
            print(f"{name}: not found, skipped")
            continue
        q, t = pred[at], steady[at]
        gap = np.abs(q[0::2, 1] + q[1::2, 1])
        print(f"{name}: {at.sum() // 2} faces, pitch {q[0::2, 0].min():.1f} to {q[0::2, 0].max():.1f} deg "
              f"(rigid points "
              f"{t[0::2, 0].min():.1f} to {t[0::2, 0].max():.1f}, all points {everything[at][0::2, 0].min():.1f} to "
              f"{everything[at][0::2, 0].max():.1f}), mean abs error against the rigid points: pitch "
              f"{np.abs(q[:, 0] - t[:, 0]).mean():.2f} deg, yaw {np.abs(q[:, 1] - t[:, 1]).mean():.2f} deg; "
              f"mirror yaw sum largest {gap.max():.2f} deg")
        ok = ok and np.abs(q[:, 0] - t[:, 0]).mean() <= 5.0 and gap.mean() <= 3.0
    print("head-pose check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def self_test(bundle, map_path):
    """The pieces that keep a real face's shape apart from its pose, on the canonical face: a pose is
    recovered exactly, a face posed with an expression leaves the expression alone, an exact mirror
    image leaves no gap, and the rigid points are their own mirror image and hold no moving point."""
    _, cam = canonical_points(bundle, map_path)
    idx, wts = face_mesh.read_map(map_path)
    rigid = rigid_points(cam)
    failures = []

    def expect(name, ok):
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failures.append(name)

    mirror = face_mesh.mesh_mirror(bundle)
    # The outline's ends (0, 16) sit at the temples, beside the eyes.
    moving = [face_mesh.SEMANTIC[j] for j in range(N68) if 0 < j < 16 or 17 <= j <= 26 or 31 <= j <= 35
              or (36 <= j <= 47 and j not in (36, 39, 42, 45)) or j >= 48]
    expect("the rigid points are their own mirror image", set(mirror[rigid]) == set(rigid))
    expect("no outline, brow, lid, nostril or lip point is rigid", not set(moving) & set(rigid))
    lips = np.abs(cam[:, 1] - cam[face_mesh.SEMANTIC[51], 1]) < 2.5
    smile = np.zeros_like(cam)
    smile[lips & ~np.isin(np.arange(len(cam)), rigid), 1] = 0.8   # the mouth and chin lowered
    for yaw, pitch, roll in ((0.0, 0.0, 0.0), (30.0, -20.0, 10.0), (-45.0, 25.0, -30.0)):
        r, scale, shift = rotation(yaw, pitch, roll), 37.0, np.array([120.0, -40.0, 500.0])
        posed = scale * (cam + smile) @ r.T + shift
        s, rr, t = similarity(posed[rigid], cam[rigid])
        expect(f"the pose {yaw:+.0f}, {pitch:+.0f}, {roll:+.0f} is recovered from the rigid points",
               abs(s - scale) < 1e-9 * scale and np.abs(rr - r).max() < 1e-9 and np.abs(t - shift).max() < 1e-6)
        got = real_shapes(np.concatenate([posed, np.zeros((10, 3))])[None], cam, idx, wts)[0]
        want = np.einsum("jk,jkc->jc", wts, smile[idx])
        expect("the face posed so keeps its expression and nothing else", np.abs(got - want).max() < 1e-9)
        expect("the expression moves the mouth's points", np.abs(want[48:68, 1]).max() > 0.5)
    flat = np.einsum("jk,jkc->jc", wts, cam[idx])[:, :2] * 40.0 + np.array([300.0, 200.0])
    mirrored = np.stack([1000.0 - flat[:, 0], flat[:, 1]], axis=1)[face_mesh.MIRROR68]
    gaps = mirror_gaps(np.stack([flat, mirrored]))
    expect("an exact mirror image leaves no mirror gap", np.abs(gaps).max() < 1e-5)
    shifted = mirrored.copy()
    shifted[NOSE, 0] += 20.0
    eye = np.linalg.norm(flat[EYE_L] - flat[EYE_R])
    gap = mirror_gaps(np.stack([flat, shifted]))[0]
    expect("a nose moved in the mirror image leaves that gap at every other point",
           np.abs(np.delete(gap[:N68], NOSE) + 20.0 / eye).max() < 1e-5 and np.abs(gap[N68:]).max() < 1e-5)
    return 1 if failures else 0


def main(argv):
    if argv and argv[0] == "--self-test":
        if len(argv) != 3:
            raise SystemExit(__doc__)
        return self_test(*argv[1:])
    if argv and argv[0] == "--check":
        if len(argv) != 8:
            raise SystemExit(__doc__)
        return check(*argv[1:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--report", action="store_true", help="print the error on held-out synthetic views")
    ap.add_argument("--faces", help="folder of dlib's example faces: prints the angles the network reads on the annotated "
                                    "ones; with --mesh, its faces are trained on")
    ap.add_argument("--mesh", nargs=2, metavar=("POINTS_ONNX", "KV_ONNX_RUN"),
                    help="the mesh's points network and the graph runner: train with the shapes of the real faces "
                         "of --faces and the mesh's mirror gaps on them")
    ap.add_argument("bundle")
    ap.add_argument("map")
    ap.add_argument("output")
    args = ap.parse_args(argv)
    base, _ = canonical_points(args.bundle, args.map)
    rng = np.random.default_rng(20240617)
    real = gaps = None
    if args.mesh:
        if not args.faces:
            raise SystemExit("--mesh needs --faces")
        seen = MeshOnPhotographs(args.mesh[0], args.mesh[1], args.faces, args.bundle, args.map)
        _, cam = canonical_points(args.bundle, args.map)
        idx, wts = face_mesh.read_map(args.map)
        real = real_shapes(seen.mesh, cam, idx, wts)
        gaps = mirror_gaps(seen.points)
        print(f"real_faces: {len(seen.names)} and their mirror images, of {len(set(seen.names))} photographs")
    turning = Turning(args.bundle, args.map)
    x, y = synthesise(base, SAMPLES + HELD_OUT, rng, turning, real, gaps)
    scale = np.array([PITCH_RANGE, YAW_RANGE], np.float32)
    net = Mlp([136, *HIDDEN, 2], rng)
    net.train(x[:SAMPLES], y[:SAMPLES] / scale, rng, EPOCHS, BATCH)
    if args.report:
        err = np.abs(predict_symmetric(net, x[SAMPLES:]) * scale - y[SAMPLES:])
        print(f"held_out_views: {HELD_OUT}")
        print(f"pitch_mean_abs_error: {err[:, 0].mean():.2f} deg")
        print(f"yaw_mean_abs_error: {err[:, 1].mean():.2f} deg")
        if args.mesh:
            # The same on views of the canonical face alone (no real shapes, no mirror gaps).
            cx, cy = synthesise(base, HELD_OUT, np.random.default_rng(7), turning)
            err = np.abs(predict_symmetric(net, cx) * scale - cy)
            print(f"canonical_face_views_pitch_mean_abs_error: {err[:, 0].mean():.2f} deg")
            print(f"canonical_face_views_yaw_mean_abs_error: {err[:, 1].mean():.2f} deg")
    if args.faces:
        faces = annotated_faces(args.faces)
        if faces is not None:
            pred = predict_symmetric(net, faces) * scale
            print(f"annotated_faces: {len(faces)}, mean pitch {pred[:, 0].mean():.1f} deg, mean yaw {pred[:, 1].mean():.1f} deg")
    export(net, scale, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
