#!/usr/bin/env bash
# Opt-in, not run by CI: scans the benchmark folder with clamscan holding a
# one-signature custom database, its database load measured apart, beside
# zrscan on the same folder. Needs clamscan installed (Debian: clamav).
# Usage: bench/compare_clamscan.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
command -v clamscan >/dev/null || { echo "clamscan is not installed (apt-get install clamav)"; exit 2; }
[ -x "$build/bin/bench_scan" ] && [ -x "$build/bin/zrscan" ] || { echo "build $build first"; exit 2; }

work=$(mktemp -d /tmp/compare-clamscan-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bin/bench_scan" --make-corpus "$work/corpus"

# The test string from two halves, as a hex body signature.
half1='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
half2='EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
hex=$(printf '%s%s' "$half1" "$half2" | od -An -tx1 | tr -d ' \n')
printf 'Standin.Test:0:*:%s\n' "$hex" > "$work/one.ndb"

cat "$work"/corpus/small/* "$work"/corpus/large/* > /dev/null   # warm the page cache
bytes=$(du -sb "$work/corpus/small" "$work/corpus/large" | awk '{s += $1} END {print s}')

seconds() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

load=$(seconds clamscan --no-summary -d "$work/one.ndb" /dev/null)
clam=$(seconds clamscan --no-summary -d "$work/one.ndb" -r "$work/corpus/small" "$work/corpus/large")
zr=$(seconds "$build/bin/zrscan" "$work/corpus/small" "$work/corpus/large")

mb=$(echo "$bytes / 1048576" | bc -l)
printf 'data: %.0f MiB in 2020 files\n' "$mb"
printf 'clamscan: database load %.3f s, scan %.3f s, %.0f MiB/s without the load\n' "$load" "$clam" \
  "$(echo "$mb / ($clam - $load)" | bc -l)"
printf 'zrscan:   %.3f s, %.0f MiB/s (pattern load included)\n' "$zr" "$(echo "$mb / $zr" | bc -l)"
