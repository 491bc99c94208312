#!/usr/bin/python3
"""The visual voice-activity network: a hand-made rule written as an ONNX graph.

  voice_models.py visual_voice <output file>

visual_voice   lip_offsets 1x10x16 -> talking_scores 1x2 (not talking, talking; sum 1)

Input rows are the inner-lip landmarks 60-67 of one face as offsets from the nose tip,
divided by the distance between the outer eye corners: columns 0-7 the x offsets,
8-15 the y offsets (image y grows downwards); row 0 is the newest frame, frames are
75 to 155 ms apart, so the 10 rows span about one second.

The rule: the vertical opening of the inner lips in each row is the mean y of the
lower inner lip (65, 66, 67) minus the mean y of the upper inner lip (61, 62, 63).
A talking mouth opens and closes several times a second, so the opening varies over
the second; a resting mouth (or one held open) keeps it steady. The talking
probability is a logistic of the spread (standard deviation) of the opening over
the rows:

    p = 1 / (1 + exp(-GAIN * (spread - SPREAD_AT_HALF)))

Offsets are relative to the nose and scaled by the eye-corner distance, so moving
the head or changing its distance to the camera leaves the opening unchanged. The
landmark tracker's frame-to-frame jitter on a still face is well below
SPREAD_AT_HALF (a spread of 0.02 is about 2 pixels at an eye-corner distance of
100 pixels); lips that open and close by a tenth of the eye-corner distance (about
9 mm) while speaking give a spread of about 0.035, which scores above 0.9.
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, save  # noqa: E402

STEPS = 10            # rows of the sequence (about one second at the detector's pace)
FEATURES = 16
UPPER_INNER_LIP = (61, 62, 63)
LOWER_INNER_LIP = (65, 66, 67)
SPREAD_AT_HALF = 0.02  # spread of the lip opening (in eye-corner distances) that scores 0.5
GAIN = 200.0           # a spread of 0 scores about 0.02, a spread of 0.04 about 0.98


def _y_column(point):
    return 8 + (point - 60)


def visual_voice(g):
    seq = g.input("lip_offsets", [1, STEPS, FEATURES])
    rows = g.op("Reshape", seq, g.const([STEPS, FEATURES], dtype=np.int64))

    # Opening per row: weights +1/3 on the lower inner lip's y, -1/3 on the upper inner lip's y.
    weights = [[0.0] for _ in range(FEATURES)]
    for p in LOWER_INNER_LIP:
        weights[_y_column(p)][0] = 1.0 / len(LOWER_INNER_LIP)
    for p in UPPER_INNER_LIP:
        weights[_y_column(p)][0] = -1.0 / len(UPPER_INNER_LIP)
    opening = g.op("MatMul", rows, g.const(weights))                       # STEPS x 1

    centred = g.op("Sub", opening, g.op("ReduceMean", opening, axes=[0], keepdims=1))
    variance = g.op("ReduceMean", g.op("Mul", centred, centred), axes=[0], keepdims=1)  # 1 x 1
    spread = g.op("Sqrt", variance)

    logit = g.op("Mul", g.op("Sub", spread, g.const([[SPREAD_AT_HALF]])), g.const([[GAIN]]))
    talking = g.op("Sigmoid", logit)                                       # 1 x 1
    not_talking = g.op("Sub", g.const([[1.0]]), talking)
    g.output(g.op("Concat", not_talking, talking, axis=1), "talking_scores", [1, 2])
    return ("heuristic visual voice-activity network: logistic of the spread of the inner-lip "
            "opening over the sequence")


NETWORKS = {"visual_voice": visual_voice}


def main(argv):
    if len(argv) != 3 or argv[1] not in NETWORKS:
        raise SystemExit(__doc__)
    g = GraphBuilder(argv[1])
    doc = NETWORKS[argv[1]](g)
    save(g.model(doc), argv[2])


if __name__ == "__main__":
    main(sys.argv)
