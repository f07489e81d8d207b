"""The README's examples of long tables, panels and events, linked tables and evaluation plots, run as written.

Each block is read from README.md, its step counts lowered, and run in a namespace of
small fixture frames (each block in its own namespace: two of them call different frames
``df``), in a temporary directory since the examples write files. Beside running, the
tests check what the text around each block promises where that is cheap to see.
"""

from __future__ import annotations

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from fabrikon import EventSynthesizer
from linked_tables import linked_tables
from readme_examples import block, lowered, run

LONG_TABLES = "Long tables of entity time series"
PANELS = "Panel series and event sequences"
LINKED = "Linked tables"
PLOTS = "Evaluation plots"

STORES = ["S00", "S01", "S02", "S03"]


@pytest.fixture(autouse=True)
def _restore_matplotlib():
    with matplotlib.rc_context():
        yield
    plt.close("all")


# --- long tables ---------------------------------------------------------------------------------


def _visits(seed: int = 0) -> pd.DataFrame:
    """Patients with one, two or three visits (dates as text), about half a year apart from January 2021.

    Patient 40's cost is missing at its second visit.
    """
    rng = np.random.default_rng(seed)
    rows = []
    for patient in range(60):
        visits = 1 + patient // 20
        days = np.array([0, 182, 365][:visits]) + rng.integers(0, 15, visits)
        for day in days:
            rows.append(
                {
                    "patient_id": patient,
                    "visit_time": (pd.Timestamp("2021-01-01") + pd.Timedelta(days=int(day))).strftime("%Y-%m-%d"),
                    "cost": float(rng.gamma(2.0, 50.0)),
                    "ward": str(rng.choice(["A", "B", "C"])),
                }
            )
    df = pd.DataFrame(rows)
    df.loc[(df["patient_id"] == 40).to_numpy().nonzero()[0][1], "cost"] = np.nan
    return df


def test_long_tables(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    df = _visits()
    code = lowered(block(LONG_TABLES), {"num_iterations=2000": "num_iterations=50"})
    with pytest.warns(UserWarning, match="left out for a missing value"):
        namespace = run(code, {"df": df})
    new = namespace["new"]

    # The date column was converted in the caller's frame itself.
    assert pd.api.types.is_datetime64_any_dtype(df["visit_time"])
    # 10 one-row entities and the 5 two-row and 4 three-row entities asked for, each with one id.
    sizes = new.groupby("UNIQUE_ID").size()
    assert sizes.value_counts().to_dict() == {1: 10, 2: 5, 3: 4}
    assert (new["patient_id"] == new["UNIQUE_ID"]).all()
    assert list(new.columns) == ["UNIQUE_ID", "patient_id", "ward", "visit_time", "cost"]

    training_sizes = df.groupby("patient_id")["patient_id"].transform("size")
    sequences = new[new["UNIQUE_ID"].map(sizes) > 1]
    for k in (2, 3):
        rows = sequences[sequences["UNIQUE_ID"].map(sizes) == k]
        firsts = rows.groupby("UNIQUE_ID").head(1)
        training = df[training_sizes == k]
        # Every entity of k rows starts from the mean of all rows of the training entities of k rows, and its
        # first row adds one generated step to it (never 0 on the time grid): entities part from their first row.
        assert (firsts["visit_time"] > training["visit_time"].mean().round("D")).all()
        assert firsts["cost"].nunique() == len(firsts) > 1
    # The rebuilt sequences have no missing value, though a training cost was missing.
    assert not sequences[["visit_time", "cost", "ward"]].isna().any().any()
    # Starting mid-way, the three-visit sequences run past the training period's end.
    last = sequences[sequences["UNIQUE_ID"].map(sizes) == 3].groupby("UNIQUE_ID")["visit_time"].max()
    assert (last > df["visit_time"].max()).all()


# --- panels and events ---------------------------------------------------------------------------


def _store_panel(seed: int = 0) -> pd.DataFrame:
    """Daily sales of four stores over 40 days, lifted on weekends (the exogenous holiday); S01 is in the north."""
    rng = np.random.default_rng(seed)
    days = pd.date_range("2023-01-02", periods=40, freq="D")
    holiday = (days.dayofweek >= 5).astype(int)
    frames = [
        pd.DataFrame(
            {
                "store": store,
                "date": days,
                "sales": 100 + 10 * np.sin(np.arange(40) / 3) + 20 * holiday + rng.normal(0, 3, 40),
                "promo_state": rng.choice(["none", "promo"], 40),
                "region": "north" if store == "S01" else "south",
                "holiday": holiday,
            }
        )
        for store in STORES
    ]
    return pd.concat(frames, ignore_index=True)


PRICES = {"m1": 5.0, "m2": 20.0, "m3": 50.0, "m4": 12.0, "m5": 80.0}


def _event_log(seed: int = 0) -> pd.DataFrame:
    """Events of 12 users: an action, a merchant with the amount spent there, and a constant country."""
    rng = np.random.default_rng(seed)
    rows = []
    for user in range(12):
        n = int(rng.integers(2, 8))
        times = pd.Timestamp("2022-03-01") + pd.to_timedelta(np.cumsum(rng.exponential(2.0, n)), unit="D")
        for time in times:
            merchant = str(rng.choice(list(PRICES)))
            rows.append(
                {
                    "user": f"U{user:02d}",
                    "time": time.round("min"),
                    "action": str(rng.choice(["login", "view", "buy"])),
                    "merchant": merchant,
                    "amount": PRICES[merchant] + rng.normal(0, 1),
                    "country": ["DE", "FR"][user % 2],
                }
            )
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def panel_example(tmp_path_factory):
    """The namespace of the panel block, run once on a store panel, a calendar after it and an event log."""
    df = _store_panel()
    days = pd.date_range(df["date"].max() + pd.Timedelta(days=1), periods=35, freq="D")
    namespace = {
        "df": df,
        "df_calendar": pd.DataFrame({"date": days, "holiday": (days.dayofweek >= 5).astype(int)}),
        "df_s01": df[df["store"] == "S01"],
        "log": _event_log(),
    }
    code = lowered(
        block(PANELS),
        {"learn(epochs=10, steps_per_epoch=200)": "learn(epochs=1, steps_per_epoch=5)", "learn(5, 200)": "learn(1, 5)"},
    )
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("panel"))
        run(code, namespace)
    return namespace


def test_panel_series(panel_example):
    ns = panel_example
    future = ns["future"]
    # A new store: one row per given step, the given times and holidays, no id column.
    new = ns["new"]
    assert len(new) == len(future) and "store" not in new.columns
    assert (new["date"].to_numpy() == future["date"].to_numpy()).all()
    assert (new["holiday"].to_numpy() == future["holiday"].to_numpy()).all()
    # S01 continued: its id on every row, and one region (generated from its code) on every row.
    more = ns["more"]
    assert list(more.columns) == list(ns["df"].columns) and len(more) == 30
    assert (more["store"] == "S01").all() and more["region"].nunique() == 1
    # The loaded synthesizer generates but holds no training panel to learn from.
    loaded = ns["synth"]
    assert len(loaded.synthesize(5, df_exogenous=future)) == 5
    with pytest.raises(ValueError, match="cannot learn"):
        loaded.learn(1, 1)


def test_event_log(panel_example, tmp_path):
    ns = panel_example
    events, given, trail, log = ns["events"], ns["given"], ns["trail"], ns["log"]
    assert len(trail) == 12 and trail["time"].is_monotonic_increasing
    # The given login is kept, the missing given cells are generated (impute=True) ...
    assert trail["action"].iloc[0] == "login" and trail["action"].notna().all()
    assert set(trail["merchant"]) <= set(log["merchant"])  # real values of the generated clusters
    # ... and stay missing without it.
    kept = events.synthesize(12, df_overwrite=given)
    assert kept["action"].iloc[0] == "login" and kept["action"].iloc[1:].isna().all()
    with pytest.raises(ValueError, match="a row for each of the 12 steps"):
        events.synthesize(12, df_overwrite=given.head(1))
    # Sample columns are clustered by complete float64 columns: a log without one is refused.
    with pytest.raises(ValueError, match="no complete float64 feature column"):
        EventSynthesizer(log.drop(columns="amount"), "user", "time", event_cols=["action"], sample_cols=["merchant"])
    # "EventSynthesizer.import_model alike"
    path = tmp_path / "events.bin"
    with open(path, "wb") as f:
        events.export_model(f)
    assert len(EventSynthesizer.import_model(str(path)).synthesize(3)) == 3


# --- linked tables -------------------------------------------------------------------------------


def _shop_tables(seed: int = 0) -> dict[str, pd.DataFrame]:
    """Customers with text keys of no one format, their orders and the orders' items."""
    tables = linked_tables(num_customers=60, seed=seed)
    rng = np.random.default_rng(seed)
    names = list(dict.fromkeys("".join(rng.choice(list("abcdefghijklmnop"), rng.integers(4, 9))) for _ in range(200)))
    keys = dict(zip(tables["customers"]["customer_id"], names[:60], strict=True))
    customers = tables["customers"].assign(customer_id=lambda d: d["customer_id"].map(keys))
    orders = tables["orders"].drop(columns="shop_id").assign(customer_id=lambda d: d["customer_id"].map(keys))
    return {"customers": customers, "orders": orders, "items": tables["items"]}


def test_linked_tables(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tables = _shop_tables()
    before = {name: df.copy() for name, df in tables.items()}
    namespace = {"tables": tables}
    first = lowered(
        block(LINKED),
        {
            "num_iterations=2000": "num_iterations=50",
            '{"customers": 1000, "orders": 3000, "items": 8000}': '{"customers": 60, "orders": 150, "items": 300}',
        },
    )
    run(first, namespace)
    metas = namespace["metas"]
    meta_kinds = {name: {c: type(metas[name][c]).__name__ for c in metas[name].columns} for name in metas}
    new = namespace["new"]
    customers, orders, items = new["customers"], new["orders"], new["items"]
    assert customers["customer_id"].is_unique and orders["order_id"].is_unique
    assert orders["customer_id"].isin(customers["customer_id"]).all()
    assert items["order_id"].isin(orders["order_id"]).all()
    assert orders["customer_id"].dtype == customers["customer_id"].dtype
    assert items["order_id"].dtype == orders["order_id"].dtype
    # Text keys learned as categories, all distinct in training: as many parents as the table had take its keys.
    assert customers["customer_id"].isin(tables["customers"]["customer_id"]).all()

    second = lowered(
        block(LINKED, index=1),
        {
            "num_iterations=2000": "num_iterations=50",
            "by_counts.synthesize(1000)": "by_counts.synthesize(60)",
            "by_codes.synthesize((1000, 3000))": "by_codes.synthesize((60, 150))",
        },
    )
    run(second, namespace)
    customers, orders = namespace["customers"], namespace["orders"]  # by codes
    assert len(customers) == 60 and 0 < len(orders) <= 150
    assert orders["customer_id"].isin(customers["customer_id"]).all()
    customers, orders = namespace["by_counts"].synthesize(60)  # by counts, again
    assert len(customers) == 60 and "fk_count" not in customers.columns
    assert orders["customer_id"].isin(customers["customer_id"]).all()
    assert customers["customer_id"].isin(tables["customers"]["customer_id"]).all()

    # The caller's tables and metas are not changed.
    for name, df in tables.items():
        pd.testing.assert_frame_equal(df, before[name])
    assert {name: {c: type(metas[name][c]).__name__ for c in metas[name].columns} for name in metas} == meta_kinds


# --- evaluation plots ----------------------------------------------------------------------------


def _churn(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    age = rng.integers(18, 80, rows)
    plan = rng.choice(["basic", "plus"], rows)
    churn = (rng.random(rows) < np.where(plan == "basic", 0.6, 0.2)).astype(int)
    return pd.DataFrame({"age": age, "income": rng.gamma(3.0, 900.0, rows), "plan": plan, "churn": churn})


def test_evaluation_plots(panel_example, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    df = _churn(200, 1)
    namespace = {
        "df": df,
        "new": _churn(200, 2),
        "df_train": df.iloc[:150],
        "df_test": df.iloc[150:],
        "ts_synth": panel_example["synth"],
        "df_panel": panel_example["df"],
    }
    run(block(PLOTS), namespace)
    assert (tmp_path / "report.pdf").stat().st_size > 0
    # The synthetic panel has the original's stores, on their own dates; the assessor shows them all.
    new_panel, df_panel = namespace["new_panel"], namespace["df_panel"]
    assert list(new_panel.columns) == list(df_panel.columns)
    assert (new_panel[["store", "date"]].to_numpy() == df_panel[["store", "date"]].to_numpy()).all()
    assert namespace["assessor"].identifiers.tolist() == STORES
    # The figures stay open: distributions, classifier metrics, series, autocorrelations.
    assert len(plt.get_fignums()) == 4
