#!/usr/bin/env bash
# ONNX Runtime is not packaged for Debian 12. The runtime library comes from the
# npm package onnxruntime-node (unpacked with `npm pack`, never installed), the
# C/C++ headers of the same release line from Debian 13's libonnxruntime-dev
# (downloaded and unpacked only). Both archives are checked against pinned digests.
set -euo pipefail
deps="$1"
ORT_VERSION=1.21.1
ORT_NPM_SHA256=94c8c061f889e88894888666af226d92e7d3f84593c30b98bf881b6404d99a17
ORT_DEB_VERSION=1.21.0+dfsg-1
ORT_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08

dest="$deps/onnxruntime-$ORT_VERSION"
if [[ -f "$dest/.complete" ]]; then exit 0; fi
log() { printf '[setup] %s\n' "$*"; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rm -rf "$dest"; mkdir -p "$dest/lib" "$dest/include"

check() { # file digest
  local got; got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [[ "$got" != "$2" ]]; then echo "checksum mismatch for $1: $got" >&2; exit 1; fi
}

log "fetching onnxruntime-node@$ORT_VERSION (npm pack)"
(cd "$work" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
tgz="$work/onnxruntime-node-$ORT_VERSION.tgz"
check "$tgz" "$ORT_NPM_SHA256"
tar -xzf "$tgz" -C "$work" "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"
cp "$work/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$dest/lib/"
ln -sf "libonnxruntime.so.$ORT_VERSION" "$dest/lib/libonnxruntime.so.1"
ln -sf "libonnxruntime.so.1" "$dest/lib/libonnxruntime.so"

log "fetching libonnxruntime-dev $ORT_DEB_VERSION headers (Debian 13, download only)"
# The archive address is the one this machine's own apt sources use.
uri=""
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  u="$(awk '/^URIs:/{print $2; exit}' "$f")"
  if [[ "$u" == */debian && "$u" != *security* ]]; then uri="$u"; break; fi
done
if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
  uri="$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list)"
fi
[[ -n "$uri" ]] || { echo "no Debian archive address in the apt sources" >&2; exit 1; }
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
cat > "$apt_dir/parts/trixie.sources" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
      -o Dir::State::status=/dev/null -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update
(cd "$work" && apt-get "${opts[@]}" -qq download "libonnxruntime-dev=$ORT_DEB_VERSION")
deb="$(ls "$work"/libonnxruntime-dev_*.deb)"
check "$deb" "$ORT_DEB_SHA256"
dpkg-deb -x "$deb" "$work/deb"
cp -r "$work/deb/usr/include/onnxruntime" "$dest/include/"
touch "$dest/.complete"
log "ONNX Runtime in $dest"
