"""Levelling of a rolled face for the tracker's landmark network (used by face_mesh.py tracker).

The face mesh was trained on upright faces; the tracker's crop is axis-aligned, so a tilted head
reaches the mesh tilted and its points drift. levelled_mesh() wraps the mesh pass:

1. a first pass on the crop; the roll is the angle of its eye line (the mean of each eye's two
   corners);
2. when the roll exceeds LEVEL_ROLL degrees either way (an `If` node, so a level face costs one
   pass), the crop is resampled (nearest pixel) through the similarity that turns the face by GAIN
   times that roll (the mesh reads a rolled face as less rolled than it is) and places it as the
   tracker's crop places a level face: its bounding box centred on LEVEL_CENTRE with a width of
   LEVEL_WIDTH (both in [-1, 1] crop units, the means of the mesh's points on dlib's annotated
   example faces in the tracker's crop). What falls outside the crop is black, as around the crop in
   the mesh's input;
3. a second pass on the levelled crop; its points are mapped back through the same similarity (depth
   scaled with the picture), and they and its face presence are the result.

The second pass holds its own copy of the mesh's weights: weights that a branch reads from the outer
graph are not fused by ONNX Runtime, in either pass, which made the network about three times slower.
"""
import numpy as np
from onnx import TensorProto, helper

SIDE = 224
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)
# Roll (degrees) past which the face is levelled and read again.
LEVEL_ROLL = 5.0
# The mesh reads a rolled face as less rolled than it is: each further pass turns the crop by GAIN
# times the roll it reads, and at most PASSES further passes are made.
GAIN = 1.6
PASSES = 1
# Where the tracker's crop shows a level face: the centre and width of the bounding box of the
# mesh's 468 face points, in [-1, 1] crop units.
LEVEL_CENTRE = (0.023, -0.133)
LEVEL_WIDTH = 1.318
# Bounds on the levelling's scale (a first pass that found no face must not zoom without limit).
SCALE_RANGE = (0.4, 2.0)
# Mesh points of the eye corners (the face's right eye, then its left eye).
RIGHT_EYE = (33, 133)
LEFT_EYE = (362, 263)
FACE_POINTS = 468
# Mesh points of the forehead's middle and the chin.
MIDLINE = (10, 152)
ROLL_CUE = "both"


def _i64(*v):
    return np.array(v, np.int64)


def _columns(g, t, first, last):
    return g.op("Slice", t, g.const(_i64(first)), g.const(_i64(last)), g.const(_i64(1)))


def _roll(g, pts):
    """The roll (radians, scalar) of points [478, 3]: the angle of the eye line, of the midline
    (forehead to chin, turned a quarter) or of the mean of their directions (ROLL_CUE)."""
    xy = _columns(g, pts, 0, 2)

    def direction(first, second, quarter):
        a = g.op("ReduceMean", g.op("Gather", xy, g.const(_i64(*first)), axis=0), axes=[0], keepdims=0)
        b = g.op("ReduceMean", g.op("Gather", xy, g.const(_i64(*second)), axis=0), axes=[0], keepdims=0)
        d = g.op("Sub", b, a)
        if quarter:  # (dx, dy) -> (dy, -dx): a downward line reads as a rightward one
            d = g.op("Mul", g.op("Gather", d, g.const(_i64(1, 0)), axis=0), g.const(np.array([1.0, -1.0], np.float32)))
        n = g.op("Sqrt", g.op("Add", g.op("ReduceSum", g.op("Mul", d, d), g.const(_i64(0)), keepdims=1),
                              g.const(np.float32(1e-12))))
        return g.op("Div", d, n)
    dirs = []
    if ROLL_CUE in ("eyes", "both"):
        dirs.append(direction(RIGHT_EYE, LEFT_EYE, False))
    if ROLL_CUE in ("midline", "both"):
        dirs.append(direction(MIDLINE[:1], MIDLINE[1:], True))
    u = dirs[0] if len(dirs) == 1 else g.op("Add", dirs[0], dirs[1])
    ex = g.op("Reshape", g.op("Slice", u, g.const(_i64(0)), g.const(_i64(1)), g.const(_i64(0))), g.const(_i64()))
    ey = g.op("Reshape", g.op("Slice", u, g.const(_i64(1)), g.const(_i64(2)), g.const(_i64(0))), g.const(_i64()))
    # atan2(ey, ex) = 2 atan(ey / (|u| + ex)), defined but for a direction pointing straight back.
    length = g.op("Sqrt", g.op("Add", g.op("Add", g.op("Mul", ex, ex), g.op("Mul", ey, ey)), g.const(np.float32(1e-12))))
    return g.op("Mul", g.op("Atan", g.op("Div", ey, g.op("Add", g.op("Add", length, ex), g.const(np.float32(1e-9))))),
                g.const(np.float32(2.0)))


def first_reading(mesh):
    """The roll (degrees [V]) the first pass reads from mesh points [V, 478, >=2] (numpy, as the graph
    reads it): the network reads a view again, levelled, when its size exceeds LEVEL_ROLL."""
    xy = np.asarray(mesh, np.float64)[..., :2]

    def direction(first, second, quarter):
        d = xy[:, list(second)].mean(axis=1) - xy[:, list(first)].mean(axis=1)
        if quarter:
            d = np.stack([d[:, 1], -d[:, 0]], axis=1)
        return d / (np.linalg.norm(d, axis=1, keepdims=True) + 1e-12)
    dirs = []
    if ROLL_CUE in ("eyes", "both"):
        dirs.append(direction(RIGHT_EYE, LEFT_EYE, False))
    if ROLL_CUE in ("midline", "both"):
        dirs.append(direction(MIDLINE[:1], MIDLINE[1:], True))
    u = sum(dirs)
    return np.degrees(np.arctan2(u[:, 1], u[:, 0]))


def _similarity(g, pts, angle):
    """The levelling by angle (radians) of the face whose points [478, 3] are given: (Mt [2, 2], the
    rotation by the angle transposed for row vectors; centre [1, 2]; scale [1]). A point u of the
    levelled crop shows the crop's point (scale (u - LEVEL_CENTRE) + centre) Mt."""
    cos = g.op("Reshape", g.op("Cos", angle), g.const(_i64(1)))
    sin = g.op("Reshape", g.op("Sin", angle), g.const(_i64(1)))
    # M = [[cos, -sin], [sin, cos]] turns the level face to the crop's; Mt = M^T.
    mt = g.op("Reshape", g.op("Concat", cos, sin, g.op("Neg", sin), cos, axis=0), g.const(_i64(2, 2)))
    m = g.op("Transpose", mt, perm=[1, 0])
    # The face level: q = p M (row vectors); its bounding box gives the centre and the scale.
    face = g.op("Slice", pts, g.const(_i64(0, 0)), g.const(_i64(FACE_POINTS, 2)), g.const(_i64(0, 1)))
    q = g.op("MatMul", face, m)
    lo = g.op("ReduceMin", q, axes=[0], keepdims=1)
    hi = g.op("ReduceMax", q, axes=[0], keepdims=1)
    centre = g.op("Mul", g.op("Add", lo, hi), g.const(np.float32(0.5)))             # [1, 2]
    width = g.op("Slice", g.op("Sub", hi, lo), g.const(_i64(0)), g.const(_i64(1)), g.const(_i64(1)))
    scale = g.op("Clip", g.op("Reshape", g.op("Div", width, g.const(np.float32(LEVEL_WIDTH))), g.const(_i64(1))),
                 g.const(np.float32(SCALE_RANGE[0])), g.const(np.float32(SCALE_RANGE[1])))
    return mt, centre, scale


def _to_crop(g, uv, mt, centre, scale):
    """Levelled-crop points [N, 2] -> the crop's: (scale (u - LEVEL_CENTRE) + centre) Mt."""
    shifted = g.op("Sub", uv, g.const(np.array([LEVEL_CENTRE], np.float32)))
    return g.op("MatMul", g.op("Add", g.op("Mul", shifted, scale), centre), mt)


def _resample(g, crop, mt, centre, scale):
    """The normalised crop [1, 3, 224, 224] seen through the levelling: each pixel takes the crop's
    pixel nearest to where it shows, or black (as the mesh's input around the crop) outside it."""
    n = SIDE * SIDE
    black = (-MEAN / STD).astype(np.float32).reshape(1, 3)
    # One pixel per row, a black one appended for what lies outside the crop.
    pixels = g.op("Concat", g.op("Transpose", g.op("Reshape", crop, g.const(_i64(3, n))), perm=[1, 0]),
                  g.const(black), axis=0)                                             # [n + 1, 3]
    c = (np.arange(SIDE, dtype=np.float64) + 0.5) * 2.0 / SIDE - 1.0
    grid = np.stack(np.meshgrid(c, c), axis=-1).reshape(n, 2).astype(np.float32)     # x, y per pixel, row-major
    # The crop's point p = (scale (u - LEVEL_CENTRE) + centre) Mt, in pixels (p + 1) 112, as one
    # product: [u - LEVEL_CENTRE, 1] [112 scale Mt; 112 centre Mt + 112]; the nearest pixel is its floor.
    half = np.float32(SIDE / 2.0)
    rows = g.op("Concat", g.op("Mul", mt, g.op("Mul", scale, g.const(half))),
                g.op("Add", g.op("Mul", g.op("MatMul", centre, mt), g.const(half)), g.const(half)), axis=0)
    lifted = np.concatenate([grid - np.array(LEVEL_CENTRE, np.float32), np.ones((n, 1), np.float32)], axis=1)
    near = g.op("Floor", g.op("MatMul", g.const(lifted, "grid"), rows))               # [n, 2]
    last = g.const(_i64(-1))
    x = g.op("Squeeze", g.op("Slice", near, g.const(_i64(0)), g.const(_i64(1)), last), last)
    y = g.op("Squeeze", g.op("Slice", near, g.const(_i64(1)), g.const(_i64(2)), last), last)
    inside = g.op("And", g.op("And", g.op("Greater", x, g.const(np.float32(-0.5))),
                              g.op("Less", x, g.const(np.float32(SIDE - 0.5)))),
                  g.op("And", g.op("Greater", y, g.const(np.float32(-0.5))),
                       g.op("Less", y, g.const(np.float32(SIDE - 0.5)))))
    flat = g.op("Where", inside, g.op("Add", g.op("Mul", y, g.const(np.float32(SIDE))), x), g.const(np.float32(n)))
    taps = g.op("Gather", pixels, g.op("Cast", flat, to=TensorProto.INT64), axis=0)  # [n, 3]
    return g.op("Reshape", g.op("Transpose", taps, perm=[1, 0]), g.const(_i64(1, 3, SIDE, SIDE)))


def _spliced(sub, scratch, front, levelled, prefix):
    """Runs front (mesh_front) on the empty graph scratch and moves its nodes and weights into sub:
    its input 'input' becomes levelled, every other name gets the prefix."""
    pts, presence = front(scratch)

    def name(v):
        if not v:
            return v
        return levelled if v == "input" else prefix + v
    for t in scratch.inits:
        t.name = name(t.name)
        sub.inits.append(t)
    for node in scratch.nodes:
        node.input[:] = [name(v) for v in node.input]
        node.output[:] = [name(v) for v in node.output]
        node.name = prefix + node.name
        sub.nodes.append(node)
    return name(pts), name(presence)


def _level(g, graph_class, front, pts, presence, turned, passes):
    """Adds to g: when the roll read from pts departs from the angle the crop was turned by (turned,
    radians) by more than LEVEL_ROLL, a further pass on the crop turned by turned + GAIN x that
    departure (and, passes allowing, the same again on its reading); else pts and presence as they
    are."""
    departure = g.op("Sub", _roll(g, pts), turned)
    angle = g.op("Add", turned, g.op("Mul", departure, g.const(np.float32(GAIN))))
    again = g.op("Greater", g.op("Abs", departure), g.const(np.float32(np.radians(LEVEL_ROLL))))
    depth = passes

    class Branch(graph_class):
        def name(self, hint):
            return f"level{depth}/" + super().name(hint)
    sub = Branch()
    mt, centre, scale = _similarity(sub, pts, angle)
    levelled = _resample(sub, "input", mt, centre, scale)
    pts2, presence2 = _spliced(sub, graph_class(), front, levelled, f"pass{depth}/")
    xy = _to_crop(sub, _columns(sub, pts2, 0, 2), mt, centre, scale)
    z = sub.op("Mul", _columns(sub, pts2, 2, 3), scale)
    pts2 = sub.op("Concat", xy, z, axis=1)
    if passes > 1:
        pts2, presence2 = _level(sub, graph_class, front, pts2, presence2, angle, passes - 1)
    names = (f"level{depth}/points", f"level{depth}/presence")
    sub.op("Identity", pts2, out=names[0])
    sub.op("Identity", presence2, out=names[1])
    keep = (f"as_is{depth}/points", f"as_is{depth}/presence")

    def outputs(pair):
        return [helper.make_tensor_value_info(pair[0], TensorProto.FLOAT, [None, 3]),
                helper.make_tensor_value_info(pair[1], TensorProto.FLOAT, [1, 1])]
    then_graph = helper.make_graph(sub.nodes, f"levelled{depth}", [], outputs(names), sub.inits)
    else_graph = helper.make_graph([helper.make_node("Identity", [pts], [keep[0]]),
                                    helper.make_node("Identity", [presence], [keep[1]])], f"as_is{depth}", [],
                                   outputs(keep))
    out_pts, out_presence = g.name("points"), g.name("presence")
    g.nodes.append(helper.make_node("If", [again], [out_pts, out_presence], name=g.name("n_level"),
                                    then_branch=then_graph, else_branch=else_graph))
    return out_pts, out_presence


def levelled_mesh(g, graph_class, front):
    """The mesh pass with levelling: g is the tracker's graph (input 'input'), graph_class makes an
    empty graph, front(graph) adds the mesh pass on 'input' to a graph and returns (points [478, 3],
    presence [1, 1]). Returns the points and presence of the pass that counts."""
    pts, presence = front(g)
    return _level(g, graph_class, front, pts, presence, g.const(np.float32(0.0)), PASSES)
