"""The GEPA engine's extension module; import its names from `tavro_optimizers`."""

from collections.abc import Sequence
from os import PathLike
from typing import Any, final

__version__: str

@final
class GepaRun:
    """A GEPA prompt-optimization run of a run configuration file.

    Made by `GepaRun.from_toml(path)`, never by calling the class; `execute()` runs it::

        from tavro_optimizers import GepaRun

        result = GepaRun.from_toml("run.toml").execute()
        print(result.best_candidate, result.manifest_path)

    The configuration's keys are described in docs/configuration.md.
    """

    @staticmethod
    def from_toml(path: str | bytes | PathLike[str] | PathLike[bytes]) -> GepaRun:
        """A run of the run configuration (TOML) file at `path`.

        Nothing is read yet: the file is read, resolved and validated when the run is
        executed, so a missing or invalid file raises from `execute()`, not here.

        Args:
            path: the configuration file (a str or any path-like object); relative paths
                inside it are taken from its folder.

        Returns:
            The run, ready to execute.

        Raises:
            TypeError: `path` is not a str or path-like object.
            ValueError: `path` holds a null character.
        """

    def execute(self) -> GepaRunResult:
        """Run the configured optimization to its end, or resume it, and return its result.

        Reads and validates the configuration, then runs the GEPA search: it evaluates the
        seed candidate on the task container, asks the proposer for new prompts, keeps a
        Pareto frontier of candidates, evaluates the best on the heldout tasks and writes the
        result files under `run.output_dir/run.run_id`. A run that stopped part way (an
        interrupt, a crash) resumes from its last committed step when executed again with the
        same run id; a finished run returns its stored result when its configuration is the
        one it ran with. The interpreter lock is released while the run works; Ctrl-C stops
        it between steps. Progress lines go to standard output when
        TAVRO_OPTIMIZERS_TERMINAL=1; without them, a warning about the run's budget is
        issued through Python's warnings (UserWarning) before the first rollout.

        Returns:
            The best candidate, the result files, cost and usage.

        Raises:
            OptimizerIoError: the configuration or a run file cannot be read or written.
            OptimizerTomlDecodeError: the file is not valid TOML or a key has the wrong type.
            ConfigError: a setting is invalid, another process writes the run directory, or a
                finished run is executed with another configuration (the keys are named).
            ContainerContractError: the task container failed or broke its contract.
            OptimizerHttpError: an HTTP exchange failed, as with a task container that is
                not listening.
            ProposerError: the proposer (model or agent) failed, or its provider refused
                the key (found before the first rollout).
            BudgetExceededError: a run limit was reached.
            OptimizerDiskBudgetError: the disk budget was reached.
            RunFailedError: the run ended as failed.
            KeyboardInterrupt: interrupted; executing again resumes the run.
            TavroOptimizerError: the base of every error above (and of the others).
        """

    @property
    def config_path(self) -> str:
        """The configuration file's path, as given."""

@final
class GepaRunResult:
    """The result of a finished GEPA run: its best candidate, result files, cost and usage.

    Returned by `GepaRun.execute()`; immutable. The path properties name files under the run
    directory (`run.output_dir/run.run_id`); `to_dict()` gives the whole result.
    """

    @property
    def best_candidate(self) -> Any:
        """The best candidate's record."""
    @property
    def manifest_path(self) -> str:
        """Path of the result manifest."""
    @property
    def event_feed_path(self) -> str:
        """Path of the run's event feed."""
    @property
    def normalized_event_feed_path(self) -> str:
        """Path of the normalised event feed."""
    @property
    def cache_profile_path(self) -> str:
        """Path of the cache profile."""
    @property
    def candidate_registry_path(self) -> str:
        """Path of the candidate registry."""
    @property
    def frontier_path(self) -> str:
        """Path of the Pareto frontier file."""
    @property
    def score_chart_path(self) -> str:
        """Path of the score chart."""
    @property
    def storage_report_path(self) -> str:
        """Path of the storage report."""
    @property
    def run_registry_path(self) -> str:
        """Path of the run registry."""
    @property
    def workspace_db_path(self) -> str:
        """Path of the run's workspace database."""
    @property
    def artifact_refs(self) -> list[dict[str, Any]]:
        """The run's artifact references, as dicts."""
    @property
    def cost_usd(self) -> float | None:
        """The run's cost in US dollars, or None when unknown."""
    @property
    def usage(self) -> Any:
        """The run's token usage."""
    @property
    def state_history(self) -> Any:
        """The run's state transitions, in order."""
    def to_dict(self) -> dict[str, Any]:
        """The whole result as a dict, in its JSON form (what result_manifest.json records).

        Returns:
            Every field of the result, including those without a property, such as the
            improvement verdict and the selected, heldout-best and deployment candidates.
        """

class TavroOptimizerError(RuntimeError):
    """The base of every error the engine raises.

    The message is the error code, ": " and the engine's text; the class attribute
    `error_code` holds the code of the class.
    """

    error_code: str

class ConfigError(TavroOptimizerError):
    """The run configuration is invalid, or the run is already running elsewhere."""

class ContainerContractError(TavroOptimizerError):
    """The task container could not be reached, answered with an error status or broke
    its contract."""

class ProposerError(TavroOptimizerError):
    """The proposer (a chat-completions model or a Codex agent) failed to propose."""

class CacheMissError(TavroOptimizerError):
    """A read-only request cache has no answer for a request."""

class CacheFullError(TavroOptimizerError):
    """The request cache reached its size limit."""

class CacheCorruptError(TavroOptimizerError):
    """The request cache's database is damaged."""

class BudgetExceededError(TavroOptimizerError):
    """A run limit (rollouts, cost, tokens or time) left no room for the next step."""

class CancelledError(TavroOptimizerError):
    """The run was cancelled."""

class EventCompareError(TavroOptimizerError):
    """Two event feeds differ (raised by events_compare)."""

class RunFailedError(TavroOptimizerError):
    """The run ended as failed."""

class InvariantError(TavroOptimizerError):
    """An internal consistency check failed."""

class StateTransitionError(TavroOptimizerError):
    """A run or entity state machine was asked for a transition it does not allow."""

class OptimizerIoError(TavroOptimizerError):
    """A file or directory could not be read or written."""

class OptimizerDiskBudgetError(TavroOptimizerError):
    """The disk budget was reached: its soft limit when a run starts, its hard limit
    while it runs."""

class OptimizerJsonError(TavroOptimizerError):
    """A JSON text or stored record could not be read."""

class OptimizerTomlDecodeError(TavroOptimizerError):
    """The configuration is not valid TOML, or a key is unknown or has the wrong type.

    The message shows the line, a caret under the fault and the keys expected.
    """

class OptimizerHttpError(TavroOptimizerError):
    """An HTTP exchange failed."""

class OptimizerSqliteError(TavroOptimizerError):
    """A SQLite database operation failed."""

def events_replay(path: str) -> str:
    """Render a run's event feed as terminal progress lines, without printing them.

    Colour and detail follow the same variables as a run's own progress
    (TAVRO_OPTIMIZERS_TERMINAL and its companions); running summaries are left out.

    Args:
        path: an event feed, such as `GepaRunResult.event_feed_path`.

    Returns:
        One line (with its line feed) per event that has one; empty when none has.

    Raises:
        OptimizerIoError: the feed cannot be read.
        OptimizerJsonError: a whole line of the feed is not a JSON event.
        TypeError: `path` is not a str.
    """

def events_compare(left: str, right: str) -> bool:
    """Check that two normalised event feeds are the same, byte for byte.

    Normalised feeds (`GepaRunResult.normalized_event_feed_path`) leave out what differs
    between two runs of one configuration, such as times and ids, so two such runs compare
    equal. Nothing is normalised here.

    Args:
        left: the first feed.
        right: the feed to compare it with.

    Returns:
        True; a difference raises instead.

    Raises:
        EventCompareError: the files differ ("<left> differs from <right>").
        OptimizerIoError: a file cannot be read or is not UTF-8.
        TypeError: an argument is not a str.
    """

def default_proposer_best_practices() -> str:
    """The built-in prompting best practices handed to the proposer.

    A run uses this Markdown document unless proposer.prompt.best_practices or
    proposer.prompt.best_practices_path names another.

    Returns:
        The document, ending with a line feed.
    """

def gepa_serve(
    db_path: str,
    bind_addr: str = "127.0.0.1:8879",
    worker_id: str | None = None,
    lease_seconds: int = 3600,
    workers: int = 10,
    instance_id: str | None = None,
) -> None:
    """Run the GEPA Service (HTTP and WebSocket) on this thread until interrupted.

    The service takes run requests (POST /runs), runs them with its workers, and serves their
    state, events and results. Once listening it prints "listening on http://HOST:PORT" to
    `sys.stdout` (the port chosen for port 0 included). Ctrl-C (KeyboardInterrupt) or SIGTERM
    stops it: the listener closes, the workers are joined and the database's ownership is
    released.

    Args:
        db_path: the service database (created when missing) holding the run-request queue.
        bind_addr: host:port to listen on; port 0 picks a free port.
        worker_id: the id the workers lease requests under ("tavro-gepa-service" when None).
        lease_seconds: how long a worker's lease on a request lasts without renewal.
        workers: how many runs execute at once, kept between 2 and 10.
        instance_id: this service instance's id; None reads TAVRO_BREVANTA_INSTANCE_ID, then
            BREVANTA_INSTANCE_ID.

    Returns:
        None, once stopped.

    Raises:
        KeyboardInterrupt: the service was stopped by Ctrl-C (after shutting down).
        SystemExit: the service was stopped by SIGTERM, with status 143 (after shutting down).
        TavroOptimizerError: start-up failed (the database is owned by another live service,
            the address cannot be bound, ...) or the listener failed; the subclass names the
            kind (OptimizerSqliteError, OptimizerIoError, ConfigError, ...).
        TypeError: an argument of the wrong type.
        OverflowError: a number out of range.
    """

def gepa_inspect_run_storage(
    run_dir: str, run_id: str | None = None, terminal: bool | None = None
) -> dict[str, Any]:
    """Report what a run directory holds on disk, without changing anything.

    Args:
        run_dir: the run directory (output_dir/run_id of a run configuration).
        run_id: the run's id; None uses the directory's name for the registry lookup.
        terminal: whether the run has ended; None infers it from the result manifest or the
            run registry.

    Returns:
        The "tavro.optimizer.run_storage_report.v1" report: sizes, known artifacts, the
        largest files, SQLite objects, the checkpoint compaction estimate, reclaimable bytes
        and a recommendation.

    Raises:
        OptimizerIoError: a file present cannot be read.
        OptimizerJsonError: the result manifest is not JSON.
        TypeError: an argument of the wrong type.
    """

def gepa_inspect_run_storage_summary(
    run_dir: str, run_id: str | None = None, terminal: bool | None = None
) -> dict[str, Any]:
    """The lighter storage report of a run directory, without changing anything.

    It is what a run writes as its storage_report.json: the inspection without the largest
    files, SQLite objects and checkpoint estimate.

    Args:
        run_dir: the run directory.
        run_id: the run's id; None uses the directory's name.
        terminal: whether the run has ended; None infers it.

    Returns:
        The "tavro.optimizer.run_storage_summary.v1" report.

    Raises:
        OptimizerIoError: a file present cannot be read.
        OptimizerJsonError: the result manifest is not JSON.
        TypeError: an argument of the wrong type.
    """

def gepa_workspace_storage_health(
    roots: Sequence[str],
    run_warn_bytes: int | None = None,
    root_warn_bytes: int | None = None,
    stale_partial_warn_bytes: int | None = None,
    partial_stale_after_seconds: int | None = None,
) -> dict[str, Any]:
    """Measure storage roots (directories holding run directories) against thresholds.

    Only reads. A missing root is reported with "exists" false.

    Args:
        roots: the root directories, inspected in order.
        run_warn_bytes: alert when one run holds this many bytes (None: 5 GiB).
        root_warn_bytes: alert when one root holds this many bytes (None: 20 GiB).
        stale_partial_warn_bytes: alert when stale partial artifacts (".partial_" in the
            name) hold this many bytes (None: 2 GiB).
        partial_stale_after_seconds: age after which a partial artifact is stale (None: 7200).

    Returns:
        The "tavro.optimizer.storage_health.v1" report: per-root run rows, partial artifacts,
        totals and alerts.

    Raises:
        OptimizerIoError: a root cannot be listed.
        TypeError: an argument of the wrong type.
        OverflowError: a number out of range.
    """

def gepa_compact_run_storage(
    run_dir: str, run_id: str | None = None, profile: str = "compact", dry_run: bool = True
) -> dict[str, Any]:
    """Remove what a finished run no longer needs, under a maintenance profile.

    Profiles: "debug" removes generated runtime directories; "compact" also compacts the
    checkpoints; "minimal" also removes rollout traces and the request cache. A real run
    (dry_run=False) writes compaction_manifest.json into the directory. Nothing checks that
    the run has ended: do not compact a run that is executing.

    Args:
        run_dir: the run directory.
        run_id: the run's id; None uses the directory's name.
        profile: "debug", "compact" or "minimal".
        dry_run: True (the default) only reports what would be removed.

    Returns:
        The "tavro.optimizer.storage_compaction.v1" report.

    Raises:
        ConfigError: an unknown profile.
        OptimizerIoError: removal failed; what was removed before the failure stays removed.
        OptimizerSqliteError: the checkpoint compaction failed.
        TypeError: an argument of the wrong type (dry_run must be a bool).
    """

def gepa_delete_run_storage(run_dir: str, dry_run: bool = True) -> dict[str, Any]:
    """Measure a run directory and, unless `dry_run`, remove it.

    The directory must hold a run (workspace.sqlite or result_manifest.json) and be neither /
    nor the home directory; a missing directory is no error. Links are removed as links,
    never followed.

    Args:
        run_dir: the run directory.
        dry_run: True (the default) only reports what would be removed.

    Returns:
        The "tavro.optimizer.storage_delete.v1" report.

    Raises:
        ConfigError: the directory is not a run directory ("refusing to delete ...").
        OptimizerIoError: removal failed.
        TypeError: an argument of the wrong type (dry_run must be a bool).
    """
