#!/bin/sh
# Runs the disk benchmarks against a Swift test peer of their own: starts the peer in a temporary
# folder, runs <build folder>/disk/disk_benchmarks with any further arguments, then the same work
# through this project's disk and through an s3fs mount of the same peer (compare_with_peer.py:
# three rounds, medians, ranges and the ratio project / s3fs), and stops the peer. Then it counts
# the store requests per save, delete and rm -r on disks of 20,000 and 100,000 entries
# (<build folder>/disk/disk_request_counts; no peer needed).
# Build in Release mode for numbers worth reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target disk_benchmarks disk_workload
#   disk/benchmarks/run_disk_benchmarks.sh build/release
# CORVANE_BENCH_ROUNDS (3), CORVANE_BENCH_LARGE_MIB (1024), CORVANE_BENCH_SMALL_COUNT (1000) and
# CORVANE_BENCH_SMALL_BYTES (4096) set the comparison's size.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <build folder> [benchmark arguments]" >&2
    exit 2
fi
build=$1
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
peer=$(mktemp -d /tmp/corvane-bench-peer-XXXXXX)
stop() {
    "$source_dir/tests/peers/swift/stop" "$peer" >/dev/null 2>&1 || true
    rm -rf "$peer"
}
trap stop EXIT INT TERM
"$source_dir/tests/peers/swift/start" "$peer"
CORVANE_SWIFT_PEER_ENV="$peer/peer.env" "$build/disk/disk_benchmarks" "$@"
if command -v s3fs >/dev/null 2>&1; then
    python3 "$source_dir/disk/benchmarks/compare_with_peer.py" "$build/disk/disk_workload" "$peer/peer.env" \
        "${CORVANE_BENCH_ROUNDS:-3}"
else
    echo "s3fs is not installed (scripts/install-deps installs it): no comparison" >&2
fi
"$build/disk/disk_request_counts"
