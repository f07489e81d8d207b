"""Run the code of an earlier commit beside the current one: a git worktree imported in place of the editable install.

The editable install sends ``import fabrikon`` to this checkout's ``src`` whatever the
path says. ``activate(worktree)`` (called before anything imports fabrikon) removes that
redirecting finder from ``sys.meta_path``, puts the worktree's ``src`` first on
``sys.path`` and gives the worktree a compiled native core: the one of the current
install, copied, when the native sources of both commits define the same kernels with
the same code apart from additions (checked with ``git diff``), else it refuses and asks
for a cmake build of the worktree. ``prepare(commit, path)`` makes the worktree when it
is missing. Worktrees are made outside the repository and never committed.

    python benchmarks/bench_speed.py --baseline <commit>   # runs itself once per side
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def prepare(commit: str, path: str) -> str:
    """The worktree of ``commit`` at ``path`` (made when missing), with a compiled native core."""
    if not os.path.isdir(os.path.join(path, "src", "fabrikon")):
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", path, commit], check=True)
    target = os.path.join(path, "src", "fabrikon")
    if not glob.glob(os.path.join(target, "_native*.so")):
        changed = subprocess.run(
            ["git", "-C", ROOT, "diff", "--numstat", commit, "--", "native/"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split("\n")
        # Lines taken out of a kernel or its binding mean the old code differs: build it instead.
        altered = [line for line in changed if line and line.split("\t")[1] != "0"]
        if altered:
            raise SystemExit(
                "the native sources changed since %s (%s); build the worktree's native core with cmake"
                % (commit, altered)
            )
        # The install's own copy, found without importing fabrikon (the import would pin this checkout).
        built = glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "fabrikon", "_native*.so"))
        if not built:
            raise SystemExit("no compiled fabrikon._native in this environment")
        shutil.copy2(built[0], target)
    return path


def activate(path: str) -> None:
    """Import fabrikon from the worktree at ``path`` in this process (before fabrikon is first imported)."""
    if "fabrikon" in sys.modules:
        raise RuntimeError("fabrikon is already imported; activate the baseline first")
    sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable_skbc")]
    sys.path.insert(0, os.path.join(path, "src"))
    import fabrikon

    if not os.path.abspath(fabrikon.__file__).startswith(os.path.abspath(path)):
        raise RuntimeError("fabrikon was imported from %s, not from the worktree" % fabrikon.__file__)
