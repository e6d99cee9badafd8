"""Loaded by every Python that scripts/test starts with the sanitized module (PYTHONPATH names
the folder it is staged in). The interpreter is not built with the sanitizer, so the sanitizer's
runtime has to be loaded before anything else: a Python started without it (a service or a
fake started by a test) starts itself again with it preloaded. The preload is then taken out of
the environment, so that the programs Python starts that are not Python (ps, sh, git) run as
they are: some of them hang with the runtime preloaded."""

import os
import sys

_runtime = os.environ.get("TAVRO_SANITIZER_RUNTIME")
if _runtime:
    if os.environ.get("LD_PRELOAD") != _runtime:
        os.execve(sys.executable, sys.orig_argv, dict(os.environ, LD_PRELOAD=_runtime))
    del os.environ["LD_PRELOAD"]
