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

# The CMake that configured a tree (empty when it is not configured), which need not be the one
# on PATH: scikit-build-core's own, or one setup installed into .venv.
tavro_tree_cmake() {
  sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null
}

# Runs the ctest of the CMake that configured the tree.
tavro_ctest() {
  local build="$1" cmake
  shift
  cmake="$(tavro_tree_cmake "$build")"
  if [[ -z "$cmake" ]]; then
    echo "no configured build tree at $build; run scripts/setup" >&2
    return 1
  fi
  "$(dirname "$cmake")/ctest" --test-dir "$build" "$@"
}

# Deletes what an earlier configuration of a Ninja tree built and the current one no longer
# builds: CMake keeps the objects of a unit whose batch changed (a file added to a folder or to
# cmake/unity_exclusions.cmake, a tree configured with TAVRO_UNITY_BUILD=OFF before), so the
# tree would hold two objects defining the same functions, though a library holds only one.
tavro_prune_stale_outputs() {
  local cmake
  cmake="$(tavro_tree_cmake "$1")"
  "${cmake:-cmake}" --build "$1" -- -t cleandead >/dev/null
}

# The tree scripts/test builds and tests: the libraries, the C++ tests, the benchmarks and the
# module, at -O1 with AddressSanitizer and UndefinedBehaviorSanitizer (see scripts/test).
TAVRO_SANITIZE_DIR="$TAVRO_ROOT/build/sanitize"

# Configures and builds it. -DNDEBUG as the release build has it, so that both compile the same
# code; line tables are all a report's file:line stacks need, at a fraction of full debug
# information's cost.
tavro_sanitize_build() {
  local build="$TAVRO_SANITIZE_DIR" sanitize="-fsanitize=address,undefined"
  cmake -S "$TAVRO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRO_BUILD_TESTS=ON -DPython_EXECUTABLE="$TAVRO_PYTHON" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG $sanitize -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" \
    -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null || return
  tavro_prune_stale_outputs "$build" || return
  cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || return
  # The package as the wheel lays it out, with the sanitized module in it.
  local stage="$build/python/tavro_optimizers" file
  mkdir -p "$stage"
  for file in "$TAVRO_ROOT"/python/tavro_optimizers/*.py* "$build"/_tavro_optimizers*.so; do
    ln -sfn "$file" "$stage/$(basename "$file")"
  done
  ln -sfn "$TAVRO_ROOT/scripts/sanitized_site/sitecustomize.py" "$build/python/sitecustomize.py"
}

# Where the sanitizers write their reports: one file a process (the name ends in its id), so a
# report of a child process that nobody reads still fails the run.
TAVRO_SANITIZER_REPORTS="$TAVRO_SANITIZE_DIR/reports"

# The sanitizers' settings for the C++ tests; the first error ends the process.
tavro_sanitizer_options() {
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$TAVRO_SANITIZER_REPORTS/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$TAVRO_SANITIZER_REPORTS/ubsan"
}

# Makes the Python started from here, and every Python it starts, import the sanitized module:
# the interpreter is not built with the sanitizer, so each Python preloads its runtime
# (scripts/sanitized_site/sitecustomize.py), and Python's own allocator is bypassed so that the
# sanitizer sees the objects the module touches. Leaks are not checked: the interpreter keeps
# much of what it allocates to its end.
tavro_sanitized_python() {
  local compiler
  compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$TAVRO_SANITIZE_DIR/CMakeCache.txt")"
  tavro_sanitizer_options
  export ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
  export TAVRO_SANITIZER_RUNTIME="$("${compiler:-c++}" -print-file-name=libasan.so)"
  export PYTHONMALLOC=malloc
  export PYTHONPATH="$TAVRO_SANITIZE_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
  export TAVRO_TEST_BUILD_DIR="$TAVRO_SANITIZE_DIR"
}

# Prints the sanitizers' reports written since the last call and fails if there are any.
tavro_sanitizer_reports() {
  local report found=1
  for report in "$TAVRO_SANITIZER_REPORTS"/*; do
    [[ -e "$report" ]] || continue
    echo "sanitizer report $report:" >&2
    cat "$report" >&2
    found=0
  done
  rm -rf "$TAVRO_SANITIZER_REPORTS"
  mkdir -p "$TAVRO_SANITIZER_REPORTS"
  ((found))
}
