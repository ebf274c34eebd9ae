#!/usr/bin/env bash
# bench/corpus_bench.sh [BUILD_DIR]: build and verify speed of the corpus
# tools on the public SpamAssassin corpus (fetched by bench/spamassassin.sh).
# Reports the build time (half of the corpus learned, purged and saved) and
# the verify time per message (the other half classified), as wall-clock
# times of qxcorpus runs and as the times qxcorpus reports itself. Uses the
# qxcorpus of BUILD_DIR (default build/); a private registry in a temporary
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -x "$build/qxcorpus" ] || { echo "corpus_bench: $build/qxcorpus not built" >&2; exit 1; }
work=$(mktemp -d /tmp/qxcorpus-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QX_REGISTRY="$work/registry.sqlite"
bench/spamassassin.sh "$work/corpus" >/dev/null || { echo "corpus_bench: no corpus" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
count() { ls "$1" | wc -l; }

spam=$(count "$work/corpus/train/spam"); ham=$(count "$work/corpus/train/ham")
start=$(now_ms)
"$build/qxcorpus" build "$work/corpus/train/spam" "$work/corpus/train/ham" "$work/dict.txt" \
  >"$work/build.log"
wall=$(( $(now_ms) - start ))
own=$(sed -n 's/^Time Taken: \([0-9]*\) milliseconds$/\1/p' "$work/build.log" | tail -n 1)
size=$(sed -n 's/^Dictionary Size: \([0-9]*\) tokens$/\1/p' "$work/build.log" | tail -n 1)
echo "build: $spam spam + $ham ham messages in $wall ms wall ($own ms learning), $size tokens"

total_wall=0; total_own=0; total_files=0
for class in spam ham; do
  start=$(now_ms)
  "$build/qxcorpus" verify "$work/dict.txt" "$work/corpus/test/$class" >"$work/verify-$class.log"
  wall=$(( $(now_ms) - start ))
  own=$(sed -n 's/^Time Taken: \([0-9]*\) milliseconds$/\1/p' "$work/verify-$class.log" | tail -n 1)
  files=$(sed -n 's/^Verified: \([0-9]*\) files$/\1/p' "$work/verify-$class.log")
  total_wall=$((total_wall + wall)); total_own=$((total_own + own)); total_files=$((total_files + files))
  awk -v c="$class" -v f="$files" -v w="$wall" -v o="$own" 'BEGIN {
    printf "verify %s: %d messages in %d ms wall (%d ms classifying): %.3f ms per message\n",
      c, f, w, o, (f > 0 ? o / f : 0) }'
done
awk -v f="$total_files" -v w="$total_wall" -v o="$total_own" 'BEGIN {
  printf "verify: %.3f ms per message (%.3f ms wall per message, load included)\n",
    (f > 0 ? o / f : 0), (f > 0 ? w / f : 0) }'
