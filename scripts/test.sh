#!/bin/sh
# Sets up what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer (warnings
# are errors here), and runs the whole suite in parallel. Compiles go through ccache when it is
# installed, so a second run rebuilds only what changed. For the build time:
# - product code at -Og with line tables only: what the sanitizers need for exact reports; GCC
#   takes about 40% less time over it than over -O1 with the sanitizers' checks;
# - test code without sanitizer instrumentation (the product code it drives keeps it, and every
#   program links the sanitizer runtime), as unity units of up to 24 files, so GoogleTest and the
#   product headers are parsed once per unit;
# - the product libraries share one precompiled header of the standard library;
# - programs are linked with lld, the faster linker.
# Tests run two more at a time than there are cores: some of them wait on timers (on two cores,
# four at a time finished the suite in 98-106 s against 114-131 s for three).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=ON \
    -DQB_WERROR=ON -DQB_CCACHE=ON -DQB_SANITIZE_TESTS=OFF -DQB_LINKER=lld -DQB_UNITY=ON -DQB_PCH=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG"
cmake --build build/ci -j "$JOBS"
# The tests' python3 is the system's, where setup.sh installs the modules they use; a version
# manager's shim in front of it would also cost half a second per start.
export PATH="/usr/bin:/bin:$PATH"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/ci --output-on-failure -j "$((JOBS + 2))" --timeout 600
