#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and then runs the program, the tests or the benchmark.
#   ./setup.sh run      build Tolvane and tolvane-send, and start Tolvane
#   ./setup.sh test     build and run every test (what CI runs)
#   ./setup.sh bench    build and run the throughput benchmark
#   ./setup.sh package  build the Debian package build/tolvane_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")"

# What each mode needs: the program itself (scdoc makes the manual pages; Qt Charts, whose
# CMake files want Qt OpenGL's, and Qt Svg draw the Graph window); then the tests
# (GoogleTest, clang for fuzzing, tshark and text2pcap for the captures, dpkg-dev and file for
# the package test, desktop-file-utils); then the benchmarks, which the test build compiles too;
# then the package (CPack finds its dependencies with dpkg-shlibdeps, which needs file).
RUN_PACKAGES=(cmake make g++ pkg-config qt6-base-dev libgl-dev libxkbcommon-dev fonts-dejavu-core
              libpcap-dev libwiretap-dev libwireshark-dev libglib2.0-dev nlohmann-json3-dev
              libsqlite3-dev scdoc qt6-charts-dev libqt6opengl6-dev qt6-svg-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev clang libclang-rt-14-dev tshark wireshark-common
               dpkg-dev file desktop-file-utils)
BENCH_PACKAGES=(libbenchmark-dev)
PACKAGE_PACKAGES=(dpkg-dev file)
JOBS=$(nproc)

# step TEXT: says what comes next.
step() {
    echo "--- $*"
}

# install_missing PACKAGE...
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    step "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...] [-- targets...]
build() {
    local dir=$1; shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift && targets=("$@")
    step "configuring $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
    step "building $dir${targets[*]:+ (${targets[*]})}"
    if [ ${#targets[@]} -gt 0 ]; then
        cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
    else
        cmake --build "$dir" -j "$JOBS"
    fi
}

run_tests() {
    stage "plain build, every test" test_plain
    stage "AddressSanitizer+UBSan, every test" test_asan
    stage "ThreadSanitizer, threads tests" test_tsan
    stage "fuzzing, 60 s" test_fuzz
}

# stage TITLE FUNCTION: runs one stage of the test command and reports its time.
stage() {
    local t0=$SECONDS
    echo "=== $1"
    "$2"
    echo "=== $1: done in $((SECONDS - t0)) s"
}

test_plain() {
    build build -DTOLVANE_TESTS=ON -DTOLVANE_BENCH=ON
    ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600
}

# LeakSanitizer comes with ASan; the soak runs here with a count that keeps CI short.
test_asan() {
    build build-asan -DTOLVANE_SANITIZE=address -DTOLVANE_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 900
}

test_tsan() {
    build build-tsan -DTOLVANE_SANITIZE=thread -DTOLVANE_BENCH=OFF
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 900 -L threads
}

# New inputs go to build-fuzz/corpus; the committed seeds in tests/fuzz/corpus stay as they are.
test_fuzz() {
    CXX=clang++ build build-fuzz -DTOLVANE_FUZZ=ON -DTOLVANE_GUI=OFF -DTOLVANE_TESTS=OFF
    mkdir -p build-fuzz/corpus
    ./build-fuzz/fuzz_package_stream -max_total_time=60 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/ build-fuzz/corpus tests/fuzz/corpus
}

case "${1:-}" in
    run)
        install_missing "${RUN_PACKAGES[@]}"
        build build -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF -- tolvane tolvane-send
        step "starting build/tolvane"
        exec ./build/tolvane ;;
    test)
        install_missing "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
        run_tests ;;
    bench)
        install_missing "${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
        build build -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON -- tolvane-bench tolvane-send tolvane
        step "starting build/tolvane-bench"
        exec ./build/tolvane-bench "${@:2}" ;;
    package)
        install_missing "${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
        build build -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF
        step "packing build/tolvane_*.deb"
        rm -f build/tolvane_*.deb
        (cd build && cpack)
        if command -v lintian >/dev/null; then
            step "checking it with lintian"
            lintian build/tolvane_*_amd64.deb
        fi ;;
    *)  echo "usage: $0 run|test|bench|package" >&2; exit 2 ;;
esac
