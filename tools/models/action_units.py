#!/usr/bin/python3
"""The action-unit network: the face mesh and the blendshape network of the face landmarker bundle on
the action-unit component's face crop, and a fixed map from blendshape coefficients to action units.

  action_units.py network <bundle.task> <out.onnx>
  action_units.py parts   <bundle.task> <out.onnx>
  action_units.py names   <bundle.task>
  action_units.py levels  <bundle.task> <kv_onnx_run> <dlib faces folder>

network  input 'face' 1x3x128x128 (the component's aligned crop: planar R, G, B, each as
         (v - mean) / deviation with means 0.485, 0.456, 0.406 and deviations 0.228, 0.224, 0.225);
         output 'action_units' 1x18 in [0, 5] (0-13 AU01 AU02 AU04 AU05 AU06 AU07 AU09 AU10 AU12 AU14
         AU15 AU17 AU23 AU25, 14-16 always 0, 17 AU45).
parts    the same network with its inner values as further outputs, for checks: 'mesh' 1x478x3 (the
         mesh's points in crop pixels, edge coordinates 0..128; z in the same unit), 'presence' 1x1
         (the mesh's face-presence logit) and 'blendshapes' 1x52.
names    prints the 52 coefficient names stored in the blendshape network, in output order.
levels   measures the resting and full levels MAP uses (below), with the blendshape flatbuffer's own
         operators (tflite_onnx.reference_run): the coefficients of the bundle's canonical neutral
         face, and the blink coefficients of dlib's annotated example faces (the mesh on the
         tracker's crop, run with kv_onnx_run) as they are and with the upper lids moved onto the
         lower lids.

Inside the network:
1. the crop's normalisation is undone (RGB in [0, 1]) and its exposure set: all values scaled so
   that the central 64 x 64 pixels average EXPOSURE, so that a darker or brighter photograph of
   the same face gives the mesh the same picture;
2. the crop is mirrored outwards at its edges to the square FRAME and resized (bilinear, half-pixel
   centres) to the mesh's 256 x 256 input. The component's crop frames the face tighter than the
   mesh's own pipeline does (1.5 times the box around the mesh's points, levelled by the eyes), and
   cuts off the top of the forehead. FRAME is where that region lands in the crop, measured on
   dlib's annotated example faces (kv_action_unit_check framing: centre 69.0, 58.5 and side 177
   crop pixels on average). Outside the crop the mesh sees the crop's mirror
   image (forehead above the brows, cheeks beside them), which it reads closer to its own
   pipeline's points and coefficients than black;
3. the face mesh (tflite_onnx.py: native layout, no transposes);
4. the 146 points the blendshape network reads (x, y in the mesh's input pixels);
5. the blendshape network (tflite_onnx.py), 52 coefficients in [0, 1];
6. the action units: each a fixed sum of coefficients less its resting level, scaled so that a
   full expression reads 5 (MAP), limited to [0, 5]; the blink's share of its range is raised to
   a power first (CURVES), so that open eyes read near 0 and closed eyes 5.
"""
import os
import re
import struct
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import helper  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_onnx  # noqa: E402
from onnx_graph import GraphBuilder, save  # noqa: E402

MESH_MEMBER = "face_landmarks_detector.tflite"
BLENDSHAPE_MEMBER = "face_blendshapes.tflite"
CROP, MESH_SIDE, MESH_POINTS, OUTPUTS = 128, 256, 478, 18

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
DEVIATION = np.array([0.228, 0.224, 0.225], np.float32)

# The region of the crop (left, top, side; crop pixels, edge coordinates) the mesh sees.
FRAME = (-20, -30, 177)
# The crop's exposure is set before the mesh sees it: every value is scaled so that the mean of the
# crop's central 64 x 64 pixels (eyes, nose and mouth) is EXPOSURE (then limited to 1). Without it,
# a photograph darkened to 60 % moved the brow coefficients by up to 0.06 (0.44 of AU04); with it by
# a tenth of that, and the mesh agrees with its own pipeline as closely as before.
EXPOSURE = 0.4
CENTRE = (32, 96)

# The 146 mesh points the blendshape network reads, in its input order.
BLENDSHAPE_POINTS = [
    0, 1, 4, 5, 6, 7, 8, 10, 13, 14, 17, 21, 33, 37, 39, 40, 46, 52, 53, 54, 55, 58, 61, 63, 65, 66, 67, 70, 78, 80,
    81, 82, 84, 87, 88, 91, 93, 95, 103, 105, 107, 109, 127, 132, 133, 136, 144, 145, 146, 148, 149, 150, 152, 153,
    154, 155, 157, 158, 159, 160, 161, 162, 163, 168, 172, 173, 176, 178, 181, 185, 191, 195, 197, 234, 246, 249, 251,
    263, 267, 269, 270, 276, 282, 283, 284, 285, 288, 291, 293, 295, 296, 297, 300, 308, 310, 311, 312, 314, 317, 318,
    321, 323, 324, 332, 334, 336, 338, 356, 361, 362, 365, 373, 374, 375, 377, 378, 379, 380, 381, 382, 384, 385, 386,
    387, 388, 389, 390, 397, 398, 400, 402, 405, 409, 415, 454, 466, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477]

# Output index -> (unit, [(coefficient, weight), ...], rest, full). With s the weighted sum of the
# coefficients, the unit's intensity is 5 (s - rest) / (full - rest), limited to [0, 5]; left and
# right halves are averaged. Measured by `levels`:
# - rest: the brow-lowering and eye-squint coefficients do not rest at 0. The bundle's canonical
#   neutral face reads 0.36 and 0.28-0.41 (the squint depends on where its missing irises are put);
#   dlib's example faces, few of them frowning, read brow lowering from 0 to 0.19 (10 % to 90 %)
#   and eye squint from 0.22 to 0.56. So 0.35 counts as absent for AU04 and AU07; every other unit
#   rests at 0.
# - full: 1, except for AU45. The blink coefficients of the example faces' eyes, open, read 0.06 to
#   0.45 (median 0.21); with the upper lids moved onto the lower lids 0.57 to 0.70 (median 0.66).
#   With 0.5 as a closed eye, all but the odd closed eye read 5, above the gaze component's
#   closed-eye level (4.5). See CURVES for how open eyes are kept low.
MAP = {
    0: ("AU01", [("browInnerUp", 1.0)], 0.0, 1.0),
    1: ("AU02", [("browOuterUpLeft", 0.5), ("browOuterUpRight", 0.5)], 0.0, 1.0),
    2: ("AU04", [("browDownLeft", 0.5), ("browDownRight", 0.5)], 0.35, 1.0),
    3: ("AU05", [("eyeWideLeft", 0.5), ("eyeWideRight", 0.5)], 0.0, 1.0),
    # The cheek-squint and nose-sneer coefficients are the counterparts of AU06 and AU09, but this
    # network leaves them below 0.01 on every face measured: AU06 and AU09 read 0 in practice.
    4: ("AU06", [("cheekSquintLeft", 0.5), ("cheekSquintRight", 0.5)], 0.0, 1.0),
    5: ("AU07", [("eyeSquintLeft", 0.5), ("eyeSquintRight", 0.5)], 0.35, 1.0),
    6: ("AU09", [("noseSneerLeft", 0.5), ("noseSneerRight", 0.5)], 0.0, 1.0),
    7: ("AU10", [("mouthUpperUpLeft", 0.5), ("mouthUpperUpRight", 0.5)], 0.0, 1.0),
    8: ("AU12", [("mouthSmileLeft", 0.5), ("mouthSmileRight", 0.5)], 0.0, 1.0),
    9: ("AU14", [("mouthDimpleLeft", 0.5), ("mouthDimpleRight", 0.5)], 0.0, 1.0),
    10: ("AU15", [("mouthFrownLeft", 0.5), ("mouthFrownRight", 0.5)], 0.0, 1.0),
    11: ("AU17", [("mouthShrugLower", 1.0)], 0.0, 1.0),
    # Lip tightening has no counterpart among the 52 coefficients (pressing, rolling, puckering and
    # funnelling the lips are other units): AU23 is always 0.
    12: ("AU23", [], 0.0, 1.0),
    # The lips part when the jaw drops without the lips held shut, or when either lip is drawn away
    # from the other (the lower lip down, the upper lip up; a quarter of each side's coefficient).
    13: ("AU25", [("jawOpen", 1.0), ("mouthClose", -1.0), ("mouthLowerDownLeft", 0.25), ("mouthLowerDownRight", 0.25),
                  ("mouthUpperUpLeft", 0.25), ("mouthUpperUpRight", 0.25)], 0.0, 1.0),
    17: ("AU45", [("eyeBlinkLeft", 0.5), ("eyeBlinkRight", 0.5)], 0.0, 0.5),
}
SCALE = 5.0

# Output index -> power: the unit reads 5 x (its share of the range from rest to full) ^ power.
# The action-unit task takes a resting baseline off every unit (its 20th percentile p of the face's
# history, as p (1 - p/5)), so a closed-eye stretch after open eyes reads 5 - p (1 - p/5): at least
# the closed-eye level 4.5 only while open eyes read below 0.56. A linear blink reads the example
# faces' open eyes (median 0.21) at 1.9, and closed eyes then at 3.8, never closed. Cubed, the
# median open eye reads 0.37 (0.01 at the 10th percentile), a closed-eye stretch after it 4.66,
# and the order of the readings, eye by eye, is the linear map's. The price is the linear correlation
# with the eye's opening across faces (-0.58 on the evaluation faces, -0.78 linear): most faces' eyes
# are open, and a reading that follows them linearly there reads open eyes too high for a closed
# stretch to be recognised after them. blink_maps.py compares the other maps tried (lower powers, a
# knee, two segments, the more closed eye, a squint term, the mesh's own lid distance); none follows
# the opening at -0.7 and keeps 85 % of open eyes low enough.
CURVES = {17: 3.0}


# ---------------------------------------------------------------- the bundle's networks


def coefficient_names(data):
    """The 52 names the blendshape network stores: a flatbuffer vector of 52 strings (the first
    '_neutral'), found as a count of 52 followed by 52 offsets that each lead to a string."""
    for m in re.finditer(re.escape(struct.pack("<I", 52)), data):
        at = m.start()
        names = []
        for k in range(52):
            p = at + 4 + 4 * k
            if p + 4 > len(data):
                break
            s = p + struct.unpack_from("<I", data, p)[0]
            if s + 4 > len(data):
                break
            n = struct.unpack_from("<I", data, s)[0]
            text = data[s + 4:s + 4 + n]
            if not 0 < n < 40 or not re.fullmatch(rb"[A-Za-z_]+", text):
                break
            names.append(text.decode())
        if len(names) == 52 and names[0] == "_neutral":
            return names
    raise SystemExit("the blendshape network holds no list of 52 coefficient names")


def converted(bundle, member, nchw):
    model, transposes, _ = tflite_onnx.convert(tflite_onnx.read_model_bytes(f"{bundle}:{member}"), nchw_input=nchw)
    return model, transposes


def splice(g, model, prefix, inputs, outputs):
    """Copies the nodes of a converted graph that its given outputs need into g: its inputs become the
    given tensors, every other name gets a prefix. Returns those outputs' new names, in order."""
    needed, wanted = [], {model.graph.output[k].name for k in outputs}
    for node in reversed(model.graph.node):
        if wanted.intersection(node.output):
            needed.append(node)
            wanted.update(i for i in node.input if i)
    needed.reverse()
    rename = {i.name: inputs[k] for k, i in enumerate(model.graph.input)}
    for init in model.graph.initializer:
        if init.name not in wanted:
            continue
        t = onnx.TensorProto()
        t.CopyFrom(init)
        t.name = prefix + init.name
        rename[init.name] = t.name
        g.constants.append(t)
    for node in needed:
        n = helper.make_node(node.op_type, [rename.get(i, prefix + i) if i else "" for i in node.input],
                             [prefix + o for o in node.output], name=prefix + (node.name or node.output[0]))
        n.attribute.extend(node.attribute)
        g.nodes.append(n)
    return [rename.get(model.graph.output[k].name, prefix + model.graph.output[k].name) for k in outputs]


def map_weights(names):
    """MAP as a 52 x 18 matrix and an 18-value offset: units = coefficients x matrix + offset."""
    index = {n: k for k, n in enumerate(names)}
    w = np.zeros((52, OUTPUTS), np.float32)
    b = np.zeros(OUTPUTS, np.float32)
    for out, (_, terms, rest, full) in MAP.items():
        gain = SCALE / (full - rest)
        for name, weight in terms:
            w[index[name], out] += gain * weight
        b[out] = -gain * rest
    return w, b


def c(g, a):
    """A constant of the array's own type."""
    a = np.asarray(a)
    return g.const(a, dtype=a.dtype)


def build(bundle, with_parts):
    mesh, transposes = converted(bundle, MESH_MEMBER, True)
    if transposes:
        raise SystemExit(f"the mesh needed {transposes} layout changes")
    blend, _ = converted(bundle, BLENDSHAPE_MEMBER, False)
    names = coefficient_names(tflite_onnx.read_model_bytes(f"{bundle}:{BLENDSHAPE_MEMBER}"))

    g = GraphBuilder("action_units")
    face = g.input("face", [1, 3, CROP, CROP])
    rgb = g.op("Add", g.op("Mul", face, g.const(DEVIATION.reshape(1, 3, 1, 1))), g.const(MEAN.reshape(1, 3, 1, 1)))
    centre = g.op("Slice", rgb, c(g, np.array([CENTRE[0], CENTRE[0]], np.int64)),
                  c(g, np.array([CENTRE[1], CENTRE[1]], np.int64)), c(g, np.array([2, 3], np.int64)))
    level = g.op("Max", g.op("ReduceMean", centre, axes=[1, 2, 3], keepdims=1), g.const(np.float32(0.02)))
    rgb = g.op("Min", g.op("Mul", rgb, g.op("Div", g.const(np.float32(EXPOSURE)), level)), g.const(np.float32(1.0)))
    left, top, side = FRAME
    pads = [0, 0, -top, -left, 0, 0, top + side - CROP, left + side - CROP]
    framed = g.op("Resize", g.op("Pad", rgb, c(g, np.array(pads, np.int64)), mode="reflect"), g.const(np.zeros(0, np.float32)),
                  g.const(np.zeros(0, np.float32)), c(g, np.array([1, 3, MESH_SIDE, MESH_SIDE], np.int64)), mode="linear",
                  coordinate_transformation_mode="half_pixel")
    raw_points, presence = (splice(g, mesh, "mesh/", [framed], [0, 1] if with_parts else [0]) + [None])[:2]
    points = g.op("Reshape", raw_points, c(g, np.array([MESH_POINTS, 3], np.int64)))
    read = g.op("Gather", points, c(g, np.array(BLENDSHAPE_POINTS, np.int64)), axis=0)
    xy = g.op("Slice", read, c(g, np.array([0], np.int64)), c(g, np.array([2], np.int64)), c(g, np.array([1], np.int64)))
    xy = g.op("Reshape", xy, c(g, np.array([1, len(BLENDSHAPE_POINTS), 2], np.int64)))
    (coefficients,) = splice(g, blend, "blendshapes/", [xy], [0])
    row = g.op("Reshape", coefficients, c(g, np.array([1, 52], np.int64)))
    w, b = map_weights(names)
    share = g.op("Clip", g.op("Add", g.op("MatMul", row, g.const(w / SCALE)), g.const((b / SCALE).reshape(1, OUTPUTS))),
                 g.const(0.0), g.const(1.0))
    powers = np.ones((1, OUTPUTS), np.float32)
    for out, power in CURVES.items():
        powers[0, out] = power
    units = g.op("Mul", g.op("Pow", share, g.const(powers)), g.const(np.float32(SCALE)))
    g.output(units, "action_units", [1, OUTPUTS])
    if with_parts:
        left, top, side = FRAME
        k = side / MESH_SIDE
        crop_points = g.op("Add", g.op("Mul", points, g.const(np.float32(k))), c(g, np.array([left, top, 0], np.float32)))
        g.output(g.op("Reshape", crop_points, c(g, np.array([1, MESH_POINTS, 3], np.int64))), "mesh", [1, MESH_POINTS, 3])
        g.output(g.op("Reshape", presence, c(g, np.array([1, 1], np.int64))), "presence", [1, 1])
        g.output(row, "blendshapes", [1, 52])
    units_text = ", ".join(f"{u} = ((({' + '.join(f'{w:g} {n}' for n, w in t) or '0'}) - {r:g}) / {f - r:g})"
                           + (f" ^ {CURVES[o]:g}" if o in CURVES else "")
                           for o, (u, t, r, f) in sorted(MAP.items()))
    model = g.model("action units from the face mesh and blendshape network on the aligned face crop: "
                    f"frame {FRAME}; each unit 5 x ({units_text}), the share limited to [0, 1] before any power")
    # The converted networks' opset: ONNX Runtime's blocked layout takes their activations only there.
    model.opset_import[0].version = tflite_onnx.OPSET
    return model


# Upper and lower lid points of the mesh, paired across the eye, and the iris points of each eye.
LIDS = [(159, 145), (158, 153), (160, 144), (157, 154), (161, 163), (173, 155), (246, 7),
        (386, 374), (385, 380), (387, 373), (384, 381), (388, 390), (398, 382), (466, 249)]
IRISES = [(range(468, 473), (159, 145)), (range(473, 478), (386, 374))]
EYE_CONTOURS = [[33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246],
                [263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466]]


def levels(bundle, runner, faces):
    import face_mesh
    names = coefficient_names(tflite_onnx.read_model_bytes(f"{bundle}:{BLENDSHAPE_MEMBER}"))
    index = {n: k for k, n in enumerate(names)}
    _, _, flat = tflite_onnx.convert(tflite_onnx.read_model_bytes(f"{bundle}:{BLENDSHAPE_MEMBER}"))

    def coefficients(points):
        x = points[BLENDSHAPE_POINTS, :2].astype(np.float32)[None]
        return np.asarray(tflite_onnx.reference_run(flat, [x])[0]).reshape(-1)

    def pair(c, name):
        return 0.5 * (c[index[name + "Left"]] + c[index[name + "Right"]])

    # The canonical face seen from the front (y down). It has no irises: each is placed on its eye's
    # centre line, halfway between the middle lid points, a fifth of the eye's width across, at three
    # heights; the eye coefficients follow that choice, the brows and lids barely.
    vertices, _ = face_mesh.canonical_face(bundle)
    face = np.zeros((MESH_POINTS, 2))
    face[:len(vertices)] = vertices[:, :2] * [1, -1]
    for shift in (-0.15, 0.0, 0.15):
        p = face.copy()
        for (iris, (upper, lower)), contour in zip(IRISES, EYE_CONTOURS):
            centre = (p[upper] + p[lower]) / 2 + [0, shift * (p[lower][1] - p[upper][1])]
            r = 0.2 * np.ptp(p[contour][:, 0])
            p[list(iris)] = centre + np.array([[0, 0], [r, 0], [0, -r], [-r, 0], [0, r]])
        c = coefficients(p)
        print(f"canonical face (irises {shift:+.2f} of the eye's height down): brow lowering "
              f"{pair(c, 'browDown'):.3f}, eye squint {pair(c, 'eyeSquint'):.3f}, blink {pair(c, 'eyeBlink'):.3f}")

    # Real faces: the mesh on the tracker's crop, then their lids closed.
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        net = os.path.join(tmp, "points.onnx")
        face_mesh.points_net(bundle, net)
        views = [v for v, _ in face_mesh.face_views(faces)]
        out = face_mesh.run_graph(runner, net, views, MESH_POINTS * 3 + 1)
    opened, closed, brows, squints = [], [], [], []
    for row in out:
        m = row[:MESH_POINTS * 3].reshape(MESH_POINTS, 3)[:, :2].astype(np.float64)
        c = coefficients(m)
        opened.append(pair(c, "eyeBlink"))
        brows.append(pair(c, "browDown"))
        squints.append(pair(c, "eyeSquint"))
        shut = m.copy()
        for upper, lower in LIDS:
            shut[upper] = m[lower]
        for iris, (upper, lower) in IRISES:
            shut[list(iris), 1] = shut[lower][1]
        closed.append(pair(coefficients(shut), "eyeBlink"))
    q = lambda v: "median %.3f, 10%% %.3f, 90%% %.3f" % (np.median(v), np.percentile(v, 10), np.percentile(v, 90))  # noqa: E731
    print(f"annotated faces and their mirror images: {len(opened)}")
    print(f"brow lowering as they are: {q(brows)}")
    print(f"eye squint as they are: {q(squints)}")
    print(f"blink as they are: {q(opened)}")
    print(f"blink with the lids closed: {q(closed)}")


def main(argv):
    if len(argv) == 5 and argv[1] == "levels":
        levels(*argv[2:])
        return
    if len(argv) == 3 and argv[1] == "names":
        print("\n".join(coefficient_names(tflite_onnx.read_model_bytes(f"{argv[2]}:{BLENDSHAPE_MEMBER}"))))
        return
    if len(argv) != 4 or argv[1] not in ("network", "parts"):
        raise SystemExit(__doc__)
    model = build(argv[2], argv[1] == "parts")
    tmp = argv[3] + ".tmp"
    save(model, tmp)
    os.replace(tmp, argv[3])


if __name__ == "__main__":
    main(sys.argv)
