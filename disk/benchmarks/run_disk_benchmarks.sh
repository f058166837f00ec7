#!/bin/sh
# Runs the disk benchmarks against a Swift test peer of their own: starts the peer in a temporary
# folder, runs <build folder>/disk/disk_benchmarks with any further arguments, stops the peer.
# Build in Release mode for numbers worth reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target disk_benchmarks
#   disk/benchmarks/run_disk_benchmarks.sh build/release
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
