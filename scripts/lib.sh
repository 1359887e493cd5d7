# Shell helpers for the scripts in scripts/, bench/ and fuzz/; source it, don't run it.
#
# A build or install step runs with its output in a log file: quiet when it works, and when it
# fails the log is shown and the step's own exit status is returned (never the status of a filter
# behind a pipe, which would hide the failure).

# The Python that builds, installs and tests; PYTHON=/path/to/venv/bin/python picks another.
PYTHON=${PYTHON:-python3}

# Lines that say nothing about a failure: pip's notes on running as root and on the shared
# cmake/ninja installs, and ninja's progress lines.
_trelk_log_filter=(-e '^WARNING: Running pip as' -e 'is ignored: it is neither' -e '^\[[0-9]+/[0-9]+\] ')

# show_log LOG [LINES]: the log without the lines above, at most its last LINES (150) lines.
show_log() {
  grep -v -E "${_trelk_log_filter[@]}" "$1" | tail -n "${2:-150}" || true
}

# run_logged LOG COMMAND...: runs COMMAND with stdout and stderr in LOG. On failure shows the log,
# says which command failed and where the whole log is, and returns the command's status.
run_logged() {
  local log=$1 rc=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    show_log "$log"
    echo "FAILED (exit status $rc): $*" >&2
    echo "whole output: $log" >&2
  fi
  return "$rc"
}

# show_warnings LOG: the distinct compiler warnings in a build log, if any.
show_warnings() {
  local warnings
  warnings=$(grep -E '(warning|error): ' "$1" | sort -u || true)
  if [ -n "$warnings" ]; then
    echo "compiler warnings (whole output: $1):"
    printf '%s\n' "$warnings" | sed 's/^/  /'
  fi
}

# use_ccache: every CMake configured from here on (pip's builds too) compiles through ccache, when
# it is installed. Paths are taken relative to the checkout, so another clone or build directory
# reuses the same cache entries.
use_ccache() {
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
}
