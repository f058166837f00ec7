#!/usr/bin/env bash
# The real service, started by the run command (scripts/run), with its drive folder in a folder
# another local user owns (their home; the test's user is uid 65534), who swaps a name on the way
# to it for a link to a folder of root's:
#   1. before the start, the drive folder itself is a link to an empty root-only (0700) folder:
#      the service mounts nothing there (the mount table lists nothing on root's folder) and the
#      run ends saying why;
#   2. with the drive mounted, a folder above the drive folder is moved aside and a link put in
#      its place to a folder of root's whose entry of the drive folder's name holds a tmpfs the
#      test mounted: the stop unmounts the service's own drive and leaves the tmpfs mounted.
#
#   drive_link_test.sh BUILD_FOLDER
# Needs root and FUSE, as the run command does.
set -euo pipefail
if [[ -z "${DRIVE_LINK_TEST_PRIVATE_MOUNTS:-}" ]]; then
    DRIVE_LINK_TEST_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-drive-link-XXXXXX)
# The other user reaches their home inside the test's folder; root's folders stay 0700.
chmod 755 "$work"
run=$work/run
home=$work/home
root_only=$work/root-only
other_user=65534
command_pid=
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3

fail() {
    echo "FAIL: $*" >&2
    echo "--- run command output:" >&2
    cat "$work"/out-* >&2 2>/dev/null || true
    exit 1
}

as_other_user() {
    setpriv --reuid="$other_user" --regid="$other_user" --clear-groups "$@"
}

start_command() {
    local name=$1
    CORVANE_RUN_SKIP_DEPS=1 CORVANE_RUN_BUILD="$build" CORVANE_RUN_DIR="$run" ASAN_OPTIONS=detect_leaks=0 \
        setsid env --default-signal=INT,QUIT "$top/scripts/run" >"$work/out-$name" 2>&1 &
    command_pid=$!
}

# Waits (at most `seconds`) for the command to end by itself; its status goes to ended_status.
wait_for_end() {
    local seconds=$1
    for _ in $(seq $((seconds * 10))); do
        if ! kill -0 "$command_pid" 2>/dev/null; then
            ended_status=0
            wait "$command_pid" || ended_status=$?
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The mount points of the mount table whose type is `type` ("" any), one a line.
mounts_of_type() {
    MOUNT_TYPE=$1 awk '{ for (i = 7; $i != "-"; ++i) {} if (ENVIRON["MOUNT_TYPE"] == "" || $(i + 1) == ENVIRON["MOUNT_TYPE"]) print $5 }' \
        /proc/self/mountinfo
}
drive_mounts() {
    mounts_of_type fuse.corvane | grep -F "$work/" || true
}

# Waits (at most `seconds`) until a drive of the service is in the mount table at `point`.
wait_for_drive_at() {
    local point=$1 seconds=$2
    for _ in $(seq $((seconds * 10))); do
        drive_mounts | grep -qxF "$point" && return 0
        kill -0 "$command_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

cleanup() {
    if [[ -n "$command_pid" ]] && kill -0 "$command_pid" 2>/dev/null; then
        kill -INT -- "-$command_pid" 2>/dev/null || true
        wait_for_end 60 || kill -KILL -- "-$command_pid" 2>/dev/null || true
    fi
    local point
    for _ in 1 2 3; do
        while read -r point; do
            umount -l "$point" 2>/dev/null || true
        done < <(mounts_of_type "" | grep -F "$work/" | sort -r)
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A first run writes the local set-up's settings; its drive then moves into the other user's home.
start_command setup
wait_for_drive_at "$run/drive" 180 || fail "the drive was not mounted within 3 minutes"
kill -INT -- "-$command_pid"
wait_for_end 60 || fail "the first run did not end within 60 s of Ctrl-C"
[[ $ended_status -eq 0 ]] || fail "the first run ended with status $ended_status"
settings=$run/data/corvaneserver-settings.xml
mkdir -m 755 "$home"
chown "$other_user:$other_user" "$home"
as_other_user mkdir -m 755 "$home/above"
drive=$home/above/drive
"$python" - "$settings" "$drive" <<'PY'
import sys, xml.etree.ElementTree as tree
document = tree.parse(sys.argv[1])
drive = next(document.getroot().iter("networkDrive"))
drive.find("mountPath").text = sys.argv[2]
document.write(sys.argv[1])
PY
mkdir -m 700 "$root_only"

# 1. The drive folder is the other user's link to an empty folder of root's.
mkdir -m 700 "$root_only/empty"
as_other_user ln -s "$root_only/empty" "$drive"
start_command linked
wait_for_end 180 || fail "the run on a linked drive folder did not end within 3 minutes"
[[ $ended_status -eq 1 ]] || fail "the run on a linked drive folder ended with status $ended_status"
mounts_of_type "" | grep -qxF "$root_only/empty" && fail "the service mounted over root's folder"
[[ -z "$(drive_mounts)" ]] || fail "a drive is left mounted: $(drive_mounts)"
grep -q "leads to a folder of another user" "$work/out-linked" ||
    fail "the run did not say why the drive folder was refused"
tail -n 1 "$work/out-linked" | grep -q "^scripts/run stops: the drive was not mounted" ||
    fail "the run on a linked drive folder did not end saying so"
as_other_user rm "$drive"

# 2. The drive is mounted on the other user's folder; at the stop a folder above it is a link to
# a folder of root's that holds a tmpfs at the drive folder's name.
as_other_user mkdir -m 755 "$drive"
mkdir -m 700 "$root_only/above" "$root_only/above/drive"
mount -t tmpfs -o size=1m,mode=0700 corvane-test-tmpfs "$root_only/above/drive"
start_command swapped
wait_for_drive_at "$drive" 180 || fail "the drive was not mounted on the other user's folder within 3 minutes"
as_other_user mv "$home/above" "$home/above-moved"
as_other_user ln -s "$root_only/above" "$home/above"
kill -INT -- "-$command_pid"
wait_for_end 60 || fail "the run did not end within 60 s of Ctrl-C"
mounts_of_type tmpfs | grep -qxF "$root_only/above/drive" || fail "the stop unmounted root's tmpfs"
[[ -z "$(drive_mounts)" ]] || fail "the service's own drive is left mounted: $(drive_mounts)"
[[ $ended_status -eq 0 ]] || fail "the run ended with status $ended_status"
echo "PASS"
