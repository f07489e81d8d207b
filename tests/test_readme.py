"""The README's examples of "Using it", "The `synthesize` command", "Privacy evaluation" and "Insight", run as written.

Each Python block runs through ``readme_examples`` with only its step and row counts
lowered, on small frames shaped as the examples need; the command lines run in a shell
with the package's ``synthesize`` script and interpreter first on the path. Beside
running, each test checks what the text around the example promises of its result.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import yaml

from fabrikon import VastmereSynthesizer, api, torvane
from fabrikon.privacy.masking.calvorine import TECHNIQUES
from readme_examples import block, blocks, lowered, run, sections

COMMAND = "The `synthesize` command"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
INTERVAL = r"\((-inf|-?[\d.]+), (-?[\d.]+|inf)\]"


def _customers(n: int = 200, seed: int = 0) -> pd.DataFrame:
    """The table of the Python examples: ages, regions, incomes (with a few gaps) and a 0/1 churn flag."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(8.0, 0.4, n).round(2)
    income[::25] = np.nan
    return pd.DataFrame(
        {
            "age": rng.integers(18, 80, n),
            "region": rng.choice(["east", "north", "south", "west"], n),
            "income": income,
            "churn": rng.choice([0, 1], n, p=[0.7, 0.3]),
        }
    )


def _identities(n: int = 120, seed: int = 1) -> pd.DataFrame:
    """A table holding every column the README's YAML configuration names; income and age have gaps."""
    rng = np.random.default_rng(seed)
    cities = {"GB": ["London", "Leeds"], "FR": ["Paris", "Lyon"], "DE": ["Berlin", "Bonn"]}
    country = rng.choice(list(cities), n)
    age = rng.integers(18, 80, n).astype(float)
    age[::9] = np.nan
    income = rng.normal(3000.0, 700.0, n).round(2)
    income[::8] = np.nan
    postcode = [
        None if i % 10 == 3 else f"{rng.choice(list('ABCDE'))}{rng.integers(1, 20)} {rng.integers(1, 9)}XY"
        for i in range(n)
    ]
    return pd.DataFrame(
        {
            "customer_id": [f"C{i:04d}" for i in range(n)],
            "first_name": rng.choice(["Ann", "Bob", "Cleo", "Dan"], n),
            "last_name": rng.choice(["Smith", "Jones", "Brown"], n),
            "gender": rng.choice(["F", "M"], n),
            "bic": rng.choice(["NWBK", "BARC"], n),
            "account_number": [f"{x:08d}" for x in rng.integers(0, 10**8, n)],
            "company": rng.choice(["Acme Ltd", "Globex plc", "Initech Ltd"], n),
            "region_code": rng.choice([11, 12, 21, 22], n),
            "age": age,
            "income": income,
            "country": country,
            "city": [rng.choice(cities[c]) for c in country],
            "postcode": postcode,
        }
    )


def _shell(command: str, cwd: Path) -> subprocess.CompletedProcess:
    """Run one command line as a user would, with this interpreter's scripts first on the path."""
    scripts = str(Path(sys.executable).parent)
    env = {**os.environ, "PATH": scripts + os.pathsep + os.environ.get("PATH", ""), "TF_CPP_MIN_LOG_LEVEL": "2"}
    return subprocess.run(command, shell=True, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def df() -> pd.DataFrame:
    return _customers()


@pytest.fixture(scope="module")
def using_it(tmp_path_factory, df) -> dict:
    """The namespace after the first example of "Using it": a trained, saved and reloaded synthesizer and its tables."""
    df_with_gaps = df.copy()
    df_with_gaps["age"] = df_with_gaps["age"].astype(float)
    df_with_gaps.loc[::7, "age"] = np.nan
    df_with_gaps.loc[::5, "income"] = np.nan
    df_with_gaps.loc[::11, "region"] = None
    code = lowered(block("Using it"), {"num_iterations=2000": "num_iterations=50", "num_rows=10_000": "num_rows=60"})
    tf.keras.utils.set_random_seed(0)
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("using_it"))  # the example writes model.bin
        namespace = run(code, {"df": df, "df_with_gaps": df_with_gaps})
        namespace["files"] = sorted(path.name for path in Path.cwd().iterdir())
    return namespace


# --- Using it -------------------------------------------------------------------------------


def test_using_it(using_it, df):
    new, synth, filled, gaps = using_it["new"], using_it["synth"], using_it["filled"], using_it["df_with_gaps"]
    assert using_it["files"] == ["model.bin"]
    assert new.shape == (60, 4) and list(new.columns) == list(df.columns)
    # The reloaded synthesizer generates; without produce_nans no gap is left, with it the income gaps come back.
    assert isinstance(synth, VastmereSynthesizer)
    assert synth.synthesize(num_rows=400, produce_nans=False).notna().all().all()
    assert synth.synthesize(num_rows=400)["income"].isna().any()
    # The imputer fills every gap and leaves every present value as it was.
    assert filled.notna().all().all() and list(filled.columns) == list(gaps.columns)
    present = gaps.notna()
    pd.testing.assert_frame_equal(filled.where(present), gaps.where(present), check_dtype=False)


def test_masking_example():
    _, example = blocks("Using it")  # the first example, then the masks'
    # Two bins over three incomes: the upper one holds a single income, which the rounding mask warns of.
    with pytest.warns(UserWarning, match=re.escape("Column 'income': 1 of the 2 intervals")) as caught:
        namespace = run(example, {})
    (warned,) = [str(w.message) for w in caught if "Column 'income'" in str(w.message)]
    assert "(2975.25, inf]" in warned and "(-inf, 2975.25]" not in warned
    people, masked = namespace["people"], namespace["masked"]
    assert list(masked.columns) == list(people.columns)
    assert masked["email"].str.fullmatch(r"[0-9a-f]{64}").all() and masked["email"].nunique() == 3
    assert masked["iban"].str.fullmatch(r"GB\d{2}[A-Z]{4}\d{14}").all()
    assert not masked["iban"].isin(people["iban"]).any()
    assert masked["phone"].tolist() == ["*" * 7 + phone[7:] for phone in people["phone"]]
    assert masked["income"].tolist() == ["(-inf, 2975.25]", "(2975.25, inf]", "(-inf, 2975.25]"]
    assert masked["born"].tolist() == [1984, 1990, 1979]
    assert people["email"][0] == "ann@example.com" and people["income"].tolist() == [2150.0, 3890.5, 2975.25]


def test_masks_table_lists_every_technique_and_setting():
    """The table of the masks: the factory's techniques in their order, each row naming every setting of its mask."""
    rows = [line for line in sections()["Using it"].splitlines() if line.startswith("| `")]
    assert [re.findall(r"`(\w+)`", row.split("|")[1]) for row in rows] == [[key] for key, _ in TECHNIQUES]
    for row, (_, mask_class) in zip(rows, TECHNIQUES):
        _, _, what, settings, _ = row.split("|")
        assert what.strip().startswith(f"`{mask_class.__name__}`:")
        named = set(re.findall(r"`(\w+)`", settings))
        assert {key for key, _ in mask_class._saved_settings} <= named, mask_class.__name__


# --- Privacy evaluation and Insight --------------------------------------------------------------


def test_privacy_evaluation(using_it, df):
    code = lowered(block("Privacy evaluation"), {"synthesize(10_000)": "synthesize(60)"})
    namespace = run(code, {"df": df, "synth": using_it["synth"], "new": using_it["new"]})
    clean, revealed = namespace["clean"], namespace["revealed"]
    assert clean.shape == (60, 4) and list(clean.columns) == list(df.columns)
    assert clean.merge(df.drop_duplicates(), how="inner").empty  # no row repeats a row of df, gaps included
    if revealed is not None:
        assert list(revealed.index.names) == ["age", "region"]
        assert set(revealed.columns.get_level_values("sensitive_column")) == {"income"}


def test_insight(using_it, df):
    code = lowered(block("Insight"), {"num_iterations=2000": "num_iterations=50"})
    namespace = run(code, {"df": df, "synth": using_it["synth"]})
    df_latent, usage, curve, x = (namespace[name] for name in ("df_latent", "usage", "curve", "x"))
    k = df_latent.shape[1] // 2
    assert list(df_latent.columns) == [f"m_{i}" for i in range(k)] + [f"s_{i}" for i in range(k)]
    assert len(df_latent) == len(df)
    assert usage["usage"].is_monotonic_increasing and sorted(usage["dimension"]) == list(range(k))
    # Tenths of 200 rows, the last being all of df, which lies no distance from itself.
    assert list(curve.index) == list(range(20, 201, 20)) and curve["quality"].notna().all()
    assert curve["quality"].iloc[-1] == pytest.approx(0.0, abs=1e-6)
    # The target as labels, the region as 0/1 columns but the first, numbers standardised with gaps imputed.
    regions = sorted(df["region"].unique())
    assert set(x.columns) == {"churn", "age", "income"} | {f"region_{r}" for r in regions[1:]}
    assert len(x) == len(df) and x.notna().all().all()
    assert sorted(x["churn"].unique()) == [0, 1]
    assert x[["age", "income"]].mean().abs().max() < 1e-6


# --- The synthesize command --------------------------------------------------------------------


def test_command_lines(tmp_path):
    _customers(80).to_csv(tmp_path / "data.csv", index=False)
    code = lowered(block(COMMAND, "sh"), {"-s 2000": "-s 20", "-n 500 >": "-n 500 -s 20 >"})
    generate, from_config, to_stdout = code.strip().splitlines()

    result = _shell(generate, tmp_path)
    assert result.returncode == 0, result.stderr
    generated = yaml.safe_load((tmp_path / "cfg.yaml").read_text())
    assert set(generated) == set(api.SECTIONS) - {"out_file"}  # every section but out_file

    result = _shell(from_config, tmp_path)
    assert result.returncode == 0, result.stderr
    out = pd.read_csv(tmp_path / "out.csv")
    assert out.shape == (1000, 4) and list(out.columns) == ["age", "region", "income", "churn"]

    result = _shell(to_stdout, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""  # the CSV went to out.csv, everything else to standard error
    text = (tmp_path / "out.csv").read_text()
    assert not ANSI.search(text) and pd.read_csv(tmp_path / "out.csv").shape == (500, 4)
    for shown in ("fabrikon's", "Version: ", "Synthesizing 100%"):
        assert shown in result.stderr


def test_yaml_configuration(tmp_path, monkeypatch):
    table = _identities()
    table.to_csv(tmp_path / "data.csv", index=False)
    config = lowered(block(COMMAND, "yaml"), {"num_steps: 2000": "num_steps: 20", "num_rows: 1000": "num_rows: 50"})
    (tmp_path / "cfg.yaml").write_text(config)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["synthesize", "data.csv", "-c", "cfg.yaml"])
    tf.keras.utils.set_random_seed(0)
    torvane.synthesize()

    out = pd.read_csv(tmp_path / "out.csv")  # the configuration's out_file
    assert out.shape == (50, table.shape[1]) and list(out.columns) == list(table.columns)
    assert out["customer_id"].str.fullmatch(r"[0-9a-f]{64}").all()  # hashed before learning
    assert not out["customer_id"].isin(table["customer_id"]).any()
    assert out["customer_id"].is_unique  # generated from the hashes' format, not drawn from them
    incomes = out["income"].dropna()
    assert incomes.str.fullmatch(INTERVAL).all() and incomes.nunique() <= 5  # rounded into 5 bins
    assert set(out["region_code"]) <= set(table["region_code"])  # codes read as categories
    assert set(out["age"].dropna()) <= set(table["age"].dropna())  # a histogram of the ages seen
    pairs = set(zip(table["country"], table["city"]))
    assert set(zip(out["country"], out["city"])) <= pairs  # only the combinations seen together
    assert set(out["gender"]) <= {"F", "M"} and out["first_name"].str.len().gt(0).all()


def test_installation_check(tmp_path):
    command = re.search(r"`(python -c .+?)`", sections()[COMMAND]).group(1)
    result = _shell(command, tmp_path)
    assert result.returncode == 0, result.stderr
    assert ANSI.sub("", result.stdout).rstrip().endswith("Success!")
