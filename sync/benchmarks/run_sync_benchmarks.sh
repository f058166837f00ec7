#!/bin/sh
# Runs the sync benchmark against a Swift test peer of its own: starts the peer in a temporary
# folder, then compare_sync_with_rclone.py, which syncs 10,000 small files
# (CORVANE_BENCH_SYNC_FILES) to it with this project's sync run and with rclone bisync, each a
# first run and an unchanged rerun (warm, and cold from a fresh process), in CORVANE_BENCH_ROUNDS
# rounds, and prints medians, ranges and a last line "RATIOS ..."; then stops the peer.
# Build in Release mode for numbers worth reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target sync_benchmark
#   sync/benchmarks/run_sync_benchmarks.sh build/release
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <build folder> [--without-rclone]" >&2
    exit 2
fi
build=$1
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
peer=$(mktemp -d /tmp/corvane-sync-bench-peer-XXXXXX)
stop() {
    "$source_dir/tests/peers/swift/stop" "$peer" >/dev/null 2>&1 || true
    rm -rf "$peer"
}
trap stop EXIT INT TERM
"$source_dir/tests/peers/swift/start" "$peer"
python3 "$source_dir/sync/benchmarks/compare_sync_with_rclone.py" "$build/sync/sync_benchmark" "$peer/peer.env" "$@"
