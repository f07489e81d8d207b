"""The installation check: a quiet import, the shared banner, and the walkthrough on the example table."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import fabrikon
from fabrikon import torvane
from fabrikon.complex.vastmere import VastmereSynthesizer
from vettorin import vettorin


def test_importing_prints_nothing_and_loads_nothing_of_the_package():
    code = (
        "import sys, vettorin.vettorin; "
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('fabrikon', 'tensorflow', 'pandas')))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    assert result.stdout == "[]\n" and result.stderr == ""


def test_banner_is_the_command_line_banner():
    for name in ("C1", "C2", "C3", "C4", "C5", "RE", "_MIN_TERMINAL_WIDTH", "_ASCII_BANNER", "_SHORT_BANNER"):
        assert getattr(vettorin, name) == getattr(torvane, name), name


@pytest.mark.parametrize(
    "system, columns, full",
    [("Linux", 75, True), ("Linux", 74, False), ("Linux", None, False), ("Windows", 80, True)],
)
def test_banner_choice(monkeypatch, capsys, system, columns, full):
    commands = []

    def size(*args):
        if columns is None:
            raise OSError("not a terminal")
        return os.terminal_size((columns, 24))

    monkeypatch.setattr(os, "get_terminal_size", size)
    monkeypatch.setattr(vettorin.platform, "system", lambda: system)
    monkeypatch.setattr(vettorin.os, "system", commands.append)
    vettorin._print_banner()
    assert capsys.readouterr().out == (vettorin._ASCII_BANNER if full else vettorin._SHORT_BANNER) + "\n"
    assert commands == (["color"] if system == "Windows" else [])


@pytest.fixture
def no_terminal(monkeypatch):
    def size(*args):
        raise OSError("not a terminal")

    monkeypatch.setattr(os, "get_terminal_size", size)


def test_smoke_synthesis_walks_through_the_basic_use(capsys, no_terminal):
    vettorin.smoke_synthesis()
    out = capsys.readouterr().out
    steps = [
        vettorin._SHORT_BANNER + "\n",
        "Version: " + vettorin.C3 + fabrikon.__version__ + vettorin.RE + "\n",
        "Validation synthesis:\n" + "=" * 20 + "\n",
        "\n>>> df_meta = MetaExtractor.extract(df)\n",
        ">>> synthesizer = VastmereSynthesizer(df_meta=df_meta)\n",
        ">>> synthesizer.learn(df, num_iterations=100)\n",
        "Training Step 100 of 100",
        ">>> df_synth = synthesizer.synthesize(num_rows=100)\n\n",
        "SeriousDlqin2yrs",
        "[100 rows x 5 columns]\n",
        "\n\x1b[38;5;35mSuccess!\x1b[39m\n",
    ]
    position = 0
    for step in steps:
        found = out.find(step, position)
        assert found >= 0, f"{step!r} missing or out of order"
        position = found + len(step)
    assert out.startswith(steps[0]) and out.endswith(steps[-1])


def test_a_failing_step_ends_the_check_without_success(monkeypatch, capsys, no_terminal):
    def fail(self, *args, **kwargs):
        raise RuntimeError("no learning here")

    monkeypatch.setattr(VastmereSynthesizer, "learn", fail)
    with pytest.raises(RuntimeError, match="no learning here"):
        vettorin.smoke_synthesis()
    out = capsys.readouterr().out
    assert out.endswith(">>> synthesizer.learn(df, num_iterations=100)\n") and "Success" not in out
