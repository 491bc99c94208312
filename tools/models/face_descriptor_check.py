#!/usr/bin/python3
"""Checks the re-identification network against face-api's own JavaScript.

  face_descriptor_check.py <face-api folder> <network file> <crops file> <descriptors file>

crops file: N crops of 112 x 112 x 3 little-endian float32 (interleaved R, G, B in [0, 1]), as
the re-identification component hands them to its network. descriptors file: N x 512
little-endian float32, what the network built by face_descriptor_network.py gave for them.

network file: the ONNX network built by face_descriptor_network.py (its mean descriptor is read
from it). Runs face_descriptor_check.mjs (the package's FaceRecognitionNet on TensorFlow.js,
under Node) on the same crops with the same central crop, then compares: the first 128 values of
each descriptor plus the network's mean descriptor must equal the package's within 1e-4, the
other 384 must be 0. Prints the figures
and exits with 0 when the two agree, 1 when they do not, 2 when the check cannot run.
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import numpy_helper  # noqa: E402

from face_descriptor_network import CROP, DESCRIPTOR, INPUT_SIZE, OUTPUT  # noqa: E402

TOLERANCE = 1e-4


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    folder, network_file, crops_file, descriptors_file = argv[1:]
    means = [numpy_helper.to_array(t) for t in onnx.load(network_file).graph.initializer if t.name.startswith("mean")]
    if len(means) != 1 or means[0].size != DESCRIPTOR:
        print(f"{network_file} holds no mean descriptor", file=sys.stderr)
        return 2
    mean = means[0].reshape(DESCRIPTOR)
    per_crop = INPUT_SIZE * INPUT_SIZE * 3
    crops = np.fromfile(crops_file, dtype="<f4")
    ours = np.fromfile(descriptors_file, dtype="<f4")
    if crops.size == 0 or crops.size % per_crop or ours.size != crops.size // per_crop * OUTPUT:
        print(f"crops ({crops.size} values) and descriptors ({ours.size} values) do not match", file=sys.stderr)
        return 2
    count = crops.size // per_crop
    ours = ours.reshape(count, OUTPUT)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "face_descriptor_check.mjs")
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "package.f32")
        run = subprocess.run(["node", script, folder, crops_file, str(CROP), out], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"the package's JavaScript failed ({run.returncode}):\n{run.stderr}", file=sys.stderr)
            return 2
        theirs = np.fromfile(out, dtype="<f4")
    if theirs.size != count * DESCRIPTOR:
        print(f"the package's JavaScript gave {theirs.size} values, {count * DESCRIPTOR} expected", file=sys.stderr)
        return 2
    theirs = theirs.reshape(count, DESCRIPTOR)
    difference = float(np.max(np.abs(ours[:, :DESCRIPTOR] + mean - theirs)))
    padding = float(np.max(np.abs(ours[:, DESCRIPTOR:]))) if OUTPUT > DESCRIPTOR else 0.0
    scale = float(np.max(np.abs(theirs)))
    print(f"face descriptor check: {count} crops")
    print(f"largest difference: {difference:.3g} (tolerance {TOLERANCE:g}; largest value {scale:.3g})")
    print(f"largest padding value: {padding:.3g}")
    return 0 if difference <= TOLERANCE and padding == 0.0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
