import pathlib

import pytest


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
    """The test-only extension built beside the C++ tests (conversions reached directly)."""
    import importlib.util
    import sysconfig

    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    folder = repo_root / "build" / f"cp311-abi3-{platform}" / "python_testing"
    found = sorted(folder.glob("_tavro_testing*.so"))
    if not found:
        pytest.fail(f"the test extension is not built in {folder}")
    spec = importlib.util.spec_from_file_location("_tavro_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
