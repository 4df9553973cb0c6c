#!/usr/bin/env bash
# Makes the Debian package of a finished build into a temporary folder with scripts/package.sh
# and checks it as apt and a desktop would see it: the control fields, that it holds exactly
# what it must, the desktop entry and the AppStream metadata valid, manual pages that name every
# option of --help, programs that run. Also that the script refuses what it must refuse.
#   test-package.sh BUILD_DIR VERSION [COMMAND_PROGRAM...]
set -uo pipefail

build_dir=$(cd "$1" && pwd -P)
version=$2
shift 2
command_programs=("$@")
source_dir=$(cd "$(dirname "$0")/../.." && pwd -P)
package_sh=$source_dir/scripts/package.sh

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs package.sh expecting a refusal whose message contains $1 (always with --no-build: a
# script that failed to refuse must not start a build here).
expect_refusal() {
  local expected=$1
  shift
  local out=$tmp/refused
  rm -rf "$out"
  if "$@" --output "$out" >"$tmp/stdout" 2>"$tmp/stderr"; then
    fail "package.sh accepted: $*"
  elif ! grep -qF -- "$expected" "$tmp/stderr"; then
    fail "package.sh refused without saying \"$expected\": $*"
    sed 's/^/  /' "$tmp/stderr" >&2
  fi
  if compgen -G "$out/*.deb" >/dev/null; then
    fail "package.sh refused but left a package: $*"
  fi
}

# --- Refusals -------------------------------------------------------------------------------
mkdir -p "$tmp/empty"
expect_refusal "is not a configured build folder" "$package_sh" --allow-dirty --no-build "$tmp/empty"
expect_refusal "is not a configured build folder" "$package_sh" --allow-dirty --no-build "$tmp/none"

# A build folder of other sources, and of the right sources built for debugging.
mkdir -p "$tmp/other" "$tmp/debug"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_BUILD_TYPE:STRING=Release\n' "$tmp" \
  >"$tmp/other/CMakeCache.txt"
expect_refusal "was configured for the sources in $tmp" "$package_sh" --allow-dirty --no-build "$tmp/other"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_BUILD_TYPE:STRING=Debug\n' "$source_dir" \
  >"$tmp/debug/CMakeCache.txt"
expect_refusal "is a Debug build" "$package_sh" --allow-dirty --no-build "$tmp/debug"
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_BUILD_TYPE:STRING=Release\nTARN_SANITIZE:BOOL=ON\n' \
  "$source_dir" >"$tmp/debug/CMakeCache.txt"
expect_refusal "TARN_SANITIZE=ON" "$package_sh" --allow-dirty --no-build "$tmp/debug"

# Uncommitted changes: the script in a repository of its own, committed, then changed. Clean,
# it goes on to the next check (and refuses the unconfigured build); changed, it stops first.
if command -v git >/dev/null; then
  repo=$tmp/repo
  mkdir -p "$repo/scripts"
  cp "$package_sh" "$repo/scripts/"
  echo one >"$repo/file"
  git_quiet() { git -C "$repo" -c user.name=test -c user.email=test@example.org "$@" >/dev/null 2>&1; }
  git_quiet init -q && git_quiet add -A && git_quiet commit -q -m start
  expect_refusal "is not a configured build folder" "$repo/scripts/package.sh" --no-build "$tmp/empty"
  echo two >"$repo/file"
  expect_refusal "uncommitted changes" "$repo/scripts/package.sh" --no-build "$tmp/empty"
  git_quiet checkout -q -- file
  echo new >"$repo/untracked.cpp"
  expect_refusal "untracked.cpp" "$repo/scripts/package.sh" --no-build "$tmp/empty"
fi

# --- The package ----------------------------------------------------------------------------
if ! "$package_sh" --no-build --allow-dirty --output "$tmp/out" "$build_dir" >"$tmp/made" \
  2>"$tmp/stderr"; then
  cat "$tmp/stderr" >&2
  echo "FAIL: package.sh could not make the package" >&2
  exit 1
fi
debs=("$tmp"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ "$(cat "$tmp/made")" != "${debs[0]}" ]; then
  echo "FAIL: expected one package in $tmp/out, named on standard output; got: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tarn-matcher_${version}_$arch.deb" ] ||
  fail "package file name $(basename "$deb"), expected tarn-matcher_${version}_$arch.deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarn-matcher ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer is not \"Name <address>\": $(field Maintainer)"
[[ $(field Homepage) =~ ^https?:// ]] || fail "Homepage: $(field Homepage)"
description=$(field Description)
summary=$(head -n 1 <<<"$description")
if [ -z "$summary" ] || [ ${#summary} -gt 80 ]; then
  fail "summary line missing or too long: $summary"
fi
[ "$(wc -l <<<"$description")" -ge 4 ] || fail "no long description: $description"
# Every line of the long description begins with a space, empty ones are " .".
if tail -n +2 <<<"$description" | grep -qv '^ '; then
  fail "long description lines not in Debian's format: $description"
fi
depends=$(field Depends)
# What dpkg-shlibdeps finds in the executables.
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libfftw3-double3; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
    fail "Depends lacks $package: $depends"
done

# Exactly the files of the contents list, with the owner and modes a system package has.
prefix=usr
listing=$(dpkg-deb -c "$deb")
mapfile -t patterns <"$build_dir/packaging/package-contents.txt"
files=$(awk '$1 ~ /^-/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing")
for entry in "${patterns[@]}"; do
  [ -n "$entry" ] || continue
  found=false
  while IFS= read -r f; do
    # shellcheck disable=SC2053 # the entry is a pattern
    [[ $f == $prefix/$entry ]] && found=true && break
  done <<<"$files"
  $found || fail "the package lacks /$prefix/$entry"
done
while IFS= read -r f; do
  listed=false
  for entry in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ -n $entry && $f == $prefix/$entry ]] && listed=true && break
  done
  $listed || fail "the package holds /$f, which is not in its contents list"
done <<<"$files"
while read -r mode owner _ _ _ path _; do
  path=${path#./}
  [ "$owner" = root/root ] || fail "/$path belongs to $owner"
  case "$mode" in
    d*) expected=drwxr-xr-x ;;
    *) if [[ $path == usr/bin/* ]]; then expected=-rwxr-xr-x; else expected=-rw-r--r--; fi ;;
  esac
  [ "$mode" = "$expected" ] || fail "/$path has mode $mode, expected $expected"
done <<<"$listing"

# --- What is in it --------------------------------------------------------------------------
root=$tmp/root
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/tarn-matcher.desktop" >"$tmp/v" 2>&1 ||
  fail "desktop-file-validate: $(cat "$tmp/v")"
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net "${metainfo[@]}" >"$tmp/v" 2>&1 ||
  fail "appstreamcli validate: $(cat "$tmp/v")"
# The metadata together with the desktop entry and icons it refers to, as a software centre
# reads them.
appstreamcli validate-tree --no-net "$root" >"$tmp/v" 2>&1 ||
  fail "appstreamcli validate-tree: $(cat "$tmp/v")"
grep -qF "<release version=\"$version\"" "${metainfo[@]}" ||
  fail "the metadata names no release $version"

# Stripped, and installed where they are no longer beside the build, the programs still run.
for program in "${command_programs[@]}"; do
  out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$program" --version 2>&1)
  [ "$out" = "$program $version" ] || fail "$program --version printed: $out"
done

for page in "$root"/usr/share/man/man1/*.1.gz; do
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
      "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page") has troff warnings: $warnings"
  fi
done
# The manual page of a command-line program is made from its --help: it names every option.
for program in "${command_programs[@]}"; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || continue
  text=$(zcat "$page")
  grep -q "^\.TH ${program^^} \"1\" .*\"$program $version\"" <<<"$text" ||
    fail "$program.1 has no title line of version $version"
  options=$(QT_QPA_PLATFORM=offscreen "$build_dir/bin/$program" --help |
    sed -n 's/^ \{1,\}\(--[a-z][a-z0-9-]*\).*/\1/p')
  [ -n "$options" ] || fail "$program --help lists no options"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" <<<"$text" || fail "$program.1 does not name $option"
  done
done

# Debian's own checker, where it is installed (scripts/setup.sh does not install it).
if command -v lintian >/dev/null; then
  lintian --allow-root --fail-on error,warning "$deb" >"$tmp/v" 2>&1 || fail "lintian: $(cat "$tmp/v")"
fi

[ $failures -eq 0 ] || exit 1
echo "package $(basename "$deb") checked"
