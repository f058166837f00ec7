#!/usr/bin/python3
"""compare_with_peer.py <disk_workload binary> <peer.env> [rounds]

Runs the same work through this project's online disk and through an s3fs mount of the same
Swift peer, round after round, and prints for each step the median and the range over the
rounds and the ratio project / s3fs of the medians (above 1: the project is faster).

The work, on a fresh bucket for each side and round:
  write_large      one large file written (s3fs: written, then fsync and close)
  read_large       the large file read back (s3fs: from a fresh mount, so nothing is cached)
  create_small     small files created in one folder, each written and closed
  list_small_cold  the folder listed with every entry's size and time, from a fresh mount / a
                   disk object with an empty cache
  read_small       every small file read back

The project side is disk/benchmarks/DiskWorkload.cpp: an encrypted 2.0 disk with the file cache
bypassed. s3fs stores plain objects and is given no local cache. Both talk HTTPS to the same
TLS proxy of the peer. CPU seconds are the project process's own and the s3fs daemon's.

Sizes come from the environment: CORVANE_BENCH_LARGE_MIB (1024), CORVANE_BENCH_SMALL_COUNT
(1000), CORVANE_BENCH_SMALL_BYTES (4096).
"""

import json
import os
import shlex
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

STEPS = ["write_large", "read_large", "create_small", "list_small_cold", "read_small"]
BLOCK = 1 << 20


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


def make_container(env, name):
    """Creates a bucket through the native API (s3fs does not create one)."""
    context = ssl.create_default_context(cafile=env["SWIFT_CA_CERT"])
    request = urllib.request.Request(env["SWIFT_AUTH_URL"], headers={
        "X-Storage-User": env["SWIFT_USER"], "X-Storage-Pass": env["SWIFT_KEY"]})
    with urllib.request.urlopen(request, context=context) as answer:
        token = answer.headers["X-Auth-Token"]
        url = answer.headers["X-Storage-Url"]
    request = urllib.request.Request(url + "/" + name, method="PUT", headers={"X-Auth-Token": token})
    with urllib.request.urlopen(request, context=context):
        pass


def cpu_of(pid):
    """User and system seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class S3fsMount:
    def __init__(self, env, bucket, folder):
        self.env, self.bucket, self.folder = env, bucket, folder

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        environment = dict(os.environ, AWSACCESSKEYID=self.env["SWIFT_S3_ACCESS_KEY"],
                           AWSSECRETACCESSKEY=self.env["SWIFT_S3_SECRET_KEY"])
        url = "https://%s:%s" % (self.env["SWIFT_HOST"], self.env["SWIFT_TLS_PORT"])
        subprocess.run(["s3fs", self.bucket, self.folder, "-o", "url=" + url, "-o", "use_path_request_style",
                        "-o", "no_check_certificate", "-o", "ssl_verify_hostname=0", "-o", "dbglevel=warn"],
                       env=environment, check=True)
        deadline = time.time() + 30
        while not os.path.ismount(self.folder):
            if time.time() > deadline:
                raise RuntimeError("s3fs did not mount " + self.folder)
            time.sleep(0.05)
        out = subprocess.run(["pgrep", "-n", "-f", "s3fs %s %s" % (self.bucket, self.folder)],
                             capture_output=True, text=True, check=True)
        self.pid = int(out.stdout.split()[0])
        return self

    def cpu(self):
        return cpu_of(self.pid)

    def __exit__(self, *exc):
        subprocess.run(["fusermount", "-u", self.folder], check=False)
        deadline = time.time() + 30
        while os.path.ismount(self.folder) and time.time() < deadline:
            time.sleep(0.05)


def pattern(size, text):
    unit = text.encode()
    return (unit * (size // len(unit) + 1))[:size]


def timed(mount, work):
    wall, cpu = time.monotonic(), mount.cpu()
    work()
    return {"wall": time.monotonic() - wall, "cpu": mount.cpu() - cpu}


def s3fs_round(env, sizes, scratch):
    bucket = "s3fs-" + uuid.uuid4().hex[:12]
    make_container(env, bucket)
    folder = os.path.join(scratch, bucket)
    result = {}
    block = pattern(BLOCK, "benchmark content 0123456789abcdef")
    small = pattern(sizes["small_bytes"], "small file content")

    def write_large():
        with open(os.path.join(folder, "big.bin"), "wb", buffering=0) as f:
            left = sizes["large_bytes"]
            while left > 0:
                left -= f.write(block[:min(left, BLOCK)])
            os.fsync(f.fileno())

    def read_large():
        total = 0
        with open(os.path.join(folder, "big.bin"), "rb", buffering=0) as f:
            while True:
                piece = f.read(BLOCK)
                if not piece:
                    break
                total += len(piece)
        if total != sizes["large_bytes"]:
            raise RuntimeError("s3fs: the large file came back short")

    def create_small():
        os.mkdir(os.path.join(folder, "small"))
        for i in range(sizes["small_count"]):
            with open(os.path.join(folder, "small", "file-%d.txt" % i), "wb") as f:
                f.write(small)

    def list_small():
        names = os.listdir(os.path.join(folder, "small"))
        for name in names:
            os.stat(os.path.join(folder, "small", name))
        if len(names) != sizes["small_count"]:
            raise RuntimeError("s3fs: the cold listing is incomplete")

    def read_small():
        for i in range(sizes["small_count"]):
            with open(os.path.join(folder, "small", "file-%d.txt" % i), "rb") as f:
                if len(f.read()) != sizes["small_bytes"]:
                    raise RuntimeError("s3fs: a small file came back short")

    with S3fsMount(env, bucket, folder) as mount:
        result["write_large"] = timed(mount, write_large)
    with S3fsMount(env, bucket, folder) as mount:
        result["read_large"] = timed(mount, read_large)
        result["create_small"] = timed(mount, create_small)
    with S3fsMount(env, bucket, folder) as mount:
        result["list_small_cold"] = timed(mount, list_small)
        result["read_small"] = timed(mount, read_small)
    return result


def project_round(binary, peer_env, sizes):
    out = subprocess.run([binary, str(sizes["large_bytes"] >> 20), str(sizes["small_count"]),
                          str(sizes["small_bytes"])],
                         env=dict(os.environ, CORVANE_SWIFT_PEER_ENV=peer_env),
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("disk_workload failed: " + out.stderr.strip())
    return json.loads(out.stdout.strip().splitlines()[-1])


def rate(step, sizes, seconds):
    """MB/s for the large file, files/s for the small ones."""
    if step.endswith("_large"):
        return sizes["large_bytes"] / 1e6 / seconds
    return sizes["small_count"] / seconds


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, peer_env = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    env = load_env(peer_env)
    sizes = {"large_bytes": int(os.environ.get("CORVANE_BENCH_LARGE_MIB", "1024")) << 20,
             "small_count": int(os.environ.get("CORVANE_BENCH_SMALL_COUNT", "1000")),
             "small_bytes": int(os.environ.get("CORVANE_BENCH_SMALL_BYTES", "4096"))}
    project, peer = [], []
    with tempfile.TemporaryDirectory(prefix="corvane-s3fs-") as scratch:
        for number in range(rounds):
            # Alternate who goes first, so that neither always meets a fresher peer.
            if number % 2 == 0:
                project.append(project_round(binary, peer_env, sizes))
                peer.append(s3fs_round(env, sizes, scratch))
            else:
                peer.append(s3fs_round(env, sizes, scratch))
                project.append(project_round(binary, peer_env, sizes))
            print("round %d of %d done" % (number + 1, rounds), file=sys.stderr)

    print("%d rounds; large file %d MiB, %d small files of %d bytes" % (
        rounds, sizes["large_bytes"] >> 20, sizes["small_count"], sizes["small_bytes"]))
    print("%-16s %-7s %24s %24s %8s" % ("step", "unit", "project median [range]", "s3fs median [range]", "ratio"))
    for step in STEPS:
        ours = [rate(step, sizes, r[step]["wall"]) for r in project]
        theirs = [rate(step, sizes, r[step]["wall"]) for r in peer]
        unit = "MB/s" if step.endswith("_large") else "files/s"
        print("%-16s %-7s %10.1f [%5.1f-%5.1f] %10.1f [%5.1f-%5.1f] %7.2fx" % (
            step, unit, statistics.median(ours), min(ours), max(ours), statistics.median(theirs), min(theirs),
            max(theirs), statistics.median(ours) / statistics.median(theirs)))
    gib = sizes["large_bytes"] / float(1 << 30)
    print("CPU seconds per GiB written: project %.2f, s3fs %.2f (medians)" % (
        statistics.median(r["write_large"]["cpu"] for r in project) / gib,
        statistics.median(r["write_large"]["cpu"] for r in peer) / gib))
    print("CPU seconds per GiB read:    project %.2f, s3fs %.2f (medians)" % (
        statistics.median(r["read_large"]["cpu"] for r in project) / gib,
        statistics.median(r["read_large"]["cpu"] for r in peer) / gib))
    return 0


if __name__ == "__main__":
    sys.exit(main())
