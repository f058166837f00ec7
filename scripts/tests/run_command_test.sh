#!/usr/bin/env bash
# The run command (scripts/run) end to end, on the programs of a given build folder:
#   1. within a minute the printed folder is a mounted drive;
#   2. files copied into it reach the local store as encrypted objects (no plain byte, no plain
#      name);
#   3. Ctrl-C (SIGINT to the command's process group, as a terminal sends it) leaves no process
#      of the command and no mount behind;
#   4. run again (settings kept, local cache removed), the files read back equal.
#
#   run_command_test.sh BUILD_FOLDER
# Needs root and FUSE, as the run command does.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-run-test-XXXXXX)
run=$work/run
drive=$run/drive
command_pid=

fail() {
    echo "FAIL: $*" >&2
    echo "--- run command output:" >&2
    cat "$work"/out-* >&2 2>/dev/null || true
    exit 1
}

# Starts the run command in a process group of its own.
start_command() {
    local name=$1
    CORVANE_RUN_SKIP_DEPS=1 CORVANE_RUN_BUILD="$build" CORVANE_RUN_DIR="$run" ASAN_OPTIONS=detect_leaks=0 \
        setsid "$top/scripts/run" >"$work/out-$name" 2>&1 &
    command_pid=$!
}

# Waits (at most `seconds`) until the drive is mounted.
wait_for_mount() {
    local seconds=$1
    for _ in $(seq $((seconds * 10))); do
        mountpoint -q "$drive" 2>/dev/null && return 0
        kill -0 "$command_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Ctrl-C, then nothing of the command may be left.
interrupt_command() {
    kill -INT -- "-$command_pid"
    local waited=0
    while kill -0 "$command_pid" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        [[ $waited -lt 600 ]] || fail "the run command did not end within 60 s of Ctrl-C"
    done
    if mountpoint -q "$drive"; then
        fail "the drive is still mounted after Ctrl-C"
    fi
    if pgrep -g "$command_pid" >/dev/null; then
        fail "processes of the run command are left: $(pgrep -a -g "$command_pid")"
    fi
    if pgrep -f "$run" >/dev/null; then
        fail "processes working in the run folder are left: $(pgrep -a -f "$run")"
    fi
}

cleanup() {
    if [[ -n "$command_pid" ]] && kill -0 "$command_pid" 2>/dev/null; then
        kill -INT -- "-$command_pid" 2>/dev/null || true
        sleep 5
        kill -KILL -- "-$command_pid" 2>/dev/null || true
    fi
    mountpoint -q "$drive" 2>/dev/null && fusermount -u -z "$drive"
    "$top/tests/peers/swift/stop" "$run/peer" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c 300000 /dev/urandom >"$work/random.bin"
printf 'plain marker QXJ7ZK in a text file\n' >"$work/plain-QXJ7ZK.txt"

start_command first
wait_for_mount 60 || fail "the drive was not mounted within a minute"
grep -q "The online disk appears at: $drive" "$work/out-first" || fail "the drive's folder was not printed"
cp "$work/random.bin" "$work/plain-QXJ7ZK.txt" "$drive/"
cmp "$work/random.bin" "$drive/random.bin" || fail "the file does not read back while mounted"

# The store's objects: every content object carries the crypt headers, no object holds the plain
# marker, no object name holds the file's name.
for _ in $(seq 300); do
    contents=$(find "$run/peer/devices" -name '*.data' -exec python3 -c '
import os, pickle, sys
for path in sys.argv[1:]:
    try:
        meta = pickle.loads(os.getxattr(path, "user.swift.metadata"))
    except FileNotFoundError:  # replaced by a newer version meanwhile
        continue
    name = meta[b"name"].decode()
    if "/FILES/" in name:
        print(name, "crypt" if b"X-Object-Meta-Crypt" in meta else "plain")
' {} + | sort)
    [[ $(grep -c . <<<"$contents") -ge 2 ]] && break
    sleep 0.1
done
[[ $(grep -c " crypt$" <<<"$contents") -ge 2 ]] || fail "the files did not reach the store encrypted: $contents"
if grep -q " plain$" <<<"$contents"; then
    fail "a content object went to the store unencrypted: $contents"
fi
if grep -rlq "QXJ7ZK" "$run/peer/devices"; then
    fail "the store holds the plain text or the plain name"
fi

interrupt_command
# Without the local cache the files can only come from the store.
rm -rf "$run/cache"

start_command second
wait_for_mount 60 || fail "the drive was not mounted again within a minute"
grep -q "left as it is" "$work/out-second" || fail "the settings were not kept"
cmp "$work/random.bin" "$drive/random.bin" || fail "the binary file differs after the restart"
cmp "$work/plain-QXJ7ZK.txt" "$drive/plain-QXJ7ZK.txt" || fail "the text file differs after the restart"
interrupt_command
echo "run command test passed"
