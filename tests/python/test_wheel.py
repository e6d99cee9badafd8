"""The portable wheel that scripts/wheel leaves in dist/: its manylinux tag, and a whole run
from a fresh virtual environment outside the checkout. Building the wheel takes long, so this
checks the wheel built last and is skipped when there is none for this version."""

import pathlib
import shutil
import subprocess
import sys
import venv

import pytest

import tavro_optimizers

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def wheel():
    found = sorted((ROOT / "dist").glob(
        f"tavro_optimizers-{tavro_optimizers.__version__}-cp311-abi3-manylinux_*.whl"))
    if not found:
        pytest.skip("no repaired wheel in dist/: run scripts/wheel")
    return found[-1]


def test_wheel_is_manylinux_with_nothing_outside_the_policy(wheel):
    auditwheel = pathlib.Path(sys.executable).with_name("auditwheel")
    if not auditwheel.exists():
        pytest.skip("auditwheel is not installed in this environment (scripts/wheel installs it)")
    shown = subprocess.run([str(auditwheel), "-v", "show", str(wheel)], capture_output=True,
                           text=True, check=True).stdout
    text = " ".join(shown.split())
    tag = wheel.name.split("-")[-1].removesuffix(".whl")
    assert f'is consistent with the following platform tag: "{tag}"' in text
    assert tag.startswith("manylinux_")
    # Everything outside the policy's system libraries travels in the wheel.
    assert "The wheel requires no external shared libraries! :)" in text


def test_wheel_runs_a_whole_run_from_a_fresh_environment(wheel, tmp_path):
    environment = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(environment)
    python = environment / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--disable-pip-version-check",
                    "--no-index", "--no-deps", "-q", str(wheel)], check=True)
    run = subprocess.run([str(python), "-I", str(ROOT / "scripts" / "demo_run.py"), "--installed",
                          str(ROOT)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert f"from {environment}" in run.stdout
    assert "best candidate:" in run.stdout and "result files:" in run.stdout
    shutil.rmtree(environment)
