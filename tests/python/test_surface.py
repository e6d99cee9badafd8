"""The module's surface: attributes, classes, exceptions, conversions and functions."""

import inspect
import json
import sys
import types

import pytest

import tavro_optimizers
from tavro_optimizers import _tavro_optimizers as m

EXCEPTIONS = [
    ("TavroOptimizerError", "tavro_optimizer_error"),
    ("ConfigError", "tavro_optimizer_config_error"),
    ("ContainerContractError", "tavro_optimizer_container_error"),
    ("ProposerError", "tavro_optimizer_proposer_error"),
    ("CacheMissError", "tavro_optimizer_cache_miss"),
    ("CacheFullError", "tavro_optimizer_cache_full"),
    ("CacheCorruptError", "tavro_optimizer_cache_corrupt"),
    ("BudgetExceededError", "tavro_optimizer_budget_exceeded"),
    ("CancelledError", "tavro_optimizer_cancelled"),
    ("EventCompareError", "tavro_optimizer_event_compare_failed"),
    ("RunFailedError", "tavro_optimizer_failed"),
    ("InvariantError", "tavro_optimizer_invariant_error"),
    ("StateTransitionError", "tavro_optimizer_state_transition_error"),
    ("OptimizerIoError", "tavro_optimizer_io_error"),
    ("OptimizerDiskBudgetError", "tavro_optimizer_disk_budget_exceeded"),
    ("OptimizerJsonError", "tavro_optimizer_json_error"),
    ("OptimizerTomlDecodeError", "tavro_optimizer_toml_decode_error"),
    ("OptimizerHttpError", "tavro_optimizer_http_error"),
    ("OptimizerSqliteError", "tavro_optimizer_sqlite_error"),
]

FUNCTIONS = [
    "events_replay",
    "events_compare",
    "default_proposer_best_practices",
    "gepa_serve",
    "gepa_inspect_run_storage",
    "gepa_inspect_run_storage_summary",
    "gepa_workspace_storage_health",
    "gepa_compact_run_storage",
    "gepa_delete_run_storage",
]


def test_module_attributes_in_order():
    own = [name for name in vars(m) if not (name.startswith("__") and name != "__version__")]
    expected = ["GepaRun", "GepaRunResult"] + [n for n, _ in EXCEPTIONS] + FUNCTIONS
    assert own == expected + ["__version__"]
    assert m.__version__ == "0.2.22"
    for name in expected:
        assert getattr(tavro_optimizers, name) is getattr(m, name)


@pytest.mark.parametrize("name,code", EXCEPTIONS)
def test_exception_class(name, code):
    cls = getattr(m, name)
    assert cls.__name__ == name
    assert cls.__module__ == "tavro_optimizers"
    assert cls.error_code == code
    expected_base = RuntimeError if name == "TavroOptimizerError" else m.TavroOptimizerError
    assert cls.__bases__ == (expected_base,)


# Each engine error variant in declaration order: its class and the code its message starts with.
VARIANTS = [
    ("ConfigError", "tavro_optimizer_config_error"),
    ("ContainerContractError", "tavro_optimizer_container_error"),
    ("ContainerContractError", "tavro_optimizer_container_http_status"),
    ("ProposerError", "tavro_optimizer_proposer_error"),
    ("CacheMissError", "tavro_optimizer_cache_miss"),
    ("CacheFullError", "tavro_optimizer_cache_full"),
    ("CacheCorruptError", "tavro_optimizer_cache_corrupt"),
    ("BudgetExceededError", "tavro_optimizer_budget_exceeded"),
    ("CancelledError", "tavro_optimizer_cancelled"),
    ("ConfigError", "already_running"),
    ("EventCompareError", "tavro_optimizer_event_compare_failed"),
    ("RunFailedError", "tavro_optimizer_failed"),
    ("InvariantError", "tavro_optimizer_invariant_error"),
    ("StateTransitionError", "tavro_optimizer_state_transition_error"),
    ("OptimizerIoError", "tavro_optimizer_io_error"),
    ("OptimizerDiskBudgetError", "tavro_optimizer_disk_budget_exceeded"),
    ("OptimizerJsonError", "tavro_optimizer_json_error"),
    ("OptimizerTomlDecodeError", "tavro_optimizer_toml_decode_error"),
    ("OptimizerHttpError", "tavro_optimizer_http_error"),
    ("OptimizerSqliteError", "tavro_optimizer_sqlite_error"),
]


@pytest.mark.parametrize("index,expected", list(enumerate(VARIANTS)))
def test_error_translation(native_testing, index, expected):
    name, code = expected
    with pytest.raises(RuntimeError) as caught:
        native_testing.raise_variant(index)
    error = caught.value
    assert type(error).__name__ == name
    assert type(error).__module__ == "tavro_optimizers"
    assert type(error).error_code == getattr(m, name).error_code
    assert len(error.args) == 1
    assert error.args[0].startswith(code + ": ")
    assert error.__cause__ is None


@pytest.mark.parametrize(
    "text,expected",
    [
        ("18446744073709551615", 18446744073709551615),
        ("9223372036854775807", 9223372036854775807),
        ("-1", -1),
        ("1.0", 1.0),
        ("null", None),
        ("[]", []),
        ("{}", {}),
        ('{"b": [1, {"c": true}], "a": "x"}', {"a": "x", "b": [1, {"c": True}]}),
    ],
)
def test_value_to_py(native_testing, text, expected):
    value = native_testing.value_to_py(text)
    assert value == expected
    assert type(value) is type(expected)


def test_value_to_py_keeps_sorted_key_order_and_float_type(native_testing):
    assert list(native_testing.value_to_py('{"b": 1, "a": 2}')) == ["a", "b"]
    assert isinstance(native_testing.value_to_py("[1.0]")[0], float)


def test_value_to_py_deep_value_raises_recursion_error(native_testing):
    deep = "[" * 100 + "]" * 100
    assert len(native_testing.value_to_py(deep)) == 1
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 30)
    try:
        with pytest.raises(RecursionError):
            native_testing.value_to_py(deep)
    finally:
        sys.setrecursionlimit(limit)


def test_classes_have_no_constructor_and_cannot_be_subclassed():
    for cls in (m.GepaRun, m.GepaRunResult):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
        with pytest.raises(TypeError):
            types.new_class("Sub", (cls,))
        assert cls.__module__ == "tavro_optimizers"
        assert repr(cls) == f"<class 'tavro_optimizers.{cls.__name__}'>"


def test_gepa_run_holds_the_path_unchecked(tmp_path):
    missing = str(tmp_path / "nope.toml")
    run = m.GepaRun.from_toml(missing)
    assert run.config_path == missing
    assert m.GepaRun.from_toml(path=missing).config_path == missing
    with pytest.raises(AttributeError):
        run.config_path = "other"
    with pytest.raises(m.OptimizerIoError) as caught:
        run.execute()
    assert str(caught.value).startswith("tavro_optimizer_io_error")


@pytest.mark.parametrize(
    "content,error",
    [("run = [", m.OptimizerTomlDecodeError), ("[run]\nrun_id = 7\n", m.OptimizerTomlDecodeError)],
)
def test_execute_reports_a_bad_configuration(tmp_path, content, error):
    path = tmp_path / "run.toml"
    path.write_text(content)
    with pytest.raises(m.TavroOptimizerError) as caught:
        m.GepaRun.from_toml(str(path)).execute()
    assert isinstance(caught.value, (error, m.ConfigError))


def test_from_toml_takes_any_path_like_and_refuses_the_rest(tmp_path):
    class Custom:
        def __fspath__(self):
            return str(tmp_path / "custom.toml")

    given = tmp_path / "run.toml"
    for argument, held in ((given, str(given)), (str(given), str(given)),
                           (bytes(given), str(given)), (Custom(), str(tmp_path / "custom.toml"))):
        assert m.GepaRun.from_toml(argument).config_path == held, argument
    for argument in (7, None, ["run.toml"]):
        with pytest.raises(TypeError, match="'path' must be str or os.PathLike"):
            m.GepaRun.from_toml(argument)
    with pytest.raises(ValueError, match="null character"):
        m.GepaRun.from_toml(b"run\0.toml")


def test_text_signatures():
    assert str(inspect.signature(m.events_replay)) == "(path)"
    assert str(inspect.signature(m.events_compare)) == "(left, right)"
    assert str(inspect.signature(m.default_proposer_best_practices)) == "()"
    assert str(inspect.signature(m.GepaRun.from_toml)) == "(path)"
    with pytest.raises(TypeError):
        m.default_proposer_best_practices(1)


def test_classes_and_their_members_say_what_they_are():
    signatures = {m.GepaRun.from_toml: "(path)", m.GepaRun.execute: "(self)",
                  m.GepaRunResult.to_dict: "(self)"}
    for member, signature in signatures.items():
        assert member.__text_signature__.replace("$", "") == signature
        assert member.__doc__.strip(), member
    for cls in (m.GepaRun, m.GepaRunResult):
        summary, blank, *rest = cls.__doc__.splitlines()
        assert summary.endswith(".") and blank == "" and rest, cls
    members = [m.GepaRun.config_path]
    members += [v for k, v in vars(m.GepaRunResult).items() if isinstance(v, type(m.GepaRun.config_path))]
    for member in members:
        assert member.__doc__ and len(member.__doc__.strip().splitlines()) == 1, member
    assert len(members) == 1 + 15


def test_default_best_practices():
    text = m.default_proposer_best_practices()
    lines = text.splitlines()
    assert lines[0] == "# Prompting Best Practices"
    assert text.endswith("\n")
    headings = [line[3:] for line in lines if line.startswith("## ")]
    assert headings == [
        "Instruction Typology",
        "Evidence-First Loop",
        "Diagnosis",
        "Proposal Shape",
        "Good Prompt Changes",
        "Bad Prompt Changes",
    ]
    for category in ["premise", "context", "task_priority", "core_task_description", "heuristics",
                     "constraints", "rules", "input_description", "output_description"]:
        assert f"`{category}`" in text
    assert "heldout" not in text.lower()


def test_events_compare_and_replay(tmp_path):
    feed = tmp_path / "a.jsonl"
    feed.write_text(json.dumps({"type": "gepa.run.started", "seq": 1}) + "\n")
    other = tmp_path / "b.jsonl"
    other.write_text(json.dumps({"type": "gepa.run.failed", "seq": 1}) + "\n")
    assert m.events_compare(str(feed), str(feed)) is True
    with pytest.raises(m.EventCompareError) as caught:
        m.events_compare(str(feed), str(other))
    assert " differs from " in str(caught.value)
    with pytest.raises(m.OptimizerIoError):
        m.events_compare(str(tmp_path / "missing"), str(feed))
    assert isinstance(m.events_replay(str(feed)), str)
