#!/usr/bin/python3
"""compare_fuse_with_s3fs.py <fuse_workload binary> <peer.env> [rounds]

Runs the same work through this project's mounted network drive (fuse_workload: an encrypted
2.0 disk under the write-back layer, mounted through FUSE) and through an s3fs mount of the same
Swift peer, round after round, and prints for each step the median and the range over the rounds
and the ratio project / s3fs of the medians (above 1: the project is faster).

The s3fs side and the steps are those of disk/benchmarks/compare_with_peer.py, whose helpers this
script uses. The drive's close returns before its upload; the time its write-back queue takes to
upload afterwards is reported apart (drain_large, drain_small).

Goals checked at the end: large write and read at least 1.5 times s3fs's MB/s; the small files
readable through the mount (created and closed) in at most 0.3 times s3fs's time.

Sizes come from the environment: CORVANE_BENCH_LARGE_MIB (1024), CORVANE_BENCH_SMALL_COUNT
(1000), CORVANE_BENCH_SMALL_BYTES (4096).
"""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "disk", "benchmarks"))
import compare_with_peer as peer  # noqa: E402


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
                theirs.append(peer.s3fs_round(env, sizes, scratch))
            else:
                theirs.append(peer.s3fs_round(env, sizes, scratch))
                project.append(peer.project_round(binary, peer_env, sizes))
            print("round %d of %d done" % (number + 1, rounds), file=sys.stderr)

    print("%d rounds; large file %d MiB, %d small files of %d bytes" % (
        rounds, sizes["large_bytes"] >> 20, sizes["small_count"], sizes["small_bytes"]))
    print("%-16s %-7s %24s %24s %8s" % ("step", "unit", "drive median [range]", "s3fs median [range]", "ratio"))
    ratios = {}
    for step in peer.STEPS:
        ours = [peer.rate(step, sizes, r[step]["wall"]) for r in project]
        other = [peer.rate(step, sizes, r[step]["wall"]) for r in theirs]
        unit = "MB/s" if step.endswith("_large") else "files/s"
        ratios[step] = statistics.median(ours) / statistics.median(other)
        print("%-16s %-7s %10.1f [%5.1f-%5.1f] %10.1f [%5.1f-%5.1f] %7.2fx" % (
            step, unit, statistics.median(ours), min(ours), max(ours), statistics.median(other), min(other),
            max(other), ratios[step]))
    for drain in ("drain_large", "drain_small"):
        seconds = [r[drain]["wall"] for r in project]
        print("%-16s %-7s %10.2f [%5.2f-%5.2f]   (the write-back queue's upload after close)" % (
            drain, "s", statistics.median(seconds), min(seconds), max(seconds)))
    small_time = statistics.median(r["create_small"]["wall"] for r in project) / \
        statistics.median(r["create_small"]["wall"] for r in theirs)
    print("goal large write >= 1.5x: %.2fx %s" % (ratios["write_large"], "met" if ratios["write_large"] >= 1.5
                                                  else "NOT met"))
    print("goal large read  >= 1.5x: %.2fx %s" % (ratios["read_large"], "met" if ratios["read_large"] >= 1.5
                                                  else "NOT met"))
    print("goal small files readable in <= 0.3x s3fs's time: %.2fx %s" % (small_time, "met" if small_time <= 0.3
                                                                          else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
