"""The difference transform of long tables: forward pass, rebuilding of sequences, transition-path discovery."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest

from fabrikon.transformer.tindrel import TindrelDifferenceTransformer as TDT


def _visits() -> pd.DataFrame:
    """Entities with 1, 2, 2 and 3 rows, given out of order: a time text, a number, a ward."""
    return pd.DataFrame(
        {
            "pid": [4, 2, 1, 3, 2, 4, 3, 4],
            "t": [
                "2020-03-02",
                "2020-01-05",
                "2020-01-01",
                "2020-02-01",
                "2020-01-01",
                "2020-03-01",
                "2020-02-03",
                "2020-03-09",
            ],
            "x": [1.0, 5.0, 1.0, 10.0, 2.0, 0.0, 11.0, 3.0],
            "w": ["b", "b", "a", "b", "a", "a", "c", "c"],
        }
    )


@pytest.fixture
def visits() -> TDT:
    return TDT(_visits(), "pid", "t", ["t", "x", "w"], ["t"])


# --- forward pass ---------------------------------------------------------------------------------


def test_forward_pass_splits_entities_and_differences_within_each_entity(visits):
    assert visits.category_counts == {2: 2, 3: 1}
    assert visits.df_augmented["pid"].tolist() == [1, 2, 2, 3, 3, 4, 4, 4]
    assert visits.df_augmented["NUM_GROUP_ENTRIES"].tolist() == [1, 2, 2, 2, 2, 3, 3, 3]
    assert visits.df_1_entry_per_group.to_dict("list") == {
        "pid": [1],
        "t": [pd.Timestamp("2020-01-01")],
        "x": [1.0],
        "w": ["a"],
    }
    diff = visits.df_multi_entry_per_group_diff
    assert list(diff.columns) == ["pid", "NUM_GROUP_ENTRIES", "t_diff", "x_diff", "w_diff"]
    assert diff["pid"].tolist() == [2, 3, 4, 4]
    assert diff["t_diff"].tolist() == [pd.Timedelta(days=d) for d in (4, 2, 1, 7)]
    assert diff["x_diff"].tolist() == [3.0, 1.0, 1.0, 2.0]
    # Entity 3 starts with "b" after entity 2 ended with "b": its first row has no previous category.
    assert diff["w_diff"].tolist() == ["('a', 'b')", "('b', 'c')", "('a', 'b')", "('b', 'c')"]
    mapping = visits.categorical_column_mappings["w"]
    assert list(mapping.columns) == ["w_1", "w_2", "w_diff"]
    assert mapping.values.tolist() == [["a", "b", "('a', 'b')"], ["b", "c", "('b', 'c')"]]


def test_time_columns_are_converted_in_the_callers_table():
    df = _visits()
    transformer = TDT(df, "pid", "t", ["t"], ["t"])
    assert transformer.df is df and pd.api.types.is_datetime64_any_dtype(df["t"])
    assert pd.api.types.is_timedelta64_dtype(transformer.df_multi_entry_per_group_diff["t_diff"])


@pytest.mark.parametrize(
    "values, texts",
    [
        (pd.array(["u", "v", "u"], dtype="category"), ["(None, 'u')", "('u', 'v')", "('v', 'u')"]),
        (pd.array(["u", "v", "u"], dtype="string"), ["(None, 'u')", "('u', 'v')", "('v', 'u')"]),
        (np.array([True, False, True]), ["(None, True)", "(True, False)", "(False, True)"]),
        (np.array([1, 2, 1], dtype=object), ["(None, 1)", "(1, 2)", "(2, 1)"]),
        (np.array(["u", None, "u"], dtype=object), ["(None, 'u')", "('u', None)", "(None, 'u')"]),
    ],
    ids=["category", "string", "bool", "object-numbers", "missing"],
)
def test_every_non_numeric_column_changes_by_transitions(values, texts):
    df = pd.DataFrame({"id": [7, 7, 7], "step": [1, 2, 3], "s": values})
    transformer = TDT(df, "id", "step", ["s"])
    assert transformer.categorical_columns_to_diff == ["s"] and transformer.continuous_columns_to_diff == []
    # Without a differenced number every row stays, the first with a transition from none.
    assert transformer.df_multi_entry_per_group_diff["s_diff"].tolist() == texts
    mapping = transformer.categorical_column_mappings["s"]
    assert mapping.notna().all().all() and not mapping["s_diff"].str.startswith("(None").any()


def test_added_columns_never_take_a_users_column_name():
    df = pd.DataFrame(
        {
            "id": [1, 1, 2, 2],
            "date": [1, 3, 2, 7],
            "date_diff": [0.5, 1.5, 1.0, 4.0],
            "NUM_GROUP_ENTRIES": ["p", "q", "r", "s"],
            "NUM_GROUP_ENTRIES_1": ["p", "q", "r", "s"],
            "s": ["a", "b", "b", "a"],
            "s_1": ["keep1", "keep2", "keep3", "keep4"],
            "s_2": ["k1", "k2", "k3", "k4"],
        }
    )
    transformer = TDT(df, "id", "date", ["date", "date_diff", "s"])
    assert transformer.category_column == "NUM_GROUP_ENTRIES_2"
    assert transformer.continuous_columns_to_diff_map == {"date": "date_diff_1", "date_diff": "date_diff_diff"}
    diff = transformer.df_multi_entry_per_group_diff
    assert diff["s_1"].tolist() == ["keep2", "keep4"] and diff["s_2"].tolist() == ["k2", "k4"]
    assert diff["NUM_GROUP_ENTRIES"].tolist() == ["q", "s"]


def test_argument_errors():
    df = _visits()
    with pytest.raises(
        TypeError, match=re.escape("Argument 'columns_to_diff' has incorrect type (expected list, got tuple)")
    ):
        TDT(df, "pid", "t", ("x",))

    class Text(str):
        pass

    with pytest.raises(TypeError, match="Argument 'primary_id_column'"):
        TDT(df, Text("pid"), "t", ["x"])
    with pytest.raises(AssertionError, match=r"One of the columns '.*' does not exist in the dataframe 'Index\("):
        TDT(df, "pid", "t", ["x", "nope"])
    with pytest.raises(AssertionError, match="does not exist"):
        TDT(df, "pid", "t", ["x"], ["missing_time"])


# --- rebuilding sequences ----------------------------------------------------------------------------


def _synthetic_rows(transformer: TDT, row_counts: list[int], diffs=None, texts=None) -> pd.DataFrame:
    """Difference rows in the transformer's layout with the given row counts (x differences 1, 2, 3, ...)."""
    n = len(row_counts)
    return pd.DataFrame(
        {
            "pid": np.arange(100, 100 + n),
            "NUM_GROUP_ENTRIES": row_counts,
            "t_diff": pd.to_timedelta(np.ones(n), unit="D"),
            "x_diff": np.arange(1.0, n + 1) if diffs is None else diffs,
            "w_diff": ["('a', 'b')"] * n if texts is None else texts,
        }
    )


def test_worked_example_chooses_the_first_rows_of_each_requested_block(visits):
    counts = {2: 1, 4: 1}
    syn = pd.Series({2: 5, 3: 7, 4: 6})
    need = pd.Series({2: 3, 4: 5})
    assert TDT._get_indexes_to_keep(counts, syn, need) == [0, 1, 2, 12, 13, 14, 15, 16]
    with pytest.raises(
        AssertionError, match=re.escape("More rows required for num_rows = 4 category. Have 6 rows but require 7 rows.")
    ):
        TDT._get_indexes_to_keep(counts, syn, pd.Series({2: 3, 4: 7}))


_DAY0 = pd.Timestamp("2020-01-01")


@pytest.mark.parametrize(
    "as_values, as_steps",
    [
        (lambda n: np.asarray(n, dtype=float), lambda n: np.asarray(n, dtype=float)),
        (lambda n: _DAY0 + pd.to_timedelta(n, unit="D"), lambda n: pd.to_timedelta(n, unit="D")),
        (lambda n: pd.to_timedelta(n, unit="h"), lambda n: pd.to_timedelta(n, unit="h")),
    ],
    ids=["number", "date", "duration"],
)
def test_worked_example_first_rows_add_the_difference_after_the_start_row(as_values, as_steps):
    # Entities of 2 rows with x 10, 20 and 30, 40 (mean m = 25), one of 4 rows with x 0, 10, 20, 30 (mean 15).
    df = pd.DataFrame(
        {
            "id": [1, 1, 2, 2, 3, 3, 3, 3],
            "t": [1, 2, 1, 2, 1, 2, 3, 4],
            "x": as_values([10, 20, 30, 40, 0, 10, 20, 30]),
            "w": ["a", "b", "a", "b", "a", "b", "a", "b"],
        }
    )
    transformer = TDT(df, "id", "t", ["x", "w"])
    # 5 rows of row count 2 (differences d0, d1, d2, ... = 1, 2, 4, ...), 7 of 3 and 6 of 4 (100, 200, ...).
    row_counts = [2] * 5 + [3] * 7 + [4] * 6
    steps = [1, 2, 4, 8, 16] + [1000] * 7 + [100, 200, 300, 400, 500, 600]
    texts = ["(None, 'a')", "('a', 'b')", "(None, 'a')"] * 6
    df_synth = pd.DataFrame(
        {"id": 0, "t": 1, "NUM_GROUP_ENTRIES": row_counts, "x_diff": as_steps(steps), "w_diff": texts}
    )
    out = transformer.postprocess_tindrel_difference_method(df_synth, {2: 1, 4: 1})
    assert out["UNIQUE_ID"].tolist() == [1, 1, 2, 2, 2, 2]
    # d0 is replaced by m and its row removed: m + d1, m + d1 + d2; then 15 + 200, + 300, + 400, + 500.
    assert out["x"].tolist() == list(as_values([25 + 2, 25 + 2 + 4, 215, 515, 915, 1415]))
    # Every row takes the category its own transition leads to, the first result row included.
    assert out["w"].tolist() == ["b", "a", "b", "a", "a", "b"]


def test_first_step_on_a_time_grid_is_a_step_seen_in_training():
    # Whole-number times stepping by 1 and 2: the start 38 / 6 goes on the grid at 6.
    df = pd.DataFrame({"id": [1, 1, 1, 2, 2, 2], "t": [0, 1, 3, 10, 11, 13], "v": [1.0, 2.0, 3.0, 5.0, 6.0, 7.0]})
    transformer = TDT(df, "id", "t", ["t", "v"])
    df_synth = pd.DataFrame(
        {"id": 0, "NUM_GROUP_ENTRIES": 3, "t_diff": [5.0, 0.0, 1.7, 0.4], "v_diff": [9.0, 0.0, 1.0, 1.0]}
    )
    out = transformer.postprocess_tindrel_difference_method(df_synth, {3: 1})
    # A generated step of 0 after the start row becomes the nearest step seen (1), as every later step does.
    assert out["t"].tolist() == [7, 9, 10]
    np.testing.assert_allclose(out["v"], [4.0, 5.0, 6.0])


def test_rebuilt_entities_start_from_the_mean_of_their_length_plus_their_differences(visits):
    # Rows of count 3 are shuffled among rows of counts 2 and 5, which must not be used.
    row_counts = [5, 3, 2, 3, 3, 2, 5, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3]
    df_synth = _synthetic_rows(visits, row_counts)
    before = df_synth.copy()
    out = visits.postprocess_tindrel_difference_method(df_synth, {3: 3})
    pd.testing.assert_frame_equal(df_synth, before)
    assert list(out.columns) == ["UNIQUE_ID", "pid", "w", "t", "x"]
    assert out.index.tolist() == list(range(9)) and out["UNIQUE_ID"].tolist() == [1, 1, 1, 2, 2, 2, 3, 3, 3]
    # The only training entity of three rows holds x 0, 1, 3 and the dates 2020-03-01, -02 and -09: the
    # start values are their means, 4/3 and 2020-03-04, and take the place of each block's first
    # difference. x is written in whole numbers, and comes back so.
    x_diffs = df_synth.loc[df_synth["NUM_GROUP_ENTRIES"] == 3, "x_diff"].tolist()
    for entity, block in enumerate(np.split(np.array(x_diffs[:12]), 3)):
        rows = out[out["UNIQUE_ID"] == entity + 1]
        np.testing.assert_allclose(rows["x"], np.round(4 / 3 + np.cumsum(block[1:])))
        assert rows["t"].tolist() == [pd.Timestamp("2020-03-04") + pd.Timedelta(days=d) for d in (1, 2, 3)]
        # Every row, the first included, takes the category its transition leads to.
        assert rows["w"].tolist() == ["b", "b", "b"]
    pd.testing.assert_frame_equal(visits.postprocess_tindrel_difference_method(df_synth, {3: 3}), out)


def test_start_values_skip_missing_values_and_copy_no_training_row():
    # Entities of 2 and 3 rows; the first row of every entity of 3 rows has a missing x, a date at noon.
    rng = np.random.default_rng(5)
    lengths = [2] * 30 + [3] * 30
    ids = np.repeat(np.arange(len(lengths)), lengths)
    step = np.concatenate([np.arange(k) for k in lengths])
    x = rng.normal(100.0, 10.0, len(ids))
    x[(step == 0) & (np.repeat(lengths, lengths) == 3)] = np.nan
    day = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 300, len(ids)), unit="D")
    df = pd.DataFrame({"id": ids, "step": step, "x": x, "day": day})
    with pytest.warns(UserWarning, match="left out for a missing value"):
        transformer = TDT(df, "id", "step", ["x", "day"])
    syn = transformer.df_multi_entry_per_group_diff.sample(n=400, replace=True, random_state=1)
    syn = pd.concat([syn, syn.assign(NUM_GROUP_ENTRIES=4)], ignore_index=True)
    # No step on the first result rows, so that they show the start values themselves.
    syn["x_diff"], syn["day_diff"] = 0.0, pd.Timedelta(0)
    out = transformer.postprocess_tindrel_difference_method(syn, {2: 20, 3: 20, 4: 5})
    firsts = out.groupby("UNIQUE_ID")[["x", "day"]].first()
    lengths_out = out.groupby("UNIQUE_ID").size()
    several = df.groupby("id")["x"].transform("size") >= 2
    for k in (2, 3, 4):
        # Length 4 has no training entity: the mean over all entities of several rows.
        rows = df[df.groupby("id")["x"].transform("size") == k] if k < 4 else df[several]
        starts = firsts[lengths_out == k]
        assert starts["x"].notna().all()
        np.testing.assert_allclose(starts["x"], rows["x"].mean())
        # A mean date is kept to the days the column is written in.
        assert (starts["day"] == rows["day"].mean().round("D")).all()
    training_rows = set(zip(df["x"].round(9), df["day"], strict=True))
    assert not any(row in training_rows for row in zip(firsts["x"].round(9), firsts["day"], strict=True))
    assert out["x"].notna().all()


def test_counts_order_and_defaults(visits):
    df_synth = _synthetic_rows(visits, [2] * 12 + [3] * 12)
    ascending = visits.postprocess_tindrel_difference_method(df_synth, {2: 2, 3: 1})
    descending = visits.postprocess_tindrel_difference_method(df_synth, {3: 1, 2: 2})
    default = visits.postprocess_tindrel_difference_method(df_synth, None)
    pd.testing.assert_frame_equal(ascending, descending)
    pd.testing.assert_frame_equal(ascending, default)
    assert ascending.groupby("UNIQUE_ID").size().tolist() == [2, 2, 3]


@pytest.mark.parametrize(
    "row_counts, counts, message",
    [
        (
            [2] * 9,
            {2: 0},
            "Cannot have a negative category count value but one category count value was < 0: 'dict_values([0])'",
        ),
        ([2] * 9, {2: -1}, "Cannot have a negative category count value"),
        (
            [2] * 9,
            {3: 1},
            "One of the inputted desired categories 'dict_keys([3])' does not exist in thesynthetic dataset's "
            "categories '[2]'.",
        ),
        (
            [2] * 8,
            {2: 3},
            "Require 9 synthetic rows to be generated but only 8 synthetic records are available. "
            "Please synthesize more.",
        ),
    ],
    ids=["zero", "negative", "unknown-row-count", "too-few-rows"],
)
def test_refused_requests(visits, row_counts, counts, message):
    with pytest.raises(AssertionError, match=re.escape(message)):
        visits.postprocess_tindrel_difference_method(_synthetic_rows(visits, row_counts), counts)


def test_exact_supply_is_enough_and_every_row_is_used(visits):
    df_synth = _synthetic_rows(visits, [3] * 8)
    out = visits.postprocess_tindrel_difference_method(df_synth, {3: 2})
    assert out.groupby("UNIQUE_ID").size().tolist() == [3, 3]
    # Each entity sums the differences after the start row of its block of four: 2, 3, 4 and 6, 7, 8.
    np.testing.assert_allclose(out["x"], np.round(np.array([2.0, 5.0, 9.0, 6.0, 13.0, 21.0]) + 4 / 3))


def test_missing_difference_and_unseen_transition(visits):
    df_synth = _synthetic_rows(
        visits,
        [3] * 4,
        diffs=np.array([9.0, 9.0, np.nan, 2.0]),
        texts=["('a', 'b')", "('a', 'b')", "('z', 'q')", "('b', 'c')"],
    )
    out = visits.postprocess_tindrel_difference_method(df_synth, {3: 1})
    np.testing.assert_allclose(out["x"], np.round([4 / 3 + 9.0, np.nan, 4 / 3 + 11.0]))
    assert out["w"].tolist()[0] == "b" and pd.isna(out["w"].iloc[1]) and out["w"].iloc[2] == "c"
    assert out["t"].notna().all()


def test_training_dtypes_come_back():
    df = pd.DataFrame(
        {
            "id": [1, 1, 1, 2, 2, 2],
            "step": [1, 2, 3, 1, 2, 3],
            "n": np.array([5, 7, 8, 1, 2, 4], dtype=np.int64),
            "c": pd.Categorical(["u", "v", "u", "v", "v", "u"]),
        }
    )
    transformer = TDT(df, "id", "step", ["n", "c"])
    syn = pd.concat([transformer.df_multi_entry_per_group_diff] * 3, ignore_index=True)
    out = transformer.postprocess_tindrel_difference_method(syn, {3: 2})
    assert out["n"].dtype == np.int64 and out["c"].dtype == df["c"].dtype


# --- transition-path discovery ---------------------------------------------------------------------------


def _chain(transitions: list[tuple[str, str]]) -> tuple[pd.DataFrame, dict]:
    """Transition rows of one column s and its mapping frame."""
    texts = [str(pair) for pair in transitions]
    df = pd.DataFrame({"s_diff": texts, "row": range(len(texts))})
    pairs = [pair for pair in transitions if None not in pair]
    mapping = pd.DataFrame(
        {"s_1": [p[0] for p in pairs], "s_2": [p[1] for p in pairs], "s_diff": [str(p) for p in pairs]}
    ).drop_duplicates()
    return df, {"s": mapping}


def test_first_join_links_rows_where_one_ends_and_the_next_begins():
    df, mappings = _chain([("A", "B"), ("B", "C")])
    start = TDT.create_starting_df_for_path_discovery(TDT.expand_category_edges_in_df(df, mappings), mappings)
    assert list(start.columns) == ["index", "left", "right"]
    joined = TDT.join_df(start, start)
    assert list(joined.columns) == ["left", "right", "index"]
    assert joined["index"].tolist() == [[-1, 0], [0, 1], [1, -1]]
    assert all(type(p) is int for path in joined["index"] for p in path)


def test_get_valid_path_returns_the_longest_chain_in_order(capsys):
    df, mappings = _chain([("A", "B"), ("B", "C")])
    assert TDT.get_valid_path(df, mappings)["row"].tolist() == [0, 1]
    out = capsys.readouterr().out
    assert (
        "The previous max path length was 3 and the last iteration resulted in 0 rows produced and max path length nan"
        in out
    )


def test_the_linear_rounds_go_on_from_the_longest_paths_the_doubling_found():
    # A chain of 100 transitions in shuffled order: starting the linear rounds again from single
    # transitions would run out of rounds before reaching its end.
    letters = [f"L{i:03d}" for i in range(101)]
    chain = list(zip(letters[:-1], letters[1:], strict=True))
    shuffled = [chain[i] for i in np.random.default_rng(0).permutation(len(chain))]
    df, mappings = _chain(shuffled)
    rows = TDT.get_valid_path(df, mappings)
    assert [shuffled[r] for r in rows["row"]] == chain


def test_unknown_transitions_and_repeated_rows_never_chain():
    # Rows 0 and 1 have transitions the mapping lacks; A->A cannot follow itself; A->B, B->A is a cycle.
    df, mappings = _chain([("X", "Y"), ("X", "Y"), ("A", "A"), ("A", "B"), ("B", "A")])
    mappings["s"] = mappings["s"].iloc[1:]
    rows = TDT.get_valid_path(df, mappings)["row"].tolist()
    assert 0 not in rows and 1 not in rows and len(rows) == len(set(rows)) and len(rows) == 3
    df_only_unknown, mappings_unknown = _chain([("X", "Y"), ("Y", "Z")])
    mappings_unknown["s"] = mappings_unknown["s"].iloc[0:0]
    assert len(TDT.get_valid_path(df_only_unknown, mappings_unknown)) == 0


def test_path_discovery_errors():
    df, mappings = _chain([("A", "B")])
    with pytest.raises(
        TypeError,
        match=re.escape("Argument 'categorical_column_mappings' has incorrect type (expected dict, got NoneType)"),
    ):
        TDT.get_valid_path(df, None)
    with pytest.raises(TypeError, match="Argument 'left'"):
        TDT.join_df(df, df, left=None)
    two = {"s": mappings["s"], "t": mappings["s"].rename(columns={"s_1": "t_1", "s_2": "t_2", "s_diff": "t_diff"})}
    with pytest.raises(
        AssertionError,
        match=re.escape(
            "only 1 category are supported, but multiple categories with potential paths are present in the "
            "current dataset: 'dict_keys(['s', 't'])'."
        ),
    ):
        TDT.create_starting_df_for_path_discovery(df, two)


@pytest.mark.parametrize(
    "seed, letters, rows", [(seed, "ABCD", 12) for seed in range(4)] + [(seed, "ABCDEFGHIJ", 9) for seed in range(4)]
)
def test_rounds_with_single_transitions_keep_what_the_whole_join_keeps(seed, letters, rows):
    # The first round and the linear rounds pick their paths without building the whole join;
    # they must keep the paths that the whole join, cut to its first longest ones, keeps.
    rng = np.random.default_rng(seed)
    pairs = [(str(a), str(b)) for a, b in rng.choice(list(letters), size=(rows, 2))]
    df, mappings = _chain(pairs)
    start = TDT.create_starting_df_for_path_discovery(TDT.expand_category_edges_in_df(df, mappings), mappings)

    def pruned(df_l):
        joined = TDT.join_df(df_l, start)
        lengths = joined["index"].str.len()
        return joined[lengths == lengths.max()].head(10).reset_index(drop=True)

    df_l = start
    for _ in range(4):
        expected = pruned(df_l)
        got = TDT._join_first_longest(df_l, start, "index")
        length = len(TDT.make_element_a_list(df_l["index"].iloc[0]))
        if expected["index"].str.len().max() == length + 1:
            pd.testing.assert_frame_equal(got, expected, check_dtype=False)
        else:
            assert len(got) == 0
            break
        df_l = got


def test_work_columns_never_clash_with_user_columns():
    df = _visits().assign(index=range(8), num_repetitions=list("abcdefgh"), w_1=list("stuvwxyz"))
    transformer = TDT(df, "pid", "t", ["t", "x", "w"], ["t"])
    df_synth = pd.concat([transformer.df_multi_entry_per_group_diff] * 4, ignore_index=True)
    out = transformer.postprocess_tindrel_difference_method(df_synth, {2: 2, 3: 1})
    assert out.groupby("UNIQUE_ID").size().tolist() == [2, 2, 3]
    assert set(out["num_repetitions"]) <= set("abcdefgh") and set(out["w_1"]) <= set("stuvwxyz")
    rows = TDT.get_valid_path(df_synth, transformer.categorical_column_mappings)
    assert list(rows.columns) == list(df_synth.columns) and len(rows) >= 2


def test_tables_of_categories_only_rebuild_without_missing_categories():
    df = pd.DataFrame({"id": [1, 1, 1, 2, 2], "step": [1, 2, 3, 1, 2], "s": pd.Categorical(list("uvuvv"))})
    transformer = TDT(df, "id", "step", ["s"])
    # Every row stays, the first rows with transitions from none; those lead to a category too.
    df_synth = pd.concat([transformer.df_multi_entry_per_group_diff] * 3, ignore_index=True)
    out = transformer.postprocess_tindrel_difference_method(df_synth, {2: 2, 3: 1})
    assert out["s"].notna().all() and out["s"].dtype == df["s"].dtype


# --- the time grid, decimals and gaps --------------------------------------------------------------------


def _month_index(times: pd.Series) -> pd.Series:
    clock = times.dt.tz_localize(None) if times.dt.tz is not None else times
    return clock.dt.year * 12 + clock.dt.month - 1


def _panel_on(times_of, entities: int = 12, seed: int = 0) -> pd.DataFrame:
    """Entities of 3 to 8 rows whose times ``times_of(rng, n)`` gives, and a value."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity in range(entities):
        n = int(rng.integers(3, 9))
        frames.append(pd.DataFrame({"id": entity, "t": times_of(rng, n), "v": rng.normal(size=n)}))
    return pd.concat(frames, ignore_index=True)


def _drawn_again(transformer: TDT, row_counts: list[int], seed: int = 0) -> pd.DataFrame:
    """600 training difference rows drawn with replacement, their row counts taken in turn from ``row_counts``."""
    df = transformer.df_multi_entry_per_group_diff.sample(n=600, replace=True, random_state=seed)
    df["NUM_GROUP_ENTRIES"] = np.resize(row_counts, len(df))
    return df.reset_index(drop=True)


def _noisy_steps(transformer: TDT, row_counts: list[int], seed: int = 0) -> pd.DataFrame:
    """Training difference rows drawn again with their time steps scaled by 0.6 to 1.4, some 0 or negative."""
    rng = np.random.default_rng(seed)
    df = _drawn_again(transformer, row_counts, seed)
    steps = df["t_diff"]
    factor = rng.uniform(0.6, 1.4, len(df))
    factor[::17], factor[::23] = 0.0, -1.0
    if pd.api.types.is_timedelta64_dtype(steps.dtype):
        df["t_diff"] = pd.to_timedelta(steps.dt.total_seconds() * factor, unit="s")
    else:
        df["t_diff"] = steps.astype(float) * factor
    return df


_MONDAY = pd.Timestamp("2024-01-01")


@pytest.mark.parametrize(
    "times_of, units, on_grid",
    [
        (
            lambda rng, n: pd.date_range("2003-01-01", periods=n, freq="MS") + pd.DateOffset(months=rng.integers(40)),
            _month_index,
            lambda t: (t.dt.day == 1) & (t == t.dt.normalize()),
        ),
        (
            lambda rng, n: (
                pd.date_range("2003-01-01", periods=n, freq="QS", tz="Europe/Berlin")
                + pd.DateOffset(months=3 * rng.integers(10))
            ),
            _month_index,
            lambda t: (t.dt.day == 1) & (t.dt.hour == 0) & (t.dt.month % 3 == 1),
        ),
        (
            lambda rng, n: pd.date_range("2003-01-31", periods=n, freq="ME") + pd.offsets.MonthEnd(rng.integers(40)),
            _month_index,
            lambda t: t.dt.is_month_end & (t == t.dt.normalize()),
        ),
        (
            lambda rng, n: (1952 + 5 * np.cumsum(rng.integers(1, 3, n))).astype(np.int64),
            lambda t: t,
            lambda t: (t - 1952) % 5 == 0,
        ),
        (
            lambda rng, n: _MONDAY + pd.to_timedelta(7 * np.cumsum(rng.integers(1, 3, n)), unit="D"),
            lambda t: (t - _MONDAY).dt.days,
            lambda t: (t.dt.dayofweek == 0) & (t == t.dt.normalize()),
        ),
    ],
    ids=["month-starts", "zoned-quarters", "month-ends", "five-yearly-int64", "weekly-mondays"],
)
def test_time_comes_back_on_its_training_grid_by_the_steps_seen(times_of, units, on_grid):
    df = _panel_on(times_of)
    transformer = TDT(df, "id", "t", ["t", "v"])
    out = transformer.postprocess_tindrel_difference_method(_noisy_steps(transformer, [3, 5]), {3: 20, 5: 10})
    assert out["t"].dtype == df["t"].dtype and out["t"].notna().all()
    # Starts (means of their length) and every later row lie on the grid, phase included.
    assert on_grid(out["t"]).all()
    # Each step is one seen in training (the nearest to the generated one): never 0, never backwards.
    seen = set(units(df["t"]).groupby(df["id"]).diff().dropna())
    steps = units(out["t"]).groupby(out["UNIQUE_ID"]).diff().dropna()
    assert set(steps) <= seen and (steps > 0).all()


def test_month_steps_are_rounded_in_calendar_months():
    df = _panel_on(lambda rng, n: pd.date_range("2003-01-01", periods=n, freq="MS"))
    transformer = TDT(df, "id", "t", ["t", "v"])
    df_synth = _noisy_steps(transformer, [8])
    # Entities whose steps are all of 28 days, or all of 31: one calendar month each, whatever month
    # they fall in (as days they would repeat a month, or skip one).
    df_synth["t_diff"] = pd.to_timedelta(np.resize(np.repeat([28, 31], 9), len(df_synth)), unit="D")
    out = transformer.postprocess_tindrel_difference_method(df_synth, {8: 10})
    months = _month_index(out["t"]).groupby(out["UNIQUE_ID"])
    assert (months.diff().dropna() == 1).all() and (months.nunique() == 8).all()


@pytest.mark.parametrize(
    "values, decimals",
    [
        (lambda rng, n: np.round(rng.gamma(2.0, 50.0, n), 2), 2),
        (lambda rng, n: np.round(rng.normal(1000.0, 50.0, n)), 0),
        (lambda rng, n: rng.normal(0.0, 1.0, n), None),
    ],
    ids=["two-decimals", "whole-floats", "computed"],
)
def test_numbers_come_back_with_the_decimals_they_are_written_with(values, decimals):
    rng = np.random.default_rng(3)
    df = _panel_on(lambda rng, n: np.arange(n))
    df["v"] = values(rng, len(df))
    transformer = TDT(df, "id", "t", ["t", "v"])
    df_synth = _drawn_again(transformer, [4, 6])
    # Differences as a network gives them: any float.
    df_synth["v_diff"] = df_synth["v_diff"] + rng.normal(0.0, 0.01, len(df_synth))
    out = transformer.postprocess_tindrel_difference_method(df_synth, {4: 10, 6: 5})
    if decimals is None:
        # Numbers written with more than ten decimals are not rounded.
        assert (out["v"] != out["v"].round(10)).all()
    else:
        np.testing.assert_allclose(out["v"], out["v"].round(decimals), rtol=0, atol=1e-9)
        # The first row of an entity of 4 rows: the mean of their training rows plus the difference
        # after the start row, at the column's decimals.
        mean = df.loc[df.groupby("id")["v"].transform("size") == 4, "v"].mean()
        step = df_synth.loc[df_synth["NUM_GROUP_ENTRIES"] == 4, "v_diff"].iloc[1]
        assert out.groupby("UNIQUE_ID")["v"].first().iloc[0] == pytest.approx(round(mean + step, decimals))


def test_irregular_times_keep_their_generated_steps_on_the_unit_they_share():
    # Whole seconds apart at random: a grid of one second, but no regular step to keep.
    df = _panel_on(lambda rng, n: _MONDAY + pd.to_timedelta(np.cumsum(rng.integers(1, 10**6, n)), unit="s"))
    transformer = TDT(df, "id", "t", ["t", "v"])
    out = transformer.postprocess_tindrel_difference_method(_noisy_steps(transformer, [3, 5]), {3: 20, 5: 10})
    seconds = (out["t"] - _MONDAY).dt.total_seconds()
    steps = seconds.groupby(out["UNIQUE_ID"]).diff().dropna()
    seen = set((df["t"] - _MONDAY).dt.total_seconds().groupby(df["id"]).diff().dropna())
    assert (seconds == seconds.round()).all() and (steps > 0).all()
    # Generated steps are not narrowed to the ones training holds.
    assert not set(steps) <= seen
