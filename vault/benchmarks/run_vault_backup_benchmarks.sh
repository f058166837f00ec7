#!/bin/sh
# Runs the vault backup and restore benchmark against a Swift test peer of its own: starts the
# peer in a temporary folder, then compare_vault_with_restic.py, which backs one generated corpus
# (1 GiB in 20,000 files by default) up into a vault and into a restic repository on that peer,
# re-runs both unchanged and after 1 % of the files changed, restores from both, three rounds
# alternating which goes first, and prints medians and ranges of wall times, MB/s, stored bytes
# and the ratios vault / restic, the last line "RATIOS first=.. unchanged=.. restore=.. stored=..";
# then stops the peer. Any further
# arguments go to the script (--without-restic measures the vault alone).
# Build in Release mode for numbers worth reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target vault_backup_benchmark
#   vault/benchmarks/run_vault_backup_benchmarks.sh build/release
# CORVANE_BENCH_CORPUS_MIB (1024), CORVANE_BENCH_CORPUS_FILES (20000),
# CORVANE_BENCH_CHANGED_PERCENT (1), CORVANE_BENCH_SEED (1), CORVANE_BENCH_UPLOADS (5) and
# CORVANE_BENCH_SCRATCH (/tmp), CORVANE_BENCH_ROUNDS (3) and CORVANE_BENCH_BLOCK_LEVEL (1-12, the vault's default without it) set the run; the peer's data needs room for about three times the
# corpus, the scratch folder for about twice.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <build folder> [--without-restic]" >&2
    exit 2
fi
build=$1
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
peer=$(mktemp -d /tmp/corvane-vault-bench-peer-XXXXXX)
stop() {
    "$source_dir/tests/peers/swift/stop" "$peer" >/dev/null 2>&1 || true
    rm -rf "$peer"
}
trap stop EXIT INT TERM
"$source_dir/tests/peers/swift/start" "$peer"
python3 "$source_dir/vault/benchmarks/compare_vault_with_restic.py" "$build/vault/vault_backup_benchmark" \
    "$peer/peer.env" "$@"
