"""The difference-based time-series synthesizer: keyword sharing, end to end synthesis, ids, counts and errors."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from fabrikon.complex.trennick import TindrelDifferenceSynthesizer, get_valid_kwargs
from fabrikon.config import VastmereConfig
from fabrikon.transformer.tindrel import TindrelDifferenceTransformer

WARDS = ["A", "B", "C"]


def _patients(num: int = 150, seed: int = 1, lengths=(1, 6)) -> pd.DataFrame:
    """``num`` patients with 1 to 5 visits each: id, visit date as text, cost, ward."""
    rng = np.random.default_rng(seed)
    rows = []
    for pid in range(num):
        t = pd.Timestamp("2021-01-01") + pd.Timedelta(days=int(rng.integers(0, 300)))
        for _ in range(int(rng.integers(*lengths))):
            t = t + pd.Timedelta(days=int(rng.integers(1, 20)))
            rows.append(
                {
                    "patient_id": pid,
                    "visit_time": t.strftime("%Y-%m-%d"),
                    "cost": float(rng.gamma(2.0, 50.0)),
                    "ward": WARDS[int(rng.integers(3))],
                }
            )
    return pd.DataFrame(rows)


def _config() -> VastmereConfig:
    return VastmereConfig(capacity=16, latent_size=4, num_layers=1, batch_size=32)


@pytest.fixture(scope="module")
def patients() -> pd.DataFrame:
    return _patients()


@pytest.fixture(scope="module")
def trained(patients) -> TindrelDifferenceSynthesizer:
    """A synthesizer of the patient table after 50 training steps. Tests must not change it."""
    tf.keras.utils.set_random_seed(0)
    return TindrelDifferenceSynthesizer.from_df(
        patients.copy(),
        "patient_id",
        "visit_time",
        ["visit_time", "cost", "ward"],
        ["visit_time"],
        num_iterations=50,
        config=_config(),
        verbose=0,
    )


# --- keyword sharing ---------------------------------------------------------------------------------


def _a_c(a=None, c=None):
    pass


def _a_any(a=None, **rest):
    pass


@pytest.mark.parametrize(
    "function, force_remove, expected",
    [
        (_a_c, None, {"a": 1}),
        (_a_any, None, {"a": 1, "b": 2}),
        (_a_c, ["a"], {}),
        (_a_any, ["a"], {"b": 2}),
    ],
)
def test_get_valid_kwargs_keeps_what_the_callee_names(function, force_remove, expected):
    kwargs = {"a": 1, "b": 2}
    assert get_valid_kwargs(kwargs, function, force_remove) == expected
    assert kwargs == {"a": 1, "b": 2}


def test_get_valid_kwargs_reads_checked_signatures_and_refuses_wrong_types(trained):
    assert get_valid_kwargs({"num_iterations": 3, "produce_nans": False}, trained.synth_multi_row.learn) == {
        "num_iterations": 3
    }
    with pytest.raises(
        TypeError, match=re.escape("Argument 'kwargs' has incorrect type (expected dict, got NoneType)")
    ):
        get_valid_kwargs(None, _a_c)


# --- end to end -------------------------------------------------------------------------------------


def test_synthesizes_the_entities_asked_for_with_one_id_each(trained, patients):
    out = trained.synthesize(num_rows=10, multi_row_category_counts={2: 5, 3: 4})
    assert len(out) == 22 + 10 and out.index.tolist() == list(range(32))
    sizes = out.groupby("UNIQUE_ID").size()
    assert sorted(sizes.value_counts().items()) == [(1, 10), (2, 5), (3, 4)]
    # One id per entity, in the id column too, and no id shared by two entities.
    assert (out["patient_id"] == out["UNIQUE_ID"]).all() and out["UNIQUE_ID"].nunique() == 19
    assert pd.api.types.is_datetime64_any_dtype(out["visit_time"])
    assert set(out["ward"].dropna()) <= set(WARDS)
    assert list(out.columns) == ["UNIQUE_ID", "patient_id", "ward", "visit_time", "cost"]


def test_defaults_reproduce_the_training_numbers(trained):
    out = trained.synthesize()
    transformer = trained.time_diff_transformer
    sizes = out.groupby("UNIQUE_ID").size()
    expected = {1: len(transformer.df_1_entry_per_group), **transformer.category_counts}
    assert dict(sizes.value_counts()) == expected


def test_keywords_reach_their_callees(trained):
    config = trained.synth_multi_row.config
    assert trained.synth_single_row.config is config and config.latent_size == 4
    progress = []
    out = trained.synthesize(
        num_rows=3, multi_row_category_counts={2: 1}, produce_nans=False, progress_callback=progress.append
    )
    assert len(out) == 5 and progress.count(100) >= 2


def _visits() -> pd.DataFrame:
    """Three patients of 2 or 3 visits, the visit dates as ISO texts."""
    return pd.DataFrame(
        {
            "pid": [1, 1, 2, 2, 2, 3, 3],
            "t": ["2024-03-04", "2024-03-09", "2024-01-30", "2024-02-02", "2024-02-20", "2024-05-01", "2024-05-03"],
            "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
        }
    )


@pytest.mark.parametrize(
    "call, kwargs, message",
    [
        (
            "from_df",
            {"num_iteratons": 50},
            "from_df() got an unexpected keyword argument 'num_iteratons' (did you mean 'num_iterations'?)",
        ),
        (
            "from_df",
            {"columns_to_cast_to_tindrel_datatype": ["t"]},
            "(did you mean 'columns_to_cast_to_tindrel_datatypes'?)",
        ),
        (
            "extract",
            {"confg": None, "verbose": 0},
            "extract() got an unexpected keyword argument 'confg' (did you mean 'config'?)",
        ),
        (
            "learn",
            {"num_iterations": 1, "callback": []},
            "learn() got an unexpected keyword argument 'callback' (did you mean 'callbacks'?)",
        ),
        ("fit", {"annotation": []}, "(did you mean 'annotations'?)"),
        (
            "synthesize",
            {"produce_nan": False},
            "synthesize() got an unexpected keyword argument 'produce_nan' (did you mean 'produce_nans'?)",
        ),
        ("sample", {"num_row": 3}, "(did you mean 'num_rows'?)"),
        ("sample", {"verbose": 0}, "an unexpected keyword argument 'verbose'; it is named by none"),
        (
            "learn",
            {"zzz": 1, "custom_loss_weigth": 2.0},
            "got unexpected keyword arguments 'zzz', 'custom_loss_weigth' "
            "(did you mean 'custom_loss_weight'?); they are",
        ),
    ],
)
def test_keywords_that_no_inner_call_names_are_refused(trained, call, kwargs, message):
    df = _visits()
    step = int(trained.synth_multi_row._global_step.numpy())
    with pytest.raises(TypeError, match=re.escape(message)):
        if call == "from_df":
            TindrelDifferenceSynthesizer.from_df(df, "pid", "t", ["t", "x"], ["t"], **kwargs)
        elif call == "extract":
            TindrelDifferenceSynthesizer(TindrelDifferenceTransformer(df, "pid", "t", ["x"])).extract(**kwargs)
        else:
            getattr(trained, call)(**kwargs)
    # Refused before anything ran: the caller's table is not converted, the shared synthesizer not trained.
    assert df["t"].dtype == object
    assert int(trained.synth_multi_row._global_step.numpy()) == step


# --- time columns of text ------------------------------------------------------------------------------


def _as_string_dtype(df: pd.DataFrame) -> pd.DataFrame:
    return df.astype({"t": "string"})


def _with_day_first_dates(df: pd.DataFrame) -> pd.DataFrame:
    df = df.copy()
    df.loc[1, "t"] = "09/03/2024"  # the others are ISO dates
    return df


@pytest.mark.parametrize(
    "prepare, columns_to_diff, cast, message",
    [
        (None, ["t", "x"], None, "Column 't' (argument 'primary_tindrel_column') holds texts"),
        (_as_string_dtype, ["x", "t"], [], "list it in 'columns_to_cast_to_tindrel_datatypes'"),
        # Listed, but not readable as dates.
        (
            _with_day_first_dates,
            ["t", "x"],
            ["t"],
            "Column 't' (argument 'columns_to_cast_to_tindrel_datatypes') "
            'cannot be read as dates: time data "09/03/2024"',
        ),
        (
            lambda df: df.assign(u="later"),
            ["t", "x"],
            ["t", "u"],
            "Column 'u' (argument 'columns_to_cast_to_tindrel_datatypes') cannot be read as dates",
        ),
        (lambda df: df.assign(t=[None, *df["t"][1:]]), ["t", "x"], None, "Column 't' (argument"),
    ],
    ids=["iso-texts", "string-dtype", "two-formats", "not-dates", "with-a-gap"],
)
@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_differenced_time_columns_of_text_are_refused(prepare, columns_to_diff, cast, message):
    df = prepare(_visits()) if prepare else _visits()
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        TindrelDifferenceSynthesizer.from_df(df, "pid", "t", columns_to_diff, cast, num_iterations=1)
    if cast:
        assert isinstance(raised.value.__cause__, ValueError)  # the parser's own error
    else:
        # The synthesizer built on a transformer refuses the column as well.
        transformer = TindrelDifferenceTransformer(df, "pid", "t", columns_to_diff, cast)
        with pytest.raises(ValueError, match=re.escape(message)):
            TindrelDifferenceSynthesizer(transformer)


@pytest.mark.parametrize(
    "prepare, columns_to_diff, kinds",
    [
        # A time column of text that is not differenced orders the rows as text; other date texts are categories.
        (None, ["x"], ([], ["x"])),
        (lambda df: df.assign(u=df["t"]), ["u", "x"], (["u"], ["x"])),
        (lambda df: df.assign(t=pd.to_datetime(df["t"])), ["t", "x"], ([], ["t", "x"])),
        (lambda df: df.assign(t=df["t"].str.replace("-", "").astype(int)), ["t", "x"], ([], ["t", "x"])),
    ],
    ids=["not-differenced", "other-date-text", "date-times", "numbers"],
)
def test_other_time_columns_are_accepted(prepare, columns_to_diff, kinds):
    df = prepare(_visits()) if prepare else _visits()
    synth = TindrelDifferenceSynthesizer(TindrelDifferenceTransformer(df, "pid", "t", columns_to_diff))
    transformer = synth.time_diff_transformer
    assert (transformer.categorical_columns_to_diff, transformer.continuous_columns_to_diff) == kinds


def test_the_row_count_column_is_learned_as_categories(trained):
    model = trained.synth_multi_row._df_model[trained.time_diff_transformer.category_column]
    assert type(model).__name__ == "Histogram"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"num_rows": True}, TypeError, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        ({"num_rows": np.int64(3)}, TypeError, "Argument 'num_rows' has incorrect type (expected int, got int64)"),
        ({"num_rows": 2.0}, TypeError, "Argument 'num_rows'"),
        ({"multi_row_category_counts": [(2, 1)]}, TypeError, "Argument 'multi_row_category_counts'"),
        ({"multi_row_category_counts": {"2": 1}}, TypeError, "Argument 'multi_row_category_counts' must map"),
        ({"multi_row_category_counts": {2: 0}}, AssertionError, "Cannot have a negative category count value"),
        ({"multi_row_category_counts": {2: 1, 9: 2}}, ValueError, "asks for entities of 9 rows"),
        ({"num_rows": -2}, ValueError, "Given 'num_rows' must be greater than zero, given '-2'."),
    ],
)
def test_refused_requests(trained, arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        trained.synthesize(**arguments)


# --- generating enough rows ---------------------------------------------------------------------------


class _StubSynthesizer:
    """Stands in for the multi-row synthesizer: draws training difference rows, with few rows of some row counts."""

    def __init__(self, df: pd.DataFrame, column: str, rare: int, keep_share: float):
        self.df, self.column, self.rare, self.keep_share = df, column, rare, keep_share
        self.requests: list[int] = []
        self.rng = np.random.default_rng(0)

    #: No column comes back distinct.
    _distinct: dict = {}

    def _synthesize(self, num_rows: int, produce_nans: bool = True, progress_callback=None, named_apart=()):
        return self.synthesize(num_rows, produce_nans, progress_callback)

    def synthesize(self, num_rows: int, produce_nans: bool = True, progress_callback=None) -> pd.DataFrame:
        self.requests.append(num_rows)
        rows = self.df.sample(n=num_rows, replace=True, random_state=len(self.requests)).reset_index(drop=True)
        rare = rows[self.column] == self.rare
        drop = rare & (self.rng.random(len(rows)) > self.keep_share)
        return rows[~drop].reset_index(drop=True)


def _stubbed(trained, rare: int, keep_share: float) -> tuple[TindrelDifferenceSynthesizer, _StubSynthesizer]:
    synth = TindrelDifferenceSynthesizer(trained.time_diff_transformer)
    synth.synth_single_row = None
    stub = _StubSynthesizer(trained.df_multi_row_diff, trained.time_diff_transformer.category_column, rare, keep_share)
    synth.synth_multi_row = stub
    return synth, stub


def test_rare_row_counts_are_topped_up_until_every_entity_is_made(trained):
    synth, stub = _stubbed(trained, rare=5, keep_share=0.2)
    out = synth.synthesize(multi_row_category_counts={5: 30, 2: 3})
    assert dict(out.groupby("UNIQUE_ID").size().value_counts()) == {5: 30, 2: 3}
    assert len(stub.requests) > 1


def test_a_callee_that_takes_any_keyword_names_them_all(trained):
    class AnyKeyword(_StubSynthesizer):
        def _synthesize(self, num_rows, produce_nans=True, progress_callback=None, named_apart=(), **rest):
            self.rest = rest
            return super()._synthesize(num_rows, produce_nans, progress_callback)

        def synthesize(self, num_rows, produce_nans=True, progress_callback=None, **rest):
            return super().synthesize(num_rows, produce_nans, progress_callback)

    synth, _ = _stubbed(trained, rare=0, keep_share=1.0)
    stub = AnyKeyword(trained.df_multi_row_diff, trained.time_diff_transformer.category_column, 0, 1.0)
    synth.synth_multi_row = stub
    synth.synthesize(multi_row_category_counts={2: 2}, temperature=0.5)
    assert stub.rest == {"temperature": 0.5}


def test_a_shortfall_is_reported(trained):
    synth, stub = _stubbed(trained, rare=4, keep_share=0.0)
    with pytest.raises(RuntimeError, match=r"4 rows: 0 of 3 entities \(0 of 15 difference rows\)"):
        synth.synthesize(multi_row_category_counts={4: 3})
    assert len(stub.requests) == 10


# --- tables without one kind of entity, order of calls, saving -----------------------------------------------


def test_a_table_without_one_row_entities(capsys):
    df = _patients(num=40, seed=2, lengths=(2, 4))
    tf.keras.utils.set_random_seed(1)
    synth = TindrelDifferenceSynthesizer.from_df(
        df,
        "patient_id",
        "visit_time",
        ["visit_time", "cost"],
        ["visit_time"],
        num_iterations=1,
        config=_config(),
        verbose=0,
        df_train=df,  # named like the inner calls' data arguments: not passed on to them
        df_meta=None,
    )
    printed = capsys.readouterr().out
    assert "Note: No records with just 1 row exist in original data" in printed
    assert "Training single-row synthesizer" not in printed and "Training multi-row synthesizer" in printed
    assert synth.synth_single_row is None and synth.df_meta_single_row is None
    out = synth.synthesize(num_rows=5, multi_row_category_counts={3: 2})
    assert len(out) == 6 and out["UNIQUE_ID"].tolist() == [1, 1, 1, 2, 2, 2]


def test_order_of_calls_and_tables_of_single_rows_only():
    df = pd.DataFrame({"id": ["p", "q", "r"], "t": [1, 2, 3], "x": [1.0, 2.0, 3.0]})
    synth = TindrelDifferenceSynthesizer(TindrelDifferenceTransformer(df, "id", "t", ["x"]))
    assert repr(synth).endswith(
        "df_meta_single_row=None, df_meta_multi_row=None, synth_single_row=None, synth_multi_row=None, )"
    )
    with pytest.raises(AssertionError, match=re.escape("Call .extract() before .learn().")):
        synth.learn()
    with pytest.raises(AssertionError, match=re.escape("Call .learn() before .synthesize().")):
        synth.synthesize()
    with pytest.raises(AssertionError, match=re.escape("No id in the 'id' column has more than 1 record")):
        synth.extract(config=_config())
    assert synth.synth_single_row is not None and synth.synth_multi_row is None
    with pytest.raises(AssertionError, match="Call .extract"):
        synth.learn()


def test_saving_is_refused(trained):
    with pytest.raises(NotImplementedError):
        trained.export_model()
    with pytest.raises(TypeError):
        trained.export_model("file.bin")
    with pytest.raises(NotImplementedError):
        TindrelDifferenceSynthesizer.import_model()
    with pytest.raises(TypeError, match="Argument 'variables'"):
        TindrelDifferenceSynthesizer._from_dict([])


def test_rows_with_a_missing_difference_are_dropped_with_a_warning_and_the_default_skips_emptied_lengths():
    # The only entity of four rows has no cost at all, so none of its difference rows is kept.
    df = pd.DataFrame(
        {
            "id": [1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4],
            "t": [1, 2, 1, 2, 1, 2, 3, 4, 1, 2, 3],
            "cost": [1.0, 2.0, 3.0, 5.0, np.nan, np.nan, np.nan, np.nan, 1.0, np.nan, 4.0],
        }
    )
    message = (
        "5 of 7 difference rows of entities with several rows are left out for a missing value (difference missing "
        "in 'cost': 5; e.g. entity 3 of column 'id'): a missing value also removes the difference of the row after "
        "it. No difference row is left of the entities of 3, 4 rows: such entities cannot be generated."
    )
    with pytest.warns(UserWarning, match=re.escape(message)):
        transformer = TindrelDifferenceTransformer(df, "id", "t", ["cost"])
    synth = TindrelDifferenceSynthesizer(transformer)
    stub = _StubSynthesizer(synth.df_multi_row_diff, synth.time_diff_transformer.category_column, rare=0, keep_share=1)
    synth.synth_multi_row = stub
    assert transformer.category_counts == {2: 2, 3: 1, 4: 1}
    with pytest.raises(ValueError, match=r"entities of 4 rows, .* only of these row counts: \[2\]; given \{4: 1\}"):
        synth.synthesize(multi_row_category_counts={4: 1})
    assert stub.requests == []
    # By default the training table's numbers of the lengths that kept difference rows.
    assert synth.synthesize().groupby("UNIQUE_ID").size().tolist() == [2, 2]
    assert len(synth.synthesize(multi_row_category_counts={2: 2})) == 4


# --- date steps --------------------------------------------------------------------------------------------


def _calendar_panel(freq: str, periods: int, entities: int = 12, seed: int = 0) -> pd.DataFrame:
    """Entities observed on one calendar (month starts, or business days), a value walking along."""
    rng = np.random.default_rng(seed)
    rows = []
    for entity in range(entities):
        dates = pd.date_range("2019-01-01", periods=periods, freq=freq)
        values = 100.0 + np.cumsum(rng.normal(size=periods))
        rows += [(f"e{entity}", d, v) for d, v in zip(dates, values, strict=True)]
    return pd.DataFrame(rows, columns=["entity", "date", "value"])


def _step_shares(df: pd.DataFrame, id_column: str) -> pd.Series:
    steps = df.sort_values([id_column, "date"]).groupby(id_column)["date"].diff().dropna()
    return steps.dt.days.value_counts(normalize=True)


@pytest.mark.parametrize(
    ("freq", "periods", "on_grid"),
    [("MS", 30, lambda t: t.dt.day == 1), ("B", 40, lambda t: t == t.dt.normalize())],
    ids=["monthly", "business-days"],
)
def test_date_steps_are_learned_as_the_categories_they_are(freq, periods, on_grid, caplog):
    df = _calendar_panel(freq, periods)
    tf.keras.utils.set_random_seed(0)
    with caplog.at_level("WARNING"):
        synth = TindrelDifferenceSynthesizer.from_df(
            df.copy(), "entity", "date", ["date", "value"], num_iterations=150, config=_config(), verbose=0
        )
    assert type(synth.synth_multi_row._df_model["date_diff"]).__name__ == "Histogram"
    # Every step reaches the engine as one of its categories: none is encoded as missing.
    assert "not among its categories" not in caplog.text
    out = synth.synthesize()
    # On the training calendar: month starts, a new month at every row; whole days.
    assert on_grid(out["date"]).all()
    assert (out.groupby("UNIQUE_ID")["date"].nunique() == out.groupby("UNIQUE_ID").size()).all()
    training, generated = _step_shares(df, "entity"), _step_shares(out, "UNIQUE_ID")
    assert set(generated.index) <= set(training.index)
    training, generated = training.align(generated, fill_value=0.0)
    # Drawn as if uniform over the step sizes, the distance would be 0.3 (business days) or 0.4 (months).
    assert 0.5 * (training - generated).abs().sum() < 0.15


# --- gaps of the columns not differenced -------------------------------------------------------------------


def test_columns_not_differenced_keep_their_gaps_on_first_rows_and_name_those_that_go():
    rng = np.random.default_rng(4)
    frames = []
    for entity in range(60):
        n = int(rng.integers(3, 6))
        x, level = rng.normal(size=n).round(2), rng.normal(size=n).round(1)
        note = np.array(["seen"] * n, dtype=object)
        if entity % 2 == 0:
            note[0] = None  # half the entities have no note on their first row
        if entity % 5 == 0:
            x[2] = level[2] = np.nan  # level goes missing with x: those rows are not learned
        frames.append(pd.DataFrame({"id": entity, "t": np.arange(n), "x": x, "level": level, "note": note}))
    df = pd.concat(frames, ignore_index=True)
    named = "The missing values of columns not differenced on those rows go with them and are not generated: "
    with pytest.warns(UserWarning, match=re.escape(named + "'level': 12 of its 12.")):
        transformer = TindrelDifferenceTransformer(df, "id", "t", ["t", "x"])
    synth = TindrelDifferenceSynthesizer(transformer)
    synth.synth_multi_row = _StubSynthesizer(synth.df_multi_row_diff, transformer.category_column, rare=0, keep_share=1)
    synth._rng = np.random.default_rng(0)
    counts = {3: 100, 4: 100, 5: 100}
    out = synth.synthesize(multi_row_category_counts=counts)
    firsts = out.groupby("UNIQUE_ID").head(1)
    # Half the first rows miss their note, as in training; later rows keep theirs.
    assert firsts["note"].isna().mean() == pytest.approx(0.5, abs=0.1)
    assert out.drop(firsts.index)["note"].notna().all()
    assert out.loc[firsts.index, "level"].notna().all()
    assert synth.synthesize(multi_row_category_counts=counts, produce_nans=False)["note"].notna().all()


# --- per-entity constants -----------------------------------------------------------------------------------


def test_columns_constant_within_every_training_entity_stay_constant_in_generated_ones():
    rng = np.random.default_rng(7)
    frames = []
    for entity in range(80):
        n = 1 if entity % 8 == 0 else int(rng.integers(2, 6))
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "t": np.arange(n),
                    "x": rng.normal(size=n).round(2),
                    "sex": ["F", "M"][entity % 2],
                    "region": np.int64(entity % 7),
                    # Every fourth entity has no weight at all: missing equals missing.
                    "weight": np.nan if entity % 4 == 1 else float(50 + entity),
                    "site": ["s1", "s2"][entity % 2],
                    "note": rng.choice(["ok", "late"], n),
                }
            )
        )
    df = pd.concat(frames, ignore_index=True)
    # One entity changes site: the column is not held.
    df.loc[(df["id"] == 3) & (df["t"] == 1), "site"] = "s3"
    df["arm"] = pd.Categorical(np.where(df["id"] % 3 == 0, "placebo", "drug"))
    transformer = TindrelDifferenceTransformer(df, "id", "t", ["t", "x"])
    synth = TindrelDifferenceSynthesizer(transformer)
    synth.synth_multi_row = _StubSynthesizer(synth.df_multi_row_diff, transformer.category_column, rare=0, keep_share=1)
    synth._rng = np.random.default_rng(0)
    counts = {2: 60, 3: 60, 4: 60, 5: 60}
    held = ["sex", "region", "weight", "arm"]
    for produce_nans in (True, False):
        out = synth.synthesize(multi_row_category_counts=counts, produce_nans=produce_nans)
        entities = out.groupby("UNIQUE_ID")
        assert (entities[held].nunique(dropna=False) == 1).all().all()
        assert [out[c].dtype for c in held] == [df[c].dtype for c in held]
        assert set(out["region"]) <= set(range(7)) and set(out["arm"]) == {"placebo", "drug"}
        # Columns that change within some training entity are still drawn row by row.
        assert (entities[["site", "note"]].nunique() > 1).any().all()
        # An entity whose first row misses the weight (a gap put there, or a value drawn missing) misses it
        # throughout; the others hold a weight on every row.
        assert 0 < entities["weight"].agg(lambda s: s.isna().all()).mean() < 1
    # A transformer without a record of its constant columns (built before they were recorded) holds none.
    del transformer._constant_columns
    out = synth.synthesize(multi_row_category_counts=counts)
    assert (out.groupby("UNIQUE_ID")["sex"].nunique() > 1).any()
