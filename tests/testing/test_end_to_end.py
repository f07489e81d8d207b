"""From briefly trained synthesizers to the evaluation plots.

A single-table synthesizer's rows in the classifier comparison and a PDF page of
distributions; a panel of five entities of unequal lengths through the time-series
synthesizer and its assessor.
"""

from __future__ import annotations

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages
from sklearn.linear_model import LogisticRegression

from fabrikon.testing.plotting import series
from fabrikon.testing.plotting.distributions import show_distributions
from fabrikon.testing.plotting.modelling import plot_classification_metrics
from plot_panels import make_panel


@pytest.fixture(scope="module")
def tables() -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
    """Training and test rows of a table of every kind, and 300 rows of a synthesizer trained on it briefly."""
    import tensorflow as tf

    from fabrikon import MetaExtractor, VastmereSynthesizer

    rng = np.random.default_rng(0)
    n = 500
    df = pd.DataFrame(
        {
            "age": rng.integers(18, 80, n),
            "income": np.where(rng.random(n) < 0.1, np.nan, rng.lognormal(10, 0.4, n)),
            "colour": rng.choice(["red", "green", "blue"], n),
            "joined": pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 900, n), unit="D"),
        }
    )
    df["target"] = ((df["age"] > 45) ^ (df["colour"] == "red")).astype(int)
    train, test = df.iloc[:400].reset_index(drop=True), df.iloc[400:].reset_index(drop=True)
    tf.keras.utils.set_random_seed(0)
    synth = VastmereSynthesizer(df_meta=MetaExtractor.extract(train))
    synth.learn(df_train=train, num_iterations=20)
    return train, test, synth.synthesize(num_rows=300, produce_nans=True)


def test_classifier_comparison_of_original_and_synthetic_training_rows(tables):
    train, test, synthetic = tables
    plot_classification_metrics("target", train, synthetic, test, LogisticRegression(), names=("orig", "synth"))
    roc, pr, cm_orig, cm_synth = plt.gcf().axes
    assert [label[:9] for label in [t.get_text() for t in roc.get_legend().get_texts()]] == ["orig - AU", "synth - A"]
    assert [t.get_text().split(" - ")[0] for t in pr.get_legend().get_texts()] == ["orig", "synth"]
    assert (cm_orig.get_title(), cm_synth.get_title()) == ("Confusion Matrix - orig", "Confusion Matrix - synth")
    for ax in (cm_orig, cm_synth):
        assert sum(int(t.get_text().split("\n")[0]) for t in ax.texts) == len(test)


def test_one_pdf_page_of_distributions(tables, tmp_path):
    train, _, synthetic = tables
    with PdfPages(tmp_path / "distributions.pdf") as pdf:
        show_distributions(train, synthetic, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
    fig = plt.gcf()
    fig.savefig(tmp_path / "distributions.png", dpi=40)
    assert [ax.get_title() for ax in fig.axes] == ["age", "income", "colour", "joined", "target"]
    assert [t.get_text() for t in fig.legends[0].get_texts()] == ["orig", "synth"]
    assert [bool(ax.collections) for ax in fig.axes] == [True, True, False, True, False]  # densities
    assert [bool(ax.patches) for ax in fig.axes] == [False, False, True, False, True]  # count bars
    assert (tmp_path / "distributions.pdf").stat().st_size > 0


@pytest.fixture(scope="module")
def panel_run():
    """A time-series synthesizer trained a few steps on five entities of unequal lengths, and its panel."""
    import tensorflow as tf

    from fabrikon import TindrelSynthesizer

    orig = make_panel([30, 20, 25, 40, 35], 1)
    tf.keras.utils.set_random_seed(0)
    synth = TindrelSynthesizer(orig, id_idx="id", time_idx="t", event_cols=["x", "y", "state"])
    synth.learn(epochs=1, steps_per_epoch=5)
    parts = [synth.synthesize(len(part), id=entity, df_exogenous=part[["t"]]) for entity, part in orig.groupby("id")]
    return synth, orig, pd.concat(parts, ignore_index=True)


def test_time_series_assessor_on_a_synthesized_panel(panel_run, monkeypatch):
    from fabrikon.testing.sorrelind import TindrelAssessor

    monkeypatch.setattr(series.plt, "show", lambda: None)
    synth, orig, synthetic = panel_run
    assessor = TindrelAssessor(synth, orig, synthetic)
    assert assessor.identifiers.tolist() == [0, 1, 2, 3, 4]
    assert (assessor.categorical, assessor.continuous) == (["state"], ["x", "y"])

    assessor.show_series()
    panels = [ax for ax in plt.gcf().axes if ax.lines]
    assert len(panels) == 10 and all(len(ax.lines) == 2 for ax in panels)  # two columns, five entities
    assert sum(1 for ax in plt.gcf().axes if ax.patches) == 5

    # Entities of 20 to 40 steps: pairs of unequal lengths in every column's grid.
    assessor.show_auto_associations(max_diff=15, num_samples=10)
    cells = [ax for ax in plt.gcf().axes if ax.containers]
    assert len(cells) == 2 * 25
    assert all(len(ax.containers) == 2 for ax in cells)
