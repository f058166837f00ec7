#!/usr/bin/python3
"""compare_fuse_with_s3fs.py <fuse_workload binary> <peer.env> [rounds]

Runs the same work through this project's mounted network drive (fuse_workload: an encrypted
2.0 disk under the write-back layer, mounted through FUSE) and through an s3fs mount of the same
Swift peer, round after round, alternating which side goes first, and prints for each figure the
median and the range over the rounds and the ratio of the medians.

Both sides end in the same state and are timed to it:
  large write   until the data is stored: s3fs's write with fsync and close uploads it; the
                drive's is timed until its write-back queue has drained (write_large_stored);
                the time until the drive's close returned is reported beside it
  large read    from a fresh mount with nothing cached
  small files   readable through the mount (each created, written and closed), and stored:
                for s3fs both are the same moment (it uploads at close); the drive's upload
                continues in its queue afterwards (small_stored)
Every read checks the content against what was written; the drive's reads come from a fresh
mount with an empty cache, so they also prove that its drained queue stored the data. Both sides
talk HTTPS to the peer's TLS proxy.

The last line reads
    RATIOS write_stored=<s3fs time / drive time> read=<s3fs / drive>
           small_readable=<drive time / s3fs time> small_stored=<drive / s3fs>
(on one line): above 1 is faster for the first two, below 1 for the two small-file figures.

Sizes come from the environment: CORVANE_BENCH_LARGE_MIB (1024), CORVANE_BENCH_SMALL_COUNT
(1000), CORVANE_BENCH_SMALL_BYTES (4096).
"""

import os
import statistics
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "disk", "benchmarks"))
import compare_with_peer as peer  # noqa: E402


def read_checked(path, unit, size):
    """Reads a file through a mount and checks it is <unit> repeated to <size> bytes."""
    expected = (unit * (size // max(len(unit), 1) + 1))[:size]
    with open(path, "rb", buffering=0) as f:
        at = 0
        while True:
            piece = f.read(peer.BLOCK)
            if not piece:
                break
            if piece != expected[at:at + len(piece)]:
                raise RuntimeError("s3fs: %s differs from what was written at %d" % (path, at))
            at += len(piece)
    if at != size:
        raise RuntimeError("s3fs: %s came back short" % path)


def s3fs_round(env, sizes, scratch):
    bucket = "s3fs-" + uuid.uuid4().hex[:12]
    peer.make_container(env, bucket)
    folder = os.path.join(scratch, bucket)
    block = peer.pattern(peer.BLOCK, "benchmark content 0123456789abcdef")
    small = peer.pattern(sizes["small_bytes"], "small file content")
    result = {}

    def write_large():
        with open(os.path.join(folder, "big.bin"), "wb", buffering=0) as f:
            left = sizes["large_bytes"]
            while left > 0:
                left -= f.write(block[:min(left, peer.BLOCK)])
            os.fsync(f.fileno())

    def create_small():
        os.mkdir(os.path.join(folder, "small"))
        for i in range(sizes["small_count"]):
            with open(os.path.join(folder, "small", "file-%d.txt" % i), "wb") as f:
                f.write(small)

    def read_small():
        for i in range(sizes["small_count"]):
            read_checked(os.path.join(folder, "small", "file-%d.txt" % i), small, sizes["small_bytes"])

    with peer.S3fsMount(env, bucket, folder) as mount:
        result["write_large"] = peer.timed(mount, write_large)
    with peer.S3fsMount(env, bucket, folder) as mount:
        result["read_large"] = peer.timed(
            mount, lambda: read_checked(os.path.join(folder, "big.bin"), block, sizes["large_bytes"]))
        result["create_small"] = peer.timed(mount, create_small)
    with peer.S3fsMount(env, bucket, folder) as mount:
        result["read_small"] = peer.timed(mount, read_small)
    return result


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, peer_env = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    env = peer.load_env(peer_env)
    sizes = {"large_bytes": int(os.environ.get("CORVANE_BENCH_LARGE_MIB", "1024")) << 20,
             "small_count": int(os.environ.get("CORVANE_BENCH_SMALL_COUNT", "1000")),
             "small_bytes": int(os.environ.get("CORVANE_BENCH_SMALL_BYTES", "4096"))}
    project, theirs = [], []
    with tempfile.TemporaryDirectory(prefix="corvane-s3fs-") as scratch:
        for number in range(rounds):
            # Alternate who goes first, so that neither always meets a fresher peer.
            if number % 2 == 0:
                project.append(peer.project_round(binary, peer_env, sizes))
                theirs.append(s3fs_round(env, sizes, scratch))
            else:
                theirs.append(s3fs_round(env, sizes, scratch))
                project.append(peer.project_round(binary, peer_env, sizes))
            print("round %d of %d done" % (number + 1, rounds), file=sys.stderr)

    def seconds(results, step):
        return [r[step]["wall"] for r in results]

    def summary(values):
        return "%9.3f [%.3f-%.3f]" % (statistics.median(values), min(values), max(values))

    # (figure, the drive's step, s3fs's step): the same end state on both sides.
    figures = [("write until stored", "write_large_stored", "write_large"),
               ("write until close", "write_large", "write_large"),
               ("read large", "read_large", "read_large"),
               ("small readable", "create_small", "create_small"),
               ("small stored", "small_stored", "create_small"),
               ("small read back", "read_small", "read_small")]
    print("%d rounds; large file %d MiB, %d small files of %d bytes; seconds, median [range]" % (
        rounds, sizes["large_bytes"] >> 20, sizes["small_count"], sizes["small_bytes"]))
    print("%-20s %28s %28s %9s" % ("figure", "drive", "s3fs", "s3fs/drive"))
    median = {}
    for figure, ours, other in figures:
        median[figure] = (statistics.median(seconds(project, ours)), statistics.median(seconds(theirs, other)))
        print("%-20s %28s %28s %8.2fx" % (figure, summary(seconds(project, ours)), summary(seconds(theirs, other)),
                                          median[figure][1] / median[figure][0]))
    print("RATIOS write_stored=%.3f read=%.3f small_readable=%.3f small_stored=%.3f" % (
        median["write until stored"][1] / median["write until stored"][0],
        median["read large"][1] / median["read large"][0],
        median["small readable"][0] / median["small readable"][1],
        median["small stored"][0] / median["small stored"][1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
