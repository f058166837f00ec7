#!/bin/sh
# Runs the network drive's mount beside an s3fs mount on a Swift test peer of their own: starts
# the peer in a temporary folder, runs compare_fuse_with_s3fs.py (rounds of the same work through
# both mounts, medians, ranges, and a last line "RATIOS ..."), and stops the peer. Mounting needs root.
# Build in Release mode for numbers worth reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target fuse_workload
#   drive/benchmarks/run_fuse_benchmarks.sh build/release
# CORVANE_BENCH_ROUNDS (3), CORVANE_BENCH_LARGE_MIB (1024), CORVANE_BENCH_SMALL_COUNT (1000) and
# CORVANE_BENCH_SMALL_BYTES (4096) set the comparison's size.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <build folder>" >&2
    exit 2
fi
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v s3fs >/dev/null 2>&1; then
    echo "s3fs is not installed (scripts/install-deps installs it): no comparison" >&2
    exit 1
fi
peer=$(mktemp -d /tmp/corvane-bench-peer-XXXXXX)
stop() {
    "$source_dir/tests/peers/swift/stop" "$peer" >/dev/null 2>&1 || true
    rm -rf "$peer"
}
trap stop EXIT INT TERM
"$source_dir/tests/peers/swift/start" "$peer"
python3 "$source_dir/drive/benchmarks/compare_fuse_with_s3fs.py" "$build/drive/fuse_workload" "$peer/peer.env" \
    "${CORVANE_BENCH_ROUNDS:-3}"
