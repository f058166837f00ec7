#!/usr/bin/env python3
"""Sync of many small files: this project's sync run beside rclone bisync, on the same files and
the same Swift peer, in one run.

    compare_sync_with_rclone.py <sync_benchmark binary> <peer env file> [--smoke] [--without-rclone]

The corpus is CORVANE_BENCH_SYNC_FILES small files (10,000 by default; 20 with --smoke), made
once by sync_benchmark and copied (with their times) into a fresh folder for each side and
round. Rounds (CORVANE_BENCH_ROUNDS, 3 by default; 1 with --smoke) alternate which side goes
first. Each round, on a bucket of each side's own:

  first   the first sync of the folder (the project: "sync_benchmark first"; rclone: bisync
          --resync)
  warm    the project's unchanged re-run in the process that ran the first sync
  cold    the project's unchanged re-run from a fresh process that keeps only what a restart
          keeps (the folder with its state database, the disk's cache): "sync_benchmark cold",
          timed from opening the disk to the end of the run; this is the figure a user meets
  rerun   rclone's unchanged re-run (bisync), always a fresh process

Both sides talk HTTPS to the peer's TLS proxy and trust its test authority (rclone through
--ca-cert). rclone runs with the flags printed under "rclone flags"; its S3 remote is given in
the environment (type s3, provider Other, path-style requests). Both results are checked by
reading the content back, after the timed runs: the project's cold run reads every file back
from the disk, and `rclone check --download` compares every stored file with the folder.

Prints each figure's median and range, and last a line
    RATIOS first=<project / rclone> cold=<...> warm=<...> cold_s=<seconds> warm_s=<seconds>
of the medians (below 1: the project is faster). Only ratios from one run mean anything: the
machines are shared.
"""
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

# What rclone is asked to do, besides naming the folder, the remote and its work folder.
RCLONE_FLAGS = ["--config", "/dev/null"]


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


class Rclone:
    def __init__(self, env, scratch):
        self.bucket = "rclone-" + uuid.uuid4().hex[:12]
        self.workdir = os.path.join(scratch, "rclone-work-" + self.bucket)
        self.env = dict(os.environ,
                        RCLONE_CONFIG_PEER_TYPE="s3",
                        RCLONE_CONFIG_PEER_PROVIDER="Other",
                        RCLONE_CONFIG_PEER_ACCESS_KEY_ID=env["SWIFT_S3_ACCESS_KEY"],
                        RCLONE_CONFIG_PEER_SECRET_ACCESS_KEY=env["SWIFT_S3_SECRET_KEY"],
                        RCLONE_CONFIG_PEER_ENDPOINT="https://%s:%s" % (env["SWIFT_HOST"], env["SWIFT_TLS_PORT"]),
                        RCLONE_CONFIG_PEER_FORCE_PATH_STYLE="true",
                        RCLONE_CONFIG_PEER_REGION="us-east-1")
        # A CA bundle named for other clients would make its S3 client fail.
        self.env.pop("AWS_CA_BUNDLE", None)
        self.options = RCLONE_FLAGS + ["--ca-cert", env["SWIFT_CA_CERT"]]
        self.run(["mkdir", "peer:" + self.bucket])

    def run(self, arguments):
        out = subprocess.run(["rclone"] + self.options + arguments, env=self.env, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("rclone %s failed (%d): %s" % (arguments[0], out.returncode, out.stderr.strip()[-2000:]))

    def bisync(self, folder, first):
        arguments = ["bisync", folder, "peer:%s/Sync" % self.bucket, "--workdir", self.workdir]
        if first:
            arguments.append("--resync")
        start = time.monotonic()
        self.run(arguments)
        return time.monotonic() - start

    def check(self, folder):
        self.run(["check", folder, "peer:%s/Sync" % self.bucket, "--download"])


def call(binary, arguments, peer_env):
    out = subprocess.run([binary] + arguments, capture_output=True, text=True,
                         env=dict(os.environ, CORVANE_SWIFT_PEER_ENV=peer_env))
    if out.returncode != 0:
        raise RuntimeError("sync_benchmark %s failed: %s" % (arguments[0], (out.stdout + out.stderr)[-4000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def fresh_copy(corpus, folder):
    shutil.copytree(corpus, folder, ignore=shutil.ignore_patterns(".sync.db*"))
    return folder


def project_round(binary, peer_env, corpus, scratch, files):
    name = uuid.uuid4().hex[:8]
    folder = fresh_copy(corpus, os.path.join(scratch, "ours-" + name))
    state = os.path.join(scratch, "state-" + name)
    os.makedirs(state)
    first = call(binary, ["first", folder, state], peer_env)
    cold = call(binary, ["cold", folder, state], peer_env)
    if first["warm_planned_bytes"] != 0 or cold["cold_planned_bytes"] != 0:
        raise RuntimeError("an unchanged re-run planned work: %s %s" % (first, cold))
    if cold["checked_files"] != files:
        raise RuntimeError("the project's store was checked for %d of %d files" % (cold["checked_files"], files))
    return {"first": first["first_seconds"], "warm": first["warm_seconds"], "cold": cold["cold_seconds"]}


def rclone_round(env, corpus, scratch):
    folder = fresh_copy(corpus, os.path.join(scratch, "theirs-" + uuid.uuid4().hex[:8]))
    rclone = Rclone(env, scratch)
    result = {"first": rclone.bisync(folder, True), "rerun": rclone.bisync(folder, False)}
    rclone.check(folder)
    return result


def summary(values):
    return "%.3f [%.3f-%.3f]" % (statistics.median(values), min(values), max(values))


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary, peer_env = arguments
    smoke = "--smoke" in flags
    files = 20 if smoke else int(os.environ.get("CORVANE_BENCH_SYNC_FILES", "10000"))
    rounds = 1 if smoke else int(os.environ.get("CORVANE_BENCH_ROUNDS", "3"))
    with_rclone = "--without-rclone" not in flags and shutil.which("rclone") is not None
    if "--without-rclone" not in flags and not with_rclone:
        print("rclone is not installed (scripts/install-deps): measuring the project alone", file=sys.stderr)
    env = load_env(peer_env)
    scratch = tempfile.mkdtemp(prefix="corvane-sync-bench-", dir=os.environ.get("CORVANE_BENCH_SCRATCH", "/tmp"))
    try:
        corpus = os.path.join(scratch, "corpus")
        call(binary, ["generate", corpus, str(files)], peer_env)
        ours, theirs = [], []
        for number in range(rounds):
            # Alternate who goes first, so that neither always meets a fresher peer.
            if number % 2 == 1 and with_rclone:
                theirs.append(rclone_round(env, corpus, scratch))
            ours.append(project_round(binary, peer_env, corpus, scratch, files))
            if number % 2 == 0 and with_rclone:
                theirs.append(rclone_round(env, corpus, scratch))
            print("round %d of %d done" % (number + 1, rounds), file=sys.stderr)

        print("%d rounds, %d files; seconds, median [range]" % (rounds, files))
        for key in ("first", "warm", "cold"):
            print("project %-6s %s" % (key, summary([r[key] for r in ours])))
        if not with_rclone:
            print("RATIOS cold_s=%.3f warm_s=%.3f" % (statistics.median(r["cold"] for r in ours),
                                                      statistics.median(r["warm"] for r in ours)))
            return 0
        for key in ("first", "rerun"):
            print("rclone  %-6s %s" % (key, summary([r[key] for r in theirs])))
        print("rclone flags: %s --ca-cert <peer authority>; bisync [--resync on the first run] --workdir <folder>" %
              " ".join(RCLONE_FLAGS))
        median = {key: statistics.median(r[key] for r in ours) for key in ("first", "warm", "cold")}
        rclone_first = statistics.median(r["first"] for r in theirs)
        rclone_rerun = statistics.median(r["rerun"] for r in theirs)
        print("RATIOS first=%.3f cold=%.3f warm=%.3f cold_s=%.3f warm_s=%.3f" % (
            median["first"] / rclone_first, median["cold"] / rclone_rerun, median["warm"] / rclone_rerun,
            median["cold"], median["warm"]))
        return 0
    except RuntimeError as error:
        print("sync benchmark: %s" % error, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
