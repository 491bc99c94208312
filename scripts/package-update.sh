#!/usr/bin/env bash
# Packs a release of the desktop analyser for its updater: a tar.gz of the
# program folder, its minisign signature and the release manifest latest.json.
#
#   scripts/package-update.sh --version 1.0.2 --key release.key --base-url URL \
#       --out DIR [--target linux-x86_64] [--notes TEXT] FOLDER
#
# FOLDER holds the files to install (the program and what lies beside it); only
# regular files and folders may be in it. The signature's trusted comment names
# the version ("version:1.0.2"): the updater installs a package only when the
# version its signature covers is the manifest's and newer than the running
# one, so a package signed for one version cannot be offered as another. The
# secret key stays with the release tooling (minisign asks for its password).
# URL is where DIR will be served from; the manifest points there.
set -euo pipefail

version="" key="" base_url="" out="" target="linux-x86_64" notes="" folder=""
while (($#)); do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) folder="$1"; shift ;;
  esac
done
if [[ -z "$version" || -z "$key" || -z "$base_url" || -z "$out" || -z "$folder" ]]; then
  sed -n '2,15p' "$0" >&2
  exit 2
fi
if ! [[ "$version" =~ ^[0-9]+(\.[0-9]+){1,3}$ ]]; then
  echo "not a release version: $version" >&2
  exit 2
fi
[[ -d "$folder" ]] || { echo "no such folder: $folder" >&2; exit 2; }
command -v minisign >/dev/null || { echo "minisign is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

# The updater unpacks regular files and folders only.
odd="$(find "$folder" -mindepth 1 ! -type f ! -type d -print -quit)"
if [[ -n "$odd" ]]; then
  echo "only regular files and folders can be packed, not: $odd" >&2
  exit 1
fi
mapfile -t entries < <(cd "$folder" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
((${#entries[@]})) || { echo "nothing to pack in $folder" >&2; exit 1; }

mkdir -p "$out"
name="ombrix_desktop_data_analyser-$version-$target.tar.gz"
package="$out/$name"
tar -C "$folder" --owner=0 --group=0 --numeric-owner --sort=name -czf "$package" -- "${entries[@]}"

minisign -S -s "$key" -m "$package" -x "$package.minisig" \
  -t "version:$version	file:$name	timestamp:$(date +%s)" >/dev/null

PACKAGE_NAME="$name" BASE_URL="$base_url" VERSION="$version" TARGET="$target" NOTES="$notes" \
SIGNATURE_FILE="$package.minisig" /usr/bin/python3 - > "$out/latest.json" <<'EOF'
import base64, datetime, json, os
signature = base64.b64encode(open(os.environ["SIGNATURE_FILE"], "rb").read()).decode()
print(json.dumps({
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"],
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {os.environ["TARGET"]: {
        "url": os.environ["BASE_URL"] + "/" + os.environ["PACKAGE_NAME"],
        "signature": signature,
    }},
}, indent=2))
EOF
echo "$package"
echo "$out/latest.json"
