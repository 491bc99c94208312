#!/usr/bin/python3
"""The gaze network: a hand-made rule, not a trained model.

  gaze_heuristic.py <output file>

eye_image 1x3x120x200 (planar B,G,R, normalised as the gaze component feeds it) and head_angles
1x2 (pitch, yaw, degrees) -> gaze_vector 1x3 (unit length).

The gaze component crops the eye so that the eye's own box (its six landmarks) lands on a fixed
part of the 200 x 120 image: x 33-144 and y 55-92, centred on (88.9, 73.3), about 111 pixels from
corner to corner. The rule:

1. undo the normalisation and take the luminance (0.114 B + 0.587 G + 0.299 R);
2. blur it with an 11 x 11 box, so that thin dark lines (lashes, lid creases) weigh less than the
   iris, a dark disc about 40 pixels across;
3. over the eye box (x 40-137, y 55-91) take a soft arg-min: weights exp(-12 d) with d the
   luminance scaled to [0, 1] within the box, times a broad Gaussian around the box centre
   (sigma 45 by 18 pixels) that keeps dark eye corners from winning; the weighted mean position
   is the pupil;
4. the pupil's offset from the box centre turns the eye: with an eyeball radius of 12 mm and an
   eye 29 mm wide, sin(angle) = offset x 0.0218 across and 1.5 times that up and down (the lids
   follow the iris, so the visible dark part moves less vertically), each angle held within 30
   degrees;
5. gaze yaw = -head yaw - horizontal angle and gaze pitch = head pitch - vertical angle (the head
   direction as in the component's fallback, turned by the eye: a pupil towards the image's right
   looks to the right, which is a smaller gaze yaw; a lower pupil looks down), then the unit vector
   (sin a cos b, sin b, -cos a cos b) with a = -yaw and b = -pitch.

A uniform image puts the pupil at the centre and gives the head direction.
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, gaze_vector_from_angles, save  # noqa: E402

WIDTH, HEIGHT = 200, 120
MEANS = np.array([0.485, 0.456, 0.406], dtype=np.float32)  # blue, green, red
SCALES = np.array([4.38596491, 4.46428558, 4.44444456], dtype=np.float32)
LUMINANCE = np.array([0.114, 0.587, 0.299], dtype=np.float32)  # blue, green, red

# Where the component's crop puts the eye box (see the docstring).
CENTRE_X = 0.8 / 1.8 * WIDTH
CENTRE_Y = (1.48 + 0.5) / 3.24 * HEIGHT
BOX_X = (40, 138)
BOX_Y = (55, 92)

BLUR = 11
SHARPNESS = 12.0
PRIOR_SIGMA = (45.0, 18.0)
SIN_PER_PIXEL = 0.0218  # 29 mm across 111 pixels, eyeball radius 12 mm
VERTICAL_GAIN = 1.5
MAX_SIN = 0.5  # 30 degrees
DEGREES = np.float32(57.295776)


def build(g):
    eye = g.input("eye_image", [1, 3, HEIGHT, WIDTH])
    head = g.input("head_angles", [1, 2])

    # 1. Luminance in [0, 1]: sum over channels of w_c (x_c / s_c + m_c).
    weights = (LUMINANCE / SCALES).reshape(1, 3, 1, 1)
    bias = np.array([float(np.sum(LUMINANCE * MEANS))], dtype=np.float32)
    grey = g.op("Conv", eye, g.const(weights, hint="w"), g.const(bias, hint="b"))

    # 2. Box blur (edges averaged over the pixels that exist).
    pad = BLUR // 2
    smooth = g.op("AveragePool", grey, kernel_shape=[BLUR, BLUR], strides=[1, 1], pads=[pad, pad, pad, pad],
                  count_include_pad=0)

    # 3. Soft arg-min over the eye box.
    box = g.op("Slice", smooth, g.const([BOX_Y[0], BOX_X[0]], np.int64), g.const([BOX_Y[1], BOX_X[1]], np.int64),
               g.const([2, 3], np.int64))
    low = g.op("ReduceMin", box, axes=[2, 3], keepdims=1)
    high = g.op("ReduceMax", box, axes=[2, 3], keepdims=1)
    darkness = g.op("Div", g.op("Sub", box, low), g.op("Add", g.op("Sub", high, low), g.const(0.02)))
    ys, xs = np.mgrid[BOX_Y[0]:BOX_Y[1], BOX_X[0]:BOX_X[1]].astype(np.float32)
    log_prior = -0.5 * (((xs - CENTRE_X) / PRIOR_SIGMA[0]) ** 2 + ((ys - CENTRE_Y) / PRIOR_SIGMA[1]) ** 2)
    shape = [1, 1, BOX_Y[1] - BOX_Y[0], BOX_X[1] - BOX_X[0]]
    weight = g.op("Exp", g.op("Add", g.op("Mul", darkness, g.const(-SHARPNESS)),
                              g.const(log_prior.reshape(shape), hint="prior")))
    total = g.op("ReduceSum", weight, g.const([2, 3], np.int64), keepdims=0)  # 1 x 1

    def offset(grid, centre):
        mean = g.op("Div", g.op("ReduceSum", g.op("Mul", weight, g.const(grid.reshape(shape), hint="grid")),
                                g.const([2, 3], np.int64), keepdims=0), total)
        return g.op("Sub", mean, g.const(np.float32(centre)))

    # 4. Eye rotation from the pupil's offset, in degrees.
    def eye_angle(pixels, gain):
        sine = g.op("Clip", g.op("Mul", pixels, g.const(np.float32(SIN_PER_PIXEL * gain))),
                    g.const(np.float32(-MAX_SIN)), g.const(np.float32(MAX_SIN)))
        return g.op("Mul", g.op("Asin", sine), g.const(DEGREES))

    across = eye_angle(offset(xs, CENTRE_X), 1.0)
    down = eye_angle(offset(ys, CENTRE_Y), VERTICAL_GAIN)

    # 5. Head direction turned by the eye: (pitch, yaw) of the gaze.
    head_direction = g.op("Mul", head, g.const([[1.0, -1.0]]))
    turn = g.op("Neg", g.op("Concat", down, across, axis=1))
    angles = g.op("Add", head_direction, turn)
    g.output(gaze_vector_from_angles(g, angles), "gaze_vector", [1, 3])
    return "heuristic gaze network: soft arg-min pupil in the eye crop turning the head direction"


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    g = GraphBuilder("gaze")
    doc = build(g)
    save(g.model(doc), argv[1])


if __name__ == "__main__":
    main(sys.argv)
