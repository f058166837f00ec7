#!/usr/bin/env bash
# The real program, run by the run command (scripts/run) on its local default set-up over the
# local Swift store, killed at every storage call of a move and started again: no file is lost.
#
# The drive holds a file (left/solo.bin) and a folder of 200 small files (left/tree). Two moves
# across folders are cut: the file's (left/solo.bin to right/) and the folder's (left/tree to
# right/), each back and forth from wherever the last round left it. A run of each move without a
# kill counts the storage calls it makes until its write-back queue is empty (the program's call
# log, CORVANE_TEST_STORAGE_CALLS; the folder listings that the disk writes back later, on a
# timer, are not the move's); then for each call N and each side of it, the program kills itself
# with SIGKILL there (CORVANE_TEST_KILL_AT_STORAGE_CALL): before call N is sent, and once its
# answer arrived but before the program acted on it. After each kill:
#   1. the program starts again on the same cache folder, its write-back queue finishes, and its
#      own drive still shows every file, whole, at one of its names (old or new);
#   2. it stops, its cache folder is emptied and it starts again: this fresh client, which knows
#      only the store, reads every file whole (byte-equal to what was written) at one of its
#      names.
# A move that returned success must be done for both: the file or folder at its new name only.
#
# One store, one account stand-in and one run of scripts/run serve every round: the command runs
# a stand-in for the program (a small script in place of build/.../service/main/corvane) that runs
# the real program and starts it again after each end the test asked for, so a round costs two
# starts of the program and never one of the store.
#
# Every kill point of the file move runs, and of the folder move every one at a call that changes
# the store and at its first and last call; its other kill points (around its reads, which leave
# the store as the call before them did) run as a seeded share (CORVANE_TEST_SHARE, by default
# 0.25, and CORVANE_TEST_SEED as tests/support/CaseSample.h reads them), so that the test stays
# within a few minutes on a loaded machine; CORVANE_TEST_SHARE=1 runs them all. The last line
# names the seed and the share.
#
#   move_kill_test.sh BUILD_FOLDER
# Needs root and FUSE, as the run command does.
set -euo pipefail
if [[ -z "${MOVE_KILL_TEST_PRIVATE_MOUNTS:-}" ]]; then
    MOVE_KILL_TEST_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
program=$build/service/main/corvane
work=$(mktemp -d /tmp/corvane-move-kill-XXXXXX)
run=$work/run
drive=$run/drive
control=$work/control
command_pid=
# The system's interpreter, as the run command uses it: a version manager's stand-in found first
# on the path costs a second of work at each start.
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
share=${CORVANE_TEST_SHARE:-0.25}
seed=${CORVANE_TEST_SEED:-20261216}
mkdir -p "$control" "$work/build/service/main" "$work/expected"

fail() {
    echo "FAIL: $*" >&2
    echo "--- run command output (last lines):" >&2
    tail -n 40 "$work/out" >&2 2>/dev/null || true
    echo "--- stand-in's log:" >&2
    tail -n 20 "$control/stand-in.log" >&2 2>/dev/null || true
    exit 1
}

cleanup() {
    rm -f "$control/again"
    if [[ -n "$command_pid" ]] && kill -0 "$command_pid" 2>/dev/null; then
        kill -INT -- "-$command_pid" 2>/dev/null || true
        for _ in $(seq 600); do
            kill -0 "$command_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$command_pid" 2>/dev/null || true
    fi
    if MOUNT_TARGET=$drive awk '$2 == ENVIRON["MOUNT_TARGET"] { found = 1 } END { exit !found }' /proc/self/mounts; then
        fusermount -u -z "$drive" 2>/dev/null || true
    fi
    "$top/tests/peers/swift/stop" "$run/peer" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The stand-in for the program. Each start takes its kill point from $control/kill (none when
# the file is empty or missing). When the program ends and $control/again exists, the stand-in
# takes it away and starts the program again: "kept" on the same cache folder, "fresh" on an
# emptied one; a killed program's drive is left mounted dead, which is cleared first. Without
# $control/again it ends with the program's status, as the program would.
cat >"$work/build/service/main/corvane" <<'STANDIN'
#!/usr/bin/env bash
control=$MOVE_KILL_CONTROL
child=
trap '[[ -z "$child" ]] || kill -TERM "$child" 2>/dev/null' TERM
trap '[[ -z "$child" ]] || kill -INT "$child" 2>/dev/null' INT
while :; do
    kill_point=$(cat "$control/kill" 2>/dev/null || true)
    rm -f "$control/kill"
    echo "start: kill at ${kill_point:-nothing}" >>"$control/stand-in.log"
    # The queue's count is this start's, once it has opened its disk.
    rm -f "$CORVANE_TEST_QUEUE_COUNT"
    if [[ -n "$kill_point" ]]; then
        CORVANE_TEST_KILL_AT_STORAGE_CALL=$kill_point "$MOVE_KILL_PROGRAM" "$@" &
    else
        "$MOVE_KILL_PROGRAM" "$@" &
    fi
    child=$!
    while :; do
        status=0
        wait "$child" || status=$?
        # A signal passed on ends the wait, not the program.
        kill -0 "$child" 2>/dev/null || break
    done
    child=
    echo "ended: $status" >>"$control/stand-in.log"
    # The log of the calls belongs to the program that ended.
    [[ ! -e "$control/calls" ]] || mv "$control/calls" "$control/calls.ended"
    again=$(cat "$control/again" 2>/dev/null) || exit "$status"
    rm -f "$control/again"
    if MOUNT_TARGET=$MOVE_KILL_DRIVE awk '$2 == ENVIRON["MOUNT_TARGET"] { found = 1 } END { exit !found }' /proc/self/mounts; then
        fusermount -u -z "$MOVE_KILL_DRIVE" 2>/dev/null || umount -l "$MOVE_KILL_DRIVE"
    fi
    if [[ "$again" == fresh ]]; then
        find "$CORVANE_TEST_CACHE" -mindepth 1 -delete
    fi
done
STANDIN
chmod +x "$work/build/service/main/corvane"
ln -s "$build/service/main/corvane-local-setup" "$work/build/service/main/corvane-local-setup"

# The real program's process (empty when none runs).
service_pid() {
    pgrep -g "$command_pid" -f "^$program --service" | head -n 1 || true
}

# Waits (at most `seconds`) until a program other than `old` runs and its drive is mounted.
wait_for_start() {
    local old=$1 seconds=$2 pid
    for _ in $(seq $((seconds * 4))); do
        kill -0 "$command_pid" 2>/dev/null || fail "the run command ended"
        pid=$(service_pid)
        if [[ -n "$pid" && "$pid" != "$old" ]] && mountpoint -q "$drive" 2>/dev/null; then
            return 0
        fi
        sleep 0.25
    done
    fail "the program did not start again with its drive mounted within $seconds s"
}

# The status with which the program ended last (the stand-in's log).
last_end() {
    awk '$1 == "ended:" { status = $2 } END { print status }' "$control/stand-in.log"
}

# The number of operations in the write-back queue, as the program reports it
# (CORVANE_TEST_QUEUE_COUNT); empty before it has opened its disk.
queued_operations() {
    cat "$control/queued" 2>/dev/null || true
}

# Waits (at most `seconds`) until the queue is empty.
wait_for_queue() {
    local seconds=$1
    for _ in $(seq $((seconds * 4))); do
        [[ $(queued_operations) == 0 ]] && return 0
        kill -0 "$command_pid" 2>/dev/null || fail "the run command ended"
        sleep 0.25
    done
    fail "the write-back queue did not empty within $seconds s (rows left: $(queued_operations))"
}

# Checks what the drive shows against what was written: every file whole at one of its names
# (left/ or right/), and, with `done_move` (solo or tree), that item at `done_to` only. Prints
# where the file and the folder are now ("<solo side> <tree side>") for the next round's moves.
check_drive() {
    local what=$1 done_move=${2:-} done_to=${3:-}
    "$python" - "$drive" "$work/expected" "$what" "$done_move" "$done_to" <<'PY'
import os, sys
drive, expected, what, done_move, done_to = sys.argv[1:6]
names = ["solo.bin"] + ["tree/" + name for name in sorted(os.listdir(os.path.join(expected, "tree")))]
lost, sides = [], {}
for name in names:
    with open(os.path.join(expected, name), "rb") as f:
        content = f.read()
    found = []
    for side in ("left", "right"):
        try:
            with open(os.path.join(drive, side, name), "rb") as f:
                if f.read() == content:
                    found.append(side)
                else:
                    lost.append("%s/%s differs" % (side, name))
        except FileNotFoundError:
            pass
        except OSError as error:
            lost.append("%s/%s: %s" % (side, name, error))
    if not found:
        lost.append("%s at neither name" % name)
    item = "solo" if name == "solo.bin" else "tree"
    sides.setdefault(item, set()).update(found)
    if item == done_move and found != [done_to]:
        lost.append("%s, moved to %s with success, is at %s" % (name, done_to, " and ".join(found) or "no name"))
if lost:
    sys.exit("%s: %d problem(s): %s" % (what, len(lost), "; ".join(lost[:20])))
# Strays: names the user never made.
for side in ("left", "right"):
    for folder, _, files in os.walk(os.path.join(drive, side)):
        for file in files:
            relative = os.path.relpath(os.path.join(folder, file), os.path.join(drive, side))
            if relative not in names:
                sys.exit("%s: a name nobody made: %s/%s" % (what, side, relative))
def side_of(item):
    found = sides[item]
    if len(found) != 1:
        sys.exit("%s: the %s is at both names" % (what, "file" if item == "solo" else "folder"))
    return found.pop()
print(side_of("solo"), side_of("tree"))
PY
}

# One round: the program, started on a fresh cache with the kill point `kill_point` (empty: none),
# moves `item` from where it is to the other folder, is killed there (or not), restarts on its
# cache, runs its queue, and is restarted on an emptied cache. The calls it made go to
# $control/calls.ended.
round=0
solo_side=left
tree_side=left
move_round() {
    local item=$1 kill_point=$2 from to source
    round=$((round + 1))
    if [[ $item == solo ]]; then from=$solo_side; else from=$tree_side; fi
    if [[ $from == left ]]; then to=right; else to=left; fi
    source=$drive/$from/solo.bin
    [[ $item == solo ]] || source=$drive/$from/tree
    local label=file
    [[ $item == solo ]] || label=folder
    local describe="round $round: the $label move $from -> $to, killed at ${kill_point:-no call}"
    local before
    before=$(service_pid)
    rm -f "$control/calls.ended"
    : >"$control/calls"
    local moved=0
    if [[ -n "$kill_point" ]]; then
        echo kept >"$control/again"
    fi
    "$python" -c 'import os, sys; os.rename(sys.argv[1], sys.argv[2])' "$source" "$drive/$to/$(basename "$source")" \
        2>/dev/null && moved=1
    if [[ -n "$kill_point" ]]; then
        # The kill comes within the move; the stand-in starts the program again at once.
        wait_for_start "$before" 300
        [[ ! -e "$control/again" && $(last_end) == 137 ]] ||
            fail "$describe: the program was not killed (it ended with status $(last_end))"
        local ends="sent"
        [[ ${kill_point#* } == sent ]] || ends="answered|failed"
        grep -qE "^${kill_point% *} ($ends) " "$control/calls.ended" ||
            fail "$describe: the program ended without reaching that call: $(tail -n 3 "$control/calls.ended")"
    fi
    wait_for_queue 300
    # The move's calls end with its queue: what comes later (the folder listings that the disk
    # writes back on its timer) is not counted.
    [[ ! -e "$control/calls" ]] || mv "$control/calls" "$control/calls.ended"
    local done_to=
    [[ $moved == 0 ]] || done_to=$to
    check_drive "$describe, on the restarted client's own drive" "${done_to:+$item}" "$done_to" >/dev/null ||
        fail "$describe: lost on the restarted client's own drive"
    # The fresh client; it gets the next round's kill point.
    before=$(service_pid)
    echo fresh >"$control/again"
    echo "${next_kill:-}" >"$control/kill"
    kill -TERM "$before"
    wait_for_start "$before" 300
    [[ $(last_end) == 0 || $(last_end) == 143 ]] || fail "$describe: the program did not stop cleanly: status $(last_end)"
    local where
    where=$(check_drive "$describe, for a fresh client" "${done_to:+$item}" "$done_to") ||
        fail "$describe: lost for a fresh client"
    read -r solo_side tree_side <<<"$where"
    echo "$describe: $([[ $moved == 1 ]] && echo "the move returned success" || echo "the move failed"); nothing lost (${SECONDS} s)"
}

# What the drive is given: a file of 300 kB and a folder of 200 files of 1 byte to 3 kB.
mkdir -p "$work/expected/tree"
head -c 300000 /dev/urandom >"$work/expected/solo.bin"
"$python" - "$work/expected/tree" <<'PY'
import os, sys
for index in range(200):
    with open(os.path.join(sys.argv[1], "t%03d.txt" % index), "wb") as f:
        f.write(os.urandom(1 + index * 15))
PY

CORVANE_RUN_SKIP_DEPS=1 CORVANE_RUN_BUILD="$work/build" CORVANE_RUN_DIR="$run" ASAN_OPTIONS=detect_leaks=0 \
    MOVE_KILL_PROGRAM="$program" MOVE_KILL_CONTROL="$control" MOVE_KILL_DRIVE="$drive" \
    CORVANE_TEST_STORAGE_CALLS="$control/calls" CORVANE_TEST_QUEUE_COUNT="$control/queued" \
    setsid env --default-signal=INT,QUIT "$top/scripts/run" >"$work/out" 2>&1 &
command_pid=$!
wait_for_start none 300
mkdir -p "$drive/left" "$drive/right"
cp "$work/expected/solo.bin" "$drive/left/"
cp -r "$work/expected/tree" "$drive/left/"
wait_for_queue 300
# From the store alone, before any move.
before=$(service_pid)
echo fresh >"$control/again"
kill -TERM "$before"
wait_for_start "$before" 300
check_drive "the written files, for a fresh client" >/dev/null || fail "the written files do not read back"

# The storage calls of each move, counted on a run without a kill (the same start as every round:
# a fresh client that has read the whole drive).
next_kill=
move_round solo ""
awk '$2 == "sent" { print $3 }' "$control/calls.ended" >"$work/solo-calls"
move_round tree ""
awk '$2 == "sent" { print $3 }' "$control/calls.ended" >"$work/tree-calls"
solo_calls=$(grep -c . "$work/solo-calls" || true)
tree_calls=$(grep -c . "$work/tree-calls" || true)
echo "the file move's storage calls: $(tr '\n' ' ' <"$work/solo-calls"); the folder move's: $(tr '\n' ' ' <"$work/tree-calls")"
[[ $solo_calls -ge 2 && $tree_calls -ge 2 ]] || fail "a move made fewer than two storage calls"

# The kill points: every one of the file move, a seeded share of the folder move's.
points=$("$python" - "$work/solo-calls" "$work/tree-calls" "$share" "$seed" <<'PY'
import random, sys
solo, tree = (open(name).read().split() for name in sys.argv[1:3])
share, seed = float(sys.argv[3]), int(sys.argv[4])
if not 0 < share <= 1:
    sys.exit("CORVANE_TEST_SHARE=%s is no number in (0, 1]" % sys.argv[3])
draw = random.Random(seed)
for call in range(1, len(solo) + 1):
    for side in ("sent", "answered"):
        print("solo", call, side)
for call, verb in enumerate(tree, 1):
    for side in ("sent", "answered"):
        drawn = draw.random() < share
        if call in (1, len(tree)) or verb != "GET" or share >= 1 or drawn:
            print("tree", call, side)
PY
)
total=$((2 * (solo_calls + tree_calls)))
ran=$(grep -c . <<<"$points")
mapfile -t plan <<<"$points"
# Each round's kill point is armed when the round before it restarts the program.
read -r _ first_call first_side <<<"${plan[0]}"
next_kill="$first_call $first_side"
before=$(service_pid)
echo fresh >"$control/again"
echo "$next_kill" >"$control/kill"
kill -TERM "$before"
wait_for_start "$before" 300
for index in "${!plan[@]}"; do
    read -r item call side <<<"${plan[$index]}"
    next_kill=
    if [[ $((index + 1)) -lt ${#plan[@]} ]]; then
        read -r _ next_call next_side <<<"${plan[$((index + 1))]}"
        next_kill="$next_call $next_side"
    fi
    move_round "$item" "$call $side"
done
echo "move kill test passed: ran $ran of $total kill points (seed $seed, share $share;" \
    "CORVANE_TEST_SEED=$seed CORVANE_TEST_SHARE=$share runs them again)"
