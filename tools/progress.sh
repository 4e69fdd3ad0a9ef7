# Sourced by ./run and the reply fuzzer's runner.  A long step writes its
# output to a log; when standard output is not a terminal (a log in CI, a
# pipe) a line at least every 15 s says that the step is alive and how far
# it is, read from that log.

progress_interval=15

# with_progress LABEL LOG HOW_FAR COMMAND...: runs COMMAND with its output in
# LOG; HOW_FAR is a function that says from LOG how far it is.  The
# command's status.
with_progress() {
  local label=$1 log=$2 how_far=$3 rc=0 ticker=""
  shift 3
  : >"$log"
  if [ ! -t 1 ]; then
    progress_ticker "$label" "$log" "$how_far" &
    ticker=$!
  fi
  "$@" >>"$log" 2>&1 || rc=$?
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
  fi
  return $rc
}

# The lines of with_progress; it ends within a second of the shell that
# started it, however that shell ends.
progress_ticker() { # label, log, how_far
  local shell=$$ start=$SECONDS next=$((SECONDS + progress_interval)) far
  while kill -0 "$shell" 2>/dev/null; do
    sleep 1
    if [ "$SECONDS" -ge "$next" ]; then
      far=$("$3" "$2" 2>/dev/null || true)
      echo "  $1: ${far:+$far, }$((SECONDS - start)) s"
      next=$((next + progress_interval))
    fi
  done
}

# How far a step is, from its log.
built_so_far() { # cmake --build: the last percentage it printed
  local done
  done=$(grep -oE '^\[ *[0-9]+%\]' "$1" | tail -n 1 | tr -dc '0-9')
  echo "${done:+$done% built}"
}
tested_so_far() { # ctest: the tests done of all
  local last
  last=$(grep -oE '^ *[0-9]+/[0-9]+ Test +#' "$1" | tail -n 1 | tr -d ' ' | sed 's|Test#||')
  [ -n "$last" ] && echo "${last%/*} of ${last#*/} tests done"
  return 0
}
fuzzed_so_far() { # libFuzzer: the inputs it ran
  local runs
  runs=$(grep -oE '^#[0-9]+' "$1" | tail -n 1 | tr -d '#')
  echo "${runs:+$runs inputs}"
}
nothing_to_say() { :; }
