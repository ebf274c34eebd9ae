#!/usr/bin/env bash
# bench/redis_farm.sh: the dictionary shared through Redis, beside the text
# form. Starts a private redis-server on 127.0.0.1 (a free port, no saving,
# in a temporary folder; stopped by its PID at the end, whatever happens),
# trains the SpamAssassin training half into a text dictionary and into
# redis://127.0.0.1:PORT/farm with qxcorpus extend, then times qxhost
# classifying the test half (markup off) from each, in turns (text, Redis,
# text, ...) REPEATS times (default 5), and runs bench/redis_bench for the
# journal append, the send of a learned message and the catch-up of a new
# process from a snapshot of a full table. Prints a Markdown section with the
# load average; bench/compare appends it to bench/results.md. CORPUS names a
# folder laid out as bench/spamassassin.sh lays it out (train/, test/),
# which is then used as it is; BUILD (default build/) is configured
# RelWithDebInfo. A benchmark, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
REPEATS=${REPEATS:-5}

. scripts/packages.sh
qx_need redis_farm cmake g++ redis-server redis-tools libhiredis-dev python3 || exit 1
# valgrind, when there, gives the instruction counts.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target qxbayes qxhost qxcorpus qxreg redis_bench >/dev/null

WORK=$(mktemp -d /tmp/qxredisfarm.XXXXXX)
REDIS_PID=
cleanup() {
  if [ -n "$REDIS_PID" ]; then kill "$REDIS_PID" 2>/dev/null || true; wait "$REDIS_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export QX_REGISTRY="$WORK/registry.sqlite"
KEY='HKLM\SOFTWARE\Quorvex\Quorvex\Agents\MTA\Filters\MTAFILTER'
"$BUILD/qxreg" add "$KEY" /v "Bayesian Markup Status" /t REG_DWORD /d 0 /f >/dev/null
"$BUILD/qxreg" add "$KEY" /v "Bayesian Shared Dictionary Journal" /t REG_SZ /d "$WORK/farm.journal" /f >/dev/null

if [ -z "${CORPUS:-}" ]; then
  CORPUS="$WORK/corpus"
  bench/spamassassin.sh "$CORPUS" >/dev/null || { echo "redis_farm: the SpamAssassin corpus cannot be had" >&2; exit 1; }
fi
TEST_FILES=("$CORPUS"/test/spam/* "$CORPUS"/test/ham/*)
N_TEST=${#TEST_FILES[@]}
for f in "${TEST_FILES[@]}"; do printf '<FILENAME>%s</FILENAME>\n' "$f"; done >"$WORK/requests"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no --dir "$WORK" \
  >"$WORK/redis.log" 2>&1 &
REDIS_PID=$!
for _ in $(seq 500); do
  [ "$(redis-cli -p "$PORT" PING 2>/dev/null)" = PONG ] && break
  sleep 0.01
done
[ "$(redis-cli -p "$PORT" PING 2>/dev/null)" = PONG ] || { echo "redis_farm: redis-server did not start" >&2; exit 1; }
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

SHARED="redis://127.0.0.1:$PORT/farm"
# extend, which loads the dictionary first (build starts from nothing, and
# the shared form publishes only once loaded): both from empty.
printf 'Token\t0\t0\n' >"$WORK/dict.txt"
"$BUILD/qxcorpus" extend "$CORPUS/train/spam" "$CORPUS/train/ham" "$WORK/dict.txt" >"$WORK/build-text.log"
"$BUILD/qxcorpus" extend "$CORPUS/train/spam" "$CORPUS/train/ham" "$SHARED" >"$WORK/build-redis.log"
[ -n "$(redis-cli -p "$PORT" HGET qx:farm:snapshot id)" ] || { echo "redis_farm: no snapshot after the build" >&2; exit 1; }

# One qxhost run on the requests file (or on no request: the start alone);
# its wall time in microseconds. Stops the script when qxhost did not answer
# every request.
run() {
  local dictionary=$1 requests=$2 start end got want
  start=${EPOCHREALTIME//[!0-9]/}
  "$BUILD/qxhost" --init "<FILENAME>$dictionary</FILENAME>" --out "$WORK/out" <"$requests" >"$WORK/host.log" 2>&1
  end=${EPOCHREALTIME//[!0-9]/}
  got=$(grep -c '' "$WORK/out" || true)
  want=$(grep -c '' "$requests" || true)
  [ "$got" = "$want" ] || { echo "redis_farm: qxhost gave $got answers to $want requests" >&2; exit 1; }
  echo $((end - start))
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$WORK/none"
declare -A RUNS
run "$WORK/dict.txt" "$WORK/requests" >/dev/null   # warm-up
for ((i = 0; i < REPEATS; i++)); do
  RUNS[text]+=" $(run "$WORK/dict.txt" "$WORK/requests")"
  RUNS[shared]+=" $(run "$SHARED" "$WORK/requests")"
  RUNS[text_start]+=" $(run "$WORK/dict.txt" "$WORK/none")"
  RUNS[shared_start]+=" $(run "$SHARED" "$WORK/none")"
done
med() { printf '%s\n' ${RUNS[$1]} | median; }
net_us() { awk -v a="$(med "$1")" -v s="$(med "$1_start")" -v n="$N_TEST" 'BEGIN { printf "%.1f", (a - s) / n }'; }
TEXT_US=$(awk -v a="$(med text)" -v n="$N_TEST" 'BEGIN { printf "%.1f", a / n }')
SHARED_US=$(awk -v a="$(med shared)" -v n="$N_TEST" 'BEGIN { printf "%.1f", a / n }')
TEXT_NET=$(net_us text)
SHARED_NET=$(net_us shared)
RATIO=$(awk -v a="$SHARED_NET" -v b="$TEXT_NET" 'BEGIN { printf "%.3f", a / b }')
START_TEXT_MS=$(awk -v a="$(med text_start)" 'BEGIN { printf "%.1f", a / 1000 }')
START_SHARED_MS=$(awk -v a="$(med shared_start)" 'BEGIN { printf "%.1f", a / 1000 }')
# Instructions (valgrind's callgrind, every thread), which the machine's
# load does not move: the classification net of the start, both forms.
IR_NOTE="valgrind not installed: no instruction counts"
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$WORK/callgrind.out" "$BUILD/qxhost" \
    --init "<FILENAME>$1</FILENAME>" --out "$WORK/out" <"$2" 2>&1 >/dev/null | sed -n 's/.*Collected : *//p'
}
if command -v valgrind >/dev/null 2>&1; then
  ir_net() { awk -v a="$(instructions "$1" "$WORK/requests")" -v s="$(instructions "$1" "$WORK/none")" -v n="$N_TEST" 'BEGIN { printf "%.0f", (a - s) / n }'; }
  IR_TEXT=$(ir_net "$WORK/dict.txt")
  IR_SHARED=$(ir_net "$SHARED")
  IR_NOTE="instructions per message net of the start (callgrind, every thread): text $IR_TEXT, redis:// $IR_SHARED ($(awk -v a="$IR_SHARED" -v b="$IR_TEXT" 'BEGIN { printf "%.3f", a / b }')x)"
fi
# The two tables must agree: the same answers from both forms.
"$BUILD/qxhost" --init "<FILENAME>$WORK/dict.txt</FILENAME>" --out "$WORK/out.text" <"$WORK/requests" >/dev/null 2>&1
"$BUILD/qxhost" --init "<FILENAME>$SHARED</FILENAME>" --out "$WORK/out.shared" <"$WORK/requests" >/dev/null 2>&1
SAME=no
cmp -s "$WORK/out.text" "$WORK/out.shared" && SAME=yes

redis-cli -p "$PORT" FLUSHALL >/dev/null
"$BUILD/bench/redis_bench" "$PORT" >"$WORK/bench.out" 2>&1 || { tail -n 3 "$WORK/bench.out" >&2; exit 1; }
figure() { sed -n "s/^$1 //p" "$WORK/bench.out"; }
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

goal() {
  local r
  awk -v v="$2" -v op="$3" -v t="$4" 'BEGIN { ok = (op == "<=") ? v <= t : v < t; exit !ok }' && r=met || r="NOT met"
  echo "- $1: $2 (goal $3 $4): $r"
}
echo "## The dictionary shared through Redis (bench/redis_farm.sh)"
echo
echo "Written on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $LOAD_BEFORE at the"
echo "start and $LOAD_AFTER at the end; redis-server $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/')"
echo "on 127.0.0.1, private to the run. Both dictionaries trained by qxcorpus extend on"
echo "the training half; qxhost classified the $N_TEST test messages (markup off), text and"
echo "redis:// in turns, $REPEATS runs each, median; the start alone (qxhost with no request)"
echo "is timed the same way, so each per-message figure is also given net of it."
echo "The two forms gave the same answers: $SAME. The $IR_NOTE."
echo
echo "| run | figure |"
echo "|---|---:|"
echo "| classification, text dictionary, per message, whole run | $TEXT_US us |"
echo "| classification, redis:// dictionary, per message, whole run | $SHARED_US us |"
echo "| qxhost start alone (load, no request, exit): text | $START_TEXT_MS ms |"
echo "| qxhost start alone: redis:// (the catch-up from the snapshot) | $START_SHARED_MS ms |"
echo "| classification per message net of the start: text | $TEXT_NET us |"
echo "| classification per message net of the start: redis:// | $SHARED_NET us |"
echo "| redis:// over text, net of the start | ${RATIO}x |"
echo "| journal append of a learned message (400 tokens, synced to disk) | $(figure journal_append_us) us |"
echo "| send of one learned message and its read back (one round trip) | $(figure send_one_us) us |"
echo "| the floor of that send here: a bare XADD of the same entry and its XREAD, one round trip, after the same synced append | $(figure send_floor_us) us |"
echo "| the same in batches of 200, per message | $(figure send_batch_per_message_us) us |"
echo "| catch-up of a new process from a snapshot of $(figure catch_up_tokens) tokens | $(figure catch_up_ms) ms |"
echo
echo "Goals (measured in this run):"
echo
goal "redis:// classification over text, net of the start, times" "$RATIO" "<=" 1.05
goal "publishing one learned message (send and read back), us" "$(figure send_one_us)" "<=" 200
goal "catch-up from a snapshot of a full table, ms" "$(figure catch_up_ms)" "<" 1000
echo
echo "The floor is taken in turns with the send, message by message, on the same connection"
echo "kind; what the filter adds to it (the id check, the position and snapshot reads, the"
echo "read back applied to the table) is $(awk -v a="$(figure send_one_us)" -v b="$(figure send_floor_us)" 'BEGIN { printf "%.1f", a - b }') us."
echo "The journal append happens when the message is learned, on the request's thread"
echo "(a disk sync); the send happens on the library's sync thread, so no request waits on it."
