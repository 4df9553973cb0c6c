#!/usr/bin/env bash
# Installs the package into a fresh, minimal Debian 12 system made by debootstrap, with apt
# pulling in nothing but what the package depends on, and runs the programs there. Downloads
# a minimal Debian and the libraries the package needs from the mirror apt is configured with,
# needs root (for debootstrap and chroot) and a minute or two; where it cannot run it says why
# and exits 77 (skipped).
#   test-fresh-root.sh [--scratch DIR] [--keep] BUILD_DIR | --deb PACKAGE
# --scratch puts the Debian root in DIR (default: a new temporary folder), --keep leaves it
# there afterwards. TARN_DEBIAN_MIRROR overrides the mirror.
set -uo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
scratch=
keep=false
deb=
build_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --scratch) scratch=$2; shift ;;
    --keep) keep=true ;;
    --deb) deb=$2; shift ;;
    *) build_dir=$1 ;;
  esac
  shift
done
[ -n "$deb" ] || [ -n "$build_dir" ] || fail "usage: test-fresh-root.sh [--scratch DIR] [--keep] BUILD_DIR | --deb PACKAGE"

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root; run this as root"
if ! command -v debootstrap >/dev/null; then
  "$source_dir/scripts/setup.sh" debootstrap >/dev/null 2>&1 ||
    skip "debootstrap is not installed and could not be (apt-get install debootstrap)"
fi

# The mirror of Debian 12 that apt here is configured with: a one-line "deb URL bookworm ..."
# or a deb822 stanza whose Suites name bookworm.
mirror=${TARN_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }')
fi
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^[[:space:]]*$/ { if (suites ~ /(^| )bookworm( |$)/ && uris != "") { print uris; exit } uris = ""; suites = "" }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { $1 = ""; suites = $0 " " }
    END { if (suites ~ /(^| )bookworm( |$)/ && uris != "") print uris }' | head -n 1)
fi
[ -n "$mirror" ] || skip "apt names no Debian 12 (bookworm) mirror in /etc/apt/sources.list*; set TARN_DEBIAN_MIRROR"

if [ -z "$deb" ]; then
  pkgdir=$(mktemp -d)
  "$source_dir/scripts/package.sh" --no-build --allow-dirty --output "$pkgdir" "$build_dir" \
    >/dev/null || fail "scripts/package.sh could not make the package"
  deb=$(echo "$pkgdir"/*.deb)
  samples=$(cd "$build_dir/bin" && pwd -P)
else
  pkgdir=
  samples=
fi
[ -f "$deb" ] || fail "no package at $deb"
version=$(dpkg-deb -f "$deb" Version)

if [ -z "$scratch" ]; then
  scratch=$(mktemp -d)
  $keep || trap_scratch=$scratch
fi
mkdir -p "$scratch"
root=$scratch/root
[ ! -e "$root" ] || fail "$root exists already; remove it or give another --scratch folder"
mounted=()
cleanup() {
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null; done
  $keep || rm -rf "$root"
  [ -z "${trap_scratch:-}" ] || rm -rf "$trap_scratch"
  [ -z "$pkgdir" ] || rm -rf "$pkgdir"
}
trap cleanup EXIT

echo "Making a minimal Debian 12 in $root from $mirror ..."
log=$scratch/debootstrap.log
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1; then
  tail -n 15 "$log" >&2
  skip "debootstrap could not make a Debian root here (its last lines are above)"
fi
for fs in proc sys; do
  mount -t "$fs" "$fs" "$root/$fs" 2>/dev/null && mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
cp "$deb" "$root/tmp/"
if [ -n "$samples" ] && [ -f "$samples/MainImage.bmp" ]; then
  mkdir -p "$root/tmp/samples"
  cp "$samples/MainImage.bmp" "$samples/Pattern.bmp" "$root/tmp/samples/"
fi

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
in_root /bin/true 2>"$scratch/chroot.log" ||
  skip "chroot into the new root fails here: $(cat "$scratch/chroot.log")"
echo "Installing $(basename "$deb") there ..."
in_root apt-get update -qq >"$scratch/apt.log" 2>&1 ||
  { tail -n 15 "$scratch/apt.log" >&2; skip "apt-get update cannot reach the mirror from the root"; }
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" \
  >>"$scratch/apt.log" 2>&1 || { tail -n 30 "$scratch/apt.log" >&2; fail "apt-get could not install the package"; }

out=$(in_root tarn-match --version 2>&1)
[ "$out" = "tarn-match $version" ] || fail "tarn-match --version in the fresh root printed: $out"
echo "tarn-match --version: $out"
if [ -f "$root/tmp/samples/MainImage.bmp" ]; then
  out=$(in_root tarn-match --quiet /tmp/samples/MainImage.bmp /tmp/samples/Pattern.bmp 2>&1) ||
    fail "tarn-match on the sample images in the fresh root: $out"
  grep -q ' Br= ' <<<"$out" || fail "tarn-match found nothing in the sample images: $out"
  echo "tarn-match on the samples: $(head -n 1 <<<"$out")"
fi
# The window with every library and plugin it needs: still running after a few seconds is
# what it should be (timeout ends it with 124).
mkdir -p "$root/tmp/home"
in_root timeout 5 env QT_QPA_PLATFORM=offscreen tarn-matcher >"$scratch/window.log" 2>&1
status=$?
[ $status -eq 124 ] || { cat "$scratch/window.log" >&2; fail "tarn-matcher ended with status $status within 5 s"; }
echo "tarn-matcher ran on the offscreen platform"
for f in /usr/share/applications/tarn-matcher.desktop /usr/share/man/man1/tarn-match.1.gz \
  /usr/share/bash-completion/completions/tarn-match; do
  [ -f "$root$f" ] || fail "$f is missing after the install"
done
echo "the package installs and runs in a fresh Debian 12"
