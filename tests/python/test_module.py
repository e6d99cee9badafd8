import shutil
import subprocess
import tomllib

import pytest

import tavro_optimizers
from tavro_optimizers import _tavro_optimizers

EXPECTED_VERSION = "0.2.22"


@pytest.mark.parametrize(
    "source",
    [
        lambda root: tavro_optimizers.__version__,
        lambda root: _tavro_optimizers.__version__,
        lambda root: tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"],
    ],
    ids=["package", "extension", "pyproject"],
)
def test_version_agrees_everywhere(source, repo_root):
    assert source(repo_root) == EXPECTED_VERSION


def test_extension_is_the_stable_abi_build(extension_path):
    assert extension_path.name == "_tavro_optimizers.abi3.so"
    assert extension_path.parent.name == "tavro_optimizers"


def test_extension_exports_only_its_init_function(extension_path):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", str(extension_path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {"PyInit__tavro_optimizers"}
