"""The synthesize command: arguments, merging, listing, banner, configuration files and the run around the API."""

from __future__ import annotations

import io
import os
import re
import stat
import subprocess
import sys
from decimal import Decimal
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import yaml

import fabrikon
from fabrikon import api, torvane
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.util.brixhollow import get_brixhollow

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def run(monkeypatch, *argv: str) -> None:
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    torvane.synthesize()


@pytest.fixture
def no_terminal(monkeypatch):
    def size(*args):
        raise OSError("not a terminal")

    monkeypatch.setattr(os, "get_terminal_size", size)


@pytest.fixture
def table(tmp_path) -> Path:
    path = tmp_path / "data.csv"
    pd.DataFrame({"a": [1, 2, 3, 4], "b": ["x", "y", "x", "z"]}).to_csv(path, index=False)
    return path


@pytest.fixture
def fake_api(monkeypatch):
    """Replace learning and synthesis by a quick fake that prints progress and returns two rows."""
    calls = []

    def synthesize(df, params, verbosity=1):
        calls.append((df, params, verbosity))
        print("PROGRESS 50%")
        return pd.DataFrame({"a": [9, 8], "b": ["p", "q"]})

    monkeypatch.setattr(api, "synthesize", synthesize)
    return calls


# --- arguments and parameters ---------------------------------------------------------------


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["d.csv"], dict(in_file="d.csv", generate=None, config=None, n=None, s=None, out_file=None)),
        (
            ["d.csv", "-g", "g.yaml", "-c", "c.yaml", "-n", "0", "-s", "7", "-o", "o.csv"],
            dict(in_file="d.csv", generate="g.yaml", config="c.yaml", n=0, s=7, out_file="o.csv"),
        ),
        (
            ["--generate", "g.yaml", "--config", "c.yaml", "--output", "./o.csv", "d.csv"],
            dict(in_file="d.csv", generate="g.yaml", config="c.yaml", n=None, s=None, out_file="./o.csv"),
        ),
    ],
)
def test_parse_args(monkeypatch, argv, expected):
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    assert vars(torvane.parse_args()) == expected


@pytest.mark.parametrize("argv", [[], ["d.csv", "-n", "ten"], ["d.csv", "-s"], ["d.csv", "--rows", "3"]])
def test_bad_arguments_end_with_usage_and_status_2(monkeypatch, capsys, argv):
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    with pytest.raises(SystemExit) as caught:
        torvane.parse_args()
    assert caught.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.startswith("usage: synthesize")


def args(n=None, s=None, out_file=None) -> SimpleNamespace:
    return SimpleNamespace(in_file="d.csv", generate=None, config=None, n=n, s=s, out_file=out_file)


def test_get_params_without_configuration():
    params = torvane.get_params(args(), {})
    assert params == {
        "out_file": None,
        "annotations": {},
        "meta": {},
        "model": {},
        "masking": {},
        "rules": {},
        "learn": {"num_steps": None},
        "synthesize": {"rebalance": [], "num_rows": None},
    }
    assert list(params) == list(api.SECTIONS)


@pytest.mark.parametrize(
    "arguments, config, out_file, num_rows, num_steps",
    [
        (args(), {"synthesize": {"num_rows": 500}, "learn": {"num_steps": 30}}, None, 500, 30),
        (args(n=20, s=5), {"synthesize": {"num_rows": 500}, "learn": {"num_steps": 30}}, None, 20, 5),
        (args(n=0, s=0), {"synthesize": {"num_rows": 500}, "learn": {"num_steps": 30}}, None, 0, 0),
        (args(), {"out_file": "from_config.csv"}, "from_config.csv", None, None),
        (args(out_file="cli.csv"), {"out_file": "from_config.csv"}, "cli.csv", None, None),
    ],
)
def test_command_line_values_win_whenever_given(arguments, config, out_file, num_rows, num_steps):
    params = torvane.get_params(arguments, config)
    assert params["out_file"] == out_file
    assert params["synthesize"]["num_rows"] == num_rows
    assert params["learn"]["num_steps"] == num_steps


def test_get_params_keeps_the_configuration_sections():
    config = {"masking": {"nan": [{"name": "a"}]}, "synthesize": {"rebalance": ["x"]}, "learn": {"latent_size": 4}}
    params = torvane.get_params(args(s=3), config)
    assert params["masking"] is config["masking"]
    assert params["synthesize"] is config["synthesize"] and config["synthesize"]["rebalance"] == ["x"]
    assert config["learn"] == {"latent_size": 4, "num_steps": 3}


def test_print_params_lists_non_empty_entries_and_hides_mask_secrets():
    masking = {
        "hashing": [{"name": "email", "seed": "TOPSECRETKEY", "mapping": {"ann@x.org": "9f86d0"}}],
        "kestralin_2": [{"name": "phone", "pattern": r"\d{4}", "seed": 8675309}],
    }
    params = torvane.get_params(args(n=5), {"masking": masking})
    stream = io.StringIO()
    torvane.print_params(params, stream)
    text = stream.getvalue()
    assert text.startswith("Synthesizing with following supplied parameters:\n") and text.endswith("\n\n\n")
    listed = [line.split(":\t")[0] for line in text.splitlines() if ":\t" in line]
    assert listed == ["masking", "learn", "synthesize"]
    assert "synthesize:\t{'rebalance': [], 'num_rows': 5}" in text
    for secret in ("TOPSECRETKEY", "ann@x.org", "9f86d0", "8675309"):
        assert secret not in text
    assert text.count("<hidden>") == 3 and "'email'" in text and r"\\d{4}" in text
    assert masking["hashing"][0]["seed"] == "TOPSECRETKEY"


# --- banner -----------------------------------------------------------------------------------


def test_banner_layout():
    banner = torvane._ASCII_BANNER
    assert banner.startswith("\n") and banner.endswith("\n\n")
    rows = banner.split("\n")[1:6]
    assert all(len(ANSI.sub("", row)) <= 73 for row in rows)
    colours = [torvane.C2, torvane.C3, torvane.C4, torvane.C5]
    sdk = [row.split(colour)[1].split(torvane.RE)[0] for row, colour in zip(rows, colours)]
    assert [len(part) for part in sdk] == [17, 19, 19, 19]
    assert rows[4].startswith("  " + torvane.C1 + "\u2580")
    assert set(ANSI.sub("", rows[4])) == {" ", "\u2580"}


@pytest.mark.parametrize("columns, full", [(75, True), (74, False), (None, False)])
def test_banner_width_follows_the_terminal(monkeypatch, columns, full):
    def size(*args):
        if columns is None:
            raise OSError("not a terminal")
        return os.terminal_size((columns, 24))

    monkeypatch.setattr(os, "get_terminal_size", size)
    stream = io.StringIO()
    torvane.print_banner(stream)
    expected = torvane._ASCII_BANNER if full else torvane._SHORT_BANNER
    assert stream.getvalue() == expected + "\nVersion: " + torvane.C3 + fabrikon.__version__ + torvane.RE + "\n"
    assert ANSI.sub("", torvane._SHORT_BANNER) == "\nfabrikon's SDK\n" + "\u2580" * 14


@pytest.mark.parametrize("system, colour_runs", [("Windows", True), ("Linux", False)])
def test_windows_turns_on_colours_first(monkeypatch, no_terminal, system, colour_runs):
    events = []
    monkeypatch.setattr(torvane.platform, "system", lambda: system)
    monkeypatch.setattr(torvane.os, "system", lambda command: events.append(("system", command)))

    class Log(io.StringIO):
        def write(self, text):
            events.append(("write", text))
            return super().write(text)

    torvane.print_banner(Log())
    assert (events[0] == ("system", "color")) is colour_runs
    assert sum(event[0] == "system" for event in events) == int(colour_runs)


# --- configuration files ----------------------------------------------------------------------


def test_generated_configuration(tmp_path, monkeypatch, capsys):
    df = get_brixhollow()
    config = torvane.generate_config(df)
    defaults = VastmereConfig()
    assert list(config) == ["learn", "annotations", "meta", "model", "synthesize", "masking", "rules"]
    assert config["learn"] == {
        "num_steps": None,
        "latent_size": defaults.latent_size,
        "batch_size": defaults.batch_size,
    }
    assert config["synthesize"] == {"num_rows": 100, "produce_nans": True, "rebalance": []}
    assert config["annotations"] == config["masking"] == config["rules"] == {}
    assert config["meta"]["Float"] == [{"name": "RevolvingUtilizationOfUnsecuredLines"}, {"name": "DebtRatio"}]
    assert {entry["name"] for entries in config["model"].values() for entry in entries} == set(df.columns)

    monkeypatch.chdir(tmp_path)
    torvane.generate_config_and_save(df)
    assert capsys.readouterr().out == "YAML configuration written to tmp.yaml\n"
    text = (tmp_path / "tmp.yaml").read_text()
    assert [line for line in text.splitlines() if not line.startswith(" ")] == [
        "annotations: {}",
        "learn:",
        "masking: {}",
        "meta:",
        "model:",
        "rules: {}",
        "synthesize:",
    ]
    assert "!!" not in text
    assert torvane.read_and_validate_config("tmp.yaml") == config


def test_reading_without_a_path_touches_nothing(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("called")

    monkeypatch.setattr(yaml, "safe_load", refuse)
    monkeypatch.setattr(api, "validate_config", refuse)
    assert torvane.read_and_validate_config(None) == {}


def test_reading_refuses_python_objects_and_bad_configurations(tmp_path):
    evil = tmp_path / "evil.yaml"
    marker = tmp_path / "ran"
    evil.write_text(f'!!python/object/apply:os.mkdir ["{marker}"]\n')
    with pytest.raises(yaml.YAMLError):
        torvane.read_and_validate_config(evil)
    assert not marker.exists()

    bad = tmp_path / "bad.yaml"
    bad.write_text("learn:\n  num_steps: 0\nsynthesize:\n  rebalance: [x]\n")
    with pytest.raises(api.ConfigurationError, match="learn.num_steps") as caught:
        torvane.read_and_validate_config(str(bad))
    assert len(caught.value.problems) == 2


# --- the command ------------------------------------------------------------------------------


def test_csv_on_stdout_and_everything_else_on_stderr(monkeypatch, capsys, table, no_terminal, fake_api):
    validated = []
    monkeypatch.setattr(api, "validate_config", validated.append)
    run(monkeypatch, str(table))
    captured = capsys.readouterr()
    assert captured.out == "a,b\n9,p\n8,q\n\n"
    assert "fabrikon's" in captured.err and "Version:" in captured.err and "PROGRESS 50%" in captured.err
    assert [line.split(":\t")[0] for line in captured.err.splitlines() if ":\t" in line] == ["learn", "synthesize"]
    assert "Synthetic data saved" not in captured.err
    df, params, verbosity = fake_api[0]
    assert df.equals(pd.read_csv(table)) and verbosity == 1 and params["synthesize"]["num_rows"] is None
    assert validated == []


@pytest.mark.parametrize("exists", [True, False])
def test_output_file(monkeypatch, capsys, table, no_terminal, fake_api, exists):
    out = table.parent / "out.csv"
    if exists:
        out.write_text("old\n")
        out.chmod(0o640)
    run(monkeypatch, str(table), "-o", str(out), "-n", "2")
    captured = capsys.readouterr()
    assert pd.read_csv(out).equals(pd.DataFrame({"a": [9, 8], "b": ["p", "q"]}))
    assert captured.err == "" and "a,b" not in captured.out and "PROGRESS 50%" in captured.out
    notice = f"Output file {out} already exists so it will be overwritten...\n\n"
    assert (notice in captured.out) is exists
    assert captured.out.endswith(f"Synthetic data saved to {out}.\n")
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(out.stat().st_mode) == (0o640 if exists else 0o666 & ~umask)
    assert sorted(path.name for path in table.parent.iterdir()) == ["data.csv", "out.csv"]


def test_output_path_from_the_configuration(monkeypatch, capsys, table, no_terminal, fake_api):
    config = table.parent / "cfg.yaml"
    out = table.parent / "configured.csv"
    config.write_text(f"out_file: {out}\nsynthesize:\n  num_rows: 500\n")
    run(monkeypatch, str(table), "-c", str(config))
    assert out.exists() and capsys.readouterr().out.endswith(f"Synthetic data saved to {out}.\n")
    assert fake_api[0][1]["synthesize"]["num_rows"] == 500


@pytest.mark.parametrize(
    "argv, role",
    [
        (["-o", "{table}"], "input file"),
        (["-o", "{dir}/./data.csv"], "input file"),
        (["-c", "{dir}/cfg.yaml", "-o", "{dir}/cfg.yaml"], "configuration file"),
        (["-c", "{dir}/cfg_out.yaml"], "input file"),
        (["-g", "{table}"], "input file"),
    ],
)
def test_never_writes_over_its_inputs(monkeypatch, capsys, table, fake_api, argv, role):
    (table.parent / "cfg.yaml").write_text("learn:\n  num_steps: 5\n")
    (table.parent / "cfg_out.yaml").write_text(f"out_file: {table}\n")
    before = table.read_bytes()
    argv = [part.format(table=table, dir=table.parent) for part in argv]
    with pytest.raises(ValueError, match=f"is the {role}"):
        run(monkeypatch, str(table), *argv)
    assert table.read_bytes() == before and (table.parent / "cfg.yaml").read_text() == "learn:\n  num_steps: 5\n"
    assert capsys.readouterr().out == "" and fake_api == []


@pytest.mark.parametrize(
    "target, error",
    [("missing_dir/out.csv", FileNotFoundError), (".", IsADirectoryError)],
)
def test_unwritable_output_is_refused_before_learning(monkeypatch, capsys, table, fake_api, target, error):
    monkeypatch.chdir(table.parent)
    with pytest.raises(error, match="Output path"):
        run(monkeypatch, str(table), "-o", target)
    assert fake_api == [] and capsys.readouterr().out == ""


def test_a_failed_run_leaves_no_output(monkeypatch, capsys, table, no_terminal):
    def fail(df, params, verbosity=1):
        raise RuntimeError("learning failed")

    monkeypatch.setattr(api, "synthesize", fail)
    existing = table.parent / "old.csv"
    existing.write_text("keep me\n")
    for out in (table.parent / "new.csv", existing):
        with pytest.raises(RuntimeError, match="learning failed"):
            run(monkeypatch, str(table), "-o", str(out))
    assert sorted(path.name for path in table.parent.iterdir()) == ["data.csv", "old.csv"]
    assert existing.read_text() == "keep me\n"


def test_a_nan_association_the_network_cannot_bind_is_refused_before_learning(monkeypatch, tmp_path, no_terminal):
    # Postcodes of many values are sampled directly: the network has no output for their gaps.
    def learn(*args, **kwargs):
        raise AssertionError("learning started")

    monkeypatch.setattr(VastmereSynthesizer, "learn", learn)
    n = 120
    data, config, out = tmp_path / "data.csv", tmp_path / "cfg.yaml", tmp_path / "out.csv"
    pd.DataFrame(
        {
            "country": ["UK", "FR"] * (n // 2),
            "city": ["London", "Paris", "Leeds", "Lyon"] * (n // 4),
            "postcode": [None if i % 7 == 0 else f"AB{i} {i % 9}XY" for i in range(n)],
        }
    ).to_csv(data, index=False)
    rule = {"associations": ["country", "city"], "nan_associations": ["postcode"]}
    config.write_text(yaml.safe_dump({"rules": {"association": [rule]}}))
    with pytest.raises(api.ConfigurationError) as caught:
        run(monkeypatch, str(data), "-c", str(config), "-s", "50", "-o", str(out))
    (problem,) = caught.value.problems
    assert problem.startswith("rules.association.0.nan_associations.0: ") and "'postcode'" in problem
    assert "sampled directly" in problem
    assert not out.exists()


def test_write_failure_removes_the_temporary_file(tmp_path):
    def broken(stream):
        stream.write("half,")
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        torvane._write_atomically(str(tmp_path / "out.csv"), broken)
    assert list(tmp_path.iterdir()) == []


def test_generate_ignores_the_other_options(monkeypatch, capsys, table, fake_api):
    target = table.parent / "gen.yaml"
    run(monkeypatch, str(table), "-g", str(target), "-c", "missing.yaml", "-n", "3", "-s", "2", "-o", "o.csv")
    assert capsys.readouterr().out == f"YAML configuration written to {target}\n"
    assert yaml.safe_load(target.read_text())["synthesize"]["num_rows"] == 4
    assert fake_api == [] and not Path("o.csv").exists()


def test_generated_file_drives_a_real_run(monkeypatch, capsys, tmp_path, no_terminal):
    data = tmp_path / "data.csv"
    get_brixhollow().to_csv(data, index=False)
    config = tmp_path / "cfg.yaml"
    out = tmp_path / "out.csv"
    run(monkeypatch, str(data), "-g", str(config))
    run(monkeypatch, str(data), "-c", str(config), "-n", "20", "-s", "50", "-o", str(out))
    synthetic = pd.read_csv(out)
    assert synthetic.shape == (20, 5) and list(synthetic.columns) == list(pd.read_csv(data).columns)
    printed = capsys.readouterr().out
    assert "Training Step 50 of 50" in printed and "Synthesizing 100%" in printed


def test_a_generated_file_keeps_one_row_per_quarter_and_per_month(monkeypatch, tmp_path, no_terminal):
    """The grids the configuration names for consecutive quarter starts and month ends give their sequences back."""
    data, config, out = tmp_path / "data.csv", tmp_path / "cfg.yaml", tmp_path / "out.csv"
    quarters = pd.date_range("1990-01-01", periods=30, freq="QS")
    months = pd.date_range("2001-01-31", periods=30, freq="ME")
    values = np.random.default_rng(5).normal(size=30).round(2)
    frame = pd.DataFrame({"quarter": quarters.strftime("%d %b %Y"), "month": months, "value": values})
    frame.to_csv(data, index=False)
    run(monkeypatch, str(data), "-g", str(config))
    generated = yaml.safe_load(config.read_text())["model"]["Enumeration"]
    assert {entry["name"]: entry["grid"] for entry in generated} == {
        "quarter": "quarter start",
        "month": "month end",
    }
    run(monkeypatch, str(data), "-c", str(config), "-n", "36", "-s", "2", "-o", str(out))
    synthetic = pd.read_csv(out, dtype=str)
    quarters, months = (pd.date_range(first, periods=36, freq=freq) for first, freq in zip(frame.iloc[0], ("QS", "ME")))
    assert synthetic["quarter"].tolist() == list(quarters.strftime("%d %b %Y"))
    assert synthetic["month"].tolist() == list(months.strftime("%Y-%m-%d"))


def test_a_generated_file_given_a_person_group_runs_and_says_the_group_generates_its_columns(
    monkeypatch, tmp_path, no_terminal
):
    n = 40
    data, config, out = tmp_path / "data.csv", tmp_path / "cfg.yaml", tmp_path / "out.csv"
    pd.DataFrame(
        {
            "first_name": ["Ann", "Bob", "Cid", "Dee"] * (n // 4),
            "gender": ["F", "M"] * (n // 2),
            "amount": [float(i % 7) * 1.5 + i / 10 for i in range(n)],
        }
    ).to_csv(data, index=False)
    run(monkeypatch, str(data), "-g", str(config))
    generated = yaml.safe_load(config.read_text())
    assert generated["model"]["Histogram"] == [{"name": "first_name"}, {"name": "gender"}]
    labels = {"firstname": "first_name", "gender": "gender"}
    generated["annotations"] = {"person": [{"name": "customer", "labels": labels, "locales": ["en_GB"]}]}
    config.write_text(yaml.safe_dump(generated))

    with pytest.warns(UserWarning, match="which generates it") as notices:
        run(monkeypatch, str(data), "-c", str(config), "-n", "12", "-s", "1", "-o", str(out))
    ignored = sorted(str(notice.message) for notice in notices if "which generates it" in str(notice.message))
    assert ignored == [
        f"model.Histogram.{position}: column {column!r} belongs to the annotation 'customer', which generates it; "
        "the entry (Histogram, the column's own model) is ignored"
        for position, column in enumerate(["first_name", "gender"])
    ]
    synthetic = pd.read_csv(out)
    assert synthetic.shape == (12, 3) and synthetic["first_name"].notna().all()


def test_real_numbers_come_back_with_the_decimals_of_the_input_file(monkeypatch, tmp_path, no_terminal):
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    get_brixhollow().to_csv(data, index=False)  # some values written as 0.12187620099999999
    run(monkeypatch, str(data), "-n", "40", "-s", "20", "-o", str(out))
    synthetic = pd.read_csv(out, dtype=str)
    for column in ("RevolvingUtilizationOfUnsecuredLines", "DebtRatio"):
        decimals = [-Decimal(text).as_tuple().exponent for text in synthetic[column].dropna()]
        assert decimals and max(decimals) <= 9, (column, synthetic[column].tolist())


def test_console_script_piped(tmp_path):
    data = tmp_path / "data.csv"
    get_brixhollow().to_csv(data, index=False)
    script = Path(sys.executable).with_name("synthesize")
    result = subprocess.run(
        [str(script), str(data), "-n", "7", "-s", "50"],
        capture_output=True,
        text=True,
        env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "2"},
        timeout=300,
        check=True,
    )
    synthetic = pd.read_csv(io.StringIO(result.stdout))
    assert synthetic.shape == (7, 5) and not re.search(r"\x1b|Training|Version", result.stdout)
    for text in ("fabrikon's", "Version: ", "Training Step 50 of 50", "Synthesizing 100%"):
        assert text in result.stderr


def test_every_problem_of_a_configuration_comes_in_one_run(monkeypatch, capsys, table, fake_api):
    config = table.parent / "cfg.yaml"
    config.write_text(
        "learn: {num_steps: -5}\n"
        "masking:\n  hashing: [{name: b, sed: 3}]\n  rounding: [{name: incme}]\n"
        "meta:\n  String: [{name: bb}]\n"
        "model:\n  Histogram: [{name: aa}]\n"
        "rules:\n  association: [{associations: [b, c]}]\n"
    )
    with pytest.raises(api.ConfigurationError) as caught:
        run(monkeypatch, str(table), "-c", str(config), "-o", str(table.parent / "out.csv"))
    assert sorted(problem.split(": ")[0] for problem in caught.value.problems) == [
        "learn.num_steps",
        "masking.hashing.0",
        "masking.rounding.0.name",
        "meta.String.0.name",
        "model.Histogram.0.name",
        "rules.association.0.associations.1",
    ]
    assert "no column 'incme' in the table" in str(caught.value)
    assert capsys.readouterr().out == "" and fake_api == []


# How the command reads a column: the dtype pandas' reader gives, or text where it would change the texts.
@pytest.mark.parametrize(
    "values, meta, kind",
    [
        (["02134", "00501", "10001"], None, "O"),
        (["02134", None, "10001"], None, "O"),
        (["-07", "12", "3"], None, "O"),
        (["12345678901234567", "12345678901234569", None], None, "O"),  # one float to pandas
        (["123456789012345", "1", None], None, "f"),  # 15 digits: a float holds them
        (["0", "10", "7"], None, "i"),
        (["0.5", "10.25", "7"], None, "f"),
        (["02134", "00501", "10001"], "Integer", "i"),  # a number class reads numbers
        (["02134", "00501", "10001"], "Float", "i"),
        (["02134", "00501", "10001"], "Nominal", "O"),
        (["1.50", "2.00", "3.25"], "String", "O"),  # a text class reads texts
        (["1", "2", "3"], "FormattedString", "O"),
    ],
)
def test_codes_are_read_as_text(tmp_path, values, meta, kind):
    path = tmp_path / "data.csv"
    pd.DataFrame({"c": values, "other": range(len(values))}).to_csv(path, index=False)
    config = {meta: [{"name": "c"}]} if meta else None
    df = torvane.read_csv_table(path, config)
    assert df["c"].dtype.kind == kind and df["other"].dtype.kind == "i"
    if kind == "O":
        assert df["c"].astype(object).where(df["c"].notna(), None).tolist() == values


def test_a_run_writes_texts_numbers_and_offsets_as_the_input_writes_them(monkeypatch, tmp_path, no_terminal):
    n = 120
    rng = np.random.default_rng(4)
    stamps = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s")
    count = pd.array(rng.integers(0, 30, n), dtype="Int64")
    count[::7] = pd.NA
    data, config, out = tmp_path / "data.csv", tmp_path / "cfg.yaml", tmp_path / "out.csv"
    table = pd.DataFrame(
        {
            "zip": rng.choice(["02134", "00501", "10001", "94105"], n),
            "zip_named": rng.choice(["02134", "00501", "10001", "94105"], n),
            "price_code": rng.choice(["1.50", "2.00", "3.25"], n),
            "account": [f"{12345678901234567 + 2 * i}" for i in range(n)],
            "count": count,  # written "13" where pandas writes floats "13.0"
            "measure": np.round(rng.uniform(0, 9, n) * 2) / 2,  # written "4.0" and "4.5"
            "stamp": [stamp.strftime("%Y-%m-%d %H:%M:%S") + "+01:00" for stamp in stamps],
            "day": stamps.strftime("%d-%b-%y"),
            # Several offsets: read as UTC, and written with the input's colon ("+00:00").
            "stamps": [stamp.strftime("%Y-%m-%d %H:%M:%S") + rng.choice(["+01:00", "+02:00"]) for stamp in stamps],
            "country": rng.choice(["GB", "DE", "NA", "US"], n),  # "NA" is Namibia here
            "flag": rng.choice(["TRUE", "FALSE"], n),
            "flag_gaps": rng.choice(["true", "false", ""], n),
            "mixed": rng.choice(["13", "13.5", "2", "7.5"], n),  # whole values written without a point
        }
    )
    table.to_csv(data, index=False)
    config.write_text("meta:\n  String: [{name: zip_named}, {name: price_code}]\n")
    run(monkeypatch, str(data), "-c", str(config), "-n", "80", "-s", "20", "-o", str(out))
    written = pd.read_csv(data, dtype=str, keep_default_na=False)
    synthetic = pd.read_csv(out, dtype=str, keep_default_na=False)
    for column in ("zip", "zip_named", "price_code"):
        assert set(synthetic[column]) <= set(written[column]), column
    assert synthetic["account"].str.fullmatch(r"\d{17}").all()
    counts = synthetic["count"][synthetic["count"] != ""]
    assert len(counts) > 40 and counts.str.fullmatch(r"\d+").all()
    assert written["measure"].str.contains(".", regex=False).all()
    assert synthetic["measure"].str.fullmatch(r"\d+\.\d").all()
    assert synthetic["stamp"].str.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+01:00").all()
    assert pd.to_datetime(synthetic["day"], format="%d-%b-%y", errors="coerce").notna().all()
    assert synthetic["stamps"].str.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+00:00").all()
    assert set(synthetic["country"]) <= {"GB", "DE", "NA", "US"} and "NA" in set(synthetic["country"])
    assert set(synthetic["flag"]) == {"TRUE", "FALSE"}
    assert set(synthetic["flag_gaps"]) <= {"true", "false", ""} and len(set(synthetic["flag_gaps"])) > 1
    assert synthetic["mixed"].str.fullmatch(r"\d+").any() and synthetic["mixed"].str.fullmatch(r"\d+(\.[1-9])?").all()


# Texts that pandas reads as missing: values where they fit the layout all the column's other values share.
@pytest.mark.parametrize(
    "values, expected",
    [
        (["GB", "NA", "DE", ""], ["GB", "NA", "DE", None]),  # Namibia; an empty cell stays missing
        (["GB", "NA", "N/A", "DE"], ["GB", "NA", None, "DE"]),
        (["open", "null", "shut"], ["open", "null", "shut"]),
        (["Ann", "NA", "Bob"], ["Ann", None, "Bob"]),  # other layouts: missing
        (["GB", "NA", "DEU"], ["GB", None, "DEU"]),
        (["1", "NA", "3"], [1.0, None, 3.0]),  # numbers, booleans, dates: missing
        (["TRUE", "NA", "FALSE"], [True, None, False]),
        (["2024-01-01", "NA", "2024-01-02"], ["2024-01-01", None, "2024-01-02"]),
    ],
)
def test_texts_pandas_takes_for_missing_are_values_where_they_fit_the_column(tmp_path, values, expected):
    path = tmp_path / "data.csv"
    path.write_text("c,other\n" + "".join(f"{value},{i}\n" for i, value in enumerate(values)))
    df = torvane.read_csv_table(path)
    assert df["c"].astype(object).where(df["c"].notna(), None).tolist() == expected


def test_a_generated_configuration_reads_the_table_as_a_run_does(monkeypatch, capsys, tmp_path):
    data, config = tmp_path / "data.csv", tmp_path / "cfg.yaml"
    pd.DataFrame(
        {
            "zip": [f"{z:05d}" for z in range(501, 541)],
            "count": [None if i % 5 == 0 else i for i in range(40)],
            "id": [str(10**16 + 3 * i) for i in range(40)],
        }
    ).to_csv(data, index=False)
    run(monkeypatch, str(data), "-g", str(config))
    meta = yaml.safe_load(config.read_text())["meta"]
    assert {entry["name"] for entries in meta.values() for entry in entries} == {"zip", "count", "id"}
    assert {"zip", "id"}.isdisjoint(entry["name"] for entry in meta.get("Integer", []))
    pd.testing.assert_frame_equal(torvane.read_csv_table(data, meta), torvane.read_csv_table(data))
    assert torvane.read_csv_table(data)["zip"].str.len().eq(5).all()


# --- hostile configurations and tables --------------------------------------------------------------


def _laughs(levels: int) -> str:
    lines = ["a: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]"]
    lines += [f"l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 9)}]" for i in range(1, levels)]
    masking = "masking:\n  rounding:\n    - name: a\n      bins: *l%d\n" % (levels - 1)
    return "\n".join("x" + line for line in lines) + "\n" + masking


@pytest.mark.parametrize(
    "text, error, message",
    [
        (_laughs(9), yaml.YAMLError, "aliases are not allowed in a configuration"),
        ("a: &x 5\nlearn:\n  num_steps: *x\n", yaml.YAMLError, r"aliases are not allowed .*\*x"),
        ("learn: " + "[" * 5000 + "]" * 5000 + "\n", api.ConfigurationError, "nested too deeply to read"),
    ],
)
def test_configurations_that_would_expand_or_nest_without_bound(tmp_path, text, error, message):
    path = tmp_path / "cfg.yaml"
    path.write_text(text)
    with pytest.raises(error, match=message) as caught:
        torvane.read_and_validate_config(path)
    assert len(str(caught.value)) < 2000


def test_rebalance_error_shows_a_bounded_value():
    with pytest.raises(api.ConfigurationError) as caught:
        api.validate_config({"synthesize": {"rebalance": ["x" * 10_000]}})
    assert "synthesize.rebalance" in str(caught.value) and len(str(caught.value)) < 500


@pytest.mark.parametrize(
    "header, repeated",
    [
        ("a,a,b", "'a'"),
        ("a,b,c,b,a", "'a', 'b'"),
        ('"x y",x y', "'x y'"),
        (",a,", "'' (an empty name)"),  # pandas would call them "Unnamed: 0" and "Unnamed: 2"
        ('a,"",b,', "'' (an empty name)"),
    ],
)
def test_repeated_header_names_are_refused(monkeypatch, tmp_path, fake_api, header, repeated):
    path = tmp_path / "dup.csv"
    path.write_text(header + "\n" + ",".join(["1"] * len(header.split(","))) + "\n")
    with pytest.raises(ValueError, match="repeats the column names " + re.escape(repeated)):
        run(monkeypatch, str(path), "-n", "2", "-o", str(tmp_path / "out.csv"))
    assert not fake_api and not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize(
    "files, argv",
    [
        ({}, ["{dir}/missing.csv"]),
        ({"data.csv": b""}, ["{dir}/data.csv"]),
        ({"data.csv": b"a,b\n1,2\n3,4,5,6\n"}, ["{dir}/data.csv"]),
        ({"data.csv": b"a,b\n\xff\xfe,2\n"}, ["{dir}/data.csv"]),
        ({"data.csv": b"a,b\n1,2\n", "cfg.yaml": b"learn: [1\n"}, ["{dir}/data.csv", "-c", "{dir}/cfg.yaml"]),
        ({"data.csv": b"a,b\n1,2\n", "cfg.yaml": b"learn: \xff\n"}, ["{dir}/data.csv", "-c", "{dir}/cfg.yaml"]),
        ({"data.csv": b"a,b\n1,2\n"}, ["{dir}/data.csv", "-c", "{dir}/nothing.yaml"]),
    ],
    ids=["no input", "empty input", "ragged rows", "not UTF-8", "bad YAML", "YAML not UTF-8", "no configuration"],
)
def test_failures_name_the_file(monkeypatch, tmp_path, fake_api, files, argv):
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    argv = [arg.format(dir=tmp_path) for arg in argv]
    with pytest.raises(Exception) as caught:
        run(monkeypatch, *argv)
    named = [os.path.basename(arg) for arg in argv if arg.startswith(str(tmp_path))]
    last_line = str(caught.value).splitlines()[-1]
    assert any(name in last_line for name in named), (type(caught.value), str(caught.value))
    assert not fake_api


@pytest.mark.parametrize(
    "masking, message",
    [
        ("hollenby: [{name: a}]", r"Column 'a' of TimeExtractionMask\(name=\"a\"\) holds numbers \(dtype int64\)"),
        ("wendmoor: [{name: a, upper_bound: 3}]", r"Column 'a' of DateShiftMask\(name=\"a\"\) holds numbers"),
        ("wendmoor: [{name: b}]", r"Column 'b' of DateShiftMask\(name=\"b\"\) cannot be read as dates"),
    ],
    ids=["time-extraction-of-numbers", "date-shift-of-numbers", "date-shift-of-words"],
)
@pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")
def test_a_date_mask_on_a_column_of_no_dates_ends_the_run_before_learning(
    monkeypatch, table, no_terminal, masking, message
):
    def learn(*args, **kwargs):
        raise AssertionError("learning started")

    monkeypatch.setattr(VastmereSynthesizer, "learn", learn)
    config, out = table.parent / "cfg.yaml", table.parent / "out.csv"
    config.write_text("masking:\n  " + masking + "\n")
    with pytest.raises(ValueError, match=message):
        run(monkeypatch, str(table), "-c", str(config), "-s", "5", "-o", str(out))
    assert not out.exists()


def test_rounding_edges_that_decrease_are_reported_with_the_other_problems(monkeypatch, capsys, table, fake_api):
    config = table.parent / "cfg.yaml"
    config.write_text(
        "masking:\n  hashing: [{name: b, sed: 3}]\n"
        "  rounding: [{name: a, bins: [3, 2, 1]}, {name: a, bins: [0, 0, 9]}]\n"
    )
    with pytest.raises(api.ConfigurationError) as caught:
        run(monkeypatch, str(table), "-c", str(config), "-o", str(table.parent / "out.csv"))
    problems = dict(problem.split(": ", 1) for problem in caught.value.problems)
    assert sorted(problems) == ["masking.hashing.0", "masking.rounding.0"]
    assert problems["masking.rounding.0"].startswith(
        "Argument 'bins' of the rounding mask of column 'a' must be edges that are real numbers and never decrease, "
        "got [3, 2, 1]"
    )
    assert capsys.readouterr().out == "" and fake_api == []


# --- how the CSV file is read -----------------------------------------------------------------------


def _csv_file(tmp_path, text: str) -> Path:
    path = tmp_path / "data.csv"
    path.write_bytes(text.encode())  # as given: line endings untranslated
    return path


# Files that a comma-separated reading takes apart (one column of whole rows, or columns
# shifted under a row index): refused before anything is learned, by a run and by -g.
@pytest.mark.parametrize(
    "text, argv, message",
    [
        (
            "\tOzone\tSolar.R\n0\t41\t190\n1\t36\t118\n",
            [],
            r"the header holds '\\t' \(a tab\) but no ','; the synthesize command reads comma-separated files",
        ),
        ("Ozone;Wind\n41;7\n36;8\n", ["-g", "{dir}/cfg.yaml"], "the header holds ';' but no ','"),
        ("weight;height;bmi\n41,0;190,0;7,4\n", [], "the header holds ';' but no ','"),  # before the field count
        ('"weight";"height"\n41;190\n', [], "the header holds ';' but no ','"),
        (
            "Report exported 2024-03-01\nid,age,city\n1,72,Leeds\n",
            [],
            r"record 2 holds 3 fields, more than the 1 of the header \(the header is record 1; records count rows, "
            r"not physical lines\)",
        ),
        ("sep=,\nid,age,city\n1,72,Leeds\n", [], "record 2 holds 3 fields, more than the 2 of the header"),
        ("id,age\n1,72,\n2,30\n", ["-g", "{dir}/cfg.yaml"], "record 2 holds 3 fields, more than the 2"),
        ("id,age\n1,72,\n2,30,x\n", [], "record 2 holds 3 fields, more than the 2"),  # an extra field not empty
        ('id,note\n1,"two\nlines"\n\n2,x,\n', [], "record 3 holds 3 fields, more than the 2"),
    ],
    ids=[
        "tabs",
        "semicolons -g",
        "semicolons, decimal commas",
        "semicolons, quoted names",
        "title line",
        "separator line",
        "first row long -g",
        "extra field not empty",
        "records, not lines",
    ],
)
def test_files_the_comma_reading_takes_apart_are_refused(monkeypatch, tmp_path, fake_api, text, argv, message):
    path = _csv_file(tmp_path, text)
    argv = [arg.format(dir=tmp_path) for arg in argv]
    with pytest.raises(ValueError, match=message) as caught:
        run(monkeypatch, str(path), *argv, "-o", str(tmp_path / "out.csv"))
    assert str(caught.value).startswith(f"Cannot read {str(path)!r} as a CSV table: ")
    assert not fake_api and sorted(os.listdir(tmp_path)) == ["data.csv"]


# The table that a run hands on: the columns and values of the file, under the header's own names.
@pytest.mark.parametrize(
    "text, columns",
    [
        ("id,age,city\n1,72,Leeds,\n2,30,York,\n", {"id": [1, 2], "age": [72, 30], "city": ["Leeds", "York"]}),
        ("id,age,city\r\n1,72,Leeds,\r\n\r\n2,30,,\r\n", {"id": [1, 2], "age": [72, 30], "city": ["Leeds", None]}),
        ('"a;b"\n1\n2\n', {"a;b": [1, 2]}),  # a quoted name holds what it likes
        ("a;x,b\n1;2,3\n", {"a;x": ["1;2"], "b": [3]}),
        (",Temp,Month\n1,20,5\n2,21,6\n", {"": [1, 2], "Temp": [20, 21], "Month": [5, 6]}),
        ("a,b,\n1,2,\n3,4,\n", {"a": [1, 3], "b": [2, 4], "": [None, None]}),
        ("a,b\n1\n3,4\n", {"a": [1, 3], "b": [None, 4]}),  # a short row is filled with missing values
    ],
    ids=["trailing commas", "trailing commas, CRLF", "quoted name", "comma file", "index", "empty last", "short row"],
)
def test_the_table_handed_on_is_the_file_as_written(monkeypatch, tmp_path, fake_api, text, columns):
    run(monkeypatch, str(_csv_file(tmp_path, text)), "-o", str(tmp_path / "out.csv"))
    df = fake_api[0][0]
    assert list(df.columns) == list(columns)
    assert df.astype(object).where(df.notna(), None).to_dict("list") == columns


def test_an_empty_header_name_comes_back_empty_through_a_generated_configuration(monkeypatch, tmp_path, no_terminal):
    data, config, out = tmp_path / "data.csv", tmp_path / "cfg.yaml", tmp_path / "out.csv"
    data.write_text("a,b,\n" + "".join(f"{i},{i % 4}," + "\n" for i in range(40)))
    run(monkeypatch, str(data), "-g", str(config))
    generated = yaml.safe_load(config.read_text())
    assert sorted(entry["name"] for entries in generated["meta"].values() for entry in entries) == ["", "a", "b"]
    run(monkeypatch, str(data), "-c", str(config), "-n", "12", "-s", "1", "-o", str(out))
    lines = out.read_text().splitlines()
    assert lines[0] == "a,b," and len(lines) == 13
    assert all(re.fullmatch(r"-?\d+,-?\d+,", line) for line in lines[1:]), lines


def test_tiny_shares_written_with_decimals_come_back_without_an_exponent(monkeypatch, tmp_path, no_terminal):
    rng = np.random.default_rng(3)
    shares = np.round(10 ** rng.uniform(-7, -1, 200), 8)
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    data.write_text("share,group\n" + "".join(f"{share:.8f},{i % 3}\n" for i, share in enumerate(shares)))
    run(monkeypatch, str(data), "-n", "200", "-s", "20", "-o", str(out))
    written = pd.read_csv(out, dtype=str)["share"].dropna()
    assert (written.astype(float) < 1e-4).sum() > 10  # values pandas would write with an exponent
    assert written.str.fullmatch(r"0\.\d{1,8}").all(), written[~written.str.fullmatch(r"0\.\d{1,8}")].tolist()


def test_numbers_are_written_in_fixed_notation_where_the_input_has_no_exponent(monkeypatch, tmp_path):
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    data.write_text(
        "share,computed,mixed,whole,pointed,exponent\n"
        "0.125,0.30000000000000004,13,13,13.0,1e-05\n"
        "0.5,0.1234567890123456,0.00001,,14.0,0.5\n"
    )
    synthetic = pd.DataFrame(
        {
            "share": [-2.76e-06, np.nan, 0.1 + 0.2],  # three decimals: rounded
            "computed": [1.5e-07, 1e20, 0.1 + 0.2],  # decimals not known: the shortest fixed text
            "mixed": [13.0, 2e-05, np.nan],  # whole values without a point beside decimals
            "whole": [1e20, 13.0, np.nan],  # beyond the whole numbers a float holds exactly
            "pointed": [1e-05, 13.0, 2e16],
            "exponent": [2e-05, 0.5, 1e20],  # written as the input writes it: with an exponent
        }
    )
    monkeypatch.setattr(api, "synthesize", lambda df, params, verbosity=1: synthetic.copy())
    run(monkeypatch, str(data), "-o", str(out))
    assert pd.read_csv(out, dtype=str, keep_default_na=False).to_dict("list") == {
        "share": ["-0.0", "", "0.3"],
        "computed": ["0.00000015", "100000000000000000000.0", "0.30000000000000004"],
        "mixed": ["13", "0.00002", ""],
        "whole": ["100000000000000000000", "13", ""],
        "pointed": ["0.0", "13.0", "20000000000000000.0"],
        "exponent": ["2e-05", "0.5", "1e+20"],
    }
