"""What a new user reads: the configuration reference, the README's example run configuration,
the docstrings of the module and its stubs, and the exception classes' module."""

import ast
import importlib.util
import inspect
import json
import pathlib
import re
import subprocess
import sys
import traceback

import pytest

import tavro_optimizers
from tavro_optimizers import GepaRun

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes"
KEY = "fake-chat-key-for-docs"


def load_reference_script():
    spec = importlib.util.spec_from_file_location("config_reference",
                                                  ROOT / "scripts" / "config_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def reference(native_testing):
    return native_testing.configuration_reference()


def test_configuration_reference_is_current(reference):
    expected = load_reference_script().render(reference)
    written = (ROOT / "docs" / "configuration.md").read_text()
    assert written == expected, "docs/configuration.md is stale: run scripts/config_reference.py"


def keys_of(reference):
    return {f"{t['path']}.{k['key']}" if t["path"] else k["key"]: k
            for t in reference for k in t["keys"]}


def test_reference_holds_the_declared_defaults_and_names(reference):
    keys = keys_of(reference)
    cases = [
        ("gepa.max_total_rollouts", "default", 256),
        ("gepa.max_train_rollouts", "default", None),
        ("gepa.minibatch_size", "default", 8),
        ("container.startup_timeout_seconds", "default", 30),
        ("proposer.daytona.public", "default", False),
        ("disk_budget.soft_limit_gb", "default", 5.0),
        ("gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes", "default",
         [408, 425, 429, 500, 502, 503, 504, 529]),
        ("cache.mode", "accepted", ["off", "readwrite", "readonly"]),
        ("gepa.pipeline.mode", "accepted", ["sync_serial", "async_pipelined", "quorvane"]),
        ("proposer.backend", "accepted", ["codex_app_server", "chat_completions", "deepseek_chat"]),
        ("container.pool.pool_id", "required", True),
        ("run.run_id", "generated", True),
        ("run.seed", "generated", False),
        ("taskset.train_ids", "entries", ["string"]),
        ("gepa.pipeline.adaptive_rollout_concurrency.overload_status_codes", "entries",
         ["integer"]),
        ("policy.config", "entries", ["string", "integer", "number", "boolean", "array"]),
        ("proposer.daytona", "table", "proposer.daytona"),
    ]
    for path, field, value in cases:
        assert keys[path][field] == value, (path, field)
    # The names shown for keys are the names the file takes: `public`, `namespace`.
    assert "proposer.daytona.public" in keys and "cache.namespace" in keys
    assert not any(path.endswith("_") for path in keys)


def test_every_meaning_is_one_sentence_of_a_real_key(reference):
    script = load_reference_script()
    assert set(script.MEANINGS) == set(keys_of(reference)) | {t["path"] for t in reference
                                                               if t["path"]}
    for path, meaning in script.MEANINGS.items():
        assert (meaning[0].isupper() or meaning[0] == '"') and meaning.endswith("."), path


def test_a_key_without_a_meaning_fails_the_reference(reference):
    script = load_reference_script()
    script.MEANINGS.pop("gepa.max_total_rollouts")
    with pytest.raises(SystemExit, match="gepa.max_total_rollouts"):
        script.render(reference)


def readme_example():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```toml\n(.*?)```", text, re.S)
    assert len(blocks) == 1
    return blocks[0]


def start_fake(script, *args):
    process = subprocess.Popen(
        [sys.executable, str(FAKES / script), "--exit-with-stdin", *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    assert line and line[0] == "PORT", f"{script} did not start"
    return process, f"http://127.0.0.1:{line[1]}"


def test_readme_example_configuration_runs(tmp_path, monkeypatch):
    example = readme_example()
    for needed in ("max_total_rollouts", "max_train_rollouts", "max_heldout_rollouts",
                   'backend = "chat_completions"', "[container]", "[gepa.task_pools]"):
        assert needed in example
    container, container_url = start_fake("fake_task_container.py")
    model, model_url = start_fake("fake_chat_server.py", "--key", KEY)
    try:
        text = example
        for old, new in (('url = "http://127.0.0.1:8000"', f'url = "{container_url}"'),
                         ('base_url = "https://api.openai.com/v1"', f'base_url = "{model_url}"')):
            assert text.count(old) == 1, old
            text = text.replace(old, new)
        path = tmp_path / "run.toml"
        path.write_text(text)
        monkeypatch.setenv("OPENAI_API_KEY", KEY)
        monkeypatch.setenv("GEPA_HOME", str(tmp_path / "gepa-home"))
        result = GepaRun.from_toml(str(path)).execute()
    finally:
        for process in (container, model):
            process.stdin.close()
            process.wait(timeout=10)
    run_dir = tmp_path / "runs" / "support-bot-v1"
    assert pathlib.Path(result.manifest_path).parent == run_dir
    assert json.loads(pathlib.Path(result.manifest_path).read_text())["best_candidate"]


PUBLIC_FUNCTIONS = [getattr(tavro_optimizers, name) for name in tavro_optimizers.__all__
                    if callable(getattr(tavro_optimizers, name))
                    and not isinstance(getattr(tavro_optimizers, name), type)]
METHODS = [GepaRun.from_toml, GepaRun.execute, tavro_optimizers.GepaRunResult.to_dict]


@pytest.mark.parametrize("function", PUBLIC_FUNCTIONS + METHODS, ids=lambda f: f.__name__)
def test_functions_say_what_they_take_return_and_raise(function):
    doc = inspect.getdoc(function)
    assert doc and len(doc.splitlines()) >= 3, function
    parameters = [p for p in inspect.signature(function).parameters if p != "self"]
    if parameters:
        args = doc.split("Args:")[1].split("Returns:")[0]
        for parameter in parameters:
            assert re.search(rf"^\s+{parameter}:", args, re.M), (function, parameter)
    assert "Returns:" in doc
    if function not in (tavro_optimizers.default_proposer_best_practices,
                        tavro_optimizers.GepaRunResult.to_dict):
        assert "Raises:" in doc


def test_help_of_the_run_classes_reads_like_a_library():
    for cls in (GepaRun, tavro_optimizers.GepaRunResult):
        text = inspect.getdoc(cls)
        assert len(text.splitlines()) > 2 and "execute()" in text
    text = inspect.getdoc(tavro_optimizers.gepa_serve)
    assert text.splitlines()[0].startswith("Run the GEPA Service")
    assert "KeyboardInterrupt" in text and "bind_addr:" in text


EXCEPTIONS = [getattr(tavro_optimizers, name) for name in tavro_optimizers.__all__
              if isinstance(getattr(tavro_optimizers, name), type)
              and issubclass(getattr(tavro_optimizers, name), BaseException)]


@pytest.mark.parametrize("cls", EXCEPTIONS, ids=lambda c: c.__name__)
def test_exception_classes_belong_to_the_package(cls):
    assert cls.__module__ == "tavro_optimizers"
    assert cls.__doc__ and cls.__doc__.strip()
    assert getattr(tavro_optimizers, cls.__name__) is cls
    assert f"{cls.__module__}.{cls.__qualname__}" == f"tavro_optimizers.{cls.__name__}"


def test_a_traceback_names_the_importable_class(tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text("run = [")
    with pytest.raises(tavro_optimizers.TavroOptimizerError) as caught:
        GepaRun.from_toml(str(path)).execute()
    assert caught.type.__module__ == "tavro_optimizers"
    assert f"tavro_optimizers.{caught.type.__name__}: " in "".join(
        traceback.format_exception_only(caught.value))


def test_stubs_document_every_public_name():
    stub = ast.parse((ROOT / "python" / "tavro_optimizers" / "_tavro_optimizers.pyi").read_text())
    documented = set()
    for node in ast.walk(stub):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            assert ast.get_docstring(node), node.name
            documented.add(node.name)
    public = set(tavro_optimizers.__all__) - {"__version__"}
    assert public <= documented
    assert ast.get_docstring(stub)
    assert len(inspect.getdoc(tavro_optimizers).splitlines()) > 5


def test_demo_runs_with_the_interpreter_it_is_given_and_never_sets_up(tmp_path):
    import os
    import venv

    bare = tmp_path / "bare"
    venv.create(bare, with_pip=False)
    cases = [(str(bare / "bin" / "python"), 1), (sys.executable, 0)]
    for python, status in cases:
        env = dict(os.environ, PYTHON=python, TAVRO_OPTIMIZERS_TERMINAL="0")
        if status:
            env.pop("PYTHONPATH", None)  # nothing may lend the bare interpreter the module
        run = subprocess.run([str(ROOT / "scripts" / "demo")], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=280)
        said = run.stdout + run.stderr
        assert run.returncode == status, said
        assert "setup:" not in said
        if status:
            assert "cannot import tavro_optimizers" in run.stderr, said
