#!/bin/sh
# Runs one web UI test file (or, with "setup", installs playwright-core into the build folder).
# usage: run.sh setup|FILE.test.mjs SOURCE_DIR OUT_DIR
# Exits 77 (skipped) with the reason when node, npm or chromium are missing.
set -eu
what=$1 src=$2 out=$3
export PATH="/usr/bin:/bin:$PATH"
for tool in node npm python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 18 ]; then
    echo "skipped: node $(node --version) is older than 18, which playwright-core needs"
    exit 77
fi
export QB_UI_OUT="$out" QB_UI_MODULES="$out/node_modules"
if [ "$what" = strings.test.mjs ]; then  # reads files only: no browser needed
    exec node --test --test-reporter=spec "$src/tests/ui/$what"
fi
chromium=${QB_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
    echo "skipped: no chromium at $chromium (scripts/setup.sh installs Debian's chromium)"
    exit 77
fi
mkdir -p "$out"
if [ "$what" = setup ]; then
    # npm ci once per lock file: the stamp holds the lock file the modules were installed from.
    if ! cmp -s "$src/tests/ui/package-lock.json" "$out/installed.lock" 2>/dev/null ||
       [ ! -d "$out/node_modules/playwright-core" ]; then
        cp "$src/tests/ui/package.json" "$src/tests/ui/package-lock.json" "$out/"
        (cd "$out" && npm ci --no-audit --no-fund --loglevel=error)
        cp "$src/tests/ui/package-lock.json" "$out/installed.lock"
    fi
    echo "playwright-core installed in $out/node_modules"
    exit 0
fi
if [ ! -d "$out/node_modules/playwright-core" ]; then
    echo "skipped: playwright-core is not installed in $out (the WebUISetup test installs it)"
    exit 77
fi
export QB_CHROMIUM="$chromium"
exec node --test --test-reporter=spec "$src/tests/ui/$what"
