"""Writes the heuristic valence-arousal-dominance network.

  affect_network.py <output file>

No public network with this interface exists, so this one computes a hand-made rule instead of
a trained model. Each of the 60 feature rows is scored on its own (zero rows above a short history
give a constant that the component never averages):

  row = 15 action-unit values / 5 (AU01 AU02 AU04 AU05 AU06 AU07 AU09 AU10 AU12 AU14 AU15 AU17
        AU23 AU25 AU45), then x, y of landmarks 17-67, each axis min-max normalised to [0, 1]
        over those points (y grows downwards).

The heights the rule reads are measured in the face's own frame, so that they do not change when
the head rolls, moves or comes closer, nor with the separate stretching of x and y by the row's
min-max normalisation (every one of these maps the points by one affine map, and so does their
combination):

  origin o = the mean of the eye corners 36, 39, 42, 45
  across e = (mean of 42, 45) - (mean of 36, 39)         (the eye line)
  down   v = (mean of the nose points 30, 33) - o
  a point p has face coordinates (a, b) with p - o = a e + b v; the height of p is b (in units of
  the eyes-to-nose distance, 0 on the eye line, 1 at the nose).

  mouth-corner lift = b62 - (b48 + b54) / 2       (upper inner lip centre against the two corners)
  eye opening       = mean of b41 - b37, b40 - b38, b47 - b43, b46 - b44
  mouth opening     = b66 - b62

  valence   = tanh(8/3 (lift + 0.06) + 1.2 AU12 + 0.4 AU06 - 0.6 AU04 - 0.6 AU15 - 0.3 AU09)
  arousal   = tanh(10/3 (eye opening - 0.15) + 4/3 (mouth opening - 0.09) + 0.6 AU05 + 0.3 AU25
                   + 0.2 AU01 + 0.2 AU02 - 0.5 AU45)
  dominance = tanh(0.5 AU04 + 0.3 AU07 + 0.3 AU23 - 0.4 AU01 - 0.3 AU15)

(AUxx: the value / 5.) The action units are the converted network's (action_units.py), which read 0
on a relaxed face: valence rises with the smile (AU12) and the lifted mouth corners and falls with
lowered brows and lip corners; arousal rises with open eyes and mouth, parted lips and raised
brows and falls with closing eyes. The reference heights (lift -0.06, eye opening 0.15, mouth
opening 0.09; the eyes-to-nose distance is about a third of the height of points 17-67, so the
gains are a third of what they were in units of the row's height) are those of relaxed faces in
the 68-point annotations of Debian's libdlib19.1 examples. A row whose eye line and nose direction
are parallel (no face, or the zero rows) reads every height as 0.

Graph: one matrix product gives e, and for the x and for the y axis the down vector and the three
differences; their cross products with e give the frame's determinant and the three heights times
it; one more product weighs heights and action units.
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, bounded, columns, save  # noqa: E402

STEPS, ACTION_UNITS, FIRST_POINT, POINTS = 60, 15, 17, 68
FEATURES = ACTION_UNITS + 2 * (POINTS - FIRST_POINT)
AU = {name: i for i, name in enumerate(
    "AU01 AU02 AU04 AU05 AU06 AU07 AU09 AU10 AU12 AU14 AU15 AU17 AU23 AU25 AU45".split())}
VALENCE, AROUSAL, DOMINANCE = 0, 1, 2
LIFT, EYES, MOUTH = 0, 1, 2
EPSILON = 1e-6  # a frame determinant below this (in row units squared) is no face


def column(point, axis):
    """Column of a landmark's normalised x (axis 0) or y (axis 1)."""
    return ACTION_UNITS + 2 * (point - FIRST_POINT) + axis


def combination(terms):
    """A point combination {point: weight} as a FEATURES x 2 matrix (its x, its y)."""
    m = np.zeros((FEATURES, 2), np.float64)
    for point, weight in terms.items():
        for axis in (0, 1):
            m[column(point, axis), axis] += weight
    return m


def add(*terms):
    out = {}
    for t in terms:
        for p, w in t.items():
            out[p] = out.get(p, 0.0) + w
    return out


def scaled(t, k):
    return {p: k * w for p, w in t.items()}


ORIGIN = {36: 0.25, 39: 0.25, 42: 0.25, 45: 0.25}
ACROSS = add({42: 0.5, 45: 0.5}, {36: -0.5, 39: -0.5})
DOWN = add({30: 0.5, 33: 0.5}, scaled(ORIGIN, -1.0))
DIFFERENCES = {
    LIFT: add({62: 1.0}, {48: -0.5, 54: -0.5}),
    EYES: add(*[{lower: 0.25, upper: -0.25} for lower, upper in ((41, 37), (40, 38), (47, 43), (46, 44))]),
    MOUTH: {66: 1.0, 62: -1.0},
}


def geometry():
    """Matrices: rows x across -> (ex, ey); rows x xs -> x of (down, lift, eyes, mouth); likewise ys."""
    across = combination(ACROSS)
    vectors = [DOWN, DIFFERENCES[LIFT], DIFFERENCES[EYES], DIFFERENCES[MOUTH]]
    xs = np.stack([combination(v)[:, 0] for v in vectors], axis=1)
    ys = np.stack([combination(v)[:, 1] for v in vectors], axis=1)
    return across.astype(np.float32), xs.astype(np.float32), ys.astype(np.float32)


def weights():
    """(heights weights 3 x 3, action-unit weights FEATURES x 3, bias 3)."""
    h = np.zeros((3, 3), np.float32)
    w = np.zeros((FEATURES, 3), np.float32)
    b = np.zeros(3, np.float32)

    # Valence: corners lifted above the upper lip, smiling units up; frowning units down.
    h[LIFT, VALENCE] = 8.0 / 3
    b[VALENCE] += 8.0 / 3 * 0.06
    for name, gain in (("AU12", 1.2), ("AU06", 0.4), ("AU04", -0.6), ("AU15", -0.6), ("AU09", -0.3)):
        w[AU[name], VALENCE] += gain

    # Arousal: eyes and mouth open wider, lids raised, lips parted; closed eyes calm it.
    h[EYES, AROUSAL] = 10.0 / 3
    b[AROUSAL] -= 10.0 / 3 * 0.15
    h[MOUTH, AROUSAL] = 4.0 / 3
    b[AROUSAL] -= 4.0 / 3 * 0.09
    for name, gain in (("AU05", 0.6), ("AU25", 0.3), ("AU01", 0.2), ("AU02", 0.2), ("AU45", -0.5)):
        w[AU[name], AROUSAL] += gain

    # Dominance: lowered brows, tightened lids and lips up; raised inner brows and lowered corners down.
    for name, gain in (("AU04", 0.5), ("AU07", 0.3), ("AU23", 0.3), ("AU01", -0.4), ("AU15", -0.3)):
        w[AU[name], DOMINANCE] += gain
    return h, w, b


def affect(g):
    rows = g.input("features", [STEPS, FEATURES])
    across, xs, ys = geometry()
    e = g.op("MatMul", rows, g.const(across, hint="across"))
    ex, ey = columns(g, e, 0, 1), columns(g, e, 1, 2)
    x = g.op("MatMul", rows, g.const(xs, hint="xs"))
    y = g.op("MatMul", rows, g.const(ys, hint="ys"))
    # Cross products with the eye line: column 0 the frame's determinant, 1-3 the heights times it.
    cross = g.op("Sub", g.op("Mul", ex, y), g.op("Mul", ey, x))
    det = columns(g, cross, 0, 1)
    no_face = g.op("Less", g.op("Abs", det), g.const(EPSILON))
    det = g.op("Where", no_face, g.const(np.ones((1, 1), np.float32)), det)
    heights = g.op("Where", no_face, g.const(np.zeros((1, 3), np.float32)), g.op("Div", columns(g, cross, 1, 4), det))
    h, w, b = weights()
    linear = g.op("Add", g.op("Add", g.op("MatMul", heights, g.const(h, hint="h")),
                               g.op("MatMul", rows, g.const(w, hint="w"))), g.const(b, hint="b"))
    steps = bounded(g, linear, 1.0)
    g.output(columns(g, steps, 0, 2), "valence_arousal", [STEPS, 2])
    g.output(columns(g, steps, 2, 3), "dominance", [STEPS, 1])
    return ("heuristic affect network: valence from the smile (AU12) and the mouth-corner lift, arousal from eye "
            "and mouth opening, heights measured in the face's own frame (eye line and nose)")


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    g = GraphBuilder("affect")
    save(g.model(affect(g)), argv[1])


if __name__ == "__main__":
    main(sys.argv)
