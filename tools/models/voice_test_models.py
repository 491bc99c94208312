#!/usr/bin/python3
"""Small networks with the voice-activity components' interfaces, for their tests.

  voice_test_models.py <name> <output file>

vad_echo            input 1x576, state 2x1x128, sr int64 -> output 1x1 = the first new sample
                    (input[0, 64]), stateN = state + 1
vad_no_state        the same inputs -> output only (no next state)
vvad_echo           lip_offsets 1x3x16 -> talking_scores 1x2 = the newest row's first two values
vvad_two_outputs    as vvad_echo, with a second output
vvad_flat           lip_offsets 3x16 (no batch dimension) -> talking_scores 1x2
vvad_narrow         lip_offsets 1x3x8 -> talking_scores 1x2
"""
import sys

sys.dont_write_bytecode = True  # the tools never write into the source tree

import numpy as np  # noqa: E402
from onnx import TensorProto  # noqa: E402

from onnx_graph import GraphBuilder, save  # noqa: E402


def _slice(g, tensor, starts, ends, axes):
    return g.op("Slice", tensor, g.const(starts, np.int64), g.const(ends, np.int64), g.const(axes, np.int64))


def vad_echo(g):
    samples = g.input("input", [1, 576])
    state = g.input("state", [2, 1, 128])
    rate = g.input("sr", [1], TensorProto.INT64)
    # The rate takes part (times 0) so the graph keeps all three inputs.
    rate_term = g.op("Mul", g.op("Cast", rate, to=TensorProto.FLOAT), g.const([0.0]))
    g.output(g.op("Add", _slice(g, samples, [64], [65], [1]), rate_term), "output", [1, 1])
    g.output(g.op("Add", state, g.const(1.0)), "stateN", [2, 1, 128])
    return "test network: echoes the first new sample, counts runs in the state"


def vad_no_state(g):
    samples = g.input("input", [1, 576])
    state = g.input("state", [2, 1, 128])
    rate = g.input("sr", [1], TensorProto.INT64)
    rate_term = g.op("Mul", g.op("Cast", rate, to=TensorProto.FLOAT), g.const([0.0]))
    state_term = g.op("Mul", g.op("ReduceMean", g.op("Reshape", state, g.const([1, 256], np.int64)), axes=[1],
                                  keepdims=1), g.const(0.0))
    first_new = g.op("Add", g.op("Add", _slice(g, samples, [64], [65], [1]), rate_term), state_term)
    g.output(first_new, "output", [1, 1])
    return "test network: echoes the first new sample, gives no next state"


def _vvad(g, shape, second_output=False):
    seq = g.input("lip_offsets", shape)
    flat = g.op("Reshape", seq, g.const([1, -1], np.int64))
    scores = _slice(g, flat, [0], [2], [1])
    g.output(scores, "talking_scores", [1, 2])
    if second_output:
        g.output(g.op("Identity", scores), "extra", [1, 2])
    return "test network: the newest row's first two values as scores"


def vvad_echo(g):
    return _vvad(g, [1, 3, 16])


def vvad_two_outputs(g):
    return _vvad(g, [1, 3, 16], second_output=True)


def vvad_flat(g):
    return _vvad(g, [3, 16])


def vvad_narrow(g):
    return _vvad(g, [1, 3, 8])


NETWORKS = {f.__name__: f for f in (vad_echo, vad_no_state, vvad_echo, vvad_two_outputs, vvad_flat, vvad_narrow)}


def main(argv):
    if len(argv) != 3 or argv[1] not in NETWORKS:
        raise SystemExit(__doc__)
    g = GraphBuilder(argv[1])
    doc = NETWORKS[argv[1]](g)
    save(g.model(doc), argv[2])


if __name__ == "__main__":
    main(sys.argv)
