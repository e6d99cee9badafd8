import pathlib
import signal

import pytest

# A suite started in the background inherits SIGINT ignored, and so would every child it starts;
# the tests that interrupt a run or the service need it delivered.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def repo_root() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def extension_path() -> pathlib.Path:
    """The extension file Python actually loaded, i.e. the installed one."""
    from tavro_optimizers import _tavro_optimizers

    return pathlib.Path(_tavro_optimizers.__file__)


@pytest.fixture(scope="session")
def native_testing(repo_root):
    """The test-only extension built beside the C++ tests (conversions reached directly): in the
    tree TAVRO_TEST_BUILD_DIR names (scripts/test's), else in the one of scripts/setup."""
    import importlib.util
    import os
    import sysconfig

    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    build = os.environ.get("TAVRO_TEST_BUILD_DIR") or repo_root / "build" / f"cp311-abi3-{platform}"
    folder = pathlib.Path(build) / "python_testing"
    found = sorted(folder.glob("_tavro_testing*.so"))
    if not found:
        pytest.fail(f"the test extension is not built in {folder}")
    spec = importlib.util.spec_from_file_location("_tavro_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# A test that hangs would hold the whole suite until an outer time-out kills it without a word.
# Past this many seconds the watchdog prints where every thread is (Python and, when gdb is
# there, native frames) and ends the run.
HANG_SECONDS = 300


def _report_hang_and_exit(config, nodeid):
    import faulthandler
    import os
    import shutil
    import subprocess
    import sys

    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)
    sys.stderr.write(f"\n!!! {nodeid} ran past {HANG_SECONDS} s; thread stacks follow\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
    if shutil.which("gdb"):
        native = subprocess.run(
            ["gdb", "-p", str(os.getpid()), "-batch", "-nx", "-ex", "thread apply all bt 40"],
            capture_output=True, text=True, timeout=120)
        sys.stderr.write(native.stdout)
    sys.stderr.flush()
    os._exit(70)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    import threading

    timer = threading.Timer(HANG_SECONDS, _report_hang_and_exit, (item.config, item.nodeid))
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
