#!/usr/bin/env bash
# The README and the pages of docs/ stay findable and true: every relative
# link names a file of the tree, and every `./run COMMAND` they name is a
# command that ./run takes.
#   check_docs.sh PROJECT_FOLDER
set -euo pipefail
top=$1
cd "$top"
commands=$(./run help | sed -n 's/^  \([a-z][a-z0-9]*\)  .*/\1/p')
rc=0
for page in README.md docs/*.md; do
  folder=$(dirname "$page")
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:* | '') continue ;; esac
    [ -e "$folder/${target%%#*}" ] || { echo "$page: the link to $target names no file"; rc=1; }
  done < <(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/')
  while IFS= read -r command; do
    grep -qx "$command" <<<"$commands" || { echo "$page: ./run $command is not a command of ./run"; rc=1; }
  done < <(grep -o '\./run [a-z][a-z0-9]*' "$page" | sed 's/^\.\/run //' | sort -u)
done
[ $rc -eq 0 ] && echo "README.md and docs/: every link names a file, every ./run command exists"
exit $rc
