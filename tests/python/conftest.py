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
