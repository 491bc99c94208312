#!/usr/bin/python3
"""Checks of the networks made from the face landmarker bundle.

  mesh_check.py convert <bundle.task> <kv_onnx_run> <face photo> <x,y,side> <work folder>
      Converts the face mesh and the blendshape network, runs both with ONNX Runtime (kv_onnx_run)
      and with NumPy on the flatbuffers' own operators (tflite_onnx.reference_run, in the
      flatbuffers' own layout) on a real face: the photo's square at x,y for the mesh, the 146 mesh
      points the blendshape network reads for it. Fails when an output differs by more than 1e-3
      of its range, when the graphs hold a layout change the mesh should not need, or when the mesh
      does not take the face for a face.
  mesh_check.py framing <bundle.task> <kv_onnx_run> <face photo> <x,y,side> <work folder>
      The mesh inside the tracker's network (face_mesh.py points: the crop placed in the mesh's input)
      against the converted mesh run on the framed picture built here (the de-normalised crop at
      face_mesh.PAD in a black square), on
      the tracker's crop of a real face: points in the crop's [-1, 1] units and the face presence; and
      the same with the mesh reading the crop and its mirror image (face_mesh.MIRROR) against the
      mean of the two reference readings, the second mirrored back.
  mesh_check.py presence <tracker.onnx> <mean table> <deviation table> <kv_onnx_run> <faces folder> <photo>...
      The tracker's lost-track rule (52 or more points above mean + 4 deviations) on dlib's annotated
      faces (in the crop placed from their points, and their mirror images) and on a grid of square
      crops of photographs without faces, and on uniform grey and black crops. Fails when it drops
      more than one face in ten or keeps more than one crop without a face in twenty.
  mesh_check.py occlusion <tracker.onnx> <kv_onnx_run> <photo> <x,y,side>
      The tracker network's occlusion scores on a face turned by about 40 degrees (the photo's square
      at x,y) and on its mirror image: the outline on the far side scores above one half, the near
      side's outline and both eyes score 0, and the mirror image swaps the sides.
  mesh_check.py views <points.onnx> <kv_onnx_run> <faces folder>
      The fitting views of dlib's annotated faces (face_mesh.AUGMENT: turned, scaled and shifted
      crops): the mesh's eye, nose and lip points on each kind of view against the annotations
      carried along with the picture. Fails when a kind's mean error exceeds 1.5 times that of the
      faces as the tracker crops them (a picture and its points moved differently).
  mesh_check.py selection
      The map's choice of blends (face_mesh.fit_core) on made-up mesh points: a landmark that lies
      between two mesh points gets a blend that finds it; landmarks that are their semantic point
      plus noise keep that point alone.
  mesh_check.py outline <bundle.task> <points.onnx> <tracker.onnx> <map.txt> <kv_onnx_run> <faces folder> <photo> <x,y,side>
      The outline's yaw-dependent blends. On a face turned by about 40 degrees (the photo's square at
      x,y, one of the annotated faces) and its mirror image, and on the annotated faces: the tracker
      network's 68 points against the map read here and applied with NumPy to the mesh's points
      (the yaw read from their depth as the network reads it); and on the turned face and its mirror
      image, the outline nearer to the annotated one than the map's blends at yaw 0 put it.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import face_mesh  # noqa: E402
from action_units import BLENDSHAPE_POINTS  # noqa: E402
import tflite_onnx  # noqa: E402


def compare(name, ours, reference):
    span = max(float(np.ptp(reference)), 1e-6)
    worst = float(np.abs(ours - reference).max())
    print(f"{name}_largest_difference: {worst:.3g} (output range {span:.3g})")
    return worst <= 1e-3 * span


def run_converted(model, runner, work, stem, data):
    import subprocess
    path = os.path.join(work, stem + ".onnx")
    tflite_onnx.save(model, path)
    src, dst = os.path.join(work, stem + "_in.raw"), os.path.join(work, stem + "_out.raw")
    data.astype("<f4").tofile(src)
    subprocess.run([runner, path, src, dst], check=True)
    return np.fromfile(dst, "<f4")


def convert_check(bundle, runner, photo, square, work):
    os.makedirs(work, exist_ok=True)
    frame = face_mesh.read_image(photo)
    left, top, side = (int(v) for v in square.split(","))
    crop = face_mesh.resize_bilinear(frame[top:top + side, left:left + side], face_mesh.MESH_SIDE)
    rgb = crop[:, :, ::-1].astype(np.float32) / 255.0

    mesh_bytes = tflite_onnx.read_model_bytes(f"{bundle}:{face_mesh.MESH_MEMBER}")
    mesh, transposes, flat = tflite_onnx.convert(mesh_bytes, nchw_input=True)
    ok = transposes == 0
    print(f"mesh_layout_changes: {transposes}")
    ours = run_converted(mesh, runner, work, "mesh", rgb.transpose(2, 0, 1))
    ref = np.concatenate([o.reshape(-1) for o in tflite_onnx.reference_run(flat, [rgb])])
    ok = compare("mesh_points", ours[:1434], ref[:1434]) and ok
    ok = compare("mesh_scores", ours[1434:], ref[1434:]) and ok
    presence = float(ref[1434])
    print(f"mesh_face_presence_logit: {presence:.2f}")
    ok = ok and presence > 2.0

    points = ref[:1434].reshape(478, 3)[BLENDSHAPE_POINTS, :2].astype(np.float32)
    bs_bytes = tflite_onnx.read_model_bytes(f"{bundle}:face_blendshapes.tflite")
    bs, _, bs_flat = tflite_onnx.convert(bs_bytes)
    ours = run_converted(bs, runner, work, "blendshapes", points)
    ref = tflite_onnx.reference_run(bs_flat, [points])[0].reshape(-1)
    ok = compare("blendshapes", ours, ref) and ok
    print("conversion check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def framing_check(bundle, runner, photo, square, work):
    os.makedirs(work, exist_ok=True)
    frame = face_mesh.read_image(photo)
    left, top, side = (int(v) for v in square.split(","))
    tensor = face_mesh.network_input(frame, (left, top, side, side))

    # The reference: the converted mesh on the framed picture.
    mesh, _, _ = tflite_onnx.convert(tflite_onnx.read_model_bytes(f"{bundle}:{face_mesh.MESH_MEMBER}"), nchw_input=True)
    framed_side = face_mesh.MESH_SIDE
    pad_top, pad_left = face_mesh.PAD
    k = 2.0 / face_mesh.INPUT_SIDE

    def reference(t, stem):
        framed = np.zeros((framed_side, framed_side, 3), np.float32)
        framed[pad_top:pad_top + face_mesh.INPUT_SIDE, pad_left:pad_left + face_mesh.INPUT_SIDE] = \
            t.transpose(1, 2, 0) * face_mesh.STD + face_mesh.MEAN
        ref = run_converted(mesh, runner, work, stem, framed.transpose(2, 0, 1))
        pts = ref[:1434].reshape(478, 3).astype(np.float64)
        pts[:, 0] = (pts[:, 0] - pad_left) * k - 1.0
        pts[:, 1] = (pts[:, 1] - pad_top) * k - 1.0
        pts[:, 2] *= k
        return pts, float(ref[1434])

    pts, presence = reference(tensor, "framing_mesh")
    flipped_pts, flipped_presence = reference(np.ascontiguousarray(tensor[:, :, ::-1]), "framing_mirror")
    back = flipped_pts[face_mesh.mesh_mirror(bundle)] * [-1.0, 1.0, 1.0]
    both = pts.copy()
    both[:468] = (pts[:468] + back) / 2
    ok = True
    for mirror, want, want_presence in ((False, pts, presence), (True, both, (presence + flipped_presence) / 2)):
        name = "mirror_read" if mirror else "framed"
        points_path = os.path.join(work, name + "_points.onnx")
        face_mesh.points_net(bundle, points_path, mirror=mirror)
        ours = face_mesh.run_graph(runner, points_path, [tensor], 478 * 3 + 1)[0]
        ok = compare(name + "_points", ours[:1434], want.reshape(-1)) and ok
        difference = abs(float(ours[1434]) - want_presence)
        print(f"{name}_presence_difference: {difference:.3g} (logit {ours[1434]:.2f})")
        ok = ok and difference <= 1e-3 and ours[1434] > 2.0
    print("framing check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def read_table(path):
    with open(path) as f:
        values = [float(v) for v in f.read().split()]
    if len(values) != face_mesh.N68:
        raise SystemExit(f"{path}: expected {face_mesh.N68} numbers")
    return np.array(values)


def presence_check(tracker, mean_path, dev_path, runner, folder, photos):
    limit = read_table(mean_path) + 4.0 * read_table(dev_path)
    faces = [v[0] for v in face_mesh.face_views(folder)]
    crops = []
    for path in photos:
        frame = face_mesh.read_image(path)
        side = min(frame.shape[:2])
        for k in (2, 3, 4):
            s = side * 2 // k
            for y in range(0, frame.shape[0] - s + 1, s // 2):
                for x in range(0, frame.shape[1] - s + 1, s // 2):
                    crops.append(face_mesh.network_input(frame, (x, y, s, s)))
    for value in (0, 90, 128):
        crops.append(face_mesh.network_input(np.full((120, 120, 3), value, np.uint8), (0, 0, 120, 120)))
    out = face_mesh.run_graph(runner, tracker, faces + crops, 136 + 2 * face_mesh.N68)
    uncertain = (np.exp(out[:, 136:136 + face_mesh.N68]) > limit).sum(axis=1)
    lost = uncertain >= 52
    face_lost, crop_lost = int(lost[:len(faces)].sum()), int(lost[len(faces):].sum())
    print(f"faces: {len(faces)}, lost: {face_lost}")
    print(f"crops_without_faces: {len(crops)}, lost: {crop_lost} ({100.0 * crop_lost / len(crops):.1f} %)")
    ok = 10 * face_lost <= len(faces) and 20 * (len(crops) - crop_lost) <= len(crops) and lost[-3:].all()
    print("presence check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def occlusion_check(tracker, runner, photo, square):
    frame = face_mesh.read_image(photo)
    left, top, side = (int(v) for v in square.split(","))
    mirrored = np.ascontiguousarray(frame[:, ::-1])
    inputs = [face_mesh.network_input(frame, (left, top, side, side)),
              face_mesh.network_input(mirrored, (frame.shape[1] - left - side, top, side, side))]
    out = face_mesh.run_graph(runner, tracker, inputs, 136 + 2 * face_mesh.N68)
    occ = out[:, 136 + face_mesh.N68:]
    left_side, right_side, eyes = list(range(0, 4)), list(range(13, 17)), [36, 39, 42, 45]
    ok = True
    for name, o, far, near in (("photo", occ[0], left_side, right_side), ("mirror image", occ[1], right_side, left_side)):
        far_mean = float(o[far].mean())
        print(f"{name}: far outline {np.round(o[far], 2)}, near outline {np.round(o[near], 2)}, eyes {np.round(o[eyes], 2)}")
        ok = ok and far_mean > 0.5 and float(o[near].max()) == 0.0 and float(o[eyes].max()) == 0.0
    print("occlusion check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def views_check(points, runner, folder):
    faces = face_mesh.annotated_faces(folder)
    views = []
    for path, pts in faces:
        views += face_mesh.face_views_of(face_mesh.read_image(path), pts, augment=True)
    out = face_mesh.run_graph(runner, points, [v[0] for v in views], 478 * 3 + 1)
    mesh = out[:, :1434].reshape(-1, 478, 3)
    target = np.stack([v[1] for v in views])
    kind = np.array([v[3] for v in views])
    semantic = np.array(face_mesh.SEMANTIC[27:])
    err = np.hypot(mesh[:, semantic, 0] - target[:, 27:, 0], mesh[:, semantic, 1] - target[:, 27:, 1]).mean(axis=1) / \
        np.linalg.norm(target[:, 45] - target[:, 36], axis=1)
    own = float(err[kind == 0].mean())
    ok = True
    for k in range(len(face_mesh.AUGMENT) + 1):
        e = float(err[kind == k].mean())
        what = "own crop" if k == 0 else "roll %+g, scale %g, shift %+g, %+g" % face_mesh.AUGMENT[k - 1]
        print(f"views {what}: {int((kind == k).sum())}, mean error of eyes, nose and lips {e:.4f}")
        ok = ok and (kind == k).sum() >= 0.9 * (kind == 0).sum() and e <= 1.5 * own
    print("views check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def selection_check():
    rng = np.random.default_rng(7)
    images, per_image = 24, 3
    n = images * per_image
    layout = rng.uniform(-0.8, 0.8, (478, 2))
    # Each view: the layout turned, scaled and moved a little, every point with its own noise.
    turn = rng.normal(0.0, 0.1, n)
    scale = rng.uniform(0.8, 1.2, n)
    rot = np.stack([np.stack([np.cos(turn), -np.sin(turn)], -1), np.stack([np.sin(turn), np.cos(turn)], -1)], -2)
    mesh = np.zeros((n, 478, 3))
    mesh[:, :, :2] = scale[:, None, None] * np.einsum("vij,pj->vpi", rot, layout) + rng.normal(0.0, 0.05, (n, 1, 2))
    mesh[:, :, :2] += rng.normal(0.0, 0.01, (n, 478, 2))
    semantic = np.array(face_mesh.SEMANTIC)
    # Landmarks: their semantic point plus noise of their own, except landmark 30, which lies 0.4 of
    # the way from its semantic point to the mesh point nearest to it.
    targets = mesh[:, semantic, :2] + rng.normal(0.0, 0.01, (n, 68, 2))
    d = np.linalg.norm(layout - layout[semantic[30]], axis=1)
    d[semantic[30]] = np.inf
    other = int(d.argmin())
    targets[:, 30] = 0.6 * mesh[:, semantic[30], :2] + 0.4 * mesh[:, other, :2] + rng.normal(0.0, 0.002, (n, 2))
    groups = np.repeat(np.arange(images), per_image)
    own = np.tile(np.arange(per_image) == 0, images)
    blends, lines = face_mesh.fit_core(mesh, targets, groups, np.ones(n), own)
    for line in lines:
        print(line)
    near, w = blends[30]
    found = dict(zip(near.tolist(), w.tolist()))
    print(f"landmark 30: weight {found.get(int(semantic[30]), 0.0):.3f} on its semantic point, "
          f"{found.get(other, 0.0):.3f} on the other (made with 0.6 and 0.4)")
    ok = abs(found.get(int(semantic[30]), 0.0) - 0.6) < 0.1 and abs(found.get(other, 0.0) - 0.4) < 0.1
    for j in list(range(36, 68)):
        ok = ok and len(blends[j][0]) == 1
    print("selection check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def outline_check(bundle, points, tracker, map_path, runner, folder, photo, square):
    frame = face_mesh.read_image(photo)
    left, top, side = (int(v) for v in square.split(","))
    mirrored = np.ascontiguousarray(frame[:, ::-1])
    boxes = [(left, top, side, side), (frame.shape[1] - left - side, top, side, side)]
    inputs = [face_mesh.network_input(frame, boxes[0]), face_mesh.network_input(mirrored, boxes[1])]
    inputs += [v[0] for v in face_mesh.face_views(folder)]
    mesh = face_mesh.run_graph(runner, points, inputs, 478 * 3 + 1)[:, :1434].reshape(-1, 478, 3)
    ours = face_mesh.run_graph(runner, tracker, inputs, 136 + 2 * face_mesh.N68)[:, :136].reshape(-1, face_mesh.N68, 2)
    idx, wts, turn = face_mesh.read_map(map_path, turn=True)
    _, pairs = face_mesh.canonical_geometry(bundle)
    powers = face_mesh.yaw_powers(face_mesh.mesh_yaw(mesh, pairs), len(turn))
    level = np.einsum("vjkc,jk->vjc", mesh[:, idx, :2], wts)
    blend = np.einsum("vjkc,vjk->vjc", mesh[:, idx, :2], wts[None] + np.einsum("vt,tjk->vjk", powers[:, 1:], turn))
    ok = len(turn) > 0 and compare("landmarks", ours, blend)
    # The turned face's annotation, in the photo's square and in the mirror image's.
    annotated = [p for path, p in face_mesh.annotated_faces(folder)
                 if os.path.samefile(path, photo) and ((p >= [left, top]) & (p < [left + side, top + side])).all()]
    if len(annotated) != 1:
        raise SystemExit(f"{photo}: expected one annotated face inside the square {square}")
    pts = annotated[0]
    flipped = np.stack([frame.shape[1] - 1 - pts[:, 0], pts[:, 1]], axis=1)[face_mesh.MIRROR68]
    for v, (name, p) in enumerate((("photo", pts), ("mirror image", flipped))):
        target = (p - boxes[v][:2]) * 2.0 / side - 1.0
        eye = np.linalg.norm(target[45] - target[36])
        err = np.linalg.norm(ours[v, :17] - target[:17], axis=1).mean() / eye
        err0 = np.linalg.norm(level[v, :17] - target[:17], axis=1).mean() / eye
        print(f"{name}: yaw {np.degrees(face_mesh.mesh_yaw(mesh[v:v + 1], pairs)[0]):+.0f} deg, outline error "
              f"{err:.3f} (blends at yaw 0: {err0:.3f})")
        ok = ok and err < err0
    print("outline check " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if len(argv) == 6 and argv[0] == "convert":
        return convert_check(*argv[1:])
    if len(argv) == 6 and argv[0] == "framing":
        return framing_check(*argv[1:])
    if len(argv) >= 7 and argv[0] == "presence":
        return presence_check(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6:])
    if len(argv) == 5 and argv[0] == "occlusion":
        return occlusion_check(*argv[1:])
    if len(argv) == 4 and argv[0] == "views":
        return views_check(*argv[1:])
    if argv == ["selection"]:
        return selection_check()
    if len(argv) == 9 and argv[0] == "outline":
        return outline_check(*argv[1:])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
