"""GEPA prompt-optimization engine: reflective prompt evolution over a Pareto frontier.

A run is described by a TOML run configuration (its keys: docs/configuration.md) and
executed from Python::

    from tavro_optimizers import GepaRun

    result = GepaRun.from_toml("run.toml").execute()
    print(result.best_candidate, result.manifest_path)

The names here:

- GepaRun, GepaRunResult: a run of a configuration file, and its result.
- gepa_serve: the GEPA Service, which takes run requests over HTTP.
- events_replay, events_compare: a run's event feed as progress lines; comparing two feeds.
- default_proposer_best_practices: the prompting guide handed to the proposer.
- gepa_inspect_run_storage, gepa_inspect_run_storage_summary, gepa_workspace_storage_health,
  gepa_compact_run_storage, gepa_delete_run_storage: what runs hold on disk, and clearing it.
- TavroOptimizerError and its subclasses: every error the engine raises; `error_code`
  names the kind.

Set TAVRO_OPTIMIZERS_TERMINAL=1 to print a run's progress to standard output.
"""

from ._tavro_optimizers import (
    BudgetExceededError,
    CacheCorruptError,
    CacheFullError,
    CacheMissError,
    CancelledError,
    ConfigError,
    ContainerContractError,
    EventCompareError,
    GepaRun,
    GepaRunResult,
    InvariantError,
    OptimizerDiskBudgetError,
    OptimizerHttpError,
    OptimizerIoError,
    OptimizerJsonError,
    OptimizerSqliteError,
    OptimizerTomlDecodeError,
    ProposerError,
    RunFailedError,
    StateTransitionError,
    TavroOptimizerError,
    __version__,
    default_proposer_best_practices,
    events_compare,
    events_replay,
    gepa_serve,
    gepa_compact_run_storage,
    gepa_delete_run_storage,
    gepa_inspect_run_storage,
    gepa_inspect_run_storage_summary,
    gepa_workspace_storage_health,
)

__all__ = [
    "GepaRun",
    "GepaRunResult",
    "TavroOptimizerError",
    "ConfigError",
    "ContainerContractError",
    "ProposerError",
    "CacheMissError",
    "CacheFullError",
    "CacheCorruptError",
    "BudgetExceededError",
    "CancelledError",
    "EventCompareError",
    "RunFailedError",
    "InvariantError",
    "StateTransitionError",
    "OptimizerIoError",
    "OptimizerDiskBudgetError",
    "OptimizerJsonError",
    "OptimizerTomlDecodeError",
    "OptimizerHttpError",
    "OptimizerSqliteError",
    "events_replay",
    "events_compare",
    "default_proposer_best_practices",
    "gepa_serve",
    "gepa_inspect_run_storage",
    "gepa_inspect_run_storage_summary",
    "gepa_workspace_storage_health",
    "gepa_compact_run_storage",
    "gepa_delete_run_storage",
    "__version__",
]
