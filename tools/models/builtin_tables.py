#!/usr/bin/python3
"""Built-in text tables the library embeds.

  builtin_tables.py <name> <output file>

emotion_zones      the zone map: header, then "label,valence,row,valence spread,row spread" per zone,
                   where row is the negated arousal (the map's row axis runs from arousal +1 down to -1)
areas_of_interest  the areas of interest: header, comments, then "name,x1,y1,z1,...,x4,y4,z4" per area
"""
import sys

# Eight zones on the valence-arousal circle, placed where the circumplex literature puts the
# nearest affect words (happy/pleased, excited/delighted, astonished, alarmed, angry, afraid/
# distressed, sad/depressed); the numbers are ours. Map order is the order the results file and
# the front-end list them in.
EMOTION_ZONES = [
    # label,     valence, arousal, valence spread, arousal spread
    ("Happy", 0.80, 0.15, 0.25, 0.25),
    ("Ecstatic", 0.65, 0.65, 0.22, 0.22),
    ("Surprised", 0.30, 0.85, 0.20, 0.20),
    ("Neutral", 0.00, 0.00, 0.30, 0.30),
    ("Sad", -0.70, -0.40, 0.30, 0.30),
    ("Angry", -0.45, 0.70, 0.20, 0.20),
    ("Shocked", -0.05, 0.90, 0.18, 0.18),
    ("Horrified", -0.80, 0.45, 0.22, 0.22),
]

# A desk with the camera at the world origin, centred on the top edge of the screen and looking
# at the subject along +X. World frame: X forward from the camera, Y towards the image's left side
# (the subject's right in an unmirrored picture, as the attention component places the eye), Z up;
# metres. Corners go around each area in order.
AREAS_OF_INTEREST = [
    ("Screen", [(0, -0.30, 0.0), (0, 0.30, 0.0), (0, 0.30, -0.35), (0, -0.30, -0.35)]),
    ("Keyboard", [(0.10, -0.25, -0.45), (0.10, 0.25, -0.45), (0.40, 0.25, -0.45), (0.40, -0.25, -0.45)]),
    ("Right_side", [(0, 0.40, 0.30), (0, 1.00, 0.30), (0, 1.00, -0.45), (0, 0.40, -0.45)]),
    ("Left_side", [(0, -1.00, 0.30), (0, -0.40, 0.30), (0, -0.40, -0.45), (0, -1.00, -0.45)]),
    ("Above_screen", [(0, -0.30, 0.50), (0, 0.30, 0.50), (0, 0.30, 0.05), (0, -0.30, 0.05)]),
]


def number(v):
    return f"{v:g}"


def emotion_zones():
    lines = ["label,valence,negated_arousal,valence_spread,arousal_spread"]
    for label, valence, arousal, sv, sa in EMOTION_ZONES:
        lines.append(",".join([label] + [number(v) for v in (valence, -arousal + 0.0, sv, sa)]))
    return "\n".join(lines) + "\n"


def areas_of_interest():
    lines = [
        "name,x1,y1,z1,x2,y2,z2,x3,y3,z3,x4,y4,z4",
        "# Desk layout: camera at the origin on top of the screen, looking along +X at the subject.",
        "# X forward from the camera, Y towards the image's left (the subject's right), Z up; metres.",
    ]
    for name, corners in AREAS_OF_INTEREST:
        lines.append(",".join([name] + [number(v) for corner in corners for v in corner]))
    return "\n".join(lines) + "\n"


TABLES = {f.__name__: f for f in (emotion_zones, areas_of_interest)}


def main(argv):
    if len(argv) != 3 or argv[1] not in TABLES:
        raise SystemExit(__doc__)
    with open(argv[2], "w", encoding="ascii", newline="\n") as out:
        out.write(TABLES[argv[1]]())


if __name__ == "__main__":
    main(sys.argv)
