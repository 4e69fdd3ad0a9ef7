#!/usr/bin/env bash
# Runs the commands of the README's usage example word for word, as a
# newcomer types them into a shell in the project's folder:
#   run_readme_usage.sh README.md
# They are the ```sh block after the line that marks it; quiet unless a
# command fails, or the block is missing.
set -euo pipefail
readme=$1
marker='<!-- ./run test runs the commands below as they stand -->'
block=$(awk -v m="$marker" '
  $0 == m { found = 1; next }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[ -n "$block" ] || { echo "run_readme_usage: no commands after the marker in $readme" >&2; exit 1; }
log=$(bash -euo pipefail -c "$block" 2>&1) || {
  echo "$log" | tail -n 40
  echo "run_readme_usage: the usage example of $readme failed" >&2
  exit 1
}
echo "$log" | tail -n 2
