#!/usr/bin/python3
"""Two services on one online disk, as two machines of one user have it, run by the run command
(scripts/run): the first with its store, the second on that store (CORVANE_RUN_SHARED_STORE), each
with its own run folder, settings, cache and drive.

Both drives are worked at once, each side in a folder of its own ("A/" from the first drive, "B/"
from the second): new files, saves in place, editors' saves (a temporary file renamed over the
file), renames, new folders, folder moves into other folders, deletes; a few files of each side
are only ever saved over. In a shared folder "S/" the first side moves folders into one another
while the second writes files into them and deletes some, wherever its own drive shows them (a
file acknowledged there belongs to its folder, wherever that folder is now). Meanwhile each drive
reads, again and again, everything the other side has made. The second service is killed
(SIGKILL) at random moments and its run started again; what the side was doing when it was
killed was never acknowledged, and is taken as done or not done, whichever its own drive shows
after the restart (a save by rename that is neither, or an entry at both names, is a fault).

What must hold:
  1. every read returns one whole version of a file: its own bytes at its own size (each version
     names itself and its size in its first line, and its bytes follow from that line), never the
     bytes of one version under another's size;
  2. a file that is only ever saved over, once seen by the other drive, is never missing there;
  3. an operation on a drive whose service runs does not fail;
  4. once both queues are empty, every file each side was told is written reads whole, in its
     last version, at its path on both drives, and nothing else is there: nothing deleted came
     back, no folder stands at two places, no acknowledged change was lost or undone;
  5. the same for a fresh client: the second service started again on an emptied cache.
Each check names what it saw. The seed (CORVANE_TEST_SEED) picks the operations and the moments
of the kills; the last line names it. A run that fails keeps its work folder (both run folders
with their service.log, caches and settings, the store's data, each start's output) and names it.
To look into a failure: CORVANE_TEST_TWO_SERVICES_SWITCHES gives both services further switches
(say "-d" for the debug log), and CORVANE_TEST_TWO_SERVICES_CALLS=1 has each start of a service
log its storage requests in order, in "<run>-calls-<start>" of the work folder.

  two_services_test.py BUILD_FOLDER
Needs root and FUSE, as the run command does.
"""

import errno
import hashlib
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
SEED = int(os.environ.get("CORVANE_TEST_SEED", "20261216"))
OPERATIONS = int(os.environ.get("CORVANE_TEST_TWO_SERVICES_OPERATIONS", "45"))
KILLS = 2
# Bounds that tell a loaded machine from a hang.
MOUNT_WAIT = 300
QUEUE_WAIT = 300
# Both drives show the other's changes once their listings are refreshed (every 120 s by default).
CONVERGE_WAIT = 240
SIZES = (64, 300, 4096, 65543, 150000, 300001)


class Failure(Exception):
    pass


# What each side did in S and when, and the kills: a failure prints the lines of the names it
# reports (appends from several threads; a list's append is atomic).
JOURNAL = []
# Writes cut short by a kill, not shown after it, found standing whole at the end.
SEEN_UNCERTAIN = set()


def note(who, text):
    JOURNAL.append("%s.%03d %s: %s" % (time.strftime("%H:%M:%S"), int(time.time() * 1000) % 1000, who, text))


def content(side, fid, version, size):
    """The bytes of one version of a file: its first line names it and its size."""
    head = b"%s:%d:%d:%d\n" % (side.encode(), fid, version, size)
    body = bytearray(head)
    block = hashlib.sha256(head).digest()
    while len(body) < size:
        block = hashlib.sha256(block).digest()
        body += block
    return bytes(body[:size])


def verify(data):
    """None when `data` is one whole version of a file (or empty: created, not yet written);
    otherwise what is wrong with it."""
    if not data:
        return None
    line, _, _ = data.partition(b"\n")
    try:
        side, fid, version, size = line.decode().split(":")
        fid, version, size = int(fid), int(version), int(size)
    except ValueError:
        return "no version line at its start (%d bytes, starting %r)" % (len(data), data[:40])
    if len(data) != size:
        expected = content(side, fid, version, size)
        if data[:min(len(data), size)] == expected[:min(len(data), size)]:
            return "version %s of %d bytes served at %d bytes" % (line.decode(), size, len(data))
        return "version %s of %d bytes served at %d bytes with other bytes" % (line.decode(), size, len(data))
    if data != content(side, fid, version, size):
        return "version %s at its size with other bytes" % line.decode()
    return None


class Run:
    """One scripts/run: its own run folder, optionally on another run's store."""

    def __init__(self, work, name, build, shared=None):
        self.name = name
        self.folder = os.path.join(work, name)
        self.drive = os.path.join(self.folder, "drive")
        self.queued = os.path.join(work, name + "-queued")
        self.build = build
        self.shared = shared
        self.proc = None
        self.starts = 0
        self.out = None

    def start(self):
        self.starts += 1
        env = dict(os.environ, CORVANE_RUN_SKIP_DEPS="1", CORVANE_RUN_BUILD=self.build,
                   CORVANE_RUN_DIR=self.folder, ASAN_OPTIONS="detect_leaks=0",
                   CORVANE_TEST_QUEUE_COUNT=self.queued)
        if self.shared:
            env["CORVANE_RUN_SHARED_STORE"] = self.shared.folder
        if os.environ.get("CORVANE_TEST_TWO_SERVICES_CALLS") == "1":
            # The service logs only while the file exists.
            env["CORVANE_TEST_STORAGE_CALLS"] = "%s-calls-%d" % (self.folder, self.starts)
            open(env["CORVANE_TEST_STORAGE_CALLS"], "a").close()
        try:
            os.unlink(self.queued)
        except FileNotFoundError:
            pass
        self.out = os.path.join(os.path.dirname(self.folder), "%s-out-%d" % (self.name, self.starts))
        switches = os.environ.get("CORVANE_TEST_TWO_SERVICES_SWITCHES", "").split()
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([os.path.join(TOP, "scripts", "run")] + switches, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        deadline = time.monotonic() + MOUNT_WAIT
        while not self.mounted():
            if self.proc.poll() is not None:
                raise Failure("run %s ended with status %s before its drive was mounted:\n%s"
                              % (self.name, self.proc.returncode, self.output()))
            if time.monotonic() > deadline:
                raise Failure("run %s: the drive was not mounted within %d s:\n%s"
                              % (self.name, MOUNT_WAIT, self.output()))
            time.sleep(0.2)

    def output(self):
        try:
            with open(self.out, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def mounted(self):
        return os.path.ismount(self.drive)

    def service_pid(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.getpgid(int(pid)) != self.proc.pid:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if args and args[0].endswith(b"service/main/corvane") and b"--service" in args:
                return int(pid)
        return None

    def kill_service(self):
        pid = self.service_pid()
        if pid is None:
            raise Failure("run %s has no service to kill" % self.name)
        os.kill(pid, signal.SIGKILL)
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            raise Failure("run %s did not end within 120 s of its service's death" % self.name)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
        except ProcessLookupError:
            return
        try:
            self.proc.wait(180)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def queue_empty(self):
        try:
            with open(self.queued) as f:
                return f.read().strip() == "0"
        except OSError:
            return False


class Side:
    """One side's work in its own folder of the disk, through its own drive, and the model of
    what it was told is done."""

    def __init__(self, name, run, seed):
        self.name = name
        self.run = run
        self.rng = random.Random(seed)
        self.files = {}  # path -> (fid, version, size)
        self.folders = {name}
        self.stable = set()
        self.counter = 0
        self.failures = []
        self.killed = threading.Event()  # set while its service is down
        self.back = threading.Event()
        self.shared_paths = {}  # the first side's: folder p<N> -> where it is now
        self.shared_files = {}  # the second side's: (folder, name) -> (fid, version, size)
        # The second side's writes a kill cut short whose file its restarted drive did not show:
        # the write may have been whole and queued all the same (its folder moved meanwhile,
        # and a queued file shows only where its folder was), so the file may stand later, and
        # then whole. (folder, name) -> (fid, version, size)
        self.shared_uncertain = {}
        self.in_flight = None
        self.other = None

    def path(self, relative):
        return os.path.join(self.run.drive, relative)

    def next_name(self, prefix):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    def write(self, relative, fid, version, size):
        with open(self.path(relative), "wb") as f:
            data = content(self.name, fid, version, size)
            for at in range(0, len(data), 65536):
                f.write(data[at:at + 65536])

    def save_over(self, relative, fid, version, size):
        temporary = os.path.join(os.path.dirname(relative), ".~%s.tmp" % os.path.basename(relative))
        self.write(temporary, fid, version, size)
        os.rename(self.path(temporary), self.path(relative))

    def pick_operation(self):
        movable = [f for f in self.folders if f != self.name]
        choices = ["new"] * 6 + ["save"] * 4 + ["overwrite"] * 3 + ["folder"] * 2
        if [f for f in self.files if f not in self.stable]:
            choices += ["rename"] * 3 + ["delete"] * 2
        if movable:
            choices += ["move"] * 2
        kind = self.rng.choice(choices)
        size = self.rng.choice(SIZES)
        if kind == "new" or (kind in ("save", "overwrite") and not self.files):
            folder = self.rng.choice(sorted(self.folders))
            return ("new", os.path.join(folder, self.next_name("f")), size)
        if kind in ("save", "overwrite"):
            return (kind, self.rng.choice(sorted(self.files)), size)
        if kind == "folder":
            parents = [f for f in self.folders if f.count("/") < 3]
            return ("folder", os.path.join(self.rng.choice(sorted(parents)), self.next_name("d")))
        if kind == "rename":
            old = self.rng.choice(sorted(f for f in self.files if f not in self.stable))
            return ("rename", old, os.path.join(os.path.dirname(old), self.next_name("r")))
        if kind == "delete":
            return ("delete", self.rng.choice(sorted(f for f in self.files if f not in self.stable)))
        folder = self.rng.choice(sorted(movable))
        targets = [t for t in self.folders if t != folder and not t.startswith(folder + "/")
                   and t != os.path.dirname(folder) and t.count("/") < 3]
        if not targets:
            return ("folder", os.path.join(self.name, self.next_name("d")))
        return ("move", folder, os.path.join(self.rng.choice(sorted(targets)), os.path.basename(folder)))

    def perform(self, operation):
        kind = operation[0]
        if kind == "new":
            _, relative, size = operation
            fid = self.counter
            self.write(relative, fid, 1, size)
            self.files[relative] = (fid, 1, size)
        elif kind == "save":
            _, relative, size = operation
            fid, version, _ = self.files[relative]
            self.save_over(relative, fid, version + 1, size)
            self.files[relative] = (fid, version + 1, size)
        elif kind == "overwrite":
            _, relative, size = operation
            fid, version, _ = self.files[relative]
            self.write(relative, fid, version + 1, size)
            self.files[relative] = (fid, version + 1, size)
        elif kind == "folder":
            os.mkdir(self.path(operation[1]))
            self.folders.add(operation[1])
        elif kind == "rename":
            _, old, new = operation
            os.rename(self.path(old), self.path(new))
            self.files[new] = self.files.pop(old)
        elif kind == "delete":
            os.unlink(self.path(operation[1]))
            del self.files[operation[1]]
        elif kind == "move":
            _, old, new = operation
            os.rename(self.path(old), self.path(new))
            self.move_in_model(old, new)

    def move_in_model(self, old, new):
        def moved(path):
            return new + path[len(old):] if path == old or path.startswith(old + "/") else path
        self.folders = {moved(f) for f in self.folders}
        self.files = {moved(f): v for f, v in self.files.items()}
        self.stable = {moved(f) for f in self.stable}

    def settle(self, operation):
        """After a kill: the operation in flight, never acknowledged, is done or not done, as the
        restarted drive shows it; the model follows. Anything else is a fault."""
        kind = operation[0]
        seen = lambda relative: os.path.lexists(self.path(relative))  # noqa: E731
        if kind == "new":
            # Written in part, or not at all: not acknowledged, so taken away.
            if seen(operation[1]):
                os.unlink(self.path(operation[1]))
        elif kind == "save":
            _, relative, size = operation
            fid, version, _ = self.files[relative]
            temporary = os.path.join(os.path.dirname(relative), ".~%s.tmp" % os.path.basename(relative))
            if seen(temporary):
                os.unlink(self.path(temporary))
            with open(self.path(relative), "rb") as f:
                data = f.read()
            if data == content(self.name, fid, version + 1, size):
                self.files[relative] = (fid, version + 1, size)
            elif data != content(self.name, fid, version, self.files[relative][2]):
                self.failures.append("after the kill during a save of %s: neither version is there (%s)"
                                     % (relative, verify(data) or "another whole version"))
                self.files[relative] = None
        elif kind == "overwrite":
            # Written over in place and cut short: any bytes may be there, none acknowledged; the
            # file is written again to know what it holds.
            _, relative, size = operation
            fid, version, old_size = self.files[relative]
            with open(self.path(relative), "rb") as f:
                data = f.read()
            if data == content(self.name, fid, version + 1, size):
                self.files[relative] = (fid, version + 1, size)
            elif data != content(self.name, fid, version, old_size):
                self.write(relative, fid, version + 2, size)
                self.files[relative] = (fid, version + 2, size)
        elif kind == "folder":
            if seen(operation[1]):
                self.folders.add(operation[1])
        elif kind in ("rename", "move"):
            _, old, new = operation
            at_old, at_new = seen(old), seen(new)
            if at_old == at_new:
                self.failures.append("after the kill during the %s of %s to %s: %s" % (
                    kind, old, new, "at both names" if at_old else "at neither name"))
            if at_new and not at_old:
                if kind == "rename":
                    self.files[new] = self.files.pop(old)
                else:
                    self.move_in_model(old, new)
        elif kind == "delete":
            if not seen(operation[1]):
                del self.files[operation[1]]

    def work(self, count, enough):
        """At least `count` operations, and on until `enough` is set (the kills are over)."""
        done = 0
        while done < count or not enough.is_set():
            done += 1
            if self.killed.is_set():
                self.back.wait()
            if self.rng.random() < 0.3 and (self.shared_paths or self.name == "B"):
                self.shared_work()
                time.sleep(self.rng.random() * 0.3)
                continue
            operation = self.pick_operation()
            while True:
                try:
                    self.perform(operation)
                    break
                except OSError as error:
                    if not self.killed.is_set() and self.run.mounted():
                        time.sleep(0.5)  # the kill may be under way
                    if not self.killed.is_set():
                        self.failures.append("%s on %s's drive failed while its service ran: %s"
                                         % (" ".join(map(str, operation)), self.name, error))
                        if operation[0] in ("new", "save", "rename", "delete", "move"):
                            # The model no longer knows this entry for sure.
                            self.forget(operation)
                        break
                    self.back.wait()
                    try:
                        self.settle(operation)
                    except OSError as settle_error:
                        self.failures.append("after the kill, %s could not be looked at: %s"
                                             % (" ".join(map(str, operation)), settle_error))
                        self.forget(operation)
                    break
            time.sleep(self.rng.random() * 0.3)

    def shared_work(self):
        self.in_flight = None
        try:
            if self.shared_paths:
                self.shared_move()
            else:
                self.shared_write_or_delete()
        except OSError as error:
            if not self.killed.is_set() and self.run.mounted():
                time.sleep(0.5)
            if not self.killed.is_set():
                self.failures.append("%s on %s's drive failed while its service ran: %s"
                                     % ("a move in S" if self.shared_paths else " ".join(map(str, self.in_flight or ())),
                                        self.name, error))
                return
            self.back.wait()
            if self.in_flight:
                try:
                    self.settle_shared()
                except OSError as settle_error:
                    self.failures.append("after the kill, S could not be looked at: %s" % settle_error)

    def forget(self, operation):
        for relative in operation[1:]:
            if isinstance(relative, str):
                self.files.pop(relative, None)
                if relative in self.folders:
                    self.folders = {f for f in self.folders if f != relative and not f.startswith(relative + "/")}
                    self.files = {f: v for f, v in self.files.items() if not f.startswith(relative + "/")}

    # The shared folder "S": the first side moves its folders p0..p3 about, the second writes
    # files into them wherever its own drive shows them and deletes some; a file acknowledged
    # there belongs to its folder, wherever that folder is now.
    def shared_move(self):
        folder = self.rng.choice(sorted(self.shared_paths))
        path = self.shared_paths[folder]
        targets = ["S"] + [p for f, p in self.shared_paths.items()
                           if f != folder and not p.startswith(path + "/") and p.count("/") < 3]
        targets = [t for t in targets if t != os.path.dirname(path)]
        if not targets:
            return
        new = os.path.join(self.rng.choice(sorted(targets)), folder)
        note(self.name, "moves %s to %s" % (path, new))
        os.rename(self.path(path), self.path(new))
        for name, old in list(self.shared_paths.items()):
            if old == path or old.startswith(path + "/"):
                self.shared_paths[name] = new + old[len(path):]

    def shared_find(self, name):
        """Where this side's drive shows an entry of the shared folder now (None: nowhere)."""
        for folder, folders, files in os.walk(self.path("S")):
            if name in folders or name in files:
                return os.path.relpath(os.path.join(folder, name), self.run.drive)
        return None

    def shared_write_or_delete(self):
        ours = sorted(self.shared_files)
        if ours and self.rng.random() < 0.25:
            key = self.rng.choice(ours)
            where = self.shared_find(key[1])
            if where is None:
                return None
            self.in_flight = ("sdelete", where, key, None)
            note(self.name, "deletes %s" % where)
            try:
                os.unlink(self.path(where))
            except FileNotFoundError:
                if self.killed.is_set():
                    raise
                note(self.name, "%s was not found: its folder moved on" % where)
                return None  # its folder moved on meanwhile: not deleted, nor told so
            del self.shared_files[key]
            note(self.name, "%s deleted" % where)
            return None
        folder = "p%d" % self.rng.randrange(4)
        where = self.shared_find(folder)
        if where is None:
            return None
        name = self.next_name("s")
        size = self.rng.choice(SIZES)
        self.in_flight = ("swrite", os.path.join(where, name), (folder, name), size)
        note(self.name, "writes %s" % os.path.join(where, name))
        try:
            self.write(os.path.join(where, name), self.counter, 1, size)
        except FileNotFoundError:
            if self.killed.is_set():
                raise
            note(self.name, "%s was not written: its folder moved on" % os.path.join(where, name))
            return None  # its folder moved on meanwhile: never acknowledged
        self.shared_files[(folder, name)] = (self.counter, 1, size)
        note(self.name, "%s written" % os.path.join(where, name))
        return None

    def settle_shared(self):
        kind, where, key, size = self.in_flight
        found = self.shared_find(key[1])
        note(self.name, "after the kill, %s of %s: %s" % (kind, where, "at %s" % found if found else "not shown"))
        if kind == "swrite" and found is not None:
            os.unlink(self.path(found))  # written in part, or not at all: not acknowledged
        if kind == "swrite" and found is None:
            self.shared_uncertain[key] = (int(key[1][1:]), 1, size)
        if kind == "sdelete" and found is None:
            self.shared_files.pop(key, None)

    def start_stable(self):
        for number in range(3):
            relative = os.path.join(self.name, "stable%d" % number)
            self.counter += 1
            self.write(relative, self.counter, 1, SIZES[number + 2])
            self.files[relative] = (self.counter, 1, SIZES[number + 2])
            self.stable.add(relative)


class Reader(threading.Thread):
    """Reads everything of the other side's folder on one drive, again and again."""

    def __init__(self, client, other, failures, stop):
        super().__init__(daemon=True)
        self.client, self.other, self.failures, self.stop = client, other, failures, stop
        self.reads = 0
        self.seen_stable = set()
        self.paused = threading.Event()

    def run_once(self):
        listed = set()
        walks = [os.walk(os.path.join(self.client.drive, area)) for area in (self.other.name, "S")]
        for folder, _, files in (entry for walk in walks for entry in walk):
            for name in files:
                relative = os.path.relpath(os.path.join(folder, name), self.client.drive)
                listed.add(relative)
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        data = f.read()
                except FileNotFoundError:
                    continue  # renamed or deleted meanwhile
                except OSError as error:
                    if self.paused.is_set() or not self.client.mounted():
                        return
                    self.failures.append("%s's drive: reading %s failed: %s" % (self.client.name, relative, error))
                    continue
                self.reads += 1
                problem = verify(data)
                if problem:
                    self.failures.append("%s's drive served %s: %s" % (self.client.name, relative, problem))
        if self.paused.is_set() or not self.client.mounted():
            return
        for relative in sorted(self.other.stable):
            if relative in listed:
                self.seen_stable.add(relative)
            elif relative in self.seen_stable:
                self.failures.append("%s's drive: %s, only ever saved over on the other drive, was missing "
                                     "after it had been seen" % (self.client.name, relative))

    def run(self):
        while not self.stop.is_set():
            if self.paused.is_set():
                time.sleep(0.2)
                continue
            try:
                self.run_once()
            except OSError:
                pass  # the drive went away under the walk (its service killed)
            time.sleep(0.2)


def drive_state(drive, area):
    """{path: verdict} for every file, and the set of folders, of one side's folder on a drive."""
    files, folders = {}, set()
    for folder, names, file_names in os.walk(os.path.join(drive, area)):
        folders.add(os.path.relpath(folder, drive))
        for name in file_names:
            relative = os.path.relpath(os.path.join(folder, name), drive)
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    files[relative] = f.read()
            except OSError as error:
                files[relative] = error
    return files, folders


def expected_areas(sides):
    """[(area, {path: (side, fid, version, size)}, folders, {path: (side, fid, version, size)})]
    of what the sides were told; the last are files that may or may not stand."""
    areas = []
    for side in sides:
        areas.append((side.name, {p: (side.name,) + v if v else None for p, v in side.files.items()},
                      side.folders, {}))
    first, second = sides
    shared = {os.path.join(first.shared_paths[folder], name): ("B",) + v
              for (folder, name), v in second.shared_files.items()}
    uncertain = {os.path.join(first.shared_paths[folder], name): ("B",) + v
                 for (folder, name), v in second.shared_uncertain.items()}
    areas.append(("S", shared, {"S"} | set(first.shared_paths.values()), uncertain))
    return areas


def differences(drive, area, expected_files, expected_folders, uncertain):
    files, folders = drive_state(drive, area)
    found = []
    for relative, expected in sorted(expected_files.items()):
        if expected is None:
            continue  # a fault recorded already
        if relative not in files:
            elsewhere = [p for p in files if os.path.basename(p) == os.path.basename(relative)]
            found.append("%s is missing%s" % (relative, " (at %s instead)" % ", ".join(elsewhere) if elsewhere else ""))
            continue
        data = files[relative]
        if isinstance(data, OSError):
            found.append("%s does not read: %s" % (relative, data))
        elif data != content(*expected):
            found.append("%s is not its last version %d of %d bytes: %s" % (
                relative, expected[1], expected[2], verify(data) or data[:data.find(b"\n")].decode(errors="replace")))
    for relative in sorted(set(files) - set(expected_files)):
        if relative in uncertain:
            SEEN_UNCERTAIN.add(relative)
            if files[relative] != content(*uncertain[relative]):
                found.append("%s, written as a kill came, is there but not whole: %s" % (
                    relative, files[relative] if isinstance(files[relative], OSError) else
                    verify(files[relative]) or "another content"))
            continue
        found.append("%s is there, though it was %s" % (relative, "never acknowledged" if "/.~" in relative
                                                         else "deleted, renamed or moved away"))
    for folder in sorted(folders - set(expected_folders)):
        found.append("folder %s is there, though it was moved away" % folder)
    for folder in sorted(set(expected_folders) - folders):
        found.append("folder %s is missing" % folder)
    return found


def converge(label, drive, sides, seconds):
    """Waits (at most `seconds`) until the drive shows what the sides were told; returns what
    still differs."""
    deadline = time.monotonic() + seconds
    while True:
        found = []
        for area, files, folders, uncertain in expected_areas(sides):
            found += ["%s: %s" % (label, d) for d in differences(drive, area, files, folders, uncertain)]
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(2)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.environ.get("TWO_SERVICES_TEST_PRIVATE_MOUNTS"):
        os.environ["TWO_SERVICES_TEST_PRIVATE_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)
    build = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="corvane-two-services-")
    first = Run(work, "a", build)
    second = Run(work, "b", build, shared=first)
    failures = []
    stop = threading.Event()
    began = time.monotonic()
    try:
        first.start()
        # Another program of the machine on the store's port number, in the machine's network (on a
        # busy machine some program holds one sooner or later): the second run's proof that the
        # store is private must tell it apart from the store and go on.
        with open(os.path.join(first.folder, "peer", "peer.env")) as f:
            tls_port = int(re.search(r"SWIFT_TLS_PORT=\D*(\d+)", f.read()).group(1))
        neighbour = socket.socket()
        neighbour.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        neighbour.bind(("127.0.0.1", tls_port))
        neighbour.listen(8)
        try:
            second.start()
        finally:
            neighbour.close()
        if "also used by other programs" not in second.output():
            raise Failure("the second run did not tell the machine's own listener on port %d from the store:\n%s"
                          % (tls_port, second.output()))
        print("both drives mounted (%.0f s)" % (time.monotonic() - began), flush=True)
        sides = {"A": Side("A", first, SEED), "B": Side("B", second, SEED + 1)}
        for side in sides.values():
            os.mkdir(side.path(side.name))
            side.start_stable()
        os.mkdir(sides["A"].path("S"))
        for number in range(4):
            os.mkdir(sides["A"].path("S/p%d" % number))
            sides["A"].shared_paths["p%d" % number] = "S/p%d" % number
        readers = [Reader(first, sides["B"], failures, stop), Reader(second, sides["A"], failures, stop)]
        for reader in readers:
            reader.start()
        enough = threading.Event()
        workers = [threading.Thread(target=side.work, args=(OPERATIONS, enough), daemon=True)
                   for side in sides.values()]
        for worker in workers:
            worker.start()
        # The second service killed at random moments while both sides work, and started again.
        kills = random.Random(SEED + 2)
        for number in range(KILLS):
            time.sleep(kills.uniform(3, 15))
            sides["B"].killed.set()
            sides["B"].back.clear()
            readers[1].paused.set()
            second.kill_service()
            print("kill %d of the second service (%.0f s)" % (number + 1, time.monotonic() - began), flush=True)
            note("test", "killed the second service")
            second.start()
            sides["B"].killed.clear()
            sides["B"].back.set()
            readers[1].paused.clear()
        # Some work after the last restart too.
        time.sleep(kills.uniform(3, 10))
        enough.set()
        for worker in workers:
            worker.join(900)
            if worker.is_alive():
                raise Failure("a side's work did not end within 15 minutes")
        print("work done (%.0f s): %d and %d reads of the other side's files; %d and %d files, %d in S" % (
            time.monotonic() - began, readers[0].reads, readers[1].reads, len(sides["A"].files),
            len(sides["B"].files), len(sides["B"].shared_files)), flush=True)
        stop.set()
        for reader in readers:
            reader.join(60)
        for side in sides.values():
            failures += side.failures
        # Both queues empty, then every file as acknowledged on both drives.
        deadline = time.monotonic() + QUEUE_WAIT
        while not (first.queue_empty() and second.queue_empty()):
            if time.monotonic() > deadline:
                raise Failure("the write-back queues did not empty within %d s" % QUEUE_WAIT)
            time.sleep(0.5)
        deadline = time.monotonic() + CONVERGE_WAIT
        for run in (first, second):
            failures += converge("%s's drive" % run.name, run.drive, list(sides.values()),
                                 max(deadline - time.monotonic(), 5))
        # An acknowledged change the queue gave up on is kept in its cache's FailedUploads.
        for run in (first, second):
            given_up = subprocess.run(["find", os.path.join(run.folder, "cache"), "-path", "*FailedUploads*",
                                       "-type", "f"], capture_output=True, text=True).stdout.split()
            if given_up:
                failures.append("%s's cache holds uploads it gave up on: %s" % (
                    run.name, ", ".join(os.path.relpath(p, run.folder) for p in given_up[:10])))
        print("both drives compared (%.0f s)" % (time.monotonic() - began), flush=True)
        # A fresh client: the second service started again on an emptied cache.
        second.stop()
        cache = os.path.join(second.folder, "cache")
        # Kept for a failure's look: its database and its log of operations.
        subprocess.run(["cp", "-a", cache, cache + "-before-the-fresh-client"], check=True)
        subprocess.run(["find", cache, "-mindepth", "1", "-delete"], check=True)
        second.start()
        failures += converge("a fresh client's drive", second.drive, list(sides.values()), 60)
        print("fresh client compared (%.0f s)" % (time.monotonic() - began), flush=True)
    except Failure as failure:
        failures.append(str(failure))
    finally:
        stop.set()
        second.stop()
        first.stop()
        if not failures:
            subprocess.run(["rm", "-rf", work])
    if failures:
        unique = list(dict.fromkeys(failures))
        print("FAIL: %d problem(s) with two services on one disk (seed %d):" % (len(unique), SEED))
        for line in unique[:60]:
            print("  " + line)
        if len(unique) > 60:
            print("  ... and %d more" % (len(unique) - 60))
        reported = " ".join(unique[:60])
        pattern = r"\bs\d+\b" if re.search(r"\bs\d+\b", reported) else r"\bp\d+\b"
        names = set(re.findall(pattern, reported))
        lines = [line for line in JOURNAL if names & set(re.findall(pattern, line)) or "killed" in line]
        if lines:
            print("What the sides did in S with the names above, and the kills:")
            for line in lines[-80:]:
                print("  " + line)
        print("The run folders, their logs and the store are kept in %s." % work)
        sys.exit(1)
    for relative in sorted(SEEN_UNCERTAIN):
        print("%s, written as a kill came and not shown by the restarted drive, stands whole" % relative)
    print("two services test passed (seed %d, %d operations a side, %d kills; CORVANE_TEST_SEED=%d runs it "
          "again)" % (SEED, OPERATIONS, KILLS, SEED))


if __name__ == "__main__":
    main()
