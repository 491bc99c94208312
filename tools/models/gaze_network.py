#!/usr/bin/python3
"""The gaze network: the public OpenVINO network gaze-estimation-adas-0002 converted to ONNX and
wrapped to the gaze component's interface.

  gaze_network.py <network.xml> <network.bin> <output.onnx>
  gaze_network.py --check <network.xml> <network.bin> <cases file> <outputs file>

The IR network (openvino_ir.py reads it) takes two 60 x 60 BGR eye crops (0-255), 'left_eye_image'
(the eye on the image's left) and 'right_eye_image', each a square of 1.8 times the eye's corner
distance centred between the corners, and the head angles (yaw, pitch, roll in degrees; positive yaw turns the face towards
the image's right, positive pitch turns it down). It gives a gaze vector, not normalised: x
towards the image's right, y up, z away from the camera (an eye looking into the lens gives
about (0, 0, -1)), which is the gaze component's own convention.

The wrapped network:

  input  'eye_image'    1 x 3 x 120 x 200 float: the component's eye image, planar blue, green,
                        red, each (value / 255 - mean) x scale: two halves of 100 x 120 pixels, the
                        left one for the network's left eye, the right one for its right eye
  input  'head_angles'  1 x 2 float: pitch (positive: the face turned down), yaw (positive: the
                        face turned towards the image's right), degrees: the network's own signs
  output 'gaze_vector'  1 x 3 float, unit length

Inside:
1. The normalisation is undone (back to 0-255 BGR).
2. Each half holds an eye centred between its corners, levelled (its rows run along the line
   through the eyes' outer corners) and undistorted (square pixels), 1.8 corner distances wide: the
   network's square, 1.8 times the corner distance centred between the corners, is the half's
   middle 100 x 100 pixels (rows 10-109), averaged down to 60 x 60 (each output pixel the mean of
   5/3 x 5/3 of them).
3. The network's left eye is the eye on the image's left (points 36-41 of the 68-point layout), its
   right eye the other (42-47), as its demonstration feeds it. With both eyes open the component
   puts each in its half; with one eye it puts that eye in both. The network reads an eye pair and
   its mirror image differently, so it reads the halves twice: as they are, and as the mirror image
   of the face would show them (each half mirrored left to right and the two exchanged) with the
   head's yaw negated; it mirrors the second reading back and takes the mean of the two unit
   vectors: a reading that mirrors exactly with the picture. On portraits that look into the lens
   (those of bald_guys.jpg, their mirror images and copies turned 15 degrees either way, 75
   readings) the mean error is 7.7 degrees (median 5.2) reading both eyes this way, 8.4 (7.9)
   reading one eye in both inputs, the eye the component picks by the head's yaw.
4. The head angles enter as (yaw, pitch, 0): the component's signs are the network's, and the
   eyes arrive levelled, so the roll is 0 (the component turns the vector back by the eyes' roll,
   as the network's demonstration does).
5. The mean is normalised to unit length.

--check: the cases file holds N records of 72002 little-endian float32 values (an eye image as the
component hands it over, then pitch and yaw); the outputs file N x 3 float32, what the ONNX
network gave for them. The same is computed here in NumPy: steps 1 and 2 by integrating the
edge-extended image over each output pixel, the IR's layers one by one (openvino_ir.run_numpy, in
double precision, from the IR files themselves), steps 3-5. Prints the largest difference and
exits with 0 when every component agrees within 1e-4, 1 when not, 2 when the check cannot run.
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

import openvino_ir  # noqa: E402
from onnx_graph import GraphBuilder, save  # noqa: E402

WIDTH, HEIGHT = 200, 120
MEANS = np.array([0.485, 0.456, 0.406])  # blue, green, red
SCALES = np.array([4.38596491, 4.46428558, 4.44444456])
EYE = 60  # the IR network's eye crop

# The network's squares in the component's image (see the docstring, step 2), in its own pixels:
# each half is 100 pixels wide, 1.8 corner distances, and the square its middle 100 rows.
HALF = WIDTH // 2                   # 100
SQUARE_SIDE = HALF                  # 100
SQUARE_TOP = (HEIGHT - HALF) / 2    # 10

MIRROR = np.array([-1.0, 1.0, 1.0])
TOLERANCE = 1e-4


def squares_in_image():
    """(left, top, width, height) of the network's left and right eye squares in the component's
    image pixels."""
    return [(0.0, SQUARE_TOP, SQUARE_SIDE, SQUARE_SIDE), (float(HALF), SQUARE_TOP, SQUARE_SIDE, SQUARE_SIDE)]


def area_weights(start, length, cells, pixels):
    """cells x pixels: cell j averages [start + j L/cells, start + (j+1) L/cells] of a row of
    `pixels` pixels (pixel i covers [i, i + 1)) whose ends repeat outwards."""
    weights = np.zeros((cells, pixels))
    step = length / cells
    for j in range(cells):
        a, b = start + j * step, start + (j + 1) * step
        for i in range(int(np.floor(a)), int(np.ceil(b))):
            overlap = min(b, i + 1) - max(a, i)
            if overlap > 0:
                weights[j, min(max(i, 0), pixels - 1)] += overlap / step
    return weights


def build(g, network):
    eye = g.input("eye_image", [1, 3, HEIGHT, WIDTH])
    head = g.input("head_angles", [1, 2])

    # 1. Back to 0-255 BGR.
    pixels = g.op("Add", g.op("Mul", eye, g.const((255.0 / SCALES).reshape(1, 3, 1, 1), hint="unscale")),
                  g.const((255.0 * MEANS).reshape(1, 3, 1, 1), hint="unshift"))

    # 2. The network's two squares, each averaged down to 60 x 60.
    squares = []
    for k, (left, top, width, height) in enumerate(squares_in_image()):
        across = area_weights(left, width, EYE, WIDTH)                                # 60 x 200
        down = area_weights(top, height, EYE, HEIGHT)                                 # 60 x 120
        columns = g.op("MatMul", pixels, g.const(across.T, hint=f"across{k}"))      # 1 x 3 x 120 x 60
        squares.append(g.op("MatMul", g.const(down, hint=f"down{k}"), columns))     # 1 x 3 x 60 x 60
    left_eye, right_eye = squares

    # 3. The eyes as they are and as the face's mirror image shows them (each eye mirrored, the two
    # exchanged), as a batch of two.
    def mirrored(t):
        return g.op("Slice", t, g.const([-1], np.int64), g.const([-(2 ** 62)], np.int64), g.const([3], np.int64),
                    g.const([-1], np.int64))

    lefts = g.op("Concat", left_eye, mirrored(right_eye), axis=0)
    rights = g.op("Concat", right_eye, mirrored(left_eye), axis=0)

    # 4. Head angles in the network's convention, negated yaw for the mirror image.
    to_network = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]])  # (pitch, yaw) -> (yaw, pitch, 0)
    angles = g.op("MatMul", head, g.const(to_network, hint="to_network"))
    angles = g.op("Concat", angles, g.op("Mul", angles, g.const(MIRROR.reshape(1, 3), hint="mirror")), axis=0)

    readings = openvino_ir.add_to_graph(network, g, {"left_eye_image": lefts, "right_eye_image": rights,
                                                     "head_pose_angles": angles}, prefix="ir_", batch=True)
    (vectors,) = readings.values()  # 2 x 3

    # 3 and 5. Unit readings, the second mirrored back, their mean made unit length.
    def unit(v):
        length = g.op("Sqrt", g.op("Add", g.op("ReduceSum", g.op("Mul", v, v), g.const([1], np.int64), keepdims=1),
                                   g.const(np.float32(1e-20))))
        return g.op("Div", v, length)

    units = g.op("Mul", unit(vectors), g.const(np.stack([np.ones(3), MIRROR]), hint="mirror_back"))
    mean = g.op("ReduceSum", units, g.const([0], np.int64), keepdims=1)
    g.output(unit(mean), "gaze_vector", [1, 3])
    return ("gaze network: gaze-estimation-adas-0002 (OpenVINO IR, Apache-2.0) on the component's two eye squares "
            "and their mirror image, head angles as (yaw, pitch, 0)")


# ---------------------------------------------------------------- NumPy reference of the whole network


def reference_square(image, left, top, width, height):
    """Steps 1-2 in NumPy for one square: image 3 x 120 x 200 normalised -> 3 x 60 x 60 BGR 0-255,
    each output pixel the integral of the edge-extended image over its area divided by that area."""
    pixels = (image.astype(np.float64) / SCALES[:, None, None] + MEANS[:, None, None]) * 255.0
    pad = int(np.ceil(max(-left, -top, left + width - WIDTH, top + height - HEIGHT, 0))) + 2
    padded = np.pad(pixels, ((0, 0), (pad, pad), (pad, pad)), mode="edge")

    def integrate(values, axis, start, length):
        # Integral of a piecewise-constant row from its left end, at any real position.
        cumulative = np.concatenate([np.zeros_like(np.take(values, [0], axis=axis)), np.cumsum(values, axis=axis)],
                                    axis=axis)

        def at(x):
            i = int(np.floor(x))
            f = x - i
            return np.take(cumulative, i, axis=axis) * (1 - f) + np.take(cumulative, i + 1, axis=axis) * f

        edges = [start + pad + k * length / EYE for k in range(EYE + 1)]
        return np.stack([(at(edges[k + 1]) - at(edges[k])) / (length / EYE) for k in range(EYE)], axis=axis)

    rows = integrate(padded, 2, left, width)     # 3 x H x 60
    return integrate(rows, 1, top, height)       # 3 x 60 x 60


def reference(network, image, pitch, yaw):
    left_eye, right_eye = (reference_square(image, *square) for square in squares_in_image())
    head = np.array([yaw, pitch, 0.0])
    readings = []
    for lefts, rights, angles in ((left_eye, right_eye, head),
                                  (right_eye[:, :, ::-1], left_eye[:, :, ::-1], head * MIRROR)):
        out = openvino_ir.run_numpy(network, {"left_eye_image": lefts[None], "right_eye_image": rights[None],
                                              "head_pose_angles": angles[None]})
        (v,) = out.values()
        readings.append(v.reshape(3) / np.linalg.norm(v))
    mean = readings[0] + readings[1] * MIRROR
    return mean / np.linalg.norm(mean)


def check(network, cases_file, outputs_file):
    record = 3 * HEIGHT * WIDTH + 2
    cases = np.fromfile(cases_file, dtype="<f4")
    ours = np.fromfile(outputs_file, dtype="<f4")
    if cases.size == 0 or cases.size % record or ours.size != cases.size // record * 3:
        print(f"cases ({cases.size} values) and outputs ({ours.size} values) do not match", file=sys.stderr)
        return 2
    cases = cases.reshape(-1, record)
    ours = ours.reshape(-1, 3)
    worst = 0.0
    for k, case in enumerate(cases):
        image = case[:-2].reshape(3, HEIGHT, WIDTH)
        want = reference(network, image, float(case[-2]), float(case[-1]))
        difference = float(np.abs(want - ours[k]).max())
        worst = max(worst, difference)
        print(f"case {k}: head pitch {case[-2]:.1f} yaw {case[-1]:.1f}; reference ({want[0]:+.5f}, {want[1]:+.5f}, "
              f"{want[2]:+.5f}), network ({ours[k][0]:+.5f}, {ours[k][1]:+.5f}, {ours[k][2]:+.5f})")
    print(f"gaze_network_cases: {len(cases)}")
    print(f"gaze_network_max_difference: {worst:.2e} (tolerance {TOLERANCE:.0e})")
    return 0 if worst <= TOLERANCE else 1


def main(argv):
    if len(argv) == 6 and argv[1] == "--check":
        try:
            network = openvino_ir.read(argv[2], argv[3])
        except (OSError, ValueError) as e:
            print(e, file=sys.stderr)
            return 2
        return check(network, argv[4], argv[5])
    if len(argv) != 4 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        network = openvino_ir.read(argv[1], argv[2])
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 1
    g = GraphBuilder("gaze")
    doc = build(g, network)
    save(g.model(doc), argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
