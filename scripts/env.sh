# shellcheck shell=bash
# Shared setup for the scripts in this directory: source it, don't run it.
#
# On source: finds a CPython 3.13 with development headers, makes sure
# .venv (repo root) is a working 3.13 virtualenv built from it, and puts
# .venv/bin first on PATH.  Provides ombrel_install to build and install
# the project (with the "test" extra, and others asked for) into that
# virtualenv.
#
# Interpreter lookup order: $OMBREL_PYTHON, python3.13 on PATH, the highest
# pyenv 3.13.x, /usr/bin/python3.13, /usr/local/bin/python3.13.

OMBREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OMBREL_VENV="${OMBREL_VENV:-$OMBREL_ROOT/.venv}"
OMBREL_CMAKE_MIN=3.26

ombrel_say() { printf '==> %s\n' "$*"; }
ombrel_die() { printf 'error: %s\n' "$1" >&2; shift; printf '%s\n' "$@" >&2; exit 1; }

# If $1 is a usable CPython 3.13, prints its executable and base prefix (one
# per line); otherwise prints why it is not and fails.
_ombrel_probe() {
    local out rc=0
    out="$("$1" -I -c '
import os, sys, sysconfig
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 13):
    print(f"is {sys.implementation.name} {sys.version.split()[0]}, not CPython 3.13")
    sys.exit(3)
header = os.path.join(sysconfig.get_paths()["include"], "Python.h")
if not os.path.isfile(header):
    print(f"has no development headers ({header} is missing)")
    sys.exit(3)
print(sys.executable, os.path.realpath(sys.base_prefix), sep="\n")
' 2>/dev/null)" || rc=$?
    case $rc in
        0) printf '%s\n' "$out" ;;
        3) printf '%s\n' "$out"; return 1 ;;
        *) echo "does not run"; return 1 ;;
    esac
}

_ombrel_candidates() {
    if [[ -n ${OMBREL_PYTHON:-} ]]; then
        echo "$OMBREL_PYTHON"
        return
    fi
    command -v python3.13 2>/dev/null || true
    local root py
    if command -v pyenv >/dev/null 2>&1 && root="$(pyenv root 2>/dev/null)"; then
        for py in "$root"/versions/3.13.*/bin/python3.13; do
            if [[ -x $py ]]; then echo "$py"; fi
        done | sort -rV
    fi
    echo /usr/bin/python3.13
    echo /usr/local/bin/python3.13
}

_ombrel_find_python() {
    local cand out tried=()
    while IFS= read -r cand; do
        if [[ ! -x $cand ]]; then
            tried+=("  $cand: not found")
        elif out="$(_ombrel_probe "$cand")"; then
            { read -r OMBREL_BASE_PYTHON; read -r OMBREL_BASE_PREFIX; } <<<"$out"
            return
        else
            tried+=("  $cand: $out")
        fi
    done < <(_ombrel_candidates)
    ombrel_die "no usable CPython 3.13 with development headers (Python.h) found; tried:" \
        "${tried[@]}" \
        "Provide one, for example:" \
        "  Debian/Ubuntu: apt-get install python3.13-dev python3.13-venv" \
        "  pyenv:         pyenv install 3.13" \
        "  or set OMBREL_PYTHON to a python3.13 that has its headers installed."
}

# The venv is usable if it runs, is 3.13, has pip and was made from our base.
_ombrel_venv_ok() {
    local base
    base="$("$OMBREL_VENV/bin/python" -I -c '
import os, sys, pip
assert sys.version_info[:2] == (3, 13)
print(os.path.realpath(sys.base_prefix))' 2>/dev/null)" && [[ $base == "$OMBREL_BASE_PREFIX" ]]
}

_ombrel_setup_venv() {
    _ombrel_venv_ok && return
    if [[ -e $OMBREL_VENV ]]; then
        ombrel_say "recreating .venv (broken, or not made from $OMBREL_BASE_PYTHON)"
        rm -rf -- "$OMBREL_VENV"
    else
        ombrel_say "creating .venv with $OMBREL_BASE_PYTHON"
    fi
    "$OMBREL_BASE_PYTHON" -m venv "$OMBREL_VENV" ||
        ombrel_die "could not create $OMBREL_VENV (Debian/Ubuntu: apt-get install python3.13-venv)"
    ombrel_say "upgrading pip"
    "$OMBREL_VENV/bin/python" -m pip install --quiet --upgrade pip ||
        printf 'warning: could not upgrade pip, continuing\n' >&2
}

# Build requirements to install into the venv: pyproject's build-system.requires,
# minus cmake/ninja, which are added only if the system ones are missing or too old.
_ombrel_build_requires() {
    python - "$OMBREL_ROOT/pyproject.toml" "$OMBREL_CMAKE_MIN" <<'EOF'
import re, shutil, subprocess, sys, tomllib

def tool_version(name):
    exe = shutil.which(name)
    try:
        out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60).stdout
        return tuple(int(x) for x in re.search(r"(\d+)\.(\d+)", out).groups())
    except Exception:
        return None

try:
    with open(sys.argv[1], "rb") as f:
        reqs = tomllib.load(f).get("build-system", {}).get("requires", [])
except FileNotFoundError:
    reqs = []
reqs = [r for r in reqs if re.match(r"\s*(cmake|ninja)\s*([<>=!~;\[]|$)", r, re.I) is None] or ["scikit-build-core"]
cmake_min = tuple(int(x) for x in sys.argv[2].split("."))
if (tool_version("cmake") or (0,)) < cmake_min:
    reqs.append(f"cmake>={sys.argv[2]}")
if tool_version("ninja") is None:
    reqs.append("ninja")
print("\n".join(reqs))
EOF
}

# Build and install the project with its test extra into the venv, and with
# the extras named by leading --extra=NAME arguments (pyproject.toml's
# optional-dependencies: the one place their pins are written); the other
# arguments go to pip (e.g. -C config settings).  The build requirements live
# in the venv and build isolation is off, so repeated installs reuse the CMake
# build directory.
ombrel_install() {
    local out req reqs=() extras=test
    while [[ ${1:-} == --extra=* ]]; do
        extras+=",${1#--extra=}"
        shift
    done
    out="$(_ombrel_build_requires)" || return
    while IFS= read -r req; do reqs+=("$req"); done <<<"$out"
    ombrel_say "build requirements: ${reqs[*]}"
    python -m pip install --quiet "${reqs[@]}" || return
    ombrel_say "building and installing ombrel"
    (cd "$OMBREL_ROOT" && python -m pip install --quiet --no-build-isolation "$@" ".[$extras]") || return
}

# Whether pytest ARGS ask for one run exactly as given: they choose the
# workers (-n, --numprocesses), turn pytest-xdist off, debug (--pdb, --trace)
# or only list or explain (--collect-only, --help, --fixtures, --markers...).
_ombrel_single_run() {
    local arg previous=""
    for arg in "$@"; do
        case $arg in
            -n | -n?* | --numprocesses | --numprocesses=* | -pno:xdist | --pdb | --trace | \
                --co | --collect-only | -h | --help | -V | --version | \
                --fixtures | --fixtures-per-test | --markers)
                return 0 ;;
            no:xdist) [[ $previous == -p ]] && return 0 ;;
        esac
        previous=$arg
    done
    return 1
}

# ombrel_pytest PYTHON ARGS...: runs the tests with PYTHON -P -m pytest ARGS
# in two passes: first in parallel, one pytest-xdist worker for each CPU this
# process may run on (os.sched_getaffinity: `taskset -c 0,1` gives two), where
# the tests marked `alone` skip themselves; then, if that passed, the tests
# marked `alone` (of those ARGS select) one at a time in a single process
# (--only-alone, tests/conftest.py).  ARGS that ask for one run (see
# _ombrel_single_run), or a single CPU, make it one serial run with ARGS as
# given.  The status is pytest's: that of the first pass that failed; 5 (no
# tests) only when neither pass selected any.
ombrel_pytest() {
    local python=$1 workers rc=0
    shift
    workers="$("$python" -c 'import os; print(len(os.sched_getaffinity(0)))')"
    if ((workers < 2)) || _ombrel_single_run "$@"; then
        "$python" -P -m pytest "$@" || rc=$?
        return "$rc"
    fi
    ombrel_say "pytest in $workers workers (one per CPU); the tests marked alone run after"
    "$python" -P -m pytest -n "$workers" "$@" || rc=$?
    ((rc == 0 || rc == 5)) || return "$rc"
    local first=$rc
    rc=0
    ombrel_say "the tests marked alone, one at a time"
    "$python" -P -m pytest --only-alone "$@" || rc=$?
    if ((rc == 5 && first == 0)); then rc=0; fi
    return "$rc"
}

_ombrel_find_python
_ombrel_setup_venv
export VIRTUAL_ENV="$OMBREL_VENV"
export PATH="$OMBREL_VENV/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
# nproc counts the CPUs this process may use (taskset), not all online.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}"
# Nothing from the caller's environment may shadow the installed package.
unset PYTHONPATH PYTHONHOME
