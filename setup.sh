#!/usr/bin/env bash
# Installs what is missing, builds, and then runs the program, the tests or the benchmark.
#   ./setup.sh run      build and start Tolvane
#   ./setup.sh test     build and run every test (what CI runs)
#   ./setup.sh bench    build and run the throughput benchmark
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake make g++ pkg-config qt6-base-dev libgl-dev libxkbcommon-dev fonts-dejavu-core
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
JOBS=$(nproc)

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]
build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

run_tests() {
    build build
    ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600
}

install_missing
case "${1:-}" in
    run)   build build && exec ./build/tolvane ;;
    test)  run_tests ;;
    bench) build build && exec ./build/tolvane-bench ;;
    *)     echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac
