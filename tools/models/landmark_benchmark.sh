#!/usr/bin/env bash
# Landmark benchmark: our detector and tracker (the shared library, with the networks it embeds)
# against dlib's own frontal-face detector and 68-point shape predictor, on the 330 human-annotated
# faces of ../shared/eval/helen-test (measuring only: nothing is fitted on them). Ours: the detector,
# then the tracker for three frames on each still (the third frame counts). dlib: its detector's box
# (image upsampled once) and its predictor. The annotations are 1-based; one pixel is subtracted.
# Each figure of ours is printed with dlib's beside it.
#
#   bash tools/models/landmark_benchmark.sh [build folder] [eval folder]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"
faces="${2:-$here/../../../shared/eval/helen-test}"
if [[ ! -d "$faces" ]]; then
  echo "skipped: no annotated faces at $faces (the evaluation folder ../shared/eval/helen-test is not on this machine)"
  exit 0
fi
for tool in kv_landmark_benchmark kv_dlib_check; do
  [[ -x "$build/bin/$tool" ]] || { echo "$build/bin/$tool not built (needs libdlib-dev and libdlib-data)" >&2; exit 1; }
done
ours="$("$build/bin/kv_landmark_benchmark" --pts-offset 1 "$faces" 2>/dev/null | grep -oE 'ours_[a-z0-9_.]+: .*')"
theirs="$("$build/bin/kv_dlib_check" reference /usr/share/dlib/shape_predictor_68_face_landmarks.dat --pts-offset 1 "$faces" \
  | grep -oE 'dlib_[a-z0-9_.]+: .*')"
pick() { grep -E "^$1" <<<"$2" || true; }
pick ours_faces "$ours"; pick dlib_faces "$theirs"
pick ours_normalised_mean_error_first_frame "$ours"
pick 'ours_normalised_mean_error:' "$ours"; pick dlib_normalised_mean_error "$theirs"
pick ours_share_above "$ours"; pick dlib_share_above "$theirs"
for region in jaw brows nose eyes lips; do
  pick "ours_error_$region" "$ours"; pick "dlib_error_$region" "$theirs"
done
pick ours_signed_error "$ours"; pick dlib_signed_error "$theirs"
pick ours_tracker_ms_per_face "$ours"; pick dlib_predictor_ms_per_face "$theirs"
