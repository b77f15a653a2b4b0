#!/usr/bin/env bash
# Runs the benchmarks of a release build and prints the machine and one table of figures.
#   bench/run.sh [BUILD_DIR] [--quick]
set -euo pipefail

build_dir=${1:-build/release}
shift || true
runner="$build_dir/bench/torvin-bench"
driver="$build_dir/bench/torvin-bench-driver"
if [ ! -x "$runner" ] || [ ! -x "$driver" ]; then
  echo "no benchmarks in $build_dir: build the release preset first" >&2
  exit 1
fi

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, \
$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) memory, $(uname -sr)"
echo "Started $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
status=0
"$runner" "$driver" "$@" || status=$?
echo "Ended $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
