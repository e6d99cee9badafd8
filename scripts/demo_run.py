"""A whole optimization against the local fakes, as a user would run one.

Starts the fake task container and the fake chat-completions model (tests/fakes) on loopback,
writes a run configuration for them into a temporary directory, runs
GepaRun.from_toml(path).execute() with terminal progress on, and prints what a user reads: the
best candidate's prompt texts by module, its scores, the verdict and the result files.

    python scripts/demo_run.py ROOT               (scripts/demo)
    python -I scripts/demo_run.py --installed ROOT  (scripts/wheel: the module must come from
                                                   the running environment, not the checkout)
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

KEY = "demo-key-not-secret"
TRAIN = '["train-01", "train-02", "train-03", "train-04"]'
HELDOUT = '["heldout-01", "heldout-02"]'


def start(fakes, script, *args):
    process = subprocess.Popen(
        [sys.executable, str(fakes / script), "--exit-with-stdin", *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        raise SystemExit(f"{script} did not start")
    return process, f"http://127.0.0.1:{line[1]}"


def configuration(work, container_url, model_url):
    return textwrap.dedent(f"""\
        [run]
        run_id = "demo"
        output_dir = "{work}/runs"
        seed = 7

        [container]
        url = "{container_url}"

        [taskset]
        train_split = "train"
        heldout_split = "heldout"
        train_ids = {TRAIN}
        heldout_ids = {HELDOUT}

        [candidate]
        target_modules = ["system_prompt"]

        [policy]
        enabled = false

        [proposer]
        backend = "chat_completions"
        provider = "openai"
        model = "fake-model"
        base_url = "{model_url}"
        api_key_env = "TAVRO_DEMO_CHAT_KEY"
        auth_mode = "api_key"
        timeout_seconds = 30

        [cache]
        path = "{work}/cache.sqlite"

        [gepa]
        max_generations = 2
        proposals_per_generation = 1
        minibatch_size = 2

        [gepa.task_pools]
        pareto = {TRAIN}
        minibatch = {TRAIN}
        reflection = {TRAIN}
        heldout = {HELDOUT}
        """)


def indented(text, prefix="    "):
    return "\n".join(prefix + line if line else line for line in text.splitlines())


def score(value):
    return "-" if value is None else f"{value:.3f}"


def identity(value):
    if not value:
        return "none"
    text = value["id"]
    if value.get("score") is not None:
        text += f" ({value.get('split', '')} {score(value['score'])})"
    return text


def report(result):
    summary = result.to_dict()
    best = result.best_candidate
    print()
    print(f"best candidate: {best['candidate_id']} ({best['source']}, {best['status']})")
    print(f"  scores: train {score(best.get('train_reward'))}, "
          f"heldout {score(best.get('heldout_reward'))}, "
          f"minibatch {score(best.get('minibatch_reward'))}")
    for module, text in best["payload"].items():
        print(f"  [{module}]")
        print(indented(text))
    print(f"verdict: {summary.get('improvement_verdict') or 'none'}")
    print(f"selected by the search: {identity(summary.get('optimization_selected_candidate'))}")
    print(f"best on heldout: {identity(summary.get('heldout_best_candidate'))}")
    deployment = summary.get("deployment_candidate")
    if deployment:
        print(f"deployment candidate: {deployment['id']} (rule {deployment['rule']})")
    if result.cost_usd is not None:
        print(f"cost: ${result.cost_usd:.4f}")
    print()
    print("result files:")
    for name in ("manifest_path", "candidate_registry_path", "frontier_path", "score_chart_path",
                 "event_feed_path", "storage_report_path", "workspace_db_path"):
        print(f"  {name}: {getattr(result, name)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", type=pathlib.Path)
    parser.add_argument("--installed", action="store_true")
    args = parser.parse_args()
    fakes = args.root.resolve() / "tests" / "fakes"

    import tavro_optimizers
    from tavro_optimizers import GepaRun

    module = pathlib.Path(tavro_optimizers.__file__).resolve()
    if args.installed:
        if args.root.resolve() in module.parents:
            raise SystemExit(f"tavro_optimizers was imported from the checkout: {module}")
        print(f"tavro_optimizers {tavro_optimizers.__version__} from {module.parent}")

    container, container_url = start(fakes, "fake_task_container.py")
    model, model_url = start(fakes, "fake_chat_server.py", "--key", KEY)
    try:
        work = tempfile.mkdtemp(prefix="tavro-demo-")
        config_path = os.path.join(work, "run.toml")
        with open(config_path, "w") as config:
            config.write(configuration(work, container_url, model_url))
        os.environ["TAVRO_DEMO_CHAT_KEY"] = KEY
        os.environ["TAVRO_OPTIMIZERS_TERMINAL"] = "1"
        os.environ.setdefault("GEPA_HOME", os.path.join(work, "gepa-home"))
        result = GepaRun.from_toml(config_path).execute()
        report(result)
    finally:
        for process in (container, model):
            process.stdin.close()
            process.wait(timeout=10)


if __name__ == "__main__":
    main()
