#!/usr/bin/python3
"""Stand-in networks for the analyses that have no trained model yet.

  standin_networks.py <name> <output file>

Each stand-in has exactly the inputs and outputs its component feeds and reads,
and its outputs always lie in the range the component expects. What it computes
means nothing: a fixed projection of simple statistics of its input, so that a
wired path gives results that change with the input. Names:

action_units       face 1x3x128x128 -> action_units 1x18 in [0, 5]
reidentification   face 1x112x112x3 RGB in [0, 1] -> descriptor 1x512
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402

from onnx_graph import GraphBuilder, grid_means, projection, save, squash, standardise  # noqa: E402


def action_units(g):
    """18 intensities in (0, 5) from a 4 x 4 grid of face-crop means; mostly between 0.5 and 3."""
    face = g.input("face", [1, 3, 128, 128])
    logits = projection(g, grid_means(g, face, (32, 32)), 48, 18, gain=0.7, bias=-1.0)
    g.output(squash(g, logits, 0.0, 5.0), "action_units", [1, 18])
    return "stand-in action-unit network: intensities from face-crop statistics"


def reidentification(g):
    """512 values from an 8 x 8 grid of crop means (standardised, so brightness and contrast
    do not matter); similar crops give near descriptors."""
    face = g.input("face", [1, 112, 112, 3])
    planar = g.op("Transpose", face, perm=[0, 3, 1, 2])
    stats = standardise(g, grid_means(g, planar, (14, 14)))
    g.output(projection(g, stats, 192, 512, bias=0.05), "descriptor", [1, 512])
    return "stand-in face descriptor network: projection of crop statistics"


NETWORKS = {f.__name__: f for f in (action_units, reidentification)}


def main(argv):
    if len(argv) != 3 or argv[1] not in NETWORKS:
        raise SystemExit(__doc__)
    g = GraphBuilder(argv[1])
    doc = NETWORKS[argv[1]](g)
    save(g.model(doc), argv[2])


if __name__ == "__main__":
    main(sys.argv)
