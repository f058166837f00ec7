#!/usr/bin/env python3
"""Sync of many small files: this project's sync run beside rclone bisync, on the same files and
the same Swift peer, in one run.

    compare_sync_with_rclone.py <sync_benchmark binary> <peer env file> [--smoke] [--without-rclone]

sync_benchmark writes the files (CORVANE_BENCH_SYNC_FILES, 10,000 by default; 20 with --smoke)
and syncs them twice to a bucket of its own: a first run that uploads everything and a rerun
with nothing changed. rclone bisync then does the same with a copy of the same files to
another bucket over the peer's S3 API: a first run (--resync) and a rerun. Prints the wall
times and the ratios project / rclone. Only ratios from one run mean anything: the machines
are shared.
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import uuid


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
        self.workdir = os.path.join(scratch, "rclone-work")
        self.env = dict(os.environ,
                        RCLONE_CONFIG_PEER_TYPE="s3",
                        RCLONE_CONFIG_PEER_PROVIDER="Other",
                        RCLONE_CONFIG_PEER_ACCESS_KEY_ID=env["SWIFT_S3_ACCESS_KEY"],
                        RCLONE_CONFIG_PEER_SECRET_ACCESS_KEY=env["SWIFT_S3_SECRET_KEY"],
                        # rclone's S3 client cannot take the test authority: it talks plain HTTP to
                        # the peer, which only makes its figures better.
                        RCLONE_CONFIG_PEER_ENDPOINT="http://%s:%s" % (env["SWIFT_HOST"], env["SWIFT_PROXY_PORT"]),
                        RCLONE_CONFIG_PEER_FORCE_PATH_STYLE="true",
                        RCLONE_CONFIG_PEER_REGION="us-east-1")
        # A CA bundle named for other clients would make its S3 client fail.
        self.env.pop("AWS_CA_BUNDLE", None)
        self.options = ["--config", "/dev/null"]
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


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary, peer_env = arguments
    smoke = "--smoke" in flags
    files = 20 if smoke else int(os.environ.get("CORVANE_BENCH_SYNC_FILES", "10000"))
    env = load_env(peer_env)
    scratch = tempfile.mkdtemp(prefix="corvane-sync-bench-", dir=os.environ.get("CORVANE_BENCH_SCRATCH", "/tmp"))
    try:
        ours_folder = os.path.join(scratch, "ours")
        out = subprocess.run([binary, ours_folder, str(files)], capture_output=True, text=True,
                             env=dict(os.environ, CORVANE_SWIFT_PEER_ENV=peer_env))
        if out.returncode != 0:
            print(out.stdout + out.stderr[-4000:], file=sys.stderr)
            return 1
        ours = json.loads(out.stdout.strip().splitlines()[-1])
        if ours["rerun_planned_bytes"] != 0:
            print("the rerun planned %d bytes" % ours["rerun_planned_bytes"], file=sys.stderr)
            return 1
        result = {"files": files, "project_first_s": ours["first_seconds"], "project_rerun_s": ours["rerun_seconds"]}
        if "--without-rclone" not in flags and shutil.which("rclone") is not None:
            theirs_folder = os.path.join(scratch, "theirs")
            shutil.copytree(ours_folder, theirs_folder, ignore=shutil.ignore_patterns(".sync.db*"))
            rclone = Rclone(env, scratch)
            result["rclone_first_s"] = round(rclone.bisync(theirs_folder, True), 3)
            result["rclone_rerun_s"] = round(rclone.bisync(theirs_folder, False), 3)
            result["ratio_first"] = round(result["project_first_s"] / max(result["rclone_first_s"], 1e-6), 3)
            result["ratio_rerun"] = round(result["project_rerun_s"] / max(result["rclone_rerun_s"], 1e-6), 3)
        elif "--without-rclone" not in flags:
            print("rclone is not installed (scripts/install-deps): measuring the project alone", file=sys.stderr)
        print(json.dumps(result))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
