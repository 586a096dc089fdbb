#!/usr/bin/env bash
# Builds everything and runs every test: the test build (the application with
# WebDriver automation, every unit, scenario and end-to-end test), the run
# command's build (started once, to see that it serves no inspector), the front
# end's type check and unit tests, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the threaded
# tests, and a short run of every fuzzer over its kept corpus. The sanitizer
# and fuzz builds leave out the desktop application: GTK and WebKit are not
# built with the sanitizers, and the shell's own logic is in its display-free
# part, which they do build.
#
# A copy of the program listens on and broadcasts from every interface it finds,
# so the tests run inside a fresh network namespace with only loopback up; the
# multi-host tests build their own namespaces inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== module graph (one-way layers)"
python3 scripts/check-layers.py

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() {
  local dir=$1; shift
  unshare -n bash -c "ip link set lo up && ctest --test-dir '$dir' --no-tests=error --output-on-failure -j '$jobs' $*"
}

echo "== desktop entry"
# The validator passes an entry without categories or a description in
# silence, and only hints at a category a menu cannot file: any word it
# prints is a failure, and the keys a menu shows are asked for by name.
entry=app/packaging/tovik-lan-messenger.desktop
report=$(desktop-file-validate "$entry" 2>&1) || true
if [[ -n $report ]]; then echo "$report"; exit 1; fi
for key in Categories Comment 'Comment\[ja\]' 'Name\[ja\]' Keywords 'Keywords\[ja\]' StartupWMClass; do
  grep -q "^$key=" "$entry" || { echo "$entry: no ${key//\\/} line"; exit 1; }
done

echo "== front end: types and unit tests"
(cd app/web && npm run --silent check && npm run --silent test)

echo "== build"
# The test build: its program allows WebDriver automation (build/tovik-lan-messenger).
configure_and_build build -DTLM_APP=ON -DTLM_AUTOMATION=ON
run_ctest build
echo "end-to-end screenshots: build/e2e-screenshots/"

echo "== the run command's build serves no inspector"
# The program that scripts/run.sh starts (build-app, only its own targets;
# a developer's earlier build there is reused).
bash scripts/build-app.sh
unshare -n bash -c "ip link set lo up && /usr/bin/python3 -B app/tests/e2e/inspector_closed_check.py \
  --app build-app/tovik-lan-messenger --artefacts build-app/e2e-screenshots"

echo "== address and undefined-behaviour sanitizers"
configure_and_build build-asan -DTLM_APP=OFF -DTLM_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

echo "== thread sanitizer"
configure_and_build build-tsan -DTLM_APP=OFF -DTLM_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L threaded

echo "== fuzzers"
configure_and_build build-fuzz -DTLM_APP=OFF -DTLM_TESTS=OFF -DTLM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTLM_SANITIZE=address,undefined,fuzzer-no-link
shopt -s nullglob
for fuzzer in build-fuzz/app/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus="$root/app/fuzz/corpus/${name%_fuzz}"
  mkdir -p "$corpus"
  work=$(mktemp -d)
  echo "-- $name"
  unshare -n "$fuzzer" -max_total_time=5 -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$work/" "$work" "$corpus" 2>&1 | tail -n 2
  rm -rf "$work"
done
echo "fuzz: every target ran without a crash"
