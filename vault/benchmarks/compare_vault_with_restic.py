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
CORVANE_BENCH_SCRATCH, the folder under which the corpus and the restores go (/tmp);
CORVANE_BENCH_BLOCK_LEVEL, the vault's level of block compression (1-12, default the vault's).
--smoke: a corpus of 2 MiB in 60 files, one round and no restic, to show in seconds that
everything runs.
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

    def delete_container(self, name):
        """Deletes every object of the container and then the container (a round's leftovers)."""
        try:
            while True:
                query = urllib.parse.urlencode({"format": "json", "limit": "10000"})
                request = urllib.request.Request(self.url + "/" + name + "?" + query,
                                                 headers={"X-Auth-Token": self.token})
                with urllib.request.urlopen(request, context=self.context) as answer:
                    page = json.loads(answer.read() or b"[]")
                if not page:
                    break
                for entry in page:
                    request = urllib.request.Request(
                        self.url + "/" + name + "/" + urllib.parse.quote(entry["name"]), method="DELETE",
                        headers={"X-Auth-Token": self.token})
                    with urllib.request.urlopen(request, context=self.context):
                        pass
            request = urllib.request.Request(self.url + "/" + name, method="DELETE", headers={"X-Auth-Token": self.token})
            with urllib.request.urlopen(request, context=self.context):
                pass
        except Exception as e:  # the peer is a temporary one: its data goes with it
            print("could not delete %s: %s" % (name, e), file=sys.stderr)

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


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0


def spread(values, form):
    """'median (lowest-highest)' of the values."""
    return (form + " (" + form + "-" + form + ")") % (median(values), min(values), max(values))


def run_round(number, binary, peer_env, env, account, scratch, corpus, uploads, with_restic, seed, percent,
              steps, failures):
    """One round on fresh sides: every step, the vault first in even rounds and restic first in odd
    ones. Returns results[side][step], stored[side][step] and the changed-file count."""
    sides = [Vault(binary, peer_env, corpus, uploads)]
    if with_restic:
        sides.append(Restic(env, account, os.path.join(scratch, "round-%d" % number), corpus))
    order = sides if number % 2 == 0 else list(reversed(sides))
    results = {side.name: {} for side in sides}
    stored = {side.name: {} for side in sides}
    changed = None
    try:
        for step in steps:
            if step == "changed re-run":
                changed = json.loads(subprocess.run([binary, "change", corpus, str(percent), seed], check=True,
                                                    capture_output=True, text=True).stdout)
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
                    failures.append("round %d, %s, %s: %s" % (number + 1, side.name, step, e))
                    continue
                results[side.name][step] = answer
                extra = ""
                if side.name == "vault" and answer.get("steps_ms") and step != "restore":
                    extra = " (" + ", ".join("%s %d ms" % item for item in answer["steps_ms"].items()) + ")"
                print("round %d: %s: %s done in %.2f s%s" % (number + 1, side.name, step, answer["wall"], extra),
                      file=sys.stderr)
    finally:
        for side in sides:
            try:
                side.close()
            except Exception as e:  # the figures are kept; say why the end failed
                print("%s: %s" % (side.name, e), file=sys.stderr)
        if with_restic:
            account.delete_container(sides[-1].bucket)
    return results, stored, changed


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
    rounds = 1 if smoke else max(1, int(os.environ.get("CORVANE_BENCH_ROUNDS", "3")))
    env = load_env(peer_env)
    account = SwiftAccount(env)

    scratch = tempfile.mkdtemp(prefix="corvane-vault-bench-", dir=os.environ.get("CORVANE_BENCH_SCRATCH", "/tmp"))
    steps = ["first backup", "unchanged re-run", "changed re-run", "restore"]
    names = ["vault", "restic"] if with_restic else ["vault"]
    failures = []
    rounds_done = []
    try:
        corpus = os.path.join(scratch, "corpus")
        for number in range(rounds):
            # Each round starts from the generated corpus: the round before changed some files.
            shutil.rmtree(corpus, ignore_errors=True)
            started = time.monotonic()
            generated = json.loads(subprocess.run([binary, "generate", corpus, str(corpus_mib), str(corpus_files),
                                                   seed], check=True, capture_output=True, text=True).stdout)
            print("round %d of %d, %s first; corpus: %d files, %.1f MiB in %d folders (seed %s), written in %.1f s" % (
                number + 1, rounds, names[0] if number % 2 == 0 else names[-1], generated["files"],
                generated["bytes"] / 1048576.0, generated["folders"], seed, time.monotonic() - started),
                file=sys.stderr)
            rounds_done.append(run_round(number, binary, peer_env, env, account, scratch, corpus, uploads,
                                         with_restic, seed, percent, steps, failures))
        megabytes = generated["bytes"] / 1e6
        changed = rounds_done[-1][2]

        print("corpus %d files, %.1f MiB (seed %s); changed re-run after %s files (%g %%) changed; vault upload "
              "threads %d; %d rounds, alternating which side goes first; medians (lowest-highest)" % (
                  generated["files"], generated["bytes"] / 1048576.0, seed,
                  changed["changed"] if changed else "?", percent, uploads, rounds))
        aims = {"first backup": (0.8, 1.0), "unchanged re-run": (0.5, 1.0), "changed re-run": (None, 1.0),
                "restore": (0.8, None)}
        ratios = {}
        missed = []
        for step in steps:
            complete = [r for r in rounds_done if all(step in r[0].get(name, {}) for name in names)]
            if not complete:
                print("%-17s failed in every round: see below" % step)
                continue
            walls = {name: [r[0][name][step]["wall"] for r in complete] for name in names}
            line = "%-17s vault %s s, %s MB/s, cpu %s s" % (
                step, spread(walls["vault"], "%.2f"), spread([megabytes / w for w in walls["vault"]], "%.1f"),
                spread([r[0]["vault"][step]["cpu"] for r in complete], "%.2f"))
            if step in complete[0][1]["vault"]:
                line += ", stored %s MB" % spread([r[1]["vault"][step][1] / 1e6 for r in complete], "%.1f")
            if with_restic:
                times = [r[0]["vault"][step]["wall"] / r[0]["restic"][step]["wall"] for r in complete]
                line += " | restic %s s, cpu %s s" % (spread(walls["restic"], "%.2f"),
                                                       spread([r[0]["restic"][step]["cpu"] for r in complete], "%.2f"))
                if step in complete[0][1]["restic"]:
                    line += ", stored %s MB" % spread([r[1]["restic"][step][1] / 1e6 for r in complete], "%.1f")
                line += " | time %sx" % spread(times, "%.2f")
                ratios[step] = median(times)
                time_aim, byte_aim = aims[step]
                if step in complete[0][1]["vault"] and step in complete[0][1]["restic"]:
                    sizes = [r[1]["vault"][step][1] / float(r[1]["restic"][step][1]) for r in complete]
                    line += ", bytes %sx" % spread(sizes, "%.2f")
                    if step == "first backup":
                        ratios["stored"] = median(sizes)
                    if byte_aim is not None and median(sizes) > byte_aim:
                        missed.append("%s stored bytes" % step)
                if time_aim is not None and median(times) > time_aim:
                    missed.append("%s time" % step)
            print(line)
        for r in rounds_done[-1:]:
            first = r[0].get("vault", {}).get("first backup")
            if first and "chunk_bytes" in first and "first backup" in r[1]["vault"]:
                # Each record has a header of 17 bytes (flags and IV); what the bucket holds beyond
                # the chunks is the database copies, the key file and the disk's own objects.
                total = r[1]["vault"]["first backup"][1]
                headers = first["records"] * 17
                print("vault first backup, last round, stored %.1f MB: block data %.1f MB, record headers and IVs "
                      "%.2f MB (%d records), other objects (database copies, keys) %.2f MB" % (
                          total / 1e6, (first["chunk_bytes"] - headers) / 1e6, headers / 1e6, first["records"],
                          (total - first["chunk_bytes"]) / 1e6))
            run = r[0].get("vault", {}).get("unchanged re-run")
            if run and run.get("steps_ms"):
                print("vault unchanged re-run, last round, by step: " +
                      ", ".join("%s %d ms" % item for item in run["steps_ms"].items()))
        if not with_restic:
            print("restic: not run (%s)" % ("smoke run" if smoke else "--without-restic"))
        elif missed:
            print("aims missed (vault/restic: time <= 0.8 first backup and restore, <= 0.5 unchanged re-run; "
                  "bytes <= 1.0): " + ", ".join(missed))
        else:
            print("every aim met")
        print("MB/s: the corpus's size over the step's wall time (for re-runs: the corpus checked per second); "
              "ratios are taken within one round; a shared machine makes them indicative")
        for failure in failures:
            print("FAILED: " + failure)

        def shown(key):
            return "%.2f" % ratios[key] if key in ratios else "n/a"
        print("RATIOS first=%s unchanged=%s restore=%s stored=%s" % (
            shown("first backup"), shown("unchanged re-run"), shown("restore"), shown("stored")))
        return 1 if failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
