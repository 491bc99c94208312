#!/usr/bin/python3
"""Test networks with the re-identification network's interface whose descriptor cannot be
normalised: 'zero' gives 512 zeros, 'nan' gives 512 NaN (both still depend on the input's shape only).

  reid_test_networks.py <zero|nan> <output file>
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "models"))

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, save  # noqa: E402


def main(argv):
    if len(argv) != 3 or argv[1] not in ("zero", "nan"):
        raise SystemExit(__doc__)
    g = GraphBuilder("reidentification_" + argv[1])
    face = g.input("face", [1, 112, 112, 3])
    mean = g.op("ReduceMean", g.op("Reshape", face, g.const([1, -1], np.int64)), axes=[1], keepdims=1)
    zeros = g.op("Mul", g.op("Mul", mean, g.const(0.0)), g.const(np.ones((1, 512), np.float32)))
    out = zeros if argv[1] == "zero" else g.op("Div", zeros, g.op("Mul", mean, g.const(0.0)))
    g.output(out, "descriptor", [1, 512])
    save(g.model("re-identification test network: " + argv[1]), argv[2])


if __name__ == "__main__":
    main(sys.argv)
