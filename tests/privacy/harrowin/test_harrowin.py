"""The linkage attack: column settings, quantile binning, vulnerable groups and the attack search."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.harrowin import LinkageAttack

FIELDS = ["attack_values", "k_dist", "original_values", "t_attack", "t_orig"]
# Constant or empty columns must be skipped, never divided by a zero range.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


def _people(rows: int = 600, seed: int = 0) -> pd.DataFrame:
    """Ages and districts as keys; salary and debt as sensitive columns, unusual for the oldest."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(
        {
            "age": rng.integers(18, 90, rows),
            "zip": rng.choice(["a", "b", "c", "d"], rows),
            "salary": rng.normal(50.0, 10.0, rows),
            "debt": rng.exponential(5.0, rows),
        }
    )
    df.loc[df["age"] > 85, "salary"] = 150.0
    return df


def _groups() -> pd.DataFrame:
    """One text key; group "five" (5 rows) and "six" (6 rows) far from the bulk group "many"."""
    rng = np.random.default_rng(1)
    many = pd.DataFrame({"g": "many", "s": rng.uniform(0, 10, 200), "u": rng.uniform(0, 10, 200)})
    five = pd.DataFrame({"g": "five", "s": np.full(5, 100.0), "u": np.full(5, 90.0)})
    six = pd.DataFrame({"g": "six", "s": np.full(6, 100.0), "u": rng.uniform(0, 10, 6)})
    df = pd.concat([many, five, six], ignore_index=True)
    df["constant"] = 3.0
    df["empty"] = np.nan
    return df


# --- settings ---------------------------------------------------------------------------------


def test_settings_are_checked_and_kept_as_lists():
    df = _people()
    attack = LinkageAttack(df, 1, 2, 3)
    assert (attack.t_closeness, attack.k_distance, attack.max_n_vulnerable) == (1.0, 2.0, 3.0)
    assert type(attack.t_closeness) is float
    assert attack.key_columns == [] and attack.sensitive_columns == [] and attack.columns == []
    assert attack.df_orig.shape == (600, 0)

    attack.key_columns = ["age", "zip"]
    attack.key_columns.append("debt")  # a copy is read
    assert attack.key_columns == ["age", "zip"]
    with pytest.raises(ValueError, match=r"^Key columns must be in DataFrame\.$"):
        attack.key_columns = ["age", "nope"]
    assert attack.key_columns == ["age", "zip"]  # a refused value leaves the old one
    attack.sensitive_columns = ("salary",)  # any sequence; kept as a list
    assert attack.columns == ["age", "zip", "salary"]
    assert list(attack.df_orig.columns) == ["age", "zip", "salary"]
    with pytest.raises(ValueError, match=r"^Key columns can't also be sensitive columns\.$"):
        attack.key_columns = ["salary"]
    attack.key_columns = []  # cleared without checks
    assert attack.columns == ["salary"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"key_columns": ["age"], "sensitive_columns": ["age"]}, ValueError, "Sensitive columns can't also be key"),
        ({"sensitive_columns": ["nope"]}, ValueError, "Sensitive columns must be in DataFrame."),
        ({"key_columns": ("age",)}, TypeError, "'key_columns' has incorrect type \\(expected list, got tuple"),
        ({"sensitive_columns": pd.Index(["debt"])}, TypeError, "'sensitive_columns' has incorrect type"),
        ({"t_closeness": None}, TypeError, "float"),
    ],
)
def test_construction_refusals(kwargs, error, message):
    arguments = {"df_orig": _people(), "t_closeness": 0.1, "k_distance": 0.1, "max_n_vulnerable": 5, **kwargs}
    with pytest.raises(error, match=message):
        LinkageAttack(**arguments)


# --- quantiles and binning --------------------------------------------------------------------


@pytest.mark.parametrize("n_bins, distinct, binned", [(25, 25, False), (25, 26, True), (6, 7, True), (6, 6, False)])
def test_numeric_keys_with_more_distinct_values_than_bins_get_quantile_edges(n_bins, distinct, binned):
    df = pd.DataFrame(
        {
            "n": np.arange(distinct * 4) % distinct,
            "f": np.linspace(0.0, 100.0, distinct * 4),
            "text": "x",
            "flag": True,
            "unsigned": np.arange(distinct * 4, dtype=np.uint32),
        }
    )
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["n", "f", "text", "flag", "unsigned"])
    quantiles = attack.get_quantiles(df, n_bins)
    assert ("n" in quantiles) is binned and list(quantiles)[-1] == "f"
    levels = [round(k / n_bins, 3) for k in range(n_bins + 1)]
    np.testing.assert_allclose(quantiles["f"], 100.0 * np.array(levels))
    assert levels[-1] == 1.0 and len(levels) == n_bins + 1


def test_repeated_quantiles_give_fewer_bins_and_n_bins_is_checked():
    df = pd.DataFrame({"n": np.r_[np.zeros(90), np.arange(1.0, 31.0)]})
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["n"])
    edges = attack.get_quantiles(df, 25)["n"]
    assert edges[0] == 0.0 and edges[-1] == 30.0 and len(edges) < 26 and (np.diff(edges) > 0).all()
    for bad in (True, np.int64(25), None, 25.0):
        with pytest.raises(TypeError, match="'n_bins' has incorrect type"):
            attack.get_quantiles(df, bad)
        with pytest.raises(TypeError, match="'n_bins' has incorrect type"):
            attack.get_attacks(df, bad)
    with pytest.raises(ValueError, match="'n_bins' must be at least 1, got 0"):
        attack.get_quantiles(df, 0)


def test_binning_maps_values_to_midpoints_in_place_and_values_outside_the_edges_to_missing():
    df = pd.DataFrame({"x": [0.0, 1.0, 1.5, 2.0, 3.0, -7.0, -1e-9, 99.0, np.nan], "y": list("abcdefghi")})
    same = LinkageAttack.bin_df(df, {"x": np.array([0.0, 1.0, 2.0, 3.0])})
    assert same is df
    # (0, 1] with 0 included, (1, 2], (2, 3]; below 0 and above 3 belong to no bin
    np.testing.assert_array_equal(df["x"], [0.5, 0.5, 1.5, 1.5, 2.5, np.nan, np.nan, np.nan, np.nan])
    assert df["y"].tolist() == list("abcdefghi")


def test_original_values_outside_the_attackers_edges_belong_to_no_group():
    # The attacker's ages span 30-60: the original's younger rows must not swell the first group.
    rng = np.random.default_rng(3)
    attacker = pd.DataFrame({"age": np.linspace(30, 60, 40), "income": rng.normal(size=40)})
    orig = pd.DataFrame({"age": np.r_[np.full(6, 10.0), np.full(3, 31.0)], "income": rng.normal(size=9)})
    attack = LinkageAttack(orig, 0.1, 1.0, 10, key_columns=["age"], sensitive_columns=["income"])
    quantiles = attack.get_quantiles(attacker, 4)
    binned = attack.bin_df(attack.df_orig, quantiles)
    assert binned["age"].isna().sum() == 6
    assert binned.groupby("age").size().tolist() == [3]


# --- vulnerable groups ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "max_n, limit_n, groups",
    [(5, True, ["five"]), (6, True, ["five", "six"]), (5, False, ["five", "six"]), (4, True, [])],
)
def test_small_groups_far_from_their_table_are_vulnerable(max_n, limit_n, groups):
    df = _groups()
    attack = LinkageAttack(df, 0.3, 0.1, max_n, key_columns=["g"], sensitive_columns=["s", "u", "constant", "empty"])
    table, closeness = attack.get_vulnerable(df, limit_n=limit_n)
    assert table.index.tolist() == groups and table.index.name == "g"
    assert list(table.columns) == ["s", "u", "constant", "empty"]
    if not groups:
        assert closeness.empty and closeness.shape == (0, 0)
        return
    assert table.loc[groups[0], "s"] == [100.0] * 5  # the group's values in row order
    assert closeness.index.tolist() == groups and list(closeness.columns) == ["s", "u"]
    assert closeness.loc["five", "s"] > 0.3 and closeness.loc["five", "u"] > 0.3  # two records, one row
    if "six" in groups:
        assert pd.isna(closeness.loc["six", "u"])  # six is ordinary in u


def test_vulnerable_groups_need_a_key_column():
    df = _groups()
    with pytest.raises(ValueError, match="at least one key column"):
        LinkageAttack(df, 0.3, 0.1, 5, sensitive_columns=["s"]).get_vulnerable(df)


# --- the attack -------------------------------------------------------------------------------


def test_the_original_itself_reveals_every_vulnerable_group_at_distance_zero():
    df = _people()
    attack = LinkageAttack(df, 0.2, 0.05, 20, key_columns=["age", "zip"], sensitive_columns=["salary", "debt"])
    before = df.copy()
    result = attack.get_attacks(df)
    pd.testing.assert_frame_equal(df, before)  # nothing is changed
    table, closeness = attack.get_vulnerable(attack.bin_df(attack.df_orig, attack.get_quantiles(df, 25)))
    assert result.index.names == ["age", "zip"] and result.index.equals(table.index)
    assert result.columns.names == ["sensitive_column", None]
    assert result.columns.tolist() == [(col, field) for col in ["debt", "salary"] for field in FIELDS]
    for col in ["debt", "salary"]:
        reported = result[(col, "k_dist")].notna()
        pd.testing.assert_index_equal(result.index[reported], closeness[col].dropna().index)
        assert (result.loc[reported, (col, "k_dist")] == 0).all()
        assert (result.loc[reported, (col, "t_orig")] == result.loc[reported, (col, "t_attack")]).all()
    oldest = result.index.get_level_values("age") > 85
    assert result.loc[oldest, ("salary", "original_values")].map(set).eq({150.0}).all()


def test_unrelated_or_unremarkable_tables_reveal_nothing():
    df = _people()
    attack = LinkageAttack(df, 0.2, 0.05, 20, key_columns=["age", "zip"], sensitive_columns=["salary", "debt"])
    calm = df.assign(salary=50.0, debt=5.0)  # no group differs from its table
    assert attack.get_attacks(calm) is None
    assert attack.get_attacks(df.assign(zip="z")) is None  # no common group key
    without_debt = attack.get_attacks(df.assign(debt=np.nan))  # the attacker holds no debt values
    assert without_debt.columns.get_level_values(0).unique().tolist() == ["salary"]


def test_k_distance_is_inclusive_and_large_original_groups_are_not_reported():
    df = _groups().drop(columns=["constant", "empty"])
    attacker = df.copy()
    attacker.loc[attacker["g"] == "five", "s"] = [100.0, 100.0, 100.0, 100.0, 90.0]
    attack = LinkageAttack(df, 0.3, 1.0, 5, key_columns=["g"], sensitive_columns=["s"])
    k_dist = attack.get_attacks(attacker).loc["five", ("s", "k_dist")]
    assert 0 < k_dist < 1
    assert attack.get_attacks(attacker).index.tolist() == ["five"]  # "six" has 6 rows in the original
    attack.k_distance = k_dist
    assert attack.get_attacks(attacker).index.tolist() == ["five"]
    attack.k_distance = k_dist * (1 - 1e-9)
    assert attack.get_attacks(attacker) is None


def test_original_keys_beyond_the_attackers_edges_are_left_out_of_the_attack():
    df = _people()
    oldest = df["age"] > 85
    attacker = df[~oldest | (df["age"] == 86)].copy()  # the attacker's ages end at 86; the original's at 89
    attack = LinkageAttack(df, 0.2, 1.0, 60, key_columns=["age"], sensitive_columns=["salary"])
    edges = attack.get_quantiles(attacker, 25)["age"]
    assert edges[-1] == 86 and df["age"].max() > 86
    result = attack.get_attacks(attacker)
    top = result.index.max()
    values = result.loc[top, ("salary", "original_values")]
    assert top == (edges[-2] + edges[-1]) / 2
    # ages 87 to 89 belong to no group: the top bin holds only the original's rows up to 86
    in_top_bin = (df["age"] > edges[-2]) & (df["age"] <= edges[-1])
    assert len(values) == in_top_bin.sum() and values.count(150.0) == (df["age"] == 86).sum()


def test_a_far_outlier_does_not_blow_up_the_number_of_bins():
    # numpy's "auto" rule would ask for about 6 * 10^8 bins here: a narrow bulk and one value far away.
    df = _groups()[["g", "s"]]
    df.loc[0, "s"] = 1e9
    attack = LinkageAttack(df, 0.005, 0.1, 5, key_columns=["g"], sensitive_columns=["s"])
    table, closeness = attack.get_vulnerable(df)
    assert table.index.tolist() == ["five"] and closeness.loc["five", "s"] > 0.005
    assert attack.get_attacks(df).index.tolist() == ["five"]
