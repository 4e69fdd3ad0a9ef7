#!/usr/bin/env bash
# Whether the version of a build says how its exported interface differs
# from the one last released: the same interface for any version from the
# released one on, added functions or variables only for a new minor
# version, and any other change (a function gone, a record or a parameter
# changed) only for a new major one.  abidiff's exit status tells a change
# that might be compatible from one that is not; a record that grows is of
# the first kind, so whatever is more than an addition counts here as a
# change only a major version may make.
#   abi/check.sh RELEASED.abixml CURRENT.abixml VERSION
# RELEASED is named libORB_egl-X.Y.Z.abixml after its version; both files
# are abi/dump.sh's.  Exit status: 0 when the version says the change, 1
# when it does not, 2 when the files cannot be compared.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: $0 RELEASED.abixml CURRENT.abixml VERSION" >&2; exit 2; }
released_file=$1 current_file=$2 current=$3
command -v abidiff >/dev/null || { echo "$0: abidiff not found (Debian package abigail-tools)" >&2; exit 2; }

n='(0|[1-9][0-9]*)' semver="^$n\\.$n\\.$n\$"
released=$(basename "$released_file" .abixml); released=${released#libORB_egl-}
[[ $released =~ $semver ]] || { echo "$0: $released_file is not named libORB_egl-X.Y.Z.abixml" >&2; exit 2; }
r=("${BASH_REMATCH[@]:1}")
[[ $current =~ $semver ]] || { echo "$0: version '$current' is not X.Y.Z" >&2; exit 2; }
c=("${BASH_REMATCH[@]:1}")
for f in "$released_file" "$current_file"; do
  [ -s "$f" ] || { echo "$0: no ABI file $f" >&2; exit 2; }
done

# abidiff's status: bit 1 an error, 2 a usage error, 4 a change, 8 an
# incompatible change.
compare() { # extra abidiff options...: the report on standard output, the status in $status
  report=$(abidiff "$@" "$released_file" "$current_file" 2>&1); status=$?
  if (( status & 3 )); then echo "$report"; echo "abidiff could not compare the two (status $status)"; exit 2; fi
}
refuse() { # why
  [ -z "$report" ] || echo "$report"
  echo "ABI of $current against the released $released: $1"
  exit 1
}

at_least() { # major minor patch: whether the version is that one or later
  local i want=("$@")
  for i in 0 1 2; do
    (( c[i] != want[i] )) && { (( c[i] > want[i] )); return; }
  done
  return 0
}
at_least "${r[@]}" || { report=""; refuse "the version is older than the released one"; }

compare --no-added-syms
if (( status & 4 )); then
  at_least $((r[0] + 1)) 0 0 || refuse "a change other than additions needs a new major version ($((r[0] + 1)).0.0)"
  echo "ABI of $current against the released $released: changed, with a new major version"
  exit 0
fi
compare
if (( status & 4 )); then
  at_least "${r[0]}" $((r[1] + 1)) 0 || refuse "an addition needs a new minor version (${r[0]}.$((r[1] + 1)).0)"
  echo "ABI of $current against the released $released: additions, with a new minor version"
  exit 0
fi
echo "ABI of $current against the released $released: the same"
