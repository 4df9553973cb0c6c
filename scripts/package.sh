#!/usr/bin/env bash
# Makes the Debian package of the programs with CPack: brings the build up to date, runs
# cpack -G DEB and checks that the package holds everything it must. It refuses to package
# sources with uncommitted changes (the package would match no commit), an unconfigured build
# folder or one built for debugging or under the sanitizers; a package that lacks a file the
# package must hold is deleted again. The build takes both cores for a while: on a shared
# machine run it under the build lock (flock /tmp/tarn-build.lock scripts/package.sh).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/package.sh [options] [BUILD_DIR]

Builds BUILD_DIR (default: build) and writes the Debian package of its programs to
BUILD_DIR/package (or the --output folder).

Options:
  --output DIR    write the package to DIR
  --no-build      package the build as it is, for a caller that has just built it
  --allow-dirty   package even when the sources have uncommitted changes (to try the
                  packaging out; never for a package that leaves this machine)
  --help          show this help and exit
EOF
}

fail() {
  echo "package: $*" >&2
  exit 1
}

source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
build_dir=
output_dir=
build=true
allow_dirty=false
while [ $# -gt 0 ]; do
  case "$1" in
    --output) [ $# -ge 2 ] || { usage >&2; exit 2; }; output_dir=$2; shift ;;
    --output=*) output_dir=${1#--output=} ;;
    --no-build) build=false ;;
    --allow-dirty) allow_dirty=true ;;
    --help) usage; exit 0 ;;
    -*) echo "package: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$build_dir" ] || { usage >&2; exit 2; }; build_dir=$1 ;;
  esac
  shift
done
build_dir=${build_dir:-$source_dir/build}
[ -n "$output_dir" ] || output_dir=$build_dir/package

# Uncommitted changes, untracked sources included (the layers build every file in their folder).
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  changes=$(git -C "$source_dir" status --porcelain --untracked-files=normal)
  if [ -n "$changes" ] && ! $allow_dirty; then
    {
      echo "package: the sources in $source_dir have uncommitted changes:"
      echo "$changes" | head -n 20 | sed 's/^/  /'
      [ "$(echo "$changes" | wc -l)" -le 20 ] || echo "  ..."
      echo "package: commit or stash them first (--allow-dirty packages them anyway, for a try)"
    } >&2
    exit 1
  fi
  [ -z "$changes" ] || echo "package: packaging uncommitted changes, as --allow-dirty asks" >&2
fi

cache=$build_dir/CMakeCache.txt
if [ ! -f "$cache" ]; then
  fail "$build_dir is not a configured build folder (it has no CMakeCache.txt); configure it first:
  cmake -S $source_dir -B $build_dir -DCMAKE_BUILD_TYPE=Release"
fi
build_dir=$(cd "$build_dir" && pwd -P)
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1
}
home=$(cache_value CMAKE_HOME_DIRECTORY)
if [ -z "$home" ] || [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$source_dir" ]; then
  fail "$build_dir was configured for the sources in ${home:-an unknown folder}, not for $source_dir"
fi
case "$(cache_value CMAKE_BUILD_TYPE)" in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) fail "$build_dir is a $(cache_value CMAKE_BUILD_TYPE) build; package a Release build (-DCMAKE_BUILD_TYPE=Release)" ;;
esac
for option in TARN_SANITIZE TARN_FUZZ; do
  case "$(cache_value $option)" in
    ON | on | TRUE | true | YES | yes | 1)
      fail "$build_dir is built with $option=ON, whose programs are not for users; package a build without it" ;;
  esac
done

if $build; then
  # Configuring again picks up what changed since (new files, the date of the last commit).
  cmake -S "$source_dir" -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)"
fi
if [ ! -f "$build_dir/CPackConfig.cmake" ] || [ ! -f "$build_dir/packaging/package-contents.txt" ]; then
  fail "$build_dir was configured before the packaging existed; configure it again:
  cmake -S $source_dir -B $build_dir"
fi

mkdir -p "$output_dir"
output_dir=$(cd "$output_dir" && pwd -P)
stage=$(mktemp -d "$output_dir/.cpack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$stage" >"$stage/cpack.log" 2>&1; then
  cat "$stage/cpack.log" >&2
  for log in "$stage"/_CPack_Packages/*/DEB/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  fail "cpack could not make the package (its output is above)"
fi
packages=("$stage"/*.deb)
[ -f "${packages[0]}" ] || fail "cpack reported success but wrote no .deb into $stage"
deb=${packages[0]}

# Every file the package must hold: a build configured without a program, or without a tool a
# generated file needs, would otherwise give a package that silently lacks it.
prefix=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
prefix=${prefix:-/usr}
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||')
missing=()
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  pattern=${prefix#/}/$entry
  found=false
  while IFS= read -r path; do
    # shellcheck disable=SC2053 # the entry is a pattern
    if [[ $path == $pattern ]]; then
      found=true
      break
    fi
  done <<<"$listing"
  $found || missing+=("/$pattern")
done <"$build_dir/packaging/package-contents.txt"
if [ ${#missing[@]} -gt 0 ]; then
  {
    echo "package: the package would lack these files, so none was written:"
    printf '  %s\n' "${missing[@]}"
    echo "package: see the warnings of cmake -S $source_dir -B $build_dir (a program not built,"
    echo "package: or a tool missing that scripts/setup.sh installs)"
  } >&2
  exit 1
fi

target=$output_dir/$(basename "$deb")
mv -f "$deb" "$target"
echo "$target"
