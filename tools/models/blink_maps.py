#!/usr/bin/python3
"""Maps from the action-unit network's eye measures to AU45, compared: how closely each follows the
annotated lids' opening, how low it keeps open eyes and how high closed ones.

  blink_maps.py <names.txt> <fit faces> <measured faces> [<fit faces darkened>]

Each faces file is the output of `kv_action_unit_check units --mesh --lids <parts.onnx> <set>...`
(the parts network of action_units.py; names.txt from `action_units.py names`). Every map's
parameters are taken from the fit faces only (dlib's annotated example faces); the measured faces
(the human-annotated evaluation faces) are only measured. Per map it prints, on the measured faces:
the linear and the rank correlation of AU45 with the annotated opening (the mean over both eyes of
the lids' distance over the outer eye corners' distance), the median and 90th percentile of open
eyes (opening above 0.03), the weakest closed eye (below 0.01), and the share of open eyes after
whose resting level p a closed eye still reads the gaze's closed-eye level: weakest - p (1 - p/5)
>= 4.5, as the action-unit task's baseline filter publishes it. On the fit faces: the median and
90th percentile, and with the darkened faces the largest change of AU45 on darkening.
"""
import sys

import numpy as np

CLOSED_LEVEL = 4.5
# Mesh lid points paired across each eye (the middle three), and the outer eye corners.
MESH_LIDS = [[(159, 145), (158, 153), (160, 144)], [(386, 374), (385, 380), (387, 373)]]
MESH_CORNERS = (33, 263)


def read(path, names):
    """Per face: the annotated openings (2), the 52 coefficients by name, the mesh lid openings (2)."""
    faces, current, pending_mesh = [], None, None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            kind = parts[1]
            if kind == "coefficients":
                current = {"c": dict(zip(names, map(float, parts[2:])))}
                faces.append(current)
            elif kind == "mesh":
                m = np.array(parts[2:], float).reshape(-1, 3)[:, :2]
                pending_mesh = m
            elif kind == "lids" and current is not None and pending_mesh is not None:
                current["lids"] = np.array(parts[2:4], float)
                eyes = np.linalg.norm(pending_mesh[MESH_CORNERS[0]] - pending_mesh[MESH_CORNERS[1]])
                current["mesh"] = np.array([np.mean([np.linalg.norm(pending_mesh[u] - pending_mesh[d]) for u, d in eye])
                                            for eye in MESH_LIDS]) / eyes
    if not faces or any("lids" not in f for f in faces):
        raise SystemExit(f"{path}: run kv_action_unit_check units with --mesh --lids on the parts network")
    return faces


def pair(faces, name, how=np.mean):
    return np.array([how([f["c"][name + "Left"], f["c"][name + "Right"]]) for f in faces])


def ranks(v):
    order = np.argsort(v, kind="stable")
    r = np.empty(len(v))
    r[order] = np.arange(len(v))
    for value in np.unique(v):  # ties share their mean rank
        same = v == value
        r[same] = r[same].mean()
    return r


def maps(fit):
    """name -> AU45 of a list of faces, every parameter from the fit faces."""
    blink = pair(fit, "eyeBlink")
    opening = np.array([f["lids"].mean() for f in fit])
    mesh = np.array([f["mesh"].mean() for f in fit])
    squint = pair(fit, "eyeSquint")
    a = np.c_[np.ones(len(fit)), blink, squint]
    beta = np.linalg.lstsq(a, opening, rcond=None)[0]
    w = beta[2] / beta[1]  # the squint's weight beside the blink's, for the opening
    median, p90 = np.median(blink), np.percentile(blink, 90)
    m10, mtop = np.percentile(mesh, 10), mesh.max()

    def share(v, lo, hi):
        return np.clip((v - lo) / (hi - lo), 0, 1)

    out = {"cube (shipped): 5 (b/0.5)^3": lambda f: 5 * share(pair(f, "eyeBlink"), 0, 0.5) ** 3}
    for p in (2.5, 2.0, 1.5, 1.0):
        out[f"power {p:g}: 5 (b/0.5)^{p:g}"] = lambda f, p=p: 5 * share(pair(f, "eyeBlink"), 0, 0.5) ** p
    out[f"knee at the open median: 5 (b - {median:.2f})/(0.5 - {median:.2f})"] = \
        lambda f: 5 * share(pair(f, "eyeBlink"), median, 0.5)
    out[f"two segments: 0.5 at b = {p90:.2f} (open 90 %), 5 at 0.5"] = \
        lambda f: np.interp(pair(f, "eyeBlink"), [0, p90, 0.5], [0, 0.5, 5])
    out["the more closed eye: 5 (max b / 0.5)^3"] = lambda f: 5 * share(pair(f, "eyeBlink", np.max), 0, 0.5) ** 3
    out[f"with the squint: 5 ((b + {w:.2f} (squint - 0.35)) / 0.5)^3"] = \
        lambda f: 5 * share(pair(f, "eyeBlink") + w * (pair(f, "eyeSquint") - 0.35), 0, 0.5) ** 3
    out[f"mesh lids: 5 at 0, 0.5 at {m10:.3f} (open 10 %), 0 at {mtop:.3f}; closed by 5 (b - 0.3)/0.2"] = \
        lambda f: np.maximum(np.interp([x["mesh"].mean() for x in f], [0, m10, mtop], [5, 0.5, 0]),
                             5 * share(pair(f, "eyeBlink"), 0.3, 0.5))
    return out


def main(argv):
    if len(argv) not in (4, 5):
        raise SystemExit(__doc__)
    names = open(argv[1]).read().split()
    fit, measured = read(argv[2], names), read(argv[3], names)
    dark = read(argv[4], names) if len(argv) == 5 else None
    opening = np.array([f["lids"].mean() for f in measured])
    print(f"fit faces: {len(fit)}, measured faces: {len(measured)} "
          f"({(opening < 0.01).sum()} closed, {(opening > 0.03).sum()} open)")
    for name, au45 in maps(fit).items():
        v = au45(measured)
        r, rank = np.corrcoef(v, opening)[0, 1], np.corrcoef(ranks(v), ranks(opening))[0, 1]
        open_eyes, closed = v[opening > 0.03], v[opening < 0.01]
        weakest = closed.min() if len(closed) else float("nan")
        after = np.mean(weakest - open_eyes * (1 - open_eyes / 5) >= CLOSED_LEVEL)
        f = au45(fit)
        line = (f"{name}\n    measured: r {r:.3f}, rank {rank:.3f}; open median {np.median(open_eyes):.2f}, "
                f"90 % {np.percentile(open_eyes, 90):.2f}; closed weakest {weakest:.2f}; closed after open "
                f"{after:.3f}\n    fit: median {np.median(f):.2f}, 90 % {np.percentile(f, 90):.2f}")
        if dark is not None:
            line += f", darkened to 60 %: largest change {np.abs(au45(dark) - f).max():.2f}"
        print(line)


if __name__ == "__main__":
    main(sys.argv)
