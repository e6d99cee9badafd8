"""scripts/check-includes on a tiny source tree of its own, and on the real one."""
import pathlib
import shutil
import subprocess
import sys

import pytest


def run_check(root: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(root / "scripts" / "check-includes"), *args],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def scratch(tmp_path, repo_root):
    """A copy of the script beside an empty src/; `add` writes one source file with one include."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(repo_root / "scripts" / "check-includes", tmp_path / "scripts" / "check-includes")

    def add(path: str, include: str) -> None:
        file = tmp_path / "src" / path
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_text(f'#include "{include}"\n', encoding="utf-8")

    return tmp_path, add


@pytest.mark.parametrize(
    "source, include, complaint",
    [
        ("tavro_gepa/run/run_state.cpp", "tavro_gepa/state/cursor.hpp", None),
        ("tavro_gepa/engine/engine_services.cpp", "tavro_gepa/generation/phase_machine.hpp", None),
        ("tavro_gepa/state/cursor.hpp", "tavro_optimizer_platform/workspace/checkpoints.hpp", None),
        ("tavro_gepa_service/server/service_main.cpp", "tavro_gepa/engine/engine_services.hpp",
         None),
        ("tavro_gepa_service/server/routes.cpp", "tavro_gepa_service/read_api/read_routes.hpp",
         None),
        ("tavro_gepa_service/scheduling/run_control.cpp",
         "tavro_gepa_service/read_api/run_projection.hpp", None),
        ("tavro_gepa/state/cursor.hpp", "tavro_gepa/run/run_state.hpp",
         "tavro_gepa/state includes tavro_gepa/run, which comes later"),
        ("tavro_gepa/runtime/rollout_rows.hpp", "tavro_gepa/stages/stage_services.hpp",
         "tavro_gepa/runtime includes tavro_gepa/stages, which comes later"),
        ("tavro_gepa/finalize/completion.cpp", "tavro_gepa/generation/phase_machine.hpp",
         "tavro_gepa/finalize includes tavro_gepa/generation, which comes later"),
        ("tavro_gepa/engine/engine_services.cpp", "tavro_gepa_service/server/routes.hpp",
         "tavro_gepa/engine includes tavro_gepa_service/server, which comes later"),
        ("tavro_gepa_service/http/http_response.cpp",
         "tavro_gepa_service/settings/service_config.hpp",
         "tavro_gepa_service/http includes tavro_gepa_service/settings, which comes later"),
        ("tavro_gepa_service/read_api/run_projection.hpp",
         "tavro_gepa_service/scheduling/run_control.hpp",
         "tavro_gepa_service/read_api includes tavro_gepa_service/scheduling, which comes later"),
        ("tavro_gepa_service/scheduling/run_tick.cpp", "tavro_gepa_service/server/routes.hpp",
         "tavro_gepa_service/scheduling includes tavro_gepa_service/server, which comes later"),
        ("tavro_gepa_service/routes.cpp", "tavro_gepa_service/http/http_request.hpp",
         "folder 'tavro_gepa_service' is not in the order"),
        ("tavro_gepa_service/server/routes.cpp", "tavro_gepa_service/nowhere/thing.hpp",
         "includes unknown folder 'tavro_gepa_service/nowhere'"),
        ("tavro_optimizer_platform/artifacts/run_result.cpp", "tavro_gepa/state/ids.hpp",
         "artifacts includes tavro_gepa/state, which comes later"),
        ("tavro_gepa/run/run_state.cpp", "tavro_gepa/nowhere/thing.hpp",
         "includes unknown folder 'tavro_gepa/nowhere'"),
        ("tavro_gepa/nowhere/thing.cpp", "tavro_gepa/state/ids.hpp",
         "folder 'tavro_gepa/nowhere' is not in the order"),
    ],
)
def test_an_include_passes_only_downward(scratch, source, include, complaint):
    root, add = scratch
    add(source, include)
    result = run_check(root)
    if complaint is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert f"src/{source}" in result.stderr
        assert complaint in result.stderr


def test_lists_the_engine_layers_bottom_up_between_the_platform_and_the_service(repo_root):
    result = run_check(repo_root, "--list")
    assert result.returncode == 0, result.stderr
    order = result.stdout.split()
    engine = [name.removeprefix("tavro_gepa/") for name in order if name.startswith("tavro_gepa/")]
    assert engine == ["state", "scoring", "run", "proposer_workspace", "proposer", "executor",
                      "runtime", "telemetry", "stages", "finalize", "generation", "pipeline",
                      "engine"]
    assert order.index("agent_runtime") < order.index("tavro_gepa/state")
    assert order.index("tavro_gepa/engine") < order.index("tavro_gepa_service/http")
    assert order.index("terminal") < order.index("run_state")
    assert order.index("artifacts") < order.index("storage")


def test_lists_the_service_layers_bottom_up_between_the_engine_and_the_module(repo_root):
    order = run_check(repo_root, "--list").stdout.split()
    service = [name.removeprefix("tavro_gepa_service/") for name in order
               if name.startswith("tavro_gepa_service/")]
    assert service == ["http", "settings", "runs", "ownership", "read_api", "admission",
                       "scheduling", "stream", "server"]
    assert order.index("tavro_gepa/engine") < order.index("tavro_gepa_service/http")
    assert order.index("tavro_gepa_service/server") < order.index("tavro_optimizers_py")


@pytest.mark.parametrize("package", ["tavro_gepa", "tavro_gepa_service"])
def test_every_layered_folder_on_disk_is_in_the_order(repo_root, package):
    listed = set(run_check(repo_root, "--list").stdout.split())
    on_disk = {f"{package}/{d.name}" for d in (repo_root / "src" / package).iterdir()
               if d.is_dir()}
    assert on_disk and on_disk <= listed


def test_the_source_tree_passes(repo_root):
    result = run_check(repo_root)
    assert result.returncode == 0, result.stderr
