# Shared by the scripts beside it; sourced, not run.

TAVRO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAVRO_VENV="$TAVRO_ROOT/.venv"
TAVRO_PYTHON="$TAVRO_VENV/bin/python"

# The interpreter a user-facing script runs: $PYTHON when set, else the first of python3 on PATH
# and the checkout's .venv that imports the module (so a `pip install .` into the user's own
# environment is used as it is). Prints nothing and fails when none does; never runs setup.
tavro_user_python() {
  local candidate
  if [[ -n "${PYTHON:-}" ]]; then
    "$PYTHON" -c 'import tavro_optimizers' 2>/dev/null || return 1
    printf '%s\n' "$PYTHON"
    return 0
  fi
  for candidate in "$(command -v python3 || true)" "$TAVRO_PYTHON"; do
    [[ -n "$candidate" ]] || continue
    if "$candidate" -c 'import tavro_optimizers' 2>/dev/null; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}

# The tree scikit-build-core keeps for the abi3 wheel (build-dir = "build/{wheel_tag}" in
# pyproject.toml); it also holds the C++ tests and benchmarks.
tavro_build_dir() {
  local platform
  platform="$("$TAVRO_PYTHON" -c \
    'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')"
  printf '%s/build/cp311-abi3-%s\n' "$TAVRO_ROOT" "$platform"
}

# Runs the ctest of the CMake that configured the tree, which need not be the one on PATH.
tavro_ctest() {
  local build="$1" cmake
  shift
  cmake="$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)"
  if [[ -z "$cmake" ]]; then
    echo "no configured build tree at $build; run scripts/setup" >&2
    return 1
  fi
  "$(dirname "$cmake")/ctest" --test-dir "$build" "$@"
}
