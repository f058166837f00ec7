#!/usr/bin/env bash
# The run command (scripts/run) end to end, on the programs of a given build folder:
#   1. the printed folder becomes a mounted drive (within 3 minutes: the bound of a loaded test
#      machine, where the store alone may take over a minute to start);
#   2. files copied into it reach the local store as encrypted objects (no plain byte, no plain
#      name);
#   3. Ctrl-C (SIGINT to the command's process group, as a terminal sends it) leaves no process
#      of the command and no mount behind;
#   4. run again (settings kept, local cache removed), the files read back equal, among them a
#      new file of 6 MiB and an overwrite of 3 MiB (sizes that a disk with a relay server sends
#      through it: the local set-up has none, so they must go straight to the store);
#   5. no process of the command ever shows the store's secret key, the disk's password or the
#      store's token on its command line;
#   6. a killed service leaves no mount behind: the command clears it when the service dies (also
#      that of a drive added while the service ran), and a mount left by a run that was killed
#      whole is cleared by the next run, which then mounts;
#   7. a second run in the same folder ends at once (within 30 s, before any package check) with
#      status 1 and says why, while the first one's drive stays mounted and working and its store
#      is not restarted;
#   8. a drive that cannot be mounted ends the run with status 1, its cause printed once: a
#      drive folder that is not empty (the file in it stays), no right to mount (CAP_SYS_ADMIN
#      dropped), a wrong disk password;
#   9. "--help" prints the usage and starts nothing; the service's output (kept in the run
#      folder's service.log) never speaks of a relay or an update feed, which the set-up lacks;
#  10. Ctrl-C while a file in the drive is held open by a program outside the command still ends
#      the run within the bound, with status 0 and no mount left;
#  11. a service that does not stop cleanly (killed by SIGABRT at the stop) or dies by itself
#      ends the run with its status and a line naming the signal;
#  12. settings whose disk has no drive (what a set-up in the monitor can write) are said so and
#      not waited for, and the wait for a drive is bounded with a message;
#  13. a /dev/fuse that is not the FUSE device is named as such, with what to do;
#  14. another local user (a process that drops to uid 65534) reaches nothing: not the run
#      folder's secrets; on no port that a process of the run listens on a listing, a read, a
#      write or a delete of the disk's objects (the store's servers' own requests, the native API
#      without a token and with one they planted in a token cache, S3 with the tests' well-known
#      key), the run having shown the store private as it started; without the right to make a
#      network of its own the run says plainly that every local user reaches the store; run
#      folders that are not root's own (another user's, writable by others, a link, in a folder
#      every user can write) are refused before anything starts; a run folder whose
#      settings have no secrets of their own (written with the key once published) is refused;
#      and a cache folder every user can write in (as /tmp), where that user planted links and
#      files under the names the service would use, gives them no line of the user's log and no
#      byte of the user's files: the service works in a private folder of its own inside it;
#  15. settings as the monitor's setup wizard writes them (block-level updates and resumable
#      uploads on) still send a large file straight to the store;
#  16. a second Ctrl-C while the service stops slowly leaves the command cleaning up to its end:
#      no mount, no process and no traceback left, and the service's own status.
# The whole test runs in a mount namespace of its own without the FUSE control file system
# (/sys/fs/fuse/connections), as in many containers: nothing can cut a drive's connection from
# outside, so a stop must end its drive by itself.
#
#   run_command_test.sh BUILD_FOLDER
# Needs root and FUSE, as the run command does.
set -euo pipefail
if [[ -z "${RUN_COMMAND_TEST_PRIVATE_MOUNTS:-}" ]]; then
    RUN_COMMAND_TEST_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
if mountpoint -q /sys/fs/fuse/connections 2>/dev/null; then
    umount /sys/fs/fuse/connections
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-run-test-XXXXXX)
run=$work/run
drive=$run/drive
command_pid=
# The system's interpreter, as the run command uses it: a version manager's stand-in found first
# on the path costs a second of work at each start, and the checks below start it often.
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3

fail() {
    echo "FAIL: $*" >&2
    echo "--- run command output:" >&2
    cat "$work"/out-* >&2 2>/dev/null || true
    exit 1
}

# Starts the run command in a process group of its own; further arguments go before it (a
# program that runs it). SIGINT and SIGQUIT are given back their default handling, which a
# command started in the background of a script lacks, so that the command takes Ctrl-C as it
# does from a terminal.
start_command() {
    local name=$1
    shift
    CORVANE_RUN_SKIP_DEPS=1 CORVANE_RUN_BUILD="$build" CORVANE_RUN_DIR="$run" ASAN_OPTIONS=detect_leaks=0 \
        setsid env --default-signal=INT,QUIT "$@" "$top/scripts/run" >"$work/out-$name" 2>&1 &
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

# A run that cannot mount the drive: it ends by itself with status 1, its last line names the
# cause (`expected`), and nothing of it is left.
expect_mount_refused() {
    local name=$1 expected=$2
    shift 2
    start_command "$name" "$@"
    wait_for_end 180 || fail "the run that cannot mount ($name) did not end within 3 minutes"
    [[ $ended_status -eq 1 ]] || fail "the run that cannot mount ($name) ended with status $ended_status"
    local last
    last=$(tail -n 1 "$work/out-$name")
    [[ "$last" == "scripts/run stops: the drive was not mounted"* ]] ||
        fail "the run that cannot mount ($name) did not end saying so: $last"
    [[ $(grep -cF "$expected" "$work/out-$name") -eq 1 ]] ||
        fail "the run that cannot mount ($name) did not print its cause once: $(cat "$work/out-$name")"
    drive_listed && fail "the run that cannot mount ($name) left a mount"
    if pgrep -f "$run" >/dev/null; then
        fail "processes working in the run folder are left ($name): $(pgrep -a -f "$run")"
    fi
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

# Ctrl-C, then nothing of the command may be left; its status goes to ended_status.
interrupt_command() {
    kill -INT -- "-$command_pid"
    wait_for_end 60 || fail "the run command did not end within 60 s of Ctrl-C"
    if drive_listed; then
        fail "the drive is still mounted after Ctrl-C"
    fi
    if pgrep -g "$command_pid" >/dev/null; then
        fail "processes of the run command are left: $(pgrep -a -g "$command_pid")"
    fi
    if pgrep -f "$run" >/dev/null; then
        fail "processes working in the run folder are left: $(pgrep -a -f "$run")"
    fi
}

# Whether the drive's folder is listed as a mount point (also a dead one, which mountpoint(1)
# cannot look at).
drive_listed() {
    MOUNT_TARGET=$drive awk '$2 == ENVIRON["MOUNT_TARGET"] { found = 1 } END { exit !found }' /proc/self/mounts
}

# The id of the service the command started (empty when none runs).
service_pid() {
    pgrep -g "$command_pid" -f "service/main/corvane --service" | head -n 1
}

# Watches every command line until $work/stop-watch exists; a line with a secret goes to
# $work/exposed.
watch_command_lines() {
    "$python" - "$work" <<'WATCH' &
import os, sys, time
work = sys.argv[1]
# The run folder's own secrets, once the command has made them.
secrets = []
headers = [b"X-Storage-Pass", b"X-Auth-Token"]
while not os.path.exists(os.path.join(work, "stop-watch")):
    if not secrets:
        try:
            with open(os.path.join(work, "run", "secrets"), "rb") as f:
                secrets = [line.split(b": ", 1)[1].strip() for line in f
                           if line.startswith((b"store secret key: ", b"disk password: "))]
        except OSError:
            pass
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(a in secrets for a in args) or any(h in a for a in args for h in headers):
            with open(os.path.join(work, "exposed"), "ab") as out:
                out.write(b" ".join(args) + b"\n")
    time.sleep(0.02)
WATCH
    watch_pid=$!
}

cleanup() {
    touch "$work/stop-watch"
    # shellcheck disable=SC2086
    [[ -z "$holders" ]] || kill $holders 2>/dev/null || true
    if [[ -n "$command_pid" ]] && kill -0 "$command_pid" 2>/dev/null; then
        kill -INT -- "-$command_pid" 2>/dev/null || true
        sleep 5
        kill -KILL -- "-$command_pid" 2>/dev/null || true
    fi
    drive_listed && fusermount -u -z "$drive"
    umount -l "$work/added-drive" 2>/dev/null || true
    "$top/tests/peers/swift/stop" "$run/peer" >/dev/null 2>&1 || true
    [[ -z "$watch_pid" ]] || wait "$watch_pid" 2>/dev/null || true
    rm -rf "$work"
    [[ -z "$shared_cache" ]] || rm -rf "$shared_cache"
    [[ -z "$folders" ]] || rm -rf "$folders"
}
watch_pid=
folders=
shared_cache=
holders=
ended_status=0
trap cleanup EXIT

head -c 300000 /dev/urandom >"$work/random.bin"
printf 'plain marker QXJ7ZK in a text file\n' >"$work/plain-QXJ7ZK.txt"
head -c $((6 * 1048576)) /dev/urandom >"$work/big.bin"
head -c $((2 * 1048576)) /dev/urandom >"$work/over-first.bin"
head -c $((3 * 1048576)) /dev/urandom >"$work/over.bin"
(umask 077 && printf 'the user private content W7PQZK\n' >"$work/private600.txt")

# Waits (at most `seconds`) until the service's count of queued changes (CORVANE_TEST_QUEUE_COUNT,
# the file given) says 0.
wait_for_empty_queue() {
    local seconds=$1 count=$2
    for _ in $(seq $((seconds * 10))); do
        [[ "$(cat "$count" 2>/dev/null)" == 0 ]] && return 0
        sleep 0.1
    done
    return 1
}

# The sizes of the store's content objects, one a line.
content_sizes() {
    find "$run/peer/devices" -name '*.data' -exec "$python" -c '
import os, pickle, sys
for path in sys.argv[1:]:
    try:
        meta = pickle.loads(os.getxattr(path, "user.swift.metadata"))
    except FileNotFoundError:
        continue
    if "/FILES/" in meta[b"name"].decode():
        print(os.path.getsize(path))
' {} +
}
# Waits (at most two minutes) until the store holds a content object of at least `low` and
# below `high` bytes.
wait_for_content_size() {
    local low=$1 high=$2
    for _ in $(seq 1200); do
        content_sizes | awk -v low="$low" -v high="$high" '$1 >= low && $1 < high { found = 1 } END { exit !found }' &&
            return 0
        sleep 0.1
    done
    return 1
}

# The usage, and nothing started: not even the run folder is made.
CORVANE_RUN_DIR="$work/unused" "$top/scripts/run" --help >"$work/help" 2>&1 || fail "--help failed: $(cat "$work/help")"
grep -q "^Usage: scripts/run \[--standalone\]" "$work/help" || fail "--help printed no usage: $(cat "$work/help")"
[[ ! -e "$work/unused" ]] || fail "--help made the run folder"

# Run folders that are not root's own are refused before anything is started or read in them:
# one another user made first in a shared place (with a password of theirs planted as its
# secrets), one others can write, a link, and one in a folder every user can write without the
# sticky bit (where the folder can be swapped for another).
# (In a folder of their own that other users may pass through; the test's folder is closed.)
folders=$(mktemp -d /tmp/corvane-run-folders-XXXXXX)
chmod 755 "$folders"
mkdir -m 1777 "$folders/shared" && mkdir -m 0777 "$folders/open-to-all"
mkdir -m 700 "$folders/mine" "$folders/open-to-all/run"
mkdir -m 777 "$folders/shared/writable"
ln -s "$folders/mine" "$folders/shared/link"
setpriv --reuid 65534 --regid 65534 --clear-groups sh -c \
    'mkdir -m 700 "$1" && printf "store access key: local:owner\nstore secret key: theirs\ndisk password: theirs\n" >"$1/secrets"' \
    sh "$folders/shared/theirs" || fail "the other user could not make their run folder"
while IFS='|' read -r name folder expected; do
    CORVANE_RUN_SKIP_DEPS=1 CORVANE_RUN_BUILD="$build" CORVANE_RUN_DIR="$folder" timeout 60 "$top/scripts/run" \
        >"$work/out-$name" 2>&1 && fail "the run in a run folder that is $name was not refused"
    grep -qF "$expected" "$work/out-$name" || fail "the run in a run folder that is $name did not say why: $(cat "$work/out-$name")"
    grep -q "Name another folder of your own with CORVANE_RUN_DIR" "$work/out-$name" ||
        fail "the run in a run folder that is $name did not say what to do: $(cat "$work/out-$name")"
    [[ ! -e "$folder/peer" && ! -e "$folder/data" && ! -e "$folders/mine/peer" ]] ||
        fail "the run in a run folder that is $name started in it"
done <<CASES
another user's|$folders/shared/theirs|belongs to another user (uid 65534)
writable by others|$folders/shared/writable|can be written by other users (mode 0777)
a link|$folders/shared/link|is a symbolic link
in an open folder|$folders/open-to-all/run|can be written by every user (mode 0777, without the sticky bit)
CASES
[[ $(cat "$folders/shared/theirs/secrets") == *"disk password: theirs"* && $(stat -c %u "$folders/shared/theirs/secrets") == 65534 ]] ||
    fail "the other user's run folder was changed"

watch_command_lines
start_command first
wait_for_mount 180 || fail "the drive was not mounted within 3 minutes"
grep -q "The online disk appears at: $drive" "$work/out-first" || fail "the drive's folder was not printed"
cp "$work/random.bin" "$work/plain-QXJ7ZK.txt" "$drive/"
cmp "$work/random.bin" "$drive/random.bin" || fail "the file does not read back while mounted"
cp "$work/over-first.bin" "$drive/over.bin"
wait_for_content_size $((2 * 1048576)) $((2 * 1048576 + 65536)) || fail "the 2 MiB file did not reach the store"
cp "$work/over.bin" "$drive/over.bin"
cp "$work/big.bin" "$drive/big.bin"
wait_for_content_size $((3 * 1048576)) $((3 * 1048576 + 65536)) ||
    fail "the 3 MiB overwrite did not reach the store: $(content_sizes | sort -n | tr '\n' ' ')"
wait_for_content_size $((6 * 1048576)) $((6 * 1048576 + 65536)) ||
    fail "the new 6 MiB file did not reach the store: $(content_sizes | sort -n | tr '\n' ' ')"

# The store's objects: every content object carries the crypt headers, no object holds the plain
# marker, no object name holds the file's name. A rename mark beside a content object is empty:
# it holds nothing to encrypt, and its name only a digest of a pointer's name.
for _ in $(seq 300); do
    contents=$(find "$run/peer/devices" -name '*.data' -exec "$python" -c '
import os, pickle, sys
for path in sys.argv[1:]:
    try:
        meta = pickle.loads(os.getxattr(path, "user.swift.metadata"))
    except FileNotFoundError:  # replaced by a newer version meanwhile
        continue
    name = meta[b"name"].decode()
    if "/FILES/" in name and "/renamed-" not in name:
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
# Object names live in the objects' metadata: the local set-up asks for encrypted names.
object_names=$(find "$run/peer/devices" -name '*.data' -exec "$python" -c '
import os, pickle, sys
for path in sys.argv[1:]:
    try:
        print(pickle.loads(os.getxattr(path, "user.swift.metadata"))[b"name"].decode())
    except FileNotFoundError:
        pass
' {} +)
grep -q "/ROOT/" <<<"$object_names" || fail "no pointer of the drive's files is in the store: $object_names"
if grep -E "QXJ7ZK|random\.bin|over\.bin" <<<"$object_names"; then
    fail "the store holds file names in plain"
fi

# Another local user finds nothing: the secrets (0600 in a 0700 folder) cannot be read, and every
# port that a process of the run listens on (the store's servers, its token cache, the stand-in)
# refuses them everything: listing, reading, writing and deleting the disk's objects, over the
# storage servers' own requests, the native API and S3 with the tests' well-known key; a token
# they write into a token cache they reach admits nobody. They are given every name and
# partition of the store: only its reach may stop them.
[[ $(stat -c %a "$run") == 700 && $(stat -c %a "$run/secrets") == 600 ]] ||
    fail "the run folder or its secrets are open to others: $(stat -c '%a %n' "$run" "$run/secrets")"
grep -q "The local store and the account stand-in listen in a network of their own" "$work/out-first" ||
    fail "the run did not show its store out of other users' reach"
stranger=$(setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 - "$run" <<'STRANGER' 2>&1
import os, sys
run = sys.argv[1]
found = []
for path in (os.path.join(run, "secrets"), os.path.join(run, "peer", "peer.env"), os.path.join(run, "data")):
    try:
        open(path).read() if not os.path.isdir(path) else os.listdir(path)
        found.append("read " + path)
    except OSError:
        pass
print("; ".join(found) or "nothing")
STRANGER
) || fail "the other user's look could not run: $stranger"
[[ "$stranger" == nothing ]] || fail "another local user reached the user's things: $stranger"
shared="cv2-$(sed -n 's/^store access key: //p' "$run/secrets" | tr -d '\n' | md5sum | cut -c1-32)-us"
# shellcheck disable=SC2046
"$top/scripts/tests/other_user_probe.py" targets "$run" $(pgrep -g "$command_pid") >"$work/targets.json" ||
    fail "the run's ports and objects could not be gathered"
# shellcheck disable=SC1091
tls_port=$(. "$run/peer/peer.env" && echo "$SWIFT_TLS_PORT")
"$python" - "$work/targets.json" "$tls_port" "$(service_pid)" <<'PY' || fail "the probe's targets are not the run's"
import json, sys
targets, tls_port = json.load(open(sys.argv[1])), int(sys.argv[2])
if tls_port not in targets["ports"] or len(targets["ports"]) < 6:
    sys.exit("ports %s lack the store's" % targets["ports"])
if not any(o["path"].endswith("/0.key") for o in targets["objects"]) or len(targets["objects"]) < 4:
    sys.exit("objects %s lack the disk's" % [o["path"] for o in targets["objects"]])
if not sys.argv[3]:
    sys.exit("no service runs")
PY
objects_before=$(find "$run/peer/devices" -name '*.data' | sort)
probe=$(setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 "$top/scripts/tests/other_user_probe.py" attack \
    <"$work/targets.json" 2>&1) || fail "the other user's probe could not run: $probe"
"$python" - "$probe" <<'PY' || fail "another local user reached the store"
import json, sys
result = json.loads(sys.argv[1])
problems = result["findings"] + result["reached"]
if problems:
    sys.exit("ports that took a connection: %s\n%s" % (result["connected"], "\n".join(problems)))
PY
[[ "$(find "$run/peer/devices" -name '*.data' | sort)" == "$objects_before" ]] ||
    fail "the store's objects changed under the other user's probe"
cmp "$work/random.bin" "$drive/random.bin" || fail "the drive does not read after the other user's probe"

# A program outside the command holds a file of the drive open and another has its working folder
# in it: the kernel can then only detach the mount, and its connection stays open.
sleep 600 <"$drive/random.bin" &
holders=$!
(cd "$drive" && exec sleep 600) &
holders="$holders $!"
interrupt_command
[[ $ended_status -eq 0 ]] || fail "Ctrl-C with a file held in the drive ended the run with status $ended_status"
# shellcheck disable=SC2086
kill $holders 2>/dev/null || true
# shellcheck disable=SC2086
wait $holders 2>/dev/null || true
holders=
# Settings without secrets of their own were written with the key and password once published.
mv "$run/secrets" "$work/secrets"
start_command published
wait_for_end 60 || fail "the run on settings without secrets did not end within a minute"
[[ $ended_status -eq 1 ]] || fail "the run on settings without secrets ended with status $ended_status"
grep -q "store key and disk password were published" "$work/out-published" ||
    fail "the run on settings without secrets did not say why it stopped"
mv "$work/secrets" "$run/secrets"
# Without the local cache the files can only come from the store.
rm -rf "$run/cache"
# The cache folder the settings name is now one every user can write in, as /tmp. Before the
# service starts, another local user plants there what the service would have used by name: the
# log folder with the day's log linked to a file of theirs and the summary linked to a file only
# root may read, the disk's cache folder with content files open to all, and the failed-upload
# folder linked to a folder of theirs.
shared_cache=$(mktemp -d /tmp/corvane-shared-cache-XXXXXX)
chmod 1777 "$shared_cache"
settings=$run/data/corvaneserver-settings.xml
grep -q "<cacheDirectory>$run/cache/</cacheDirectory>" "$settings" || fail "the settings name no cache folder"
sed -i "s#<cacheDirectory>[^<]*</cacheDirectory>#<cacheDirectory>$shared_cache/</cacheDirectory>#" "$settings"
printf 'root only\n' >"$work/root-only.txt"
chmod 600 "$work/root-only.txt"
bucket=$shared/1-Local
planted="planted by another user"
setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 - "$shared_cache" "$bucket" "$work/root-only.txt" \
    "$planted" "$(date +%Y%m%d)" "$(date -d tomorrow +%Y%m%d)" <<'PLANT' || fail "the other user could not plant their files"
import os, sys
shared, bucket, root_only, planted = sys.argv[1:5]
os.umask(0)
def plant(path):
    with open(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666), "w") as f:
        f.write(planted)
theirs = os.path.join(shared, "theirs.csv")
plant(theirs)
for folder in ("their-folder", "logs", os.path.dirname(bucket), bucket):
    os.mkdir(os.path.join(shared, folder), 0o777)
for day in sys.argv[5:]:
    os.symlink(theirs, os.path.join(shared, "logs", "daily-%s.csv" % day))
os.symlink(root_only, os.path.join(shared, "logs", "backuplog.csv"))
for number in range(1, 9):
    plant(os.path.join(shared, bucket, "cf-%d.tmp" % number))
os.symlink(os.path.join(shared, "their-folder"), os.path.join(shared, "FailedUploads"))
PLANT

start_command second CORVANE_TEST_QUEUE_COUNT="$work/queued-second"
wait_for_mount 180 || fail "the drive was not mounted again within 3 minutes"
grep -q "left as it is" "$work/out-second" || fail "the settings were not kept"
cmp "$work/random.bin" "$drive/random.bin" || fail "the binary file differs after the restart"
cmp "$work/plain-QXJ7ZK.txt" "$drive/plain-QXJ7ZK.txt" || fail "the text file differs after the restart"
cmp "$work/big.bin" "$drive/big.bin" || fail "the new 6 MiB file differs after the restart"
cmp "$work/over.bin" "$drive/over.bin" || fail "the 3 MiB overwrite differs after the restart"

# A second run in the same folder touches nothing of the first: no unmount, no new store. It
# says so at once, before its package check, which on a loaded machine takes minutes: here a
# package query that notes its call and then hangs stands for it.
peer_before=$(md5sum <"$run/peer/peer.env")
first_command=$command_pid
mkdir -p "$work/slow-packages"
cat >"$work/slow-packages/dpkg-query" <<SLOW
#!/bin/sh
echo called >>"$work/package-check"
exec sleep 120
SLOW
chmod 755 "$work/slow-packages/dpkg-query"
start_command duplicate CORVANE_RUN_SKIP_DEPS=0 PATH="$work/slow-packages:$PATH"
wait_for_end 30 || fail "the second run in the same folder did not end within 30 s"
[[ $ended_status -eq 1 ]] || fail "the second run in the same folder ended with status $ended_status"
grep -q "Another scripts/run is already running in $run" "$work/out-duplicate" ||
    fail "the second run did not say why it stopped"
[[ -e "$work/package-check" ]] && fail "the second run checked the packages before it found the first one running"
grep -q "The online disk appears at" "$work/out-duplicate" && fail "the second run announced a drive"
command_pid=$first_command
mountpoint -q "$drive" || fail "the second run unmounted the first one's drive"
[[ $(md5sum <"$run/peer/peer.env") == "$peer_before" ]] || fail "the second run restarted the store"
cp "$work/plain-QXJ7ZK.txt" "$drive/after-second.txt"
cmp "$work/random.bin" "$drive/random.bin" || fail "the first drive does not read after the second run"
cmp "$work/plain-QXJ7ZK.txt" "$drive/after-second.txt" || fail "the first drive does not write after the second run"
cp "$work/private600.txt" "$drive/"
cmp "$work/private600.txt" "$drive/private600.txt" || fail "the private file does not read back as the user's"
# The drive's log names an upload once it has reached the store, and a loaded machine may still
# be uploading: the queue runs empty first.
wait_for_empty_queue 180 "$work/queued-second" || fail "the write-back queue did not run empty within 3 minutes"
interrupt_command
[[ $ended_status -eq 0 ]] || fail "Ctrl-C on the shared cache folder ended the run with status $ended_status"
# The shared cache folder after that run, whose stop wrote its logs out: the folder keeps its
# mode, everything of the service is in its own folder (private, root's), which holds the drive's
# log and the disk's cache, and nothing else in the shared folder is root's.
own_cache=$shared_cache/corvane-0
[[ $(stat -c %a "$shared_cache") == 1777 ]] || fail "the chosen cache folder's mode was changed"
[[ $(stat -c '%F %a %u' "$own_cache") == "directory 700 0" ]] ||
    fail "the service's own folder is not a private folder of root's: $(stat -c '%F %a %u' "$own_cache" 2>&1)"
[[ -d "$own_cache/$bucket" ]] || fail "the disk's cache is not in the service's own folder: $(ls -A "$own_cache")"
grep -qs "private600.txt" "$own_cache"/logs/daily-*.csv || fail "the drive's log is not in the service's own folder"
stray=$(find "$shared_cache" -mindepth 1 -path "$own_cache" -prune -o ! -user 65534 -print)
[[ -z "$stray" ]] || fail "the service left files outside its own folder in the shared one: $stray"
[[ $(cat "$work/root-only.txt") == "root only" && $(stat -c '%a %u' "$work/root-only.txt") == "600 0" ]] ||
    fail "the root-only file the other user linked to was changed"
# What the other user reads: their own files as they left them, an empty folder of theirs, and
# nothing of the service's folder, not even its list.
stranger=$(find "$own_cache" -mindepth 1 | setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3 \
    -c '
import os, stat, sys
shared, own, planted = sys.argv[1:4]
found = []
for path in [own] + sys.stdin.read().splitlines():
    try:
        open(path).read() if not os.path.isdir(path) else os.listdir(path)
        found.append("read " + path)
    except OSError:
        pass
for folder, folders, files in os.walk(shared):
    folders[:] = [name for name in folders if os.path.join(folder, name) != own]
    for name in files:
        path = os.path.join(folder, name)
        if stat.S_ISREG(os.lstat(path).st_mode) and open(path).read() != planted:
            found.append("changed " + path)
if os.listdir(os.path.join(shared, "their-folder")):
    found.append("written into their folder")
print("; ".join(found) or "nothing")
' "$shared_cache" "$own_cache" "$planted" 2>&1) || fail "the other user's look at the shared cache could not run: $stranger"
[[ "$stranger" == nothing ]] || fail "another local user reached the user's things in the shared cache folder: $stranger"
# Back on the run folder's own cache; the service killed below needs a run of its own, since this
# one had to stop cleanly to write its logs out.
sed -i "s#<cacheDirectory>[^<]*</cacheDirectory>#<cacheDirectory>$run/cache/</cacheDirectory>#" "$settings"
start_command restarted
wait_for_mount 180 || fail "the drive was not mounted again after the shared cache folder"

# The service killed: the command notices, clears the dead mount and ends. A second drive, added
# while the service ran (in its settings only since then), is cleared too: its mount stands here
# as a FUSE mount whose connection's only holder has ended, which is what the killed service
# leaves at each of its drives.
added_drive=$work/added-drive
mkdir -p "$added_drive"
"$python" - "$added_drive" <<'PY' || fail "the added drive's dead mount could not be made"
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open("/dev/fuse", os.O_RDWR)
options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % fd
if libc.mount(b"corvane-test", sys.argv[1].encode(), b"fuse", 0, options.encode()) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
PY
cp "$run/data/corvaneserver-settings.xml" "$work/settings-before-added-drive.xml"
"$python" - "$run/data/corvaneserver-settings.xml" "$added_drive" <<'PY'
import copy, sys, xml.etree.ElementTree as tree
document = tree.parse(sys.argv[1])
parents = {child: parent for parent in document.getroot().iter() for child in parent}
first = next(document.getroot().iter("networkDrive"))
added = copy.deepcopy(first)
added.find("mountPath").text = sys.argv[2]
parents[first].append(added)
document.write(sys.argv[1])
PY
killed=$(service_pid)
[[ -n "$killed" ]] || fail "no service process found"
kill -KILL "$killed"
wait_for_end 60 || fail "the run command did not end within 60 s of its service's death"
drive_listed && fail "a dead mount is left after the service was killed"
MOUNT_TARGET=$added_drive awk '$2 == ENVIRON["MOUNT_TARGET"] { found = 1 } END { exit !found }' /proc/self/mounts &&
    fail "the dead mount of a drive added while the service ran is left after the service was killed"
cp "$work/settings-before-added-drive.xml" "$run/data/corvaneserver-settings.xml"
[[ $ended_status -eq 137 ]] || fail "the run whose service was killed ended with status $ended_status"
grep -q "the service ended by itself: it was ended by signal 9 (SIGKILL)" "$work/out-restarted" ||
    fail "the run did not say that its service was killed"
grep -q "reason is above" "$work/out-restarted" && fail "the run pointed at a reason that nobody printed"

# The whole run killed (no clean-up of its own): the next run clears the dead mount and mounts.
start_command third
wait_for_mount 180 || fail "the drive was not mounted a third time within 3 minutes"
command_script=$command_pid
killed=$(service_pid)
kill -KILL "$command_script"
kill -KILL "$killed"
for _ in $(seq 100); do
    drive_listed && ! mountpoint -q "$drive" 2>/dev/null && break
    sleep 0.1
done
drive_listed || fail "killing the run left no mount to clear (the test's set-up failed)"
# What the killed script would have stopped: its store, then what is left of its process group
# (the stand-in and its feeder), by their ids.
"$top/tests/peers/swift/stop" "$run/peer" >/dev/null 2>&1 || true
for pid in $(pgrep -g "$command_script"); do
    kill "$pid" 2>/dev/null || true
done
# Settings as the monitor's first-time setup wizard writes them: without the local set-up's
# "no block-level updates, no resumable uploads", which ask for a relay server for large files.
sed -i '/<uploadResume>\|<deltaUpdates>/d' "$run/data/corvaneserver-settings.xml"
grep -q "<uploadResume>" "$run/data/corvaneserver-settings.xml" && fail "the relay settings were not removed"
# Its wait for the drive is bounded by nothing at all: it says so, and the run goes on.
start_command fourth env CORVANE_RUN_MOUNT_WAIT=0
wait_for_mount 180 || fail "the run after a killed one did not mount (dead mount not cleared?)"
grep -q "Clearing the drive left mounted" "$work/out-fourth" || fail "the dead mount was not reported"
grep -q "scripts/run: the drive is still not mounted at $drive after 0 s" "$work/out-fourth" ||
    fail "the end of the wait for the drive was not said"
cmp "$work/big.bin" "$drive/big.bin" || fail "the new 6 MiB file differs after the dead mount was cleared"
# The service of the run command has no relay: a large file of such settings goes straight to
# the store.
head -c $((7 * 1048576)) /dev/urandom >"$work/wizard-big.bin"
cp "$work/wizard-big.bin" "$drive/wizard-big.bin"
wait_for_content_size $((7 * 1048576)) $((7 * 1048576 + 65536)) ||
    fail "a 7 MiB file of settings that ask for a relay did not reach the store: $(content_sizes | sort -n | tr '\n' ' ')"
# A service that dies at a slow stop (held stopped from before the Ctrl-C), with a second Ctrl-C
# while the command waits for it and SIGABRT behind that: the command is not ended inside its
# cleanup by the second Ctrl-C, and the run ends with the service's status and says so, with no
# mount, no process and no traceback left.
killed=$(service_pid)
[[ -n "$killed" ]] || fail "no service process found in the fourth run"
kill -STOP "$killed"
kill -INT -- "-$command_pid"
# The command's stop has begun once its SIGTERM waits at the held service.
term_pending() {
    local pending
    pending=$(awk '$1 == "ShdPnd:" { print $2 }' "/proc/$killed/status" 2>/dev/null) || return 1
    (( 0x${pending:-0} & 0x4000 ))
}
for _ in $(seq 600); do
    term_pending && break
    sleep 0.1
done
term_pending || fail "the command did not ask the service to stop after Ctrl-C"
kill -INT -- "-$command_pid"
kill -0 "$command_pid" 2>/dev/null || fail "the second Ctrl-C ended the command inside its cleanup"
kill -ABRT "$killed"
kill -CONT "$killed"
wait_for_end 60 || fail "the run command did not end within 60 s of a Ctrl-C whose stop aborted"
[[ $ended_status -eq 134 ]] || fail "the run whose service aborted at the stop ended with status $ended_status"
grep -q "the service did not stop cleanly: it was ended by signal 6 (SIGABRT)" "$work/out-fourth" ||
    fail "the run did not say that its service did not stop cleanly"
drive_listed && fail "the aborted service's mount was left"
if pgrep -f "$run" >/dev/null; then
    fail "processes working in the run folder are left after a second Ctrl-C: $(pgrep -a -f "$run")"
fi
if grep -q "Traceback" "$work/out-fourth"; then
    fail "a second Ctrl-C left a traceback: $(cat "$work/out-fourth")"
fi

# Drives that cannot be mounted.
printf 'mine\n' >"$drive/written-while-unmounted.txt"
expect_mount_refused not-empty "The drive folder $drive is not empty (it holds \"written-while-unmounted.txt\""
[[ $(cat "$drive/written-while-unmounted.txt") == mine ]] || fail "the file in the drive folder was touched"
rm "$drive/written-while-unmounted.txt"
expect_mount_refused no-right "this system does not let the service mount file systems" \
    setpriv --bounding-set -sys_admin
# Without that right there is no network of its own for the store either: said plainly.
grep -q "scripts/run: this system does not let the run command give the local store a network of its own" \
    "$work/out-no-right" || fail "the run without the right to make a network did not say the store is open"
grep -q "every local user of this machine can reach the local store" "$work/out-no-right" ||
    fail "the run without the right to make a network did not say who reaches the store"
settings=$run/data/corvaneserver-settings.xml
cp "$settings" "$work/settings.xml"
sed -i 's#<encryptionKey>[^<]*</encryptionKey>#<encryptionKey>not-the-password</encryptionKey>#' "$settings"
expect_mount_refused wrong-password "The password of an online disk is incorrect"
cp "$work/settings.xml" "$settings"
# A /dev/fuse that is some other device (here, in this test's own mount namespace only).
mount --bind /dev/null /dev/fuse
expect_mount_refused wrong-device "/dev/fuse is not the FUSE device (the character device 10, 229) but the character device 1, 3"
umount /dev/fuse

# Settings without a drive (a set-up in the monitor can leave it out): said, and not waited for.
sed -i 's#<mountPath>[^<]*</mountPath>#<mountPath></mountPath>#' "$settings"
start_command no-drive
for _ in $(seq 1800); do
    grep -q "The online disk has no drive in the settings" "$work/out-no-drive" && break
    kill -0 "$command_pid" 2>/dev/null || fail "the run without a drive ended by itself"
    sleep 0.1
done
grep -q "The online disk has no drive in the settings" "$work/out-no-drive" || fail "the missing drive was not said"
grep -q "The online disk appears at" "$work/out-no-drive" && fail "a drive was announced that the settings lack"
# Stopped once it runs (a stop in the middle of its start waits for the start's own bounded
# steps, which a loaded machine can make long). The command says the disk has no drive before it
# starts the service, so the service is looked for only once its status says it runs.
for _ in $(seq 1800); do
    grep -q "running" "$run/data/.com.corvane.serverservice.status" 2>/dev/null && break
    kill -0 "$command_pid" 2>/dev/null || fail "the run without a drive ended by itself"
    sleep 0.1
done
grep -q "running" "$run/data/.com.corvane.serverservice.status" 2>/dev/null ||
    fail "the service without a drive did not come to run within 3 minutes"
[[ -n "$(service_pid)" ]] || fail "no service runs for the disk without a drive"
interrupt_command
[[ $ended_status -eq 0 ]] || fail "the run without a drive ended with status $ended_status"
cp "$work/settings.xml" "$settings"

# The local set-up has neither a relay nor an update feed, and says nothing of them.
if grep -Ei "gateway|update feed" "$run/service.log"; then
    fail "the service spoke of a relay or an update feed"
fi

touch "$work/stop-watch"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
if [[ -s "$work/exposed" ]]; then
    fail "a secret was on a command line: $(cat "$work/exposed")"
fi
echo "run command test passed"
