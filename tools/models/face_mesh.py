#!/usr/bin/python3
"""The landmark tracker's network, built around the face mesh of the face landmarker bundle.

  face_mesh.py points  [--int8 <kv_onnx_run> <faces folder>] <bundle.task> <out.onnx>
  face_mesh.py fit     <bundle.task> <points.onnx> <kv_onnx_run> <faces folder> <out map.txt>
  face_mesh.py tables  <tracker.onnx> <kv_onnx_run> <faces folder> <out mean.txt> <out deviation.txt>
  face_mesh.py tracker [--int8 <kv_onnx_run> <faces folder>] <bundle.task> <map.txt> <out.onnx>
  face_mesh.py canonical <bundle.task> <out.txt>

points   the mesh behind the tracker's input: input 'input' 1x3x224x224 (planar RGB, ImageNet-
         normalised, the tracker's crop); outputs 'mesh' 1x478x3 (x, y in [-1, 1] over the input,
         z in the same unit) and 'presence' 1x1 (the face-presence logit).
fit      the map from the 478 mesh points to the 68-point layout, fitted on the 68-point annotations of
         Debian's libdlib19.1 example faces, their mirror images and turned, scaled and shifted crops
         of both (see fit_map, fit_core and AUGMENT).
tables   the tracker's two uncertainty tables (68 lines each, CR LF), measured with the tracker network
         on the same faces (see tables()).
tracker  the landmark network the tracker runs: input 'input' as above; outputs 'landmarks' 1x68x2 (in
         [-1, 1] over the input), 'log_uncertainty' 1x68 and 'occlusion' 1x68.
canonical the bundle's canonical 3-D face (468 vertices, x y z per line) read from its geometry metadata.
--int8   the mesh quantised to int8 (int8_quant.py; activation ranges measured on the annotated faces
         of the folder in the tracker's crop) in place of the float mesh.

Inside the tracker network:
1. the ImageNet normalisation is undone and the 224 x 224 crop is placed unscaled in the mesh's
   256 x 256 input (PAD: 24 pixels from the top, 16 from the left, black around it), so that the face
   sits in the mesh's input about as the mesh's own pipeline frames one;
2. the mesh (converted by tflite_onnx.py: native layout, no transposes);
3. landmarks: blends of a few neighbouring mesh points (weights summing to one, the same for x
   and y, so the map follows the face when it moves, scales or turns), fitted by `fit`: the brows
   (fit_map), the eyes, nose and lips (fit_core, the number of points and the ridge chosen by
   cross-validation, the eyes from the eyes' outlines only) and the outline, whose weights also follow
   the head's yaw (read as in 5.), as the visible edge of a turning face moves over its skin (fit_jaw);
4. log-uncertainty: log(u), u = 1 - presence + 0.1 x occlusion, the same presence for every point:
   the tracker counts a point as uncertain past mean + 4 deviations of its tables, so a crop that the
   mesh does not take for a face loses its track at once;
5. occlusion: from the mesh's depth. The head's yaw is read from the depth of mirrored point pairs
   (tan(yaw) = -sum of their depth differences / sum of their distances in the picture); a point is
   hidden once the face has turned away from it by more than 90 degrees less the angle its surface
   already faces sideways (the canonical face's normals; outline points count as at most
   OUTLINE_ANGLE), and its score rises from 0 to 1 over the OCCLUSION_RAMP degrees past that.
"""
import os
import subprocess
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_onnx  # noqa: E402

MESH_MEMBER = "face_landmarks_detector.tflite"
GEOMETRY_MEMBER = "geometry_pipeline_metadata_landmarks.binarypb"
MESH_SIDE = 256
INPUT_SIDE = 224
# Where the tracker's crop sits, unscaled, in the mesh's input (pixels from its top and left edges).
PAD = (24, 16)
# Whether the mesh also reads the crop's mirror image (see mesh_front).
MIRROR = False
N68 = 68
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)


# ---------------------------------------------------------------- graph helpers


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, hint):
        self.n += 1
        return f"{hint}_{self.n}"

    def const(self, a, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(a), n))
        return n

    def op(self, kind, *ins, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, list(ins), [out], name=self.name("n_" + kind.lower()), **attrs))
        return out


def framed(tensors, pad=None):
    """The mesh's own input for tracker crops: [N, 3, 224, 224] normalised -> [N, 3, 256, 256] in [0, 1]."""
    top, left = PAD if pad is None else pad
    x01 = np.asarray(tensors, np.float32) * STD.reshape(1, 3, 1, 1) + MEAN.reshape(1, 3, 1, 1)
    out = np.zeros((len(x01), 3, MESH_SIDE, MESH_SIDE), np.float32)
    out[:, :, top:top + INPUT_SIDE, left:left + INPUT_SIDE] = x01
    return out


def mesh_model(bundle, int8=None, pad=None):
    """The converted mesh (input 1 x 3 x 256 x 256 in [0, 1]). int8: (kv_onnx_run, dlib's faces folder):
    the mesh quantised to int8 by int8_quant.py, its activation ranges measured on the annotated faces
    and their mirror images in the tracker's crop."""
    data = tflite_onnx.read_model_bytes(f"{bundle}:{MESH_MEMBER}")
    model, transposes, _ = tflite_onnx.convert(data, nchw_input=True, plain=int8 is not None)
    if transposes:
        raise SystemExit(f"the mesh needed {transposes} layout changes")
    if int8 is None:
        return model
    import tempfile

    import int8_quant
    runner, folder = int8
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "calibration.raw")
        framed([v[0] for v in face_views(folder)], pad).astype("<f4").tofile(raw)
        return int8_quant.quantised(model, runner, raw)


def mesh_front(g, bundle, pad=None, mirror=None, int8=None):
    """Adds normalised crop -> the bundle's mesh to g; returns (points [478, 3] in [-1, 1] input units,
    presence logit [1, 1]).

    The mesh sees the 224 x 224 crop unscaled inside its 256 x 256 input, PAD[0] pixels from the top
    and PAD[1] from the left, in a black border (as the mesh's own pipeline fills what lies outside a
    picture).

    With MIRROR the mesh also reads the crop's mirror image; that reading is mirrored back (x negated,
    left and right points exchanged by the canonical face's symmetry) and the 468 face points and the
    presence are the means of the two readings (the irises, 468-477, those of the first). A crop and
    its mirror image then give exactly mirrored points. The two readings are two copies of the mesh
    (sharing its weights), each on a batch of one: ONNX Runtime runs a copy per picture faster than one
    mesh on a batch of two."""
    top, left = PAD if pad is None else pad
    mirror = MIRROR if mirror is None else mirror
    mesh = mesh_model(bundle, int8, (top, left))
    extra = MESH_SIDE - INPUT_SIDE
    if not (0 <= top <= extra and 0 <= left <= extra):
        raise SystemExit(f"crop placement {top}, {left} outside the mesh's input")
    mg = mesh.graph
    for init in mg.initializer:
        t = onnx.TensorProto()
        t.CopyFrom(init)
        t.name = "mesh/" + init.name
        g.inits.append(t)
    weights = {i.name for i in mg.initializer}
    pads = g.const(np.array([0, 0, top, left, 0, 0, extra - top, extra - left], np.int64), "pads")
    k = 2.0 / INPUT_SIDE
    to_crop = g.const(np.array([-left * k - 1.0, -top * k - 1.0, 0.0], np.float32))

    def reading(crop, prefix):
        """One copy of the mesh on a crop: (points [478, 3] in crop units, presence [1, 1])."""
        # input = (v / 255 - mean) / std, so v / 255 = input x std + mean (one pass over the crop).
        x01 = g.op("BatchNormalization", crop, g.const(STD, "std"), g.const(MEAN, "mean"),
                   g.const(np.zeros(3, np.float32), "zero"), g.const(np.ones(3, np.float32), "one"), epsilon=0.0)
        framed = g.op("Pad", x01, pads, g.const(np.float32(0.0), "fill"), mode="constant")
        rename = {mg.input[0].name: framed}
        for node in mg.node:
            ins = [("mesh/" + i if i in weights else rename.get(i, prefix + i)) if i else i for i in node.input]
            outs = [prefix + v for v in node.output]
            rename.update(zip(node.output, outs))
            n = helper.make_node(node.op_type, ins, outs, name=prefix + node.name)
            n.attribute.extend(node.attribute)
            g.nodes.append(n)
        pts = g.op("Reshape", rename["Identity"], g.const(np.array([478, 3], np.int64), "shape"))
        # Mesh input pixels -> [-1, 1] over the crop (z in the same unit): u = (p - offset) 2 / 224 - 1.
        pts = g.op("Add", g.op("Mul", pts, g.const(np.float32(k))), to_crop)
        return pts, g.op("Reshape", rename["Identity_1"], g.const(np.array([1, 1], np.int64), "shape"))

    pts, presence = reading("input", "mesh/")
    if not mirror:
        return pts, presence
    flipped = g.op("Slice", "input", g.const(np.array([-1], np.int64)), g.const(np.array([-(2 ** 62)], np.int64)),
                   g.const(np.array([3], np.int64)), g.const(np.array([-1], np.int64)))
    second, presence2 = reading(flipped, "mirror/")
    # Point mesh_mirror[i] of the mirrored crop is the face's point i seen in the mirror.
    back = g.op("Mul", g.op("Gather", second, g.const(mesh_mirror(bundle).astype(np.int64)), axis=0),
                g.const(np.array([-1.0, 1.0, 1.0], np.float32)))
    face = g.op("Slice", pts, g.const(np.array([0], np.int64)), g.const(np.array([468], np.int64)),
                g.const(np.array([0], np.int64)))
    irises = g.op("Slice", pts, g.const(np.array([468], np.int64)), g.const(np.array([478], np.int64)),
                  g.const(np.array([0], np.int64)))
    mean = g.op("Mul", g.op("Add", face, back), g.const(np.float32(0.5)))
    pts = g.op("Concat", mean, irises, axis=0)
    presence = g.op("Mul", g.op("Add", presence, presence2), g.const(np.float32(0.5)))
    return pts, presence


def save(g, inputs, outputs, path, doc):
    used = {i for n in g.nodes for i in n.input}
    graph = helper.make_graph(g.nodes, "face_tracking_mesh", inputs, outputs, [t for t in g.inits if t.name in used])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", tflite_onnx.OPSET)],
                              producer_name="kv-model-tools")
    model.ir_version = tflite_onnx.IR_VERSION
    model.doc_string = doc
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


INPUT = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, INPUT_SIDE, INPUT_SIDE])


def points_net(bundle, out, mirror=None, int8=None):
    g = Graph()
    pts, presence = mesh_front(g, bundle, mirror=mirror, int8=int8)
    g.op("Reshape", pts, g.const(np.array([1, 478, 3], np.int64), "shape"), out="mesh")
    g.op("Identity", presence, out="presence")
    save(g, [INPUT], [helper.make_tensor_value_info("mesh", TensorProto.FLOAT, [1, 478, 3]),
                      helper.make_tensor_value_info("presence", TensorProto.FLOAT, [1, 1])], out,
         "face mesh behind the tracker's crop: 478 points in [-1, 1] and the face-presence logit")


# ---------------------------------------------------------------- the canonical face


def _varint(buf, p):
    v, s = 0, 0
    while True:
        b = buf[p]
        p += 1
        v |= (b & 0x7F) << s
        s += 7
        if not b & 0x80:
            return v, p


def _fields(buf):
    """(field number, wire type, value) of one protobuf message; length-delimited values as bytes."""
    p = 0
    while p < len(buf):
        key, p = _varint(buf, p)
        f, w = key >> 3, key & 7
        if w == 0:
            v, p = _varint(buf, p)
        elif w == 1:
            v = buf[p:p + 8]
            p += 8
        elif w == 2:
            n, p = _varint(buf, p)
            v = buf[p:p + n]
            p += n
        elif w == 5:
            v = buf[p:p + 4]
            p += 4
        else:
            raise SystemExit(f"geometry metadata: unsupported wire type {w}")
        yield f, w, v


def canonical_face(bundle):
    """The canonical face mesh of the geometry metadata: (vertices [468, 3], triangles [T, 3]).

    The message holds the canonical mesh (field 1) and the procrustes landmark weights (field 2). The
    mesh has a vertex buffer (field 3: floats, x, y, z, u, v per vertex) and an index buffer (field 4:
    triangle corners), each packed or one value per field.
    """
    with zipfile.ZipFile(bundle) as z:
        buf = z.read(GEOMETRY_MEMBER)
    mesh = None
    for f, w, v in _fields(buf):
        if f == 1 and w == 2:
            mesh = v
    if mesh is None:
        raise SystemExit("geometry metadata: no canonical mesh")
    verts, index = [], []
    for f, w, v in _fields(mesh):
        if f == 3 and w == 2:      # vertex_buffer: packed floats
            verts.append(np.frombuffer(v, "<f4"))
        elif f == 3 and w == 5:
            verts.append(np.frombuffer(v, "<f4"))
        elif f == 4 and w == 2:    # index_buffer: packed uint32 varints
            p = 0
            while p < len(v):
                x, p = _varint(v, p)
                index.append(x)
        elif f == 4 and w == 0:
            index.append(v)
    vb = np.concatenate(verts).astype(np.float64)
    if vb.size % 5:
        raise SystemExit(f"geometry metadata: vertex buffer of {vb.size} floats is not x, y, z, u, v rows")
    vb = vb.reshape(-1, 5)
    tri = np.array(index, np.int64).reshape(-1, 3)
    return vb[:, :3], tri


def mesh_mirror(bundle):
    """The mirror image of each of the 468 face points: the canonical face's vertex nearest to the
    point's reflection in its plane of symmetry (the canonical face is symmetric: each reflection
    lands on a vertex)."""
    v, _ = canonical_face(bundle)
    d = np.linalg.norm((v * np.array([-1.0, 1.0, 1.0]))[:, None] - v[None], axis=2)
    j = d.argmin(axis=1)
    if d.min(axis=1).max() > 1e-3 * np.ptp(v[:, 0]) or not (j[j] == np.arange(len(v))).all():
        raise SystemExit("the canonical face is not mirror-symmetric")
    return j


# ---------------------------------------------------------------- real faces


def read_image(path):
    """An image decoded by FFmpeg: H x W x 3 uint8, BGR (the frame order of the library)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    w, h = (int(v) for v in probe.strip().split(",")[:2])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8)[:w * h * 3].reshape(h, w, 3)


def resize_bilinear(img, side):
    """cv::resize with INTER_LINEAR (half-pixel centres, no smoothing), to side x side."""
    h, w = img.shape[:2]

    def axis(n_in):
        c = (np.arange(side) + 0.5) * (n_in / side) - 0.5
        c = np.clip(c, 0, n_in - 1)
        i0 = np.floor(c).astype(int)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, (c - i0)[:, None]

    y0, y1, fy = axis(h)
    x0, x1, fx = axis(w)
    f = img.astype(np.float64)
    rows = f[y0] * (1 - fy[:, :, None]) + f[y1] * fy[:, :, None]
    out = rows[:, x0] * (1 - fx[None, :, :]) + rows[:, x1] * fx[None, :, :]
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


def network_input(frame, box):
    """The tracker's tensor for a crop (left, top, side, side): planar RGB, ImageNet-normalised."""
    x, y, w, h = box
    crop = resize_bilinear(frame[y:y + h, x:x + w], INPUT_SIDE)
    rgb = crop[:, :, ::-1].astype(np.float32) / 255.0
    return ((rgb - MEAN) / STD).transpose(2, 0, 1).astype(np.float32)


def clip_box(left, top, side, frame_shape):
    """A square box clipped to the frame as the tracker clips it: (left, top, width, height)."""
    width = height = side
    if left < 0:
        width += left
        left = 0
    if top < 0:
        height += top
        top = 0
    if left + width >= frame_shape[1]:
        width = frame_shape[1] - left
    if top + height >= frame_shape[0]:
        height = frame_shape[0] - top
    return left, top, width, height


def net_box_from_points(pts, frame_shape):
    """The tracker's crop around a face's 68 points (its rule while it follows a face), clipped."""
    minx, miny = pts.min(axis=0)
    maxx, maxy = pts.max(axis=0)
    x, y = int(minx), int(miny)
    w, h = int(np.float32(maxx - minx + 1)), int(np.float32(maxy - miny + 1))
    d = h - w if h >= w else 0
    left, top, side = int(np.float32(x) - np.float32(0.25) * w), int(np.float32(y + d) - np.float32(0.25) * w), \
        int(np.float32(1.5) * w)
    return clip_box(left, top, side, frame_shape)


def annotated_faces(folder):
    """(image path, 68 x 2 points) of the 68-point annotations of dlib's example faces."""
    import glob
    import xml.etree.ElementTree as ET
    out = []
    for f in sorted(glob.glob(os.path.join(folder, "*_with_face_landmarks.xml"))):
        for image in ET.parse(f).getroot().iter("image"):
            path = os.path.join(os.path.dirname(f), image.get("file"))
            for box in image.iter("box"):
                pts = {int(p.get("name")): (float(p.get("x")), float(p.get("y"))) for p in box.iter("part")}
                if len(pts) == N68:
                    out.append((path, np.array([pts[i] for i in range(N68)])))
    if len(out) < 30:
        raise SystemExit(f"{folder}: too few annotated faces ({len(out)}; package libdlib19.1)")
    return out


def run_graph(runner, model, inputs, outputs_per_run):
    """Runs the graph once per input tensor with kv_onnx_run; returns [runs, outputs_per_run] floats."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.raw"), os.path.join(tmp, "out.raw")
        np.concatenate([x.reshape(-1) for x in inputs]).astype("<f4").tofile(src)
        subprocess.run([runner, model, src, dst], check=True)
        return np.fromfile(dst, "<f4").reshape(len(inputs), outputs_per_run)


# The 68-point index of each point's mirror image (left and right exchanged).
MIRROR68 = list(range(16, -1, -1)) + list(range(26, 16, -1)) + [27, 28, 29, 30] + [35, 34, 33, 32, 31] + \
    [45, 44, 43, 42, 47, 46] + [39, 38, 37, 36, 41, 40] + [54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55] + \
    [64, 63, 62, 61, 60, 67, 66, 65]


# Fitting views of each annotated face besides the face itself: (roll in degrees, crop scale, crop
# shift right and down in crop sides). The crop is placed from the turned points as the tracker
# places it, then scaled about its centre and shifted; the annotations go with the picture.
AUGMENT = [(-16.0, 1.0, 0.0, 0.0), (-8.0, 1.0, 0.0, 0.0), (8.0, 1.0, 0.0, 0.0), (16.0, 1.0, 0.0, 0.0),
           (0.0, 0.9, 0.0, 0.0), (0.0, 1.12, 0.0, 0.0),
           (0.0, 1.0, -0.05, 0.0), (0.0, 1.0, 0.05, 0.0), (0.0, 1.0, 0.0, -0.05), (0.0, 1.0, 0.0, 0.05)]


def view_box(pts, frame_shape, scale=1.0, shift=(0.0, 0.0)):
    """The tracker's crop around points (net_box_from_points), scaled about its centre and shifted by
    shift x its side before it is clipped to the frame as the tracker clips it."""
    if scale == 1.0 and shift == (0.0, 0.0):
        return net_box_from_points(pts, frame_shape)
    left, top, side, _ = net_box_from_points(pts, (1 << 30, 1 << 30))
    new = int(round(side * scale))
    left = int(round(left + (side - new) / 2.0 + shift[0] * side))
    top = int(round(top + (side - new) / 2.0 + shift[1] * side))
    return clip_box(left, top, new, frame_shape)


def turned_input(frame, centre, degrees, box):
    """network_input of the frame turned by degrees about centre (bilinear, edge pixels repeated),
    sampled straight from the frame: output pixel q of the turned frame shows frame point
    centre + rot^T (q - centre)."""
    x, y, w, h = box
    t = np.radians(degrees)
    c, s = np.cos(t), np.sin(t)
    # Crop pixel centres in the turned frame, as resize_bilinear places them.
    gx = np.clip((np.arange(INPUT_SIDE) + 0.5) * (w / INPUT_SIDE) - 0.5, 0, w - 1) + x
    gy = np.clip((np.arange(INPUT_SIDE) + 0.5) * (h / INPUT_SIDE) - 0.5, 0, h - 1) + y
    qx, qy = np.meshgrid(gx - centre[0], gy - centre[1])
    sx = np.clip(c * qx + s * qy + centre[0], 0, frame.shape[1] - 1)
    sy = np.clip(-s * qx + c * qy + centre[1], 0, frame.shape[0] - 1)
    x0, y0 = np.floor(sx).astype(int), np.floor(sy).astype(int)
    x1, y1 = np.minimum(x0 + 1, frame.shape[1] - 1), np.minimum(y0 + 1, frame.shape[0] - 1)
    fx, fy = (sx - x0)[..., None], (sy - y0)[..., None]
    f = frame.astype(np.float64)
    out = (f[y0, x0] * (1 - fx) + f[y0, x1] * fx) * (1 - fy) + (f[y1, x0] * (1 - fx) + f[y1, x1] * fx) * fy
    crop = np.clip(np.round(out), 0, 255).astype(np.uint8)
    rgb = crop[:, :, ::-1].astype(np.float32) / 255.0
    return ((rgb - MEAN) / STD).transpose(2, 0, 1).astype(np.float32)


def face_views_of(frame, pts, augment=False, mirror=True):
    """Views of one annotated face: (tensor, 68 annotated points in [-1, 1] over the crop, the crop
    (left, top, width, height) in frame pixels, augmentation index: 0 for the face as the tracker
    crops it, i > 0 for AUGMENT[i - 1]), for the face and (with mirror) its mirror image."""
    views = []
    for mirrored in ((False, True) if mirror else (False,)):
        f, p = frame, pts
        if mirrored:
            f = np.ascontiguousarray(frame[:, ::-1])
            p = np.stack([frame.shape[1] - 1 - pts[:, 0], pts[:, 1]], axis=1)[MIRROR68]
        settings = [(0.0, 1.0, 0.0, 0.0)] + (AUGMENT if augment else [])
        for k, (degrees, scale, dx, dy) in enumerate(settings):
            centre = p.mean(axis=0)
            t = np.radians(degrees)
            rot = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
            q = (p - centre) @ rot.T + centre
            box = view_box(q, f.shape, scale, (dx, dy))
            if box[2] <= 0 or box[3] <= 0:
                continue
            tensor = network_input(f, box) if k == 0 else turned_input(f, centre, degrees, box)
            # The tracker maps a network coordinate u in [-1, 1] to (u + 1) x side / 2 + left.
            target = np.stack([(q[:, 0] - box[0]) * 2.0 / box[2] - 1.0, (q[:, 1] - box[1]) * 2.0 / box[3] - 1.0],
                              axis=1)
            views.append((tensor, target, box, k))
    return views


def face_views(folder, augment=False):
    """The annotated faces and their mirror images, each in the crop the tracker places from its
    points: (tensor, 68 annotated points in [-1, 1] over the crop); with augment also each view of
    AUGMENT, after the face's own two."""
    views = []
    cache = {}
    for path, pts in annotated_faces(folder):
        if path not in cache:
            cache[path] = read_image(path)
        views += [(t, p) for t, p, _, _ in face_views_of(cache[path], pts, augment)]
    return views


# The mesh point that marks each of the 68 points where the two layouts mean the same place: eye
# corners and lids, the nose's ridge and base, the lips' outline and opening, the brows' upper edge
# and the face's outline.
SEMANTIC = [127, 234, 93, 132, 58, 172, 136, 150, 152, 379, 365, 397, 288, 361, 323, 454, 356,   # jaw
            70, 63, 105, 66, 107, 336, 296, 334, 293, 300,                                        # brows
            168, 197, 5, 4, 98, 97, 2, 326, 327,                                                  # nose
            33, 160, 158, 133, 153, 144, 362, 385, 387, 263, 373, 380,                            # eyes
            61, 40, 37, 0, 267, 270, 291, 321, 314, 17, 84, 91,                                   # outer lips
            78, 82, 13, 312, 308, 317, 14, 87]                                                    # inner lips
# The brows' 68-point meaning differs from any one mesh point (the 68-point brows run along their
# middle): they are fixed blends fitted to annotations here. The outline is blended by fit_jaw (its
# weights follow the yaw), the eyes, nose and lips by fit_core.
BLENDED = list(range(17, 27))
NEIGHBOURS = 6      # mesh points blended per blended landmark
RIDGE = 0.05        # pull of the blend towards the semantic mesh point (eye-distance units)


def fit_map(mesh_points, targets):
    """Blend weights: each blended landmark takes its semantic mesh point and the NEIGHBOURS - 1
    other mesh points nearest to its annotated mean position, with weights summing to one that best
    reproduce the annotations (least squares, x and y alike, ridge towards the semantic point).
    Returns [68, NEIGHBOURS] indices and weights (other landmarks: their semantic point alone)."""
    mean_mesh = mesh_points.mean(axis=0)[:, :2]
    mean_target = targets.mean(axis=0)
    scale = np.linalg.norm(mean_target[45] - mean_target[36])
    k = NEIGHBOURS
    idx = np.zeros((N68, k), np.int64)
    wts = np.zeros((N68, k))
    for j in range(N68):
        d = np.linalg.norm(mean_mesh[:468] - mean_target[j], axis=1)
        others = [i for i in np.argsort(d) if i != SEMANTIC[j]][:k - 1]
        near = np.array([SEMANTIC[j]] + others)
        idx[j] = near
        w0 = np.zeros(k)
        w0[0] = 1.0
        if j not in BLENDED:
            wts[j] = w0
            continue
        a_rows = np.concatenate([mesh_points[:, near, 0], mesh_points[:, near, 1]]) / scale
        b = np.concatenate([targets[:, j, 0], targets[:, j, 1]]) / scale
        # Minimise |A w - b|^2 + RIDGE |w - w0|^2 subject to 1.w = 1 (Lagrange system).
        m = np.zeros((k + 1, k + 1))
        m[:k, :k] = a_rows.T @ a_rows + RIDGE * np.eye(k)
        m[:k, k] = m[k, :k] = 1.0
        wts[j] = np.linalg.solve(m, np.concatenate([a_rows.T @ b + RIDGE * w0, [1.0]]))[:k]
    return idx, wts


# Eyes, nose and lips: each landmark is a blend of its semantic mesh point and the mesh points
# nearest to its annotated mean position, fitted per region with the number of points and the ridge
# chosen by leave-one-image-out cross-validation (fit_core).
CORE_REGIONS = (("nose", range(27, 36)), ("eyes", range(36, 48)), ("lips", range(48, 68)))
CORE_NEIGHBOURS = (1, 2, 4, 8, 12, 16)
# The eyes' points blend only mesh points of the eyes' outlines (the lids' edges, corner to corner):
# the 68-point eye lies on that outline, while points of the brows and cheeks move with expressions
# the eye does not share, and the irises move with the gaze.
EYE_OUTLINES = (33, 7, 163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173,
                263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398)
CORE_POOLS = {"eyes": EYE_OUTLINES}
CORE_RIDGES = (1e-5, 1e-4, 1e-3, 1e-2, 1e-1)


def blend_weights(mesh_points, targets, weights, j, near, ridge):
    """Weights summing to one of the mesh points near that best reproduce landmark j: minimises the
    weighted mean of squared errors (in eye-corner distances) plus ridge |w - w0|^2, w0 the semantic
    point (near[0]) alone."""
    k = len(near)
    w0 = np.zeros(k)
    w0[0] = 1.0
    if k == 1:
        return w0
    eye = np.linalg.norm(targets[:, 45] - targets[:, 36], axis=1)
    r = np.sqrt(np.concatenate([weights, weights]) / (2.0 * weights.sum()))
    a = np.concatenate([mesh_points[:, near, 0] / eye[:, None], mesh_points[:, near, 1] / eye[:, None]]) * r[:, None]
    b = np.concatenate([targets[:, j, 0] / eye, targets[:, j, 1] / eye]) * r
    # Lagrange system of the constraint 1.w = 1.
    m = np.zeros((k + 1, k + 1))
    m[:k, :k] = a.T @ a + ridge * np.eye(k)
    m[:k, k] = m[k, :k] = 1.0
    return np.linalg.solve(m, np.concatenate([a.T @ b + ridge * w0, [1.0]]))[:k]


def nearest_points(mean_mesh, mean_target, j, k, pool=None):
    """Landmark j's semantic mesh point and the k - 1 other face points (of pool, if given) nearest
    to its annotated mean position (in the mean mesh)."""
    pool = np.arange(468) if pool is None else np.asarray(pool)
    d = np.linalg.norm(mean_mesh[pool, :2] - mean_target[j], axis=1)
    return np.array([SEMANTIC[j]] + [i for i in pool[np.argsort(d)] if i != SEMANTIC[j]][:k - 1])


def fit_core(mesh_points, targets, groups, weights, own, mirror=None):
    """Blends for the eyes, nose and lips (landmarks 27-67).

    mesh_points [V, 478, 3] and targets [V, 68, 2] in [-1, 1] over the crop; groups [V] the
    image each view comes from; weights [V] each view's weight; own [V] whether a view is a face as
    the tracker crops it (not an augmentation). For each region and each setting (points per blend,
    ridge) the blends are fitted on all views of all images but one and measured on that image's own
    views (weighted mean point error over the eye-corner distance); the region takes the simplest
    setting (largest ridge, then fewest points) whose error exceeds the lowest by at most the
    standard error of the difference over the held-out images. With mirror (each face point's
    mirror image, mesh_mirror) the blends are made mirror-symmetric. Returns ({landmark: (indices,
    weights)}, report lines)."""
    images = np.unique(groups)
    eye = np.linalg.norm(targets[:, 45] - targets[:, 36], axis=1)
    out, lines = {}, []
    for name, marks in CORE_REGIONS:
        settings = [(k, r) for k in CORE_NEIGHBOURS for r in (CORE_RIDGES if k > 1 else CORE_RIDGES[-1:])]
        # per setting: each held-out image's share of the region's weighted error
        share = {s: np.zeros(len(images)) for s in settings}
        for gi, g in enumerate(images):
            train, test = groups != g, (groups == g) & own
            m_tr, t_tr, w_tr = mesh_points[train], targets[train], weights[train]
            m_te, t_te, w_te = mesh_points[test], targets[test], weights[test] / eye[test]
            mean_mesh, mean_target = m_tr.mean(axis=0), t_tr.mean(axis=0)
            for j in marks:
                for k in CORE_NEIGHBOURS:
                    near = nearest_points(mean_mesh, mean_target, j, k, CORE_POOLS.get(name))
                    for s in settings:
                        if s[0] != k:
                            continue
                        w = blend_weights(m_tr, t_tr, w_tr, j, near, s[1])
                        x, y = m_te[:, near, 0] @ w, m_te[:, near, 1] @ w
                        share[s][gi] += (np.hypot(x - t_te[:, j, 0], y - t_te[:, j, 1]) * w_te).sum()
        total = weights[own].sum() * len(marks)
        error = {s: v.sum() / total for s, v in share.items()}
        best = min(error, key=error.get)
        n = len(images)
        fine = [s for s in settings
                if error[s] - error[best] <= (share[s] - share[best]).std(ddof=1) * n / total / np.sqrt(n)]
        k, ridge = min(fine, key=lambda s: (0, 0.0, 0) if s[0] == 1 else (1, -s[1], s[0]))
        mean_mesh, mean_target = mesh_points.mean(axis=0), targets.mean(axis=0)
        for j in marks:
            near = nearest_points(mean_mesh, mean_target, j, k, CORE_POOLS.get(name))
            out[j] = (near, blend_weights(mesh_points, targets, weights, j, near, ridge))
        if mirror is not None:
            # A face and its mirror image get mirrored points: a landmark on the right takes the
            # mirror image of its left partner's blend, one on the middle line the mean of its blend
            # and that blend's mirror image.
            for j in marks:
                partner = MIRROR68[j]
                if partner == j:
                    near, w = out[j]
                    both, half = np.concatenate([near, mirror[near]]), np.concatenate([w, w]) * 0.5
                    order = [near[0]] + [i for i in np.unique(both) if i != near[0]]
                    out[j] = (np.array(order), np.array([half[both == i].sum() for i in order]))
                elif partner < j:
                    near, w = out[partner]
                    out[j] = (mirror[near], w)
        lines.append(f"map {name}: {k} mesh points per landmark, ridge {ridge:g} (cross-validated error "
                     f"{error[(k, ridge)]:.4f}; semantic points alone {error[(1, CORE_RIDGES[-1])]:.4f}, lowest "
                     f"{error[best]:.4f} with {best[0]} points, ridge {best[1]:g})")
    return out, lines


def apply_map(mesh_points, idx, wts):
    return np.einsum("vjk,jk->vj", mesh_points[:, idx, 0], wts), np.einsum("vjk,jk->vj", mesh_points[:, idx, 1], wts)


# The outline follows the head's yaw: the 68-point jaw lies on the visible edge of the face, which
# moves over the skin as the face turns (inwards on the far side), while each mesh point stays on
# its own spot of the skin. So each outline landmark is a blend whose weights are a polynomial in the
# mesh's own yaw (mesh_yaw), t = yaw / JAW_YAW_LIMIT held within [-1, 1]: w = w0 + t w1 + t^2 w2,
# w0 summing to one and the others to zero, so that the blend follows the face when it moves, scales
# or rolls. The neighbour count, the degree, the limit and the ridges are chosen by
# leave-one-photograph-out cross-validation on the annotated example faces (a fifth of their views
# are turned further than the limit; past it the annotations are too few to say more).
JAW = list(range(0, 17))
JAW_NEIGHBOURS = 10     # mesh points per outline landmark
JAW_DEGREE = 2          # highest power of the yaw in the weights
JAW_RIDGE = 1e-4        # pull of w0 towards the semantic point, per view (eye-distance units squared)
JAW_TURN_RIDGE = 1e-3   # pull of w1, w2 towards zero, the same units
JAW_YAW_LIMIT = 20.0    # degrees; beyond, the blend of this yaw


def mesh_yaw(mesh_points, pairs):
    """The head's yaw (radians) as the tracker network reads it from the depth of mirrored mesh
    point pairs: tan(yaw) = -sum of their depth differences / sum of their distances in the picture.
    mesh_points [V, 478, 3] -> [V]."""
    d = mesh_points[:, pairs[:, 0]] - mesh_points[:, pairs[:, 1]]
    across = np.sqrt((d[:, :, :2] ** 2).sum(axis=2)).sum(axis=1)
    return np.arctan(-d[:, :, 2].sum(axis=1) / (across + 1e-6))


def yaw_powers(yaw, degree=JAW_DEGREE):
    """[V, degree + 1]: 1, t, t^2, ... of t = yaw (radians) / JAW_YAW_LIMIT held within [-1, 1]."""
    limit = np.radians(JAW_YAW_LIMIT)
    t = np.clip(yaw / limit, -1.0, 1.0)
    return np.stack([t ** n for n in range(degree + 1)], axis=1)


def fit_jaw(mesh_points, targets, yaw, semantic=None):
    """The yaw-dependent outline blends: each outline landmark takes its semantic mesh point and the
    JAW_NEIGHBOURS - 1 other mesh points nearest to its annotated mean position; the weights w0, w1,
    ... minimise the mean over views of |blend - annotation|^2 + JAW_RIDGE |w0 - semantic|^2 +
    JAW_TURN_RIDGE (|w1|^2 + ...), in eye-distance units, subject to sum(w0) = 1 and sum(wn) = 0 for n > 0.
    Returns indices [len(JAW), JAW_NEIGHBOURS] and weights [len(JAW), JAW_DEGREE + 1, JAW_NEIGHBOURS]."""
    semantic = SEMANTIC if semantic is None else semantic
    mean_mesh = mesh_points.mean(axis=0)[:, :2]
    mean_target = targets.mean(axis=0)
    eye = np.linalg.norm(targets[:, 45] - targets[:, 36], axis=1)
    q = yaw_powers(yaw)
    k, t = JAW_NEIGHBOURS, q.shape[1]
    n = k * t
    idx = np.zeros((len(JAW), k), np.int64)
    wts = np.zeros((len(JAW), t, k))
    for r, j in enumerate(JAW):
        d = np.linalg.norm(mean_mesh[:468] - mean_target[j], axis=1)
        near = np.array([semantic[j]] + [i for i in np.argsort(d) if i != semantic[j]][:k - 1])
        idx[r] = near
        p = mesh_points[:, near, :2] / eye[:, None, None]                  # [V, k, 2]
        a = np.concatenate([(p[:, None, :, c] * q[:, :, None]).reshape(len(p), n) for c in (0, 1)])
        b = np.concatenate([targets[:, j, c] / eye for c in (0, 1)])
        prior = np.zeros(n)
        prior[0] = 1.0
        sums = np.kron(np.eye(t), np.ones((1, k)))                          # [t, n]
        m = np.zeros((n + t, n + t))
        ridge = np.diag([JAW_RIDGE] * k + [JAW_TURN_RIDGE] * (n - k))
        m[:n, :n] = a.T @ a / len(targets) + ridge
        m[:n, n:] = sums.T
        m[n:, :n] = sums
        rhs = np.concatenate([a.T @ b / len(targets) + ridge @ prior, np.eye(t)[0]])
        wts[r] = np.linalg.solve(m, rhs)[:n].reshape(t, k)
    return idx, wts


def map_points(mesh_points, idx, wts, turn, pairs):
    """The tracker network's 68 points [V, 68, 2] from the mesh's points [V, 478, 3], with the map of
    read_map(..., turn=True) and the canonical face's mirror pairs (canonical_geometry)."""
    powers = yaw_powers(mesh_yaw(mesh_points, pairs), len(turn))
    w = wts[None] + np.einsum("vt,tjk->vjk", powers[:, 1:], turn)
    return np.einsum("vjkc,vjk->vjc", mesh_points[:, idx, :2], w)


def apply_jaw(mesh_points, yaw, idx, wts):
    """The outline landmarks [V, len(JAW), 2] of fit_jaw's blends."""
    w = np.einsum("vt,jtk->vjk", yaw_powers(yaw, wts.shape[1] - 1), wts)
    return np.einsum("vjkc,vjk->vjc", mesh_points[:, idx, :2], w)


def fit(bundle, points_model, runner, folder, out):
    _, pairs = canonical_geometry(bundle)
    views, images, eye_px = [], [], []
    for path, pts in annotated_faces(folder):
        frame = read_image(path)
        for v in face_views_of(frame, pts, augment=True):
            views.append(v)
            images.append(path)
            eye_px.append(np.linalg.norm(pts[45] - pts[36]))
    res = run_graph(runner, points_model, [v[0] for v in views], 478 * 3 + 1)
    mesh_points = res[:, :1434].reshape(-1, 478, 3)
    presence = res[:, 1434]
    targets = np.stack([v[1] for v in views])
    own = np.array([v[3] == 0 for v in views])
    # Eyes, nose and lips: fitted on all views to the layout of these points, not to their place in
    # the crop: each view's annotations are first moved by their mean offset from the mesh's semantic
    # points, so the map keeps the mesh's placement of the whole and learns where each point lies
    # against the others. On these faces (15 to 60 pixels between the outer eye corners) half a pixel
    # of markup convention or rounding is 0.01 to 0.03 eye-corner distances, as large as the offsets
    # the map is there to learn. A view counts with the square of its face's eye-corner distance in
    # pixels: the annotations' rounding to whole pixels weighs less on larger faces.
    semantic = np.array(SEMANTIC[27:])
    offset = (targets[:, 27:] - mesh_points[:, semantic, :2]).mean(axis=1)
    placed = targets - offset[:, None, :]
    groups = np.unique(images, return_inverse=True)[1]
    # The brows: fitted on the faces as the tracker crops them, their annotations moved as above:
    # fitted to the annotations' own places, the blends learnt the half-pixel offsets of these small
    # faces as a share of the face, and on large faces the brows and the outline lay about 0.02
    # eye-corner distances to the left.
    idx, wts = fit_map(mesh_points[own], placed[own])
    rows = [list(zip(idx[j], wts[j])) for j in range(N68)]
    core, lines = fit_core(mesh_points, placed, groups, np.array(eye_px) ** 2, own, mesh_mirror(bundle))
    for j, (near, w) in core.items():
        rows[j] = list(zip(near, w))
    width = max(len(r) for r in rows)
    idx = np.array([[i for i, _ in r] + [r[0][0]] * (width - len(r)) for r in rows])
    wts = np.array([[w for _, w in r] + [0.0] * (width - len(r)) for r in rows])
    # The outline: yaw-dependent blends, fitted on the faces as the tracker crops them (annotations moved
    # as above).
    m, t = mesh_points[own], placed[own]
    yaw = mesh_yaw(m, pairs)
    jaw_idx, jaw_wts = fit_jaw(m, t, yaw)
    idx, wts, turn = with_jaw(idx, wts, jaw_idx, jaw_wts)
    x, y = apply_map(m, idx, wts)
    jaw = apply_jaw(m, yaw, jaw_idx, jaw_wts)
    x[:, JAW], y[:, JAW] = jaw[:, :, 0], jaw[:, :, 1]
    eye = np.linalg.norm(t[:, 45] - t[:, 36], axis=1)
    err = (np.sqrt((x - t[:, :, 0]) ** 2 + (y - t[:, :, 1]) ** 2).mean(axis=1) / eye).mean()
    near = idx[:, 0]
    err0 = (np.sqrt((m[:, near, 0] - t[:, :, 0]) ** 2 + (m[:, near, 1] - t[:, :, 1]) ** 2).mean(axis=1) / eye).mean()
    print(f"map fitted on {own.sum()} views of annotated faces ({len(views)} with their turned, scaled and "
          f"shifted crops): error {err:.4f} (semantic mesh points alone {err0:.4f}); face presence logit min "
          f"{presence[own].min():.2f}, median {np.median(presence[own]):.2f}")
    for line in lines:
        print(line)
    for name, first, last in (("jaw", 0, 16), ("brows", 17, 26), ("nose", 27, 35), ("eyes", 36, 47), ("lips", 48, 67)):
        dx = ((x[:, first:last + 1] - t[:, first:last + 1, 0]).mean(axis=1) / eye).mean()
        dy = ((y[:, first:last + 1] - t[:, first:last + 1, 1]).mean(axis=1) / eye).mean()
        print(f"map signed error {name}: x {dx:+.4f}, y {dy:+.4f}")
    print(f"map outline: yaw {np.degrees(np.abs(yaw)).mean():.1f} deg on average, {np.degrees(np.abs(yaw)).max():.1f} "
          f"at most; outline error {(np.hypot(x - t[:, :, 0], y - t[:, :, 1])[:, JAW] / eye[:, None]).mean():.4f}")
    write_map(out, idx, wts, turn)


def write_map(path, idx, wts, turn):
    """One line per landmark: index:weight pairs of its blend at yaw 0, then for a yaw-dependent blend
    ' | ' and the pairs of its weights for t, t^2, ... of yaw_powers."""
    with open(path + ".tmp", "w") as f:
        for j in range(N68):
            keep = (wts[j] != 0.0) | (turn[:, j] != 0.0).any(axis=0)
            line = " ".join(f"{i}:{w:.6f}" for i, w in zip(idx[j][keep], wts[j][keep]))
            if (turn[:, j] != 0.0).any():
                for power in turn[:, j]:
                    line += " | " + " ".join(f"{i}:{w:.6f}" for i, w in zip(idx[j], power) if w != 0.0)
            f.write(line + "\n")
    os.replace(path + ".tmp", path)


def with_jaw(idx, wts, jaw_idx, jaw_wts):
    """The map's rows with the outline's blends in place: (indices [68, width], weights at yaw 0
    [68, width], weights for t, t^2, ... of yaw_powers [JAW_DEGREE, 68, width]), rows padded with weight 0."""
    width = max(idx.shape[1], jaw_idx.shape[1])

    def pad(a, fill):
        return np.concatenate([a, np.broadcast_to(fill, a.shape[:-1] + (width - a.shape[-1],))], axis=-1)

    idx, wts = pad(idx, idx[:, :1]), pad(wts, 0.0)
    turn = np.zeros((jaw_wts.shape[1] - 1,) + wts.shape)
    idx[JAW], wts[JAW] = pad(jaw_idx, jaw_idx[:, :1]), pad(jaw_wts[:, 0], 0.0)
    turn[:, JAW] = pad(jaw_wts[:, 1:], 0.0).transpose(1, 0, 2)
    return idx, wts, turn


def read_map(path, turn=False):
    """The map's blends: [68, width] indices and weights (at yaw 0); with turn also the weights for
    t, t^2, ... of yaw_powers ([powers, 68, width]: a line's parts after each '|', zero where a line
    has fewer)."""
    idx, wts, powers = [], [], []
    with open(path) as f:
        for line in f:
            level, *turning = line.split("|")
            pairs = [p.split(":") for p in level.split()]
            idx.append([int(i) for i, _ in pairs])
            wts.append([float(w) for _, w in pairs])
            row = []
            for part in turning:
                extra = {int(i): float(w) for i, w in (p.split(":") for p in part.split())}
                if not set(extra) <= set(idx[-1]):
                    raise SystemExit(f"{path}: a yaw weight of a mesh point the line does not blend")
                row.append([extra.pop(i, 0.0) for i in idx[-1]])
            powers.append(row)
    if len(idx) != N68 or min(len(i) for i in idx) == 0:
        raise SystemExit(f"{path}: expected {N68} lines of index:weight pairs")
    width = max(len(i) for i in idx)  # rows padded with weight 0
    out = (np.array([i + [i[0]] * (width - len(i)) for i in idx]),
           np.array([w + [0.0] * (width - len(w)) for w in wts]))
    if not turn:
        return out
    count = max(len(r) for r in powers)
    table = np.zeros((count, N68, width))
    for j, row in enumerate(powers):
        for n, w in enumerate(row):
            table[n, j, :len(w)] = w
    return out + (table,)


# ---------------------------------------------------------------- the tracker network

PRESENCE_LIMIT = 0.0      # presence logit at which a point's uncertainty reaches the tables' limit
OCCLUSION_GAIN = 0.1      # how much a hidden point adds to its uncertainty
OUTLINE_ANGLE = 65.0      # normals of points on the face's outline count as turned this far sideways at most
OCCLUSION_RAMP = 15.0     # degrees past 90 over which the occlusion score goes from 0 to 1


def canonical_geometry(bundle):
    """Vertex normals (camera frame: x right, y down, z away from the camera) and mirror pairs of the
    canonical face: (normals [468, 3], pairs [P, 2] with the first vertex on the +x side)."""
    v, tri = canonical_face(bundle)
    cam = v * np.array([1.0, -1.0, -1.0])  # the metadata's face: y up, z towards the viewer
    n = np.zeros_like(cam)
    a, b, c = cam[tri[:, 0]], cam[tri[:, 1]], cam[tri[:, 2]]
    face_n = np.cross(b - a, c - a)
    for k in range(3):
        np.add.at(n, tri[:, k], face_n)
    n /= np.linalg.norm(n, axis=1, keepdims=True) + 1e-12
    # Outward: the nose tip's normal must face the camera (negative z).
    if n[np.argmin(cam[:, 2]), 2] > 0:
        n = -n
    pairs = []
    width = np.abs(cam[:, 0]).max()
    for i in range(len(cam)):
        if cam[i, 0] < 0.25 * width:
            continue
        target = cam[i] * np.array([-1.0, 1.0, 1.0])
        d = np.linalg.norm(cam - target, axis=1)
        j = int(np.argmin(d))
        if d[j] < 0.02 * width:
            pairs.append((i, j))
    return n, np.array(pairs)


def tracker_net(bundle, map_path, out, int8=None):
    idx, wts, turn = read_map(map_path, turn=True)
    normals, pairs = canonical_geometry(bundle)
    g = Graph()
    pts, presence = mesh_front(g, bundle, int8=int8)
    # Yaw from the depth of mirrored mesh points: tan(yaw) = -sum(dz) / sum(|d|), d the pairs' distance
    # in the picture (so a tilted face reads the same); the same reading as mesh_yaw.
    a = g.op("Gather", pts, g.const(pairs[:, 0].astype(np.int64)), axis=0)
    b = g.op("Gather", pts, g.const(pairs[:, 1].astype(np.int64)), axis=0)
    d = g.op("Sub", a, b)                                                   # [P, 3]
    dxy = g.op("Slice", d, g.const(np.array([0], np.int64)), g.const(np.array([2], np.int64)),
               g.const(np.array([1], np.int64)))
    dz = g.op("Slice", d, g.const(np.array([2], np.int64)), g.const(np.array([3], np.int64)),
              g.const(np.array([1], np.int64)))
    across = g.op("ReduceSum", g.op("Sqrt", g.op("ReduceSum", g.op("Mul", dxy, dxy), g.const(np.array([1], np.int64)),
                                                 keepdims=1)), g.const(np.array([0, 1], np.int64)), keepdims=0)
    depth = g.op("ReduceSum", dz, g.const(np.array([0, 1], np.int64)), keepdims=0)
    yaw = g.op("Atan", g.op("Div", g.op("Neg", depth), g.op("Add", across, g.const(np.float32(1e-6)))))
    # 68 points: blends of mesh points, W + yaw W1 + yaw^2 W2 ... (W1, W2 ... non-zero on the outline
    # only), each [68, 478] with few non-zero entries per row.
    w = np.zeros((N68, 478), np.float32)
    turn_matrices = np.zeros((len(turn), N68, 478), np.float32)
    for j in range(N68):
        for c, i in enumerate(idx[j]):
            w[j, i] += wts[j, c]
            turn_matrices[:, j, i] += turn[:, j, c]
    xy = g.op("Slice", pts, g.const(np.array([0], np.int64)), g.const(np.array([2], np.int64)),
              g.const(np.array([1], np.int64)))
    lm = g.op("MatMul", g.const(w, "map"), xy)
    # t = yaw / JAW_YAW_LIMIT held within [-1, 1], as yaw_powers.
    held = g.op("Clip", g.op("Mul", yaw, g.const(np.float32(1.0 / np.radians(JAW_YAW_LIMIT)))),
                g.const(np.float32(-1.0)), g.const(np.float32(1.0))) if len(turn) else None
    power = held
    for n, wn in enumerate(turn_matrices):
        if n:
            power = g.op("Mul", power, held)
        lm = g.op("Add", lm, g.op("Mul", g.op("MatMul", g.const(wn, "map_turn"), xy), power))
    g.op("Reshape", lm, g.const(np.array([1, N68, 2], np.int64), "shape"), out="landmarks")
    # Each landmark's surface direction (the horizontal angle of the normals of the mesh points it
    # blends, outline points capped); hidden once the face has turned away from it past 90 degrees.
    nn = np.einsum("jk,jkc->jc", np.abs(wts), normals[np.minimum(idx, len(normals) - 1)])
    phi = np.degrees(np.arctan2(nn[:, 0], -nn[:, 2]))
    phi = np.clip(phi, -OUTLINE_ANGLE, OUTLINE_ANGLE).astype(np.float32)
    turned = g.op("Abs", g.op("Sub", g.const(phi.reshape(1, N68), "phi"),
                              g.op("Mul", yaw, g.const(np.float32(180.0 / np.pi)))))
    occ = g.op("Clip", g.op("Div", g.op("Sub", turned, g.const(np.float32(90.0))), g.const(np.float32(OCCLUSION_RAMP))),
               g.const(np.float32(0.0)), g.const(np.float32(1.0)))
    g.op("Identity", occ, out="occlusion")
    # Uncertainty: 1 - presence (the mesh's face probability) plus a little for hidden points.
    absent = g.op("Sigmoid", g.op("Neg", g.op("Sub", presence, g.const(np.float32(PRESENCE_LIMIT)))))
    u = g.op("Add", g.op("Add", absent, g.op("Mul", occ, g.const(np.float32(OCCLUSION_GAIN)))),
             g.const(np.float32(1e-12)))
    g.op("Log", u, out="log_uncertainty")
    save(g, [INPUT], [helper.make_tensor_value_info("landmarks", TensorProto.FLOAT, [1, N68, 2]),
                      helper.make_tensor_value_info("log_uncertainty", TensorProto.FLOAT, [1, N68]),
                      helper.make_tensor_value_info("occlusion", TensorProto.FLOAT, [1, N68])], out,
         "landmark network: the face mesh V2 of the face landmarker bundle (Apache-2.0), its points blended into the "
         "68-point layout, uncertainty from its face presence, occlusion from its depth")


def rotated_views(folder, degrees):
    """Face views as face_views, each face first turned in the picture by the given angles."""
    out = []
    for path, pts in annotated_faces(folder):
        frame = read_image(path)
        centre = pts.mean(axis=0)
        for a in degrees:
            t = np.radians(a)
            rot = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
            # Sample the turned picture: output pixel q shows input pixel centre + rot^T (q - centre).
            h, w = frame.shape[:2]
            yy, xx = np.mgrid[0:h, 0:w]
            q = np.stack([xx - centre[0], yy - centre[1]], axis=-1) @ rot
            sx = np.clip(np.round(q[..., 0] + centre[0]).astype(int), 0, w - 1)
            sy = np.clip(np.round(q[..., 1] + centre[1]).astype(int), 0, h - 1)
            f = frame[sy, sx]
            p = (pts - centre) @ rot.T + centre
            box = net_box_from_points(p, f.shape)
            if box[2] > 0 and box[3] > 0:
                out.append(network_input(np.ascontiguousarray(f), box))
    return out


def tables(tracker_model, runner, folder, mean_out, dev_out):
    """Per landmark: the mean uncertainty the network gives the annotated faces (and their mirror
    images, level and turned by 15 degrees either way, in the crop the tracker places from their
    points) and a deviation that puts the tables' limit (mean + 4 deviations) at the uncertainty of
    a face-presence logit of PRESENCE_LIMIT (a face probability of one half) on a visible point."""
    inputs = [v[0] for v in face_views(folder)] + rotated_views(folder, (-15.0, 15.0))
    r = run_graph(runner, tracker_model, inputs, 136 + 2 * N68)
    u = np.exp(r[:, 136:136 + N68].astype(np.float64))
    mean = u.mean(axis=0)
    limit = 1.0 / (1.0 + np.exp(0.0)) + 1e-12
    dev = (limit - mean) / 4.0
    if (dev <= 0).any():
        raise SystemExit("the annotated faces' uncertainty reaches the limit: no tables")
    lost = ((u > mean + 4 * dev).sum(axis=1) >= 52).sum()
    print(f"uncertainty tables from {len(inputs)} views of annotated faces: mean {mean.mean():.2e}, "
          f"limit {limit:.3f}; views whose track the rule would drop: {lost}")
    for path, values in ((mean_out, mean), (dev_out, dev)):
        with open(path + ".tmp", "w", newline="") as f:
            for v in values:
                f.write("%.9g\r\n" % v)
        os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    what = argv[0]
    int8 = None
    if what in ("points", "tracker") and len(argv) > 3 and argv[1] == "--int8":
        int8 = (argv[2], argv[3])
        argv = argv[:1] + argv[4:]
    if what == "points" and len(argv) == 3:
        points_net(argv[1], argv[2], int8=int8)
    elif what == "tracker" and len(argv) == 4:
        tracker_net(*argv[1:], int8=int8)
    elif what == "tables" and len(argv) == 6:
        tables(*argv[1:])
    elif what == "fit" and len(argv) == 6:
        fit(*argv[1:])
    elif what == "canonical" and len(argv) == 3:
        v, t = canonical_face(argv[1])
        with open(argv[2], "w") as f:
            for row in v:
                f.write(" ".join("%.6f" % x for x in row) + "\n")
        print(f"canonical face: {len(v)} vertices, {len(t)} triangles")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
