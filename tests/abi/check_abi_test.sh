#!/usr/bin/env bash
# abi/check.sh against the stored baseline and doctored copies of it: each
# case names how the released and the current interface differ, the
# current version, and whether the check lets it through.
#   tests/abi/check_abi_test.sh CHECK BASELINE SCRATCH_DIR
set -uo pipefail
check=$1 baseline=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch/released" || exit 1
trap 'rm -rf "$scratch"' EXIT

name=$(basename "$baseline")
[[ $name =~ ^libORB_egl-([0-9]+)\.([0-9]+)\.([0-9]+)\.abixml$ ]] || { echo "baseline $name is not libORB_egl-X.Y.Z.abixml"; exit 1; }
major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]} patch=${BASH_REMATCH[3]}
same=$major.$minor.$patch next_patch=$major.$minor.$((patch + 1))
next_minor=$major.$((minor + 1)).0 next_major=$((major + 1)).0.0

# The interfaces: as released, with one operation gone, with the display
# information record grown by a word.
as_released() { cat "$baseline"; }
without_a_function() {
  sed "/<elf-symbol name='kwoOS_CapturePointer'/d; /<function-decl name='kwoOS_CapturePointer'/,/<\/function-decl>/d" "$baseline"
}
with_a_grown_record() {
  local record="<class-decl name='_halDISPLAY_INFO' size-in-bits='" size
  size=$(grep -oE "${record}[0-9]+" "$baseline" | head -1 | grep -oE '[0-9]+$') || return
  sed "s/${record}${size}'/${record}$((size + 32))'/" "$baseline"
}

# released interface | current interface | current version | expected status
cases=(
  "as_released        as_released        $same       0"
  "as_released        as_released        $next_major 0"
  "as_released        without_a_function $same       1"
  "as_released        without_a_function $next_minor 1"
  "as_released        without_a_function $next_major 0"
  "as_released        with_a_grown_record $next_minor 1"
  "as_released        with_a_grown_record $next_major 0"
  "without_a_function as_released        $same       1"
  "without_a_function as_released        $next_patch 1"
  "without_a_function as_released        $next_minor 0"
)
(( major == 0 )) || cases+=("as_released        as_released        $((major - 1)).$minor.$patch 1")
for doctored in without_a_function with_a_grown_record; do
  if $doctored | cmp -s - "$baseline"; then echo "$doctored: the baseline has nothing to doctor so"; exit 1; fi
done

passed=0 failed=0
for c in "${cases[@]}"; do
  read -r old new version want <<<"$c"
  $old >"$scratch/released/$name" && $new >"$scratch/current.abixml" || exit 1
  out=$("$check" "$scratch/released/$name" "$scratch/current.abixml" "$version" 2>&1); got=$?
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: released %s, current %s at %s: status %s, expected %s\n%s\n' "$old" "$new" "$version" "$got" "$want" "$out"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
