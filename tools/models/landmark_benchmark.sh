#!/usr/bin/env bash
# Landmark benchmark on the annotated faces of Debian's libdlib19.1 examples: our detector and
# tracker (the shared library, with the networks it embeds) against dlib's own frontal-face
# detector and 68-point shape predictor. Those annotations were made with that same dlib model,
# so the figures measure agreement with it, not accuracy against people's markings.
#
#   bash tools/models/landmark_benchmark.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"
faces=/usr/share/doc/libdlib19.1/examples/faces
lists=("$faces/testing_with_face_landmarks.xml" "$faces/training_with_face_landmarks.xml")
for tool in kv_landmark_benchmark kv_dlib_check; do
  [[ -x "$build/bin/$tool" ]] || { echo "$build/bin/$tool not built (needs libdlib-dev and libdlib-data)" >&2; exit 1; }
done
ours="$("$build/bin/kv_landmark_benchmark" "${lists[@]}" 2>/dev/null | grep -oE 'ours_[a-z_]+: .*')"
theirs="$("$build/bin/kv_dlib_check" reference /usr/share/dlib/shape_predictor_68_face_landmarks.dat "${lists[@]}" | grep -oE 'dlib_[a-z_]+: .*')"
# Each figure of ours with dlib's beside it.
pick() { grep -E "^$1" <<<"$2" || true; }
pick ours_faces "$ours"; pick dlib_faces "$theirs"
pick ours_normalised_mean_error_first_frame "$ours"
pick 'ours_normalised_mean_error:' "$ours"; pick dlib_normalised_mean_error "$theirs"
pick ours_tracker_ms_per_face "$ours"; pick dlib_predictor_ms_per_face "$theirs"
pick dlib_detector_ms_per_image "$theirs"
