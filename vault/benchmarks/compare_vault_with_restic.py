#!/usr/bin/python3
"""compare_vault_with_restic.py <vault_backup_benchmark binary> <peer.env> [--smoke] [--without-restic]

Backs one generated corpus up into a vault of this project and into a restic repository, both
on the same Swift peer (restic over the peer's S3 API, the vault through an encrypted 2.0 disk on
the same S3 API, both over TLS), in one run, then restores it from both, and prints for every
step the wall-clock seconds, MB/s, CPU seconds, the bytes each side holds on the peer, and the
ratios vault / restic (below 1: the vault is faster or smaller).

The steps, each side in turn (who goes first alternates, and the page cache's dirty pages are
written out before each step, so neither side pays for the other's writes):
  first backup      the whole corpus into an empty vault / repository
  unchanged re-run  the same corpus again
  changed re-run    after CORVANE_BENCH_CHANGED_PERCENT % of the files changed
  restore           the newest backup into an empty folder, then compared with the corpus
                    byte for byte (outside the timing); a difference fails the run

Stored bytes are what the peer's container listing says each bucket holds after the step
(chunks, database copies and key file of the vault; packs, indexes, snapshots and keys of
restic). restic keeps its cache in a folder of the run, as a user's restic would between runs;
the vault keeps its local database in its disk's cache folder.

Sizes from the environment: CORVANE_BENCH_CORPUS_MIB (1024), CORVANE_BENCH_CORPUS_FILES
(20000), CORVANE_BENCH_CHANGED_PERCENT (1), CORVANE_BENCH_SEED (1); CORVANE_BENCH_UPLOADS (5,
the vault job's "multipleUploads", as many as restic's default S3 connections);
CORVANE_BENCH_SCRATCH, the folder under which the corpus and the restores go (/tmp).
--smoke: a corpus of 2 MiB in 60 files and no restic, to show in seconds that everything runs.
"""

import json
import os
import resource
import shlex
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import uuid

RESTIC_PASSWORD = "benchmark password"


def load_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                parts = shlex.split(value)
                values[key] = parts[0] if parts else ""
    return values


class SwiftAccount:
    """The peer's native API: makes containers and tells what one holds."""

    def __init__(self, env):
        self.context = ssl.create_default_context(cafile=env["SWIFT_CA_CERT"])
        request = urllib.request.Request(env["SWIFT_AUTH_URL"], headers={
            "X-Storage-User": env["SWIFT_USER"], "X-Storage-Pass": env["SWIFT_KEY"]})
        with urllib.request.urlopen(request, context=self.context) as answer:
            self.token = answer.headers["X-Auth-Token"]
            self.url = answer.headers["X-Storage-Url"]

    def make_container(self, name):
        request = urllib.request.Request(self.url + "/" + name, method="PUT", headers={"X-Auth-Token": self.token})
        with urllib.request.urlopen(request, context=self.context):
            pass

    def stored(self, name):
        """(objects, bytes) of the container, from its full listing."""
        count, total, marker = 0, 0, ""
        while True:
            query = urllib.parse.urlencode({"format": "json", "limit": "10000", "marker": marker})
            request = urllib.request.Request(self.url + "/" + name + "?" + query, headers={"X-Auth-Token": self.token})
            with urllib.request.urlopen(request, context=self.context) as answer:
                page = json.loads(answer.read() or b"[]")
            if not page:
                return count, total
            count += len(page)
            total += sum(entry["bytes"] for entry in page)
            marker = page[-1]["name"]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Vault:
    """The project's side: one vault_backup_benchmark engine process for the whole run."""

    name = "vault"

    def __init__(self, binary, peer_env, corpus, uploads):
        self.corpus = corpus
        self.process = subprocess.Popen([binary, "engine", corpus, str(uploads)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, CORVANE_SWIFT_PEER_ENV=peer_env))
        self.bucket = self.answer()["bucket"]

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("vault_backup_benchmark ended early (exit %s)" % self.process.wait())
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("vault: " + answer["error"])
        return answer

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.answer()

    def backup(self):
        return self.command("backup")

    def restore(self, target):
        os.makedirs(target)
        answer = self.command("restore " + target)
        # The engine restores the corpus folder itself below the target.
        answer["restored"] = os.path.join(target, os.path.basename(self.corpus))
        return answer

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            if self.process.wait(timeout=300) != 0:
                raise RuntimeError("vault_backup_benchmark failed at its end")


class Restic:
    """restic over the peer's S3 API, with a cache folder of its own."""

    name = "restic"

    def __init__(self, env, account, scratch, corpus):
        self.corpus = corpus
        self.bucket = "restic-" + uuid.uuid4().hex[:12]
        account.make_container(self.bucket)
        self.cache = os.path.join(scratch, "restic-cache")
        self.env = dict(os.environ, RESTIC_PASSWORD=RESTIC_PASSWORD,
                        RESTIC_REPOSITORY="s3:https://%s:%s/%s" % (env["SWIFT_HOST"], env["SWIFT_TLS_PORT"],
                                                                   self.bucket),
                        AWS_ACCESS_KEY_ID=env["SWIFT_S3_ACCESS_KEY"], AWS_SECRET_ACCESS_KEY=env["SWIFT_S3_SECRET_KEY"])
        self.options = ["--cacert", env["SWIFT_CA_CERT"], "--cache-dir", self.cache, "--quiet"]
        self.run(["init", "--repository-version", "2"])

    def run(self, arguments):
        out = subprocess.run(["restic"] + self.options + arguments, env=self.env, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("restic %s failed (%d): %s" % (arguments[0], out.returncode, out.stderr.strip()))

    def timed(self, arguments):
        wall, cpu = time.monotonic(), children_cpu()
        self.run(arguments)
        return {"wall": time.monotonic() - wall, "cpu": children_cpu() - cpu}

    def backup(self):
        return self.timed(["backup", self.corpus])

    def restore(self, target):
        answer = self.timed(["restore", "latest", "--target", target])
        # restic puts the snapshot's absolute paths below the target.
        answer["restored"] = os.path.join(target, self.corpus.lstrip("/"))
        return answer

    def close(self):
        pass


def compare_trees(corpus, restored):
    """Differences between the corpus and its restored copy (content, size, time, names)."""
    problems = []
    for folder, folders, files in os.walk(corpus):
        if len(problems) > 20:
            break
        relative = os.path.relpath(folder, corpus)
        other = os.path.normpath(os.path.join(restored, relative))
        if not os.path.isdir(other):
            problems.append("missing folder " + relative)
            continue
        expected = sorted(folders + files)
        found = sorted(os.listdir(other))
        if expected != found:
            problems.append("%s holds %s instead of %s" % (relative, sorted(set(found) - set(expected))[:3],
                                                           sorted(set(expected) - set(found))[:3]))
        for name in files:
            a, b = os.path.join(folder, name), os.path.join(other, name)
            if not os.path.isfile(b) or os.path.islink(b):
                continue
            sa, sb = os.lstat(a), os.lstat(b)
            if sa.st_size != sb.st_size or int(sa.st_mtime) != int(sb.st_mtime):
                problems.append("%s: size %d time %d, restored size %d time %d" % (
                    os.path.join(relative, name), sa.st_size, sa.st_mtime, sb.st_size, sb.st_mtime))
                continue
            with open(a, "rb") as fa, open(b, "rb") as fb:
                while True:
                    pa, pb = fa.read(1 << 20), fb.read(1 << 20)
                    if pa != pb:
                        problems.append(os.path.join(relative, name) + ": content differs")
                        break
                    if not pa:
                        break
    return problems


def settle():
    """Writes dirty pages out, so that a step does not pay for the one before."""
    os.sync()


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = set(a for a in sys.argv[1:] if a.startswith("--"))
    if len(arguments) != 2 or flags - {"--smoke", "--without-restic"}:
        print(__doc__, file=sys.stderr)
        return 2
    binary, peer_env = arguments
    smoke = "--smoke" in flags
    with_restic = not smoke and "--without-restic" not in flags
    if with_restic and shutil.which("restic") is None:
        print("restic is not installed (scripts/install-deps installs it); --without-restic measures the vault alone",
              file=sys.stderr)
        return 2
    corpus_mib = 2.0 if smoke else float(os.environ.get("CORVANE_BENCH_CORPUS_MIB", "1024"))
    corpus_files = 60 if smoke else int(os.environ.get("CORVANE_BENCH_CORPUS_FILES", "20000"))
    percent = float(os.environ.get("CORVANE_BENCH_CHANGED_PERCENT", "1"))
    seed = os.environ.get("CORVANE_BENCH_SEED", "1")
    uploads = int(os.environ.get("CORVANE_BENCH_UPLOADS", "5"))
    env = load_env(peer_env)
    account = SwiftAccount(env)

    scratch = tempfile.mkdtemp(prefix="corvane-vault-bench-", dir=os.environ.get("CORVANE_BENCH_SCRATCH", "/tmp"))
    sides = []
    try:
        corpus = os.path.join(scratch, "corpus")
        started = time.monotonic()
        generated = json.loads(subprocess.run([binary, "generate", corpus, str(corpus_mib), str(corpus_files), seed],
                                              check=True, capture_output=True, text=True).stdout)
        print("corpus: %d files, %.1f MiB in %d folders (seed %s), written in %.1f s" % (
            generated["files"], generated["bytes"] / 1048576.0, generated["folders"], seed,
            time.monotonic() - started), file=sys.stderr)
        megabytes = generated["bytes"] / 1e6

        sides.append(Vault(binary, peer_env, corpus, uploads))
        if with_restic:
            sides.append(Restic(env, account, scratch, corpus))
        results = {side.name: {} for side in sides}
        stored = {side.name: {} for side in sides}
        changed = None
        failures = []

        steps = ["first backup", "unchanged re-run", "changed re-run", "restore"]
        for number, step in enumerate(steps):
            if step == "changed re-run":
                changed = json.loads(subprocess.run([binary, "change", corpus, str(percent), seed], check=True,
                                                    capture_output=True, text=True).stdout)
            order = sides if number % 2 == 0 else list(reversed(sides))
            for side in order:
                settle()
                try:
                    if step == "restore":
                        target = os.path.join(scratch, "restore-" + side.name)
                        answer = side.restore(target)
                        problems = compare_trees(corpus, answer["restored"])
                        shutil.rmtree(target)
                        if problems:
                            raise RuntimeError("restored a different tree: " + "; ".join(problems[:5]))
                    else:
                        answer = side.backup()
                        stored[side.name][step] = account.stored(side.bucket)
                except Exception as e:  # the other steps still run; the failure is told below
                    failures.append("%s, %s: %s" % (side.name, step, e))
                    continue
                results[side.name][step] = answer
                print("%s: %s done in %.2f s" % (side.name, step, answer["wall"]), file=sys.stderr)

        print("corpus %d files, %.1f MiB (seed %s); changed re-run after %d files (%g %%) changed; "
              "vault upload threads %d" % (generated["files"], generated["bytes"] / 1048576.0, seed,
                                          changed["changed"], percent, uploads))
        header = "%-17s %9s %9s %8s %11s" % ("step", "vault s", "MB/s", "cpu s", "stored MB")
        if with_restic:
            header += " | %9s %9s %8s %11s | %7s %7s %s" % ("restic s", "MB/s", "cpu s", "stored MB", "time",
                                                              "bytes", "aim (vault/restic)")
        print(header)
        aims = {"first backup": (0.8, 1.0), "unchanged re-run": (0.5, 1.0), "changed re-run": (None, 1.0),
                "restore": (0.8, None)}
        missed = []
        for step in steps:
            if any(step not in results[side.name] for side in sides):
                print("%-17s %s" % (step, "failed: see below"))
                continue
            ours = results["vault"][step]
            line = "%-17s %9.2f %9.1f %8.2f %11s" % (
                step, ours["wall"], megabytes / ours["wall"], ours["cpu"],
                "%.1f" % (stored["vault"][step][1] / 1e6) if step in stored["vault"] else "-")
            if with_restic:
                theirs = results["restic"][step]
                time_ratio = ours["wall"] / theirs["wall"]
                byte_ratio = None
                if step in stored["restic"]:
                    byte_ratio = stored["vault"][step][1] / float(stored["restic"][step][1])
                time_aim, byte_aim = aims[step]
                verdicts = []
                if time_aim is not None:
                    verdicts.append("time <= %.1f %s" % (time_aim, "met" if time_ratio <= time_aim else "MISSED"))
                    if time_ratio > time_aim:
                        missed.append("%s time" % step)
                if byte_aim is not None and byte_ratio is not None:
                    verdicts.append("bytes <= %.1f %s" % (byte_aim, "met" if byte_ratio <= byte_aim else "MISSED"))
                    if byte_ratio > byte_aim:
                        missed.append("%s stored bytes" % step)
                line += " | %9.2f %9.1f %8.2f %11s | %6.2fx %7s %s" % (
                    theirs["wall"], megabytes / theirs["wall"], theirs["cpu"],
                    "%.1f" % (stored["restic"][step][1] / 1e6) if step in stored["restic"] else "-", time_ratio,
                    "%.2fx" % byte_ratio if byte_ratio is not None else "-", ", ".join(verdicts))
            print(line)
        for side in sides:
            if "changed re-run" in stored[side.name]:
                objects, total = stored[side.name]["changed re-run"]
                print("%s holds %d objects, %.1f MB, after the three backups" % (side.name, objects, total / 1e6))
        if not with_restic:
            print("restic: not run (%s)" % ("smoke run" if smoke else "--without-restic"))
        elif missed:
            print("aims missed: " + ", ".join(missed))
        else:
            print("every aim met")
        print("MB/s: the corpus's size over the step's wall time (for re-runs: the corpus checked per second); "
              "one run on a shared machine: the ratios are indicative")
        for failure in failures:
            print("FAILED: " + failure)
        return 1 if failures else 0
    finally:
        for side in sides:
            try:
                side.close()
            except Exception as e:  # the figures are printed already; say why the end failed
                print("%s: %s" % (side.name, e), file=sys.stderr)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
