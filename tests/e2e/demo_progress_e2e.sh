#!/usr/bin/env bash
# What scripts/demo says while it gets ready, with its setup, cmake, ninja and demo-run
# played by stand-ins in a copy of the scripts: the first run names each step and shows
# ninja's progress; a later run, with nothing to build, says nothing before the demo.
set -u
source "$(dirname "$0")/lib.sh"
e2e_init "$@"

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TREE="$WORK/tree"
mkdir -p "$TREE/scripts" "$WORK/bin"
cp "$ROOT/scripts/demo" "$TREE/scripts/demo"
printf '#!/bin/sh\nexit 0\n' >"$TREE/scripts/setup"
printf '#!/bin/sh\necho "demo-run $*"\n' >"$TREE/scripts/demo-run"
# cmake makes the build folder; ninja builds once, and then has nothing to do.
cat >"$WORK/bin/cmake" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then mkdir -p "$2" && : >"$2/build.ninja"; fi
    shift
done
EOF
cat >"$WORK/bin/ninja" <<'EOF'
#!/bin/sh
dir=. dry=false
while [ $# -gt 0 ]; do
    case "$1" in -C) dir=$2; shift ;; -n) dry=true ;; esac
    shift
done
echo "ninja: Entering directory \`$dir'"
if [ -e "$dir/built" ]; then echo "ninja: no work to do."; exit 0; fi
$dry && { echo "[1/3] compile"; exit 0; }
echo "${NINJA_STATUS}compile"
: >"$dir/built"
EOF
chmod +x "$TREE/scripts/"* "$WORK/bin/"*

run() { PATH="$WORK/bin:$PATH" bash "$TREE/scripts/demo" direct MSFT >"$WORK/out" 2>&1; }

# 1. The first run: each step named, in order, then ninja's progress line.
run || fail "the first run failed: $(cat "$WORK/out")"
expected="demo: installing packages (scripts/setup)...
demo: configuring build/release...
demo: building the viewer, sim-relay and sim-gateway (a few minutes)...
ninja: Entering directory \`build/release'
[%f/%t %p] compile
demo-run build/release direct MSFT"
[ "$(cat "$WORK/out")" = "$expected" ] || fail "the first run said: $(cat "$WORK/out")"

# 2. A later run with nothing to build says nothing before the demo.
run || fail "the second run failed: $(cat "$WORK/out")"
[ "$(cat "$WORK/out")" = "demo-run build/release direct MSFT" ] ||
    fail "the second run said: $(cat "$WORK/out")"

echo "demo progress end-to-end: all passed"
