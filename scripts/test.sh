#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2

# Every room includes only what README.md's source layout lets it use.
python3 scripts/check-includes.py

(cd build && ctest -j2 --output-on-failure --timeout 600)

# Fuzz targets: clang with ASan and UBSan, a bounded number of inputs here
# (run them longer by hand: build-fuzz/bin/fuzz_xml -runs=1000000 tests/fuzz/corpus/xml).
FUZZ_RUNS="${FUZZ_RUNS:-20000}"
cmake -S . -B build-fuzz -G Ninja -DKESTRANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j2
for target in build-fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    corpus=tests/fuzz/corpus/${name#fuzz_}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "fuzzing $name for $FUZZ_RUNS inputs"
    "$target" -runs="$FUZZ_RUNS" -max_len=4096 -timeout=10 "$work" 2>&1 | tail -n 2
    rm -rf "$work"
    trap - EXIT
done
echo "all tests passed"
