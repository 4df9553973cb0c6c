#!/usr/bin/env bash
# Runs a program's bash completion as bash would, against what the program's --help says: the
# options offered are exactly those of --help, an option that takes a value completes no
# option and no file unless its value is a FILE (an N gets nothing, a NAME gets words of its
# help text), an option without one is followed by the file arguments.
#   test-completion.sh PROGRAM COMPLETION_FILE
#   test-completion.sh PROGRAM TEMPLATE.in MAKE_COMPLETION.cmake   (makes the file first)
set -uo pipefail

program_path=$(realpath "$1")
completion=$(realpath "$2")
program=$(basename "$program_path")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ $# -ge 3 ]; then
  "${CMAKE_COMMAND:-cmake}" -DPROGRAM="$program_path" -DTEMPLATE="$completion" \
    -DOUTPUT="$tmp/completion" -P "$3" || {
    echo "FAIL: could not make the completion from $completion" >&2
    exit 1
  }
  completion=$tmp/completion
fi
helpers=/usr/share/bash-completion/bash_completion
if [ ! -f "$helpers" ]; then
  echo "FAIL: $helpers is missing (scripts/setup.sh installs bash-completion)" >&2
  exit 1
fi

help=$(QT_QPA_PLATFORM=offscreen "$program_path" --help) || {
  echo "FAIL: $program --help failed" >&2
  exit 1
}
# "  --name ARG  text" or "  --name  text"; the description may go on in deeper lines, and an
# option may be listed in more than one section.
declare -A argument description
option=
while IFS= read -r line; do
  if [[ $line =~ ^\ \ (--[a-z][a-z0-9-]*)(\ ([A-Z]+))?(\ +(.*))?$ ]]; then
    option=${BASH_REMATCH[1]}
    argument[$option]=${BASH_REMATCH[3]}
    description[$option]+=" ${BASH_REMATCH[5]}"
  elif [[ -n $option && $line =~ ^\ {4,}(.*)$ ]]; then
    description[$option]+=" ${BASH_REMATCH[1]}"
  else
    option=
  fi
done <<<"$help"
if [ ${#argument[@]} -eq 0 ]; then
  echo "FAIL: found no options in $program --help" >&2
  exit 1
fi

mkdir "$tmp/files"
cd "$tmp/files" || exit 1
touch scene.png pattern.bmp notes.txt
mkdir folder

# shellcheck disable=SC1090
source "$helpers"
# shellcheck disable=SC1090
source "$completion"
function=$(complete -p "$program" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [ -z "$function" ]; then
  echo "FAIL: $completion registers no completion function for $program" >&2
  exit 1
fi

# Completes the last of the given words (the words after the program's name) and prints the
# offers sorted, one a line.
complete_words() {
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$#
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# Completes "--option=": bash splits the line at the "=" into a word of its own.
complete_value_of() {
  COMP_WORDS=("$program" "$1" "=")
  COMP_CWORD=2
  COMP_LINE="$program $1="
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$program" "=" "$1" 2>/dev/null
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

offered=$(complete_words --)
expected=$(printf '%s\n' "${!argument[@]}" | sort)
[ "$offered" = "$expected" ] ||
  fail "\"$program --<Tab>\" offers"$'\n'"$offered"$'\n'"but --help lists"$'\n'"$expected"
offered=$(complete_words scene.png --)
[ "$offered" = "$expected" ] || fail "\"$program scene.png --<Tab>\" offers: $offered"

# The first word that is no option: what follows an option without a value is the same.
arguments=$(complete_words "")
grep -qx scene.png <<<"$arguments" || fail "\"$program <Tab>\" offers no files: $arguments"

for option in "${!argument[@]}"; do
  offered=$(complete_words "$option" "")
  case "${argument[$option]}" in
    "")
      if [[ $option == --help || $option == --version ]]; then
        [ -z "$offered" ] || fail "after $option (which ends the program) it offers: $offered"
      else
        [ "$offered" = "$arguments" ] ||
          fail "after $option (which takes no value) it offers"$'\n'"$offered"$'\n'"not as the first argument"$'\n'"$arguments"
      fi
      [ -z "$(complete_value_of "$option")" ] || fail "$option=<Tab> offers a value"
      ;;
    FILE)
      grep -qx scene.png <<<"$offered" ||
        fail "after $option FILE it does not offer scene.png: $offered"
      ;;
    *)
      if grep -q -e '^-' -e '^scene.png$' <<<"$offered"; then
        fail "after $option ${argument[$option]} it offers options or files: $offered"
      fi
      for word in $offered; do
        [[ " ${description[$option]} " =~ [^a-z]${word}[^a-z] ]] ||
          fail "after $option it offers $word, which its help does not name"
      done
      # The same value written as --option=value.
      [ "$(complete_value_of "$option")" = "$offered" ] ||
        fail "$option=<Tab> offers other values than $option <Tab>"
      ;;
  esac
done

[ $failures -eq 0 ] || exit 1
echo "completion of $program checked (${#argument[@]} options)"
