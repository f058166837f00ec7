#!/bin/sh
# Runs the vault benchmarks (<build folder>/vault/vault_benchmarks, with any further arguments)
# and prints, per block-size set, the boundary finder's MB/s beside the byte-at-a-time
# version's and their ratio, medians of CORVANE_BENCH_ROUNDS (3) rounds; machines are shared and
# noisy, so only the ratio of one run means much. Build in Release mode for numbers worth
# reporting:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target vault_benchmarks
#   vault/benchmarks/run_vault_benchmarks.sh build/release
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 <build folder> [benchmark arguments]" >&2
    exit 2
fi
build=$1
shift
out=$(mktemp /tmp/corvane-vault-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT INT TERM
"$build/vault/vault_benchmarks" --benchmark_out="$out" --benchmark_out_format=json \
    --benchmark_repetitions="${CORVANE_BENCH_ROUNDS:-3}" --benchmark_report_aggregates_only=true "$@"
python3 - "$out" <<'PY'
import json, sys
results = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    results[b.get("run_name", b["name"])] = b
for arg, label in (("0", "ordinary files"), ("1", "large-block types")):
    library = results.get("BM_BoundaryFinder/%s/real_time" % arg)
    plain = results.get("BM_ByteAtATime/%s/real_time" % arg)
    if not library or not plain:
        continue
    a = library["bytes_per_second"] / 1e6
    b = plain["bytes_per_second"] / 1e6
    print("%-18s boundary finder %8.0f MB/s   byte-at-a-time %8.0f MB/s   ratio %.2f" % (label, a, b, a / b))
PY
