"""Every column kind of the corpus comes back as its kind, from Python and through the command line.

One wide table holds the corpus (``column_kinds``): the single-table synthesizer learns it
once, Python frame in and out, and the ``synthesize`` command learns it once, CSV file in
and out, its output read back as texts. Each kind is then checked as a user would check
the generated column: the values read as their kind, codes keep what all their values
share, words stay words of their vocabulary, ids stay distinct, decimals and leading
zeros are kept, dates stay on their calendar grid, and (from Python) the dtype is the
one given. Learning the wide table emits no pandas ``PerformanceWarning``, from Python
and from the command.

The command runs in its own process, started before the Python synthesizer learns, so
that the two learn at once.
"""

from __future__ import annotations

import hashlib
import hmac
import io
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pandas as pd
import pytest
import tensorflow as tf
import yaml

from column_kinds import KINDS, ROWS, Kind, corpus_frame, text_problems, written
from fabrikon import torvane
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.privacy.masking import FormatPreservingMask, HashingMask

STEPS = 50
CSV_KINDS = [kind for kind in KINDS if kind.csv]
# Read as text by the configuration's "meta" section, as the README tells users to read codes.
NAMED_AS_TEXT = "zip named"


def _ids(kinds: list[Kind]) -> list[str]:
    return [kind.name.replace(" ", "_") for kind in kinds]


@pytest.fixture(scope="module")
def corpus() -> pd.DataFrame:
    return corpus_frame()


@pytest.fixture(scope="module")
def command(tmp_path_factory, corpus):
    """The command started on the corpus as a CSV file, with a configuration; yields (process, folder)."""
    folder = tmp_path_factory.mktemp("command")
    corpus[[kind.name for kind in CSV_KINDS]].to_csv(folder / "in.csv", index=False)
    config = {"meta": {"String": [{"name": NAMED_AS_TEXT}]}, "learn": {"latent_size": 4, "batch_size": 32}}
    (folder / "config.yaml").write_text(yaml.safe_dump(config))
    argv = [
        str(Path(sys.executable).with_name("synthesize")),
        str(folder / "in.csv"),
        "-c",
        str(folder / "config.yaml"),
    ]
    argv += ["-s", str(STEPS), "-n", str(ROWS), "-o", str(folder / "out.csv")]
    with open(folder / "log.txt", "w") as log:
        process = subprocess.Popen(
            argv, stdout=log, stderr=subprocess.STDOUT, env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "2"}
        )
    yield process, folder
    if process.poll() is None:
        process.kill()
        process.wait()


@pytest.fixture(scope="module")
def python_run(corpus, command) -> tuple[pd.DataFrame, list[warnings.WarningMessage]]:
    """The corpus synthesized by the single-table synthesizer (the command is already learning beside it).

    With the warnings that learning and synthesis emit, every one of them ("always").
    """
    tf.keras.utils.set_random_seed(48)
    config = VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth = VastmereSynthesizer(MetaExtractor.extract(corpus), config=config)
        synth.learn(corpus, num_iterations=STEPS, verbose=0)
        synthesized = synth.synthesize(ROWS)
    return synthesized, caught


@pytest.fixture(scope="module")
def from_python(python_run) -> pd.DataFrame:
    return python_run[0]


@pytest.fixture(scope="module")
def from_command(command) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The command's input and output files, read as texts."""
    process, folder = command
    process.wait(timeout=900)
    log = (folder / "log.txt").read_text()
    assert process.returncode == 0, log[-3000:]
    read = {"dtype": str, "keep_default_na": False}
    given, generated = pd.read_csv(folder / "in.csv", **read), pd.read_csv(folder / "out.csv", **read)
    assert list(generated.columns) == list(given.columns) and len(generated) == ROWS
    return given, generated


@pytest.mark.parametrize("kind", KINDS, ids=_ids(KINDS))
def test_python_frames_keep_every_kind(kind, corpus, from_python):
    given, generated = corpus[kind.name], from_python[kind.name]
    problems = text_problems(kind, written(given), written(generated))
    if generated.dtype != given.dtype:
        problems.append(f"dtype {generated.dtype}, given {given.dtype}")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("kind", CSV_KINDS, ids=_ids(CSV_KINDS))
def test_command_line_files_keep_every_kind(kind, from_command):
    given, generated = from_command
    problems = text_problems(kind, given[kind.name], generated[kind.name])
    assert not problems, "\n".join(problems)


def test_the_wide_table_is_learned_and_synthesized_without_pandas_performance_warnings(
    python_run, command, from_command
):
    """The transformers add their columns to the wide frame in one step each, not column by column."""
    performance = [str(w.message)[:80] for w in python_run[1] if issubclass(w.category, pd.errors.PerformanceWarning)]
    assert not performance, f"{len(performance)} warnings, such as {performance[0]!r}"
    assert "PerformanceWarning" not in (command[1] / "log.txt").read_text()


def test_a_generated_configuration_reads_the_file_as_a_run_does(tmp_path, monkeypatch):
    """Codes with leading zeros and long digit ids are text in the configuration ``-g`` writes; numbers stay numbers."""
    data, config = tmp_path / "in.csv", tmp_path / "config.yaml"
    names = ("zip", "account number", "card number", "whole with gaps")
    corpus_frame([kind for kind in KINDS if kind.name in names], rows=60).to_csv(data, index=False)
    monkeypatch.setattr(sys, "argv", ["synthesize", str(data), "-g", str(config)])
    torvane.synthesize()
    meta = yaml.safe_load(config.read_text())["meta"]
    classes = {entry["name"]: class_name for class_name, entries in meta.items() for entry in entries}
    text = {"String", "FormattedString"}
    assert {name: classes[name] in text for name in names} == {
        "zip": True,
        "account number": True,
        "card number": True,
        "whole with gaps": False,
    }, classes


_HASH_KEY = "corpus key"


@pytest.mark.parametrize(
    "make",
    [lambda: HashingMask("id", seed=_HASH_KEY), lambda: FormatPreservingMask("id", pattern=r"[A-Z]{3}\d{4}", seed=48)],
    ids=["hashing", "format-preserving"],
)
def test_masks_treat_an_id_alike_however_pandas_read_it(make):
    """An id column with a gap is read as floats; its ids mask as when read as integers or as texts."""
    with_gap = pd.read_csv(io.StringIO("id,n\n100017,1\n100018,2\n,3\n"))
    whole = pd.read_csv(io.StringIO("id,n\n100017,1\n100018,2\n100019,3\n"))
    texts = pd.read_csv(io.StringIO("id,n\n100017,1\n100018,2\n"), dtype=str)
    assert with_gap["id"].dtype == "float64" and whole["id"].dtype == "int64"
    masked = [make().fit(df).transform(df.copy())["id"].tolist()[:2] for df in (with_gap, whole, texts)]
    assert masked[0] == masked[1] == masked[2], masked
    if isinstance(make(), HashingMask):
        assert masked[0] == [
            hmac.new(_HASH_KEY.encode(), t.encode(), hashlib.sha256).hexdigest() for t in ("100017", "100018")
        ]
