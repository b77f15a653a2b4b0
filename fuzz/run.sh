#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, each from its seed corpus (copied, so that the
# repository's corpus stays as it is), and fails on the first crash, leak, time-out or memory
# blow-up. A failing input is kept as <build>/fuzz/findings/<target>-crash-...
#   fuzz/run.sh <build directory> [seconds per target, default 60]
set -euo pipefail
build=${1:?usage: fuzz/run.sh <build directory> [seconds]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz/findings
mkdir -p "$work"

# An RSS above 6 GiB, or a single allocation above 2 GiB, is a fault.
options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=6144 -print_final_stats=1)
# What the reassembler holds grows only with the pieces of an input, which are a few kilobytes,
# so any allocation above 512 MiB there was sized by what a piece announced.
declare -A malloc_limit_mb=([fragment_reassembler]=512)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for target in frame_reader client_dispatch fragment_reassembler audio_worker envelope; do
  corpus=$work/corpus-$target
  rm -rf "$corpus"
  cp -r "$here/corpus/$target" "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  start=$(date +%s)
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" -malloc_limit_mb="${malloc_limit_mb[$target]:-2048}" \
      -artifact_prefix="$work/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "fuzz_$target failed; input kept in $work" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
  echo "   $(($(date +%s) - start))s"
done
