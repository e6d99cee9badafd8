#!/usr/bin/env python3
"""An app-server whose agent is the road's chat-completions model, for bench/road_service.py.

A run request sent to the service always runs the agent proposer, so the service cannot call
the road's chat proposer (../shared/road/chat_proposer.py) as the in-process road does. This
stand-in speaks the app-server protocol of tests/fakes/fake_app_server.py and does the agent's
work by asking that model: at each turn it packs the proposer workspace the engine wrote into
the chat request the model expects (the turn prompt's context block, the best practices, the
manifest schema and the ten evidence files within the model's budgets) and writes the manifest
it answers as proposal/manifest.json. So every generation's proposal is the road's, with its
--vary note, and the run grows as the in-process road run does.

The model is named by ROAD_CHAT_URL (its base URL), ROAD_CHAT_KEY (its bearer key) and
ROAD_CHAT_DIR (the road folder, whose chat_proposer.py gives the request's fixed texts). Every
other option is the fake app-server's.
"""
import json
import os
import pathlib
import sys
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "fakes"))
sys.path.insert(0, os.environ["ROAD_CHAT_DIR"])

import chat_proposer as road  # the road's model: its markers and budgets
import fake_app_server as fake

# The text of the newest turn's prompt: its context block heads the chat request.
_turn_prompt = {"text": ""}


def _read(path):
    try:
        return path.read_text(encoding="utf-8")
    except OSError:
        return None


def _packed(workspace):
    """The evidence packet, each file whole, cut or omitted as the model's budgets say."""
    left = road.TOTAL_BUDGET
    parts = []
    for name in road.EVIDENCE_FILES:
        text = _read(workspace / name)
        if text is None:
            text = "{}"
        cap = min(left, road.FILE_BUDGET)
        if cap == 0:
            body = road.OMITTED_NOTE
        elif len(text) > cap:
            body = text[:cap] + f"\n\u2026[truncated to {cap} chars to fit context budget]\u2026"
            left -= cap
        else:
            body = text
            left -= len(text)
        parts.append(f"\n\n--- {name} ---\n{body}")
    return "".join(parts)


def _user_prompt(workspace):
    prompt = _turn_prompt["text"]
    context = prompt.split("\n\n", 1)[0] if prompt else "GEPA proposer context"
    practices = _read(workspace / "prompting_best_practices.md") or ""
    schema = _read(workspace / "proposal" / "PROPOSAL_SCHEMA.md") or road.SCHEMA_TITLE
    return (context + road.BP_MARK + practices + road.SCHEMA_MARK + schema + road.PACKET_MARK
            + _packed(workspace) + road.FINAL_INSTRUCTION)


def write_manifest(workspace, _sentence):
    workspace = pathlib.Path(workspace)
    body = {
        "model": "deepseek-v4-flash",
        "messages": [{"role": "system", "content": road.SYSTEM_PROMPT},
                     {"role": "user", "content": _user_prompt(workspace)}],
        "response_format": {"type": "json_object"},
        "max_tokens": road.MAX_TOKENS,
        "stream": False,
        "thinking": {"type": "disabled"},
    }
    request = urllib.request.Request(
        os.environ["ROAD_CHAT_URL"].rstrip("/") + "/chat/completions",
        data=json.dumps(body, sort_keys=True).encode(),
        headers={"Content-Type": "application/json",
                 "Authorization": "Bearer " + os.environ["ROAD_CHAT_KEY"]})
    with urllib.request.urlopen(request, timeout=120) as answer:
        content = json.loads(answer.read())["choices"][0]["message"]["content"]
    path = workspace / "proposal" / "manifest.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content.strip() + "\n", encoding="utf-8")
    return str(path)


class Server(fake.Server):
    def on_turn_start(self, request):
        for item in (request.get("params") or {}).get("input") or []:
            if isinstance(item, dict) and item.get("type") == "text":
                _turn_prompt["text"] = item.get("text") or ""
        super().on_turn_start(request)


fake.write_manifest = write_manifest
fake.Server = Server

if __name__ == "__main__":
    fake.main()
