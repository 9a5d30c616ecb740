#!/usr/bin/env bash
# Prepares what `make bench` needs (Debian packages, the peers' venv, the Release build, the generated corpus); cheap when done.
set -euo pipefail

PYTHON=${BENCH_PYTHON:-$(scripts/find-python)}
[ -n "$PYTHON" ] || { echo "bench: no Python 3.12 or later found" >&2; exit 1; }
VENV=${BENCH_VENV:-.venv-bench}
BUILD=${BENCH_BUILD:-build-bench}
CACHE=${BENCH_CACHE:-bench/.cache}
GENERATED=${BENCH_GENERATED:-$BUILD/generated.fix}
QUICKFIX_VERSION=${BENCH_QUICKFIX_VERSION:-1.16.0}
CMAKE=${BENCH_CMAKE:-cmake}

# Debian packages: Google Benchmark, the QuickFIX C++ peer and valgrind for the callgrind helper.
missing=()
for package in libbenchmark-dev libquickfix-dev valgrind; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "bench: installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
            { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; } ||
            echo "bench: could not install ${missing[*]}; their rows are left out"
    else
        echo "bench: not root, so ${missing[*]} stay missing; their rows are left out"
    fi
fi

# The venv with the Python peers. QuickFIX builds from source for many minutes, so its wheel is
# built once into the cache (or taken from the machine's cache) and reused.
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
pip=("$VENV/bin/python" -m pip -q --disable-pip-version-check)
# (pip's notes about this machine's extra index locations go to the log, not the terminal)
mkdir -p "$CACHE"
"$VENV/bin/python" -c "import simplefix" 2>/dev/null || "${pip[@]}" install simplefix 2>>"$CACHE/pip.log"
"$VENV/bin/python" -c "import pyfixmsg" 2>/dev/null || "${pip[@]}" install pyfixmsg >/dev/null 2>&1 ||
    echo "bench: pyfixmsg is not installable here; its row is skipped"
if [ "${BENCH_QUICKFIX:-1}" != 0 ] && ! "$VENV/bin/python" -c "import quickfix" 2>/dev/null; then
    mkdir -p "$CACHE/wheels"
    wheels=("$CACHE/wheels" "$HOME/.cache/kavlo-bench/wheels")
    find_links=()
    for dir in "${wheels[@]}"; do [ -d "$dir" ] && find_links+=(--find-links "$dir"); done
    if ! "${pip[@]}" install --no-index "${find_links[@]}" "quickfix==$QUICKFIX_VERSION" 2>/dev/null; then
        echo "bench: building the quickfix wheel once (slow; cached in $CACHE/wheels)"
        started=$(date +%s)
        if MAKEFLAGS=-j4 "${pip[@]}" wheel --no-deps -w "$CACHE/wheels" "quickfix==$QUICKFIX_VERSION" >"$CACHE/quickfix-build.log" 2>&1; then
            echo "bench: quickfix wheel built in $(( $(date +%s) - started )) s"
            "${pip[@]}" install --no-index --find-links "$CACHE/wheels" "quickfix==$QUICKFIX_VERSION"
        else
            echo "bench: the quickfix wheel does not build here (see $CACHE/quickfix-build.log); its row is skipped"
        fi
    fi
fi

# The Release build with the benchmarks and the extension (staged under $BUILD/stage).
"$CMAKE" -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKAVLO_BUILD_BENCH=ON -DKAVLO_BUILD_TESTS=OFF \
    -DKAVLO_BUILD_EXTENSION=ON -DPython_EXECUTABLE="$PYTHON" >/dev/null
"$CMAKE" --build "$BUILD" -j4 >/dev/null

if [ ! -s "$GENERATED" ]; then
    "$VENV/bin/python" bench/make_corpus.py "$GENERATED"
fi
