"""Writes the heuristic valence-arousal-dominance network.

  affect_network.py <output file>

No public network with this interface exists, so this one computes a hand-made rule instead of
a trained model. Each of the 60 feature rows is scored on its own (zero rows above a short history
give a constant that the component never averages):

  row = 15 action-unit values / 5 (AU01 AU02 AU04 AU05 AU06 AU07 AU09 AU10 AU12 AU14 AU15 AU17
        AU23 AU25 AU45), then x, y of landmarks 17-67, each axis min-max normalised to [0, 1]
        over those points (y grows downwards).

  mouth-corner lift = y62 - (y48 + y54) / 2     (upper inner lip centre against the two corners)
  eye opening       = mean of y41 - y37, y40 - y38, y47 - y43, y46 - y44
  mouth opening     = y66 - y62

  valence   = tanh(8 (lift + 0.02) + 1.2 AU12 + 0.4 AU06 - 0.6 AU04 - 0.6 AU15 - 0.3 AU09)
  arousal   = tanh(10 (eye opening - 0.05) + 4 (mouth opening - 0.03) + 0.6 AU05 + 0.3 AU25
                   + 0.2 AU01 + 0.2 AU02 - 0.5 AU45)
  dominance = tanh(0.5 AU04 + 0.3 AU07 + 0.3 AU23 - 0.4 AU01 - 0.3 AU15)

The reference values (a lift of -0.02, eye opening 0.05, mouth opening 0.03) are those of a relaxed
face in the 68-point annotations; the action units count from 0. Every output is a tanh of one
linear map of the row, so the graph is a single 117 x 3 matrix product.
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


def y(point):
    """Column of a landmark's normalised y."""
    return ACTION_UNITS + 2 * (point - FIRST_POINT) + 1


def weights():
    w = np.zeros((FEATURES, 3), dtype=np.float32)
    b = np.zeros(3, dtype=np.float32)

    # Valence: corners lifted above the upper lip, smiling units up; frowning units down.
    w[y(62), VALENCE] += 8.0
    w[y(48), VALENCE] -= 4.0
    w[y(54), VALENCE] -= 4.0
    b[VALENCE] += 8.0 * 0.02
    for name, gain in (("AU12", 1.2), ("AU06", 0.4), ("AU04", -0.6), ("AU15", -0.6), ("AU09", -0.3)):
        w[AU[name], VALENCE] += gain

    # Arousal: eyes and mouth open wider, lids raised, lips parted; closed eyes calm it.
    for lower, upper in ((41, 37), (40, 38), (47, 43), (46, 44)):
        w[y(lower), AROUSAL] += 10.0 / 4
        w[y(upper), AROUSAL] -= 10.0 / 4
    b[AROUSAL] -= 10.0 * 0.05
    w[y(66), AROUSAL] += 4.0
    w[y(62), AROUSAL] -= 4.0
    b[AROUSAL] -= 4.0 * 0.03
    for name, gain in (("AU05", 0.6), ("AU25", 0.3), ("AU01", 0.2), ("AU02", 0.2), ("AU45", -0.5)):
        w[AU[name], AROUSAL] += gain

    # Dominance: lowered brows, tightened lids and lips up; raised inner brows and lowered corners down.
    for name, gain in (("AU04", 0.5), ("AU07", 0.3), ("AU23", 0.3), ("AU01", -0.4), ("AU15", -0.3)):
        w[AU[name], DOMINANCE] += gain
    return w, b


def affect(g):
    rows = g.input("features", [STEPS, FEATURES])
    w, b = weights()
    steps = bounded(g, g.op("Add", g.op("MatMul", rows, g.const(w, hint="w")), g.const(b, hint="b")), 1.0)
    g.output(columns(g, steps, 0, 2), "valence_arousal", [STEPS, 2])
    g.output(columns(g, steps, 2, 3), "dominance", [STEPS, 1])
    return "heuristic affect network: valence from mouth-corner lift and AU12, arousal from eye and mouth opening"


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    g = GraphBuilder("affect")
    save(g.model(affect(g)), argv[1])


if __name__ == "__main__":
    main(sys.argv)
