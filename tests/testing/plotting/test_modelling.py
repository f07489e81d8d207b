"""Classifier-quality plots: the comparison layout, legends and titles, metric and axes choices."""

from __future__ import annotations

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier
from sklearn.linear_model import LogisticRegression

from fabrikon.testing.plotting import modelling
from fabrikon.testing.plotting.modelling import (
    _get_cm_annot,
    plot_classification_metrics,
    plot_classification_metrics_test,
    plot_metrics,
    plot_metrics_from_df,
)


def _table(n: int, seed: int, nan_codes: bool = False) -> pd.DataFrame:
    """A binary target driven by a number and a colour; integer codes, with gaps where asked."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue"], n)
    code = rng.integers(1, 4, n).astype(float)
    if nan_codes:
        code[::7] = np.nan
    target = (a + (colour == "red") + 0.5 * rng.normal(size=n) > 0.5).astype(int)
    return pd.DataFrame({"a": a, "colour": colour, "code": code, "target": target})


def _legend(ax) -> list[str]:
    return [text.get_text() for text in ax.get_legend().get_texts()]


@pytest.fixture
def computed(monkeypatch):
    """The metric lists handed to classifier_scores."""
    calls = []
    real = modelling.classifier_scores

    def spy(*args):
        calls.append(list(args[5]))
        return real(*args)

    monkeypatch.setattr(modelling, "classifier_scores", spy)
    return calls


def test_comparison_of_two_training_sets():
    # Only the first training table has missing codes: one preprocessor encodes all three alike.
    train_orig, train_synth, test = _table(200, 1, nan_codes=True), _table(200, 2), _table(120, 3)
    plot_classification_metrics("target", train_orig, train_synth, test, LogisticRegression())
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (12.0, 12.0) and len(fig.axes) == 4
    roc, pr, cm1, cm2 = fig.axes
    assert [label[:18] for label in _legend(roc)] == ["Train Set 1 - AUC=", "Train Set 2 - AUC="]
    assert all(len(label.split("=")[1]) == 5 for label in _legend(roc))  # three decimals
    assert [label[:17] for label in _legend(pr)] == ["Train Set 1 - F1=", "Train Set 2 - F1="]
    assert (
        roc.get_legend().get_title().get_text() == "ROC Curve" and pr.get_legend().get_title().get_text() == "PR Curve"
    )
    assert roc.lines[0].get_color() != roc.lines[1].get_color()
    assert (roc.get_xlabel(), roc.get_ylabel(), pr.get_xlabel(), pr.get_ylabel()) == (
        "FPR",
        "TPR",
        "Recall",
        "Precision",
    )
    assert (cm1.get_title(), cm2.get_title()) == ("Confusion Matrix - Train Set 1", "Confusion Matrix - Train Set 2")
    assert (cm1.get_xlabel(), cm1.get_ylabel()) == ("Predicted", "Real")
    counts = [int(text.get_text().split("\n")[0]) for text in cm1.texts]
    assert len(counts) == 4 and sum(counts) == len(test)


def test_comparison_of_two_test_sets_names_and_their_checks():
    clf = LogisticRegression()
    plot_classification_metrics_test(
        "target", _table(200, 1), _table(100, 2), _table(100, 3), clf, names=("orig", "synth")
    )
    roc, _, cm1, cm2 = plt.gcf().axes
    assert [label.split(" - ")[0] for label in _legend(roc)] == ["orig", "synth"]
    assert cm2.get_title() == "Confusion Matrix - synth"
    assert not hasattr(clf, "coef_")  # the caller's classifier is not trained
    plot_classification_metrics_test("target", _table(200, 1), _table(100, 2), _table(100, 3), clf, names=())
    assert [label.split(" - ")[0] for label in _legend(plt.gcf().axes[0])] == ["Test Set 1", "Test Set 2"]
    with pytest.raises(TypeError, match="names"):
        plot_classification_metrics("target", _table(50, 1), _table(50, 2), _table(50, 3), clf, names=["a", "b"])
    with pytest.raises(TypeError, match="target"):
        plot_classification_metrics_test(None, _table(50, 1), _table(50, 2), _table(50, 3), clf)


@pytest.mark.parametrize(
    ("name", "roc_label", "title"),
    [
        (None, "AUC=", "Confusion Matrix"),
        ("", " - AUC=", "Confusion Matrix"),
        ("synth", "synth - AUC=", "Confusion Matrix - synth"),
    ],
)
def test_name_in_legends_and_titles(name, roc_label, title):
    plot_metrics_from_df(_table(150, 1), _table(80, 2), "target", LogisticRegression(), name=name)
    roc, pr, cm = plt.gcf().axes
    assert _legend(roc)[0][: -len("0.000")] == roc_label
    assert cm.get_title() == title


@pytest.mark.parametrize(
    ("metrics", "figsize", "first", "computed_names"),
    [
        ("roc_curve", (5.0, 5.0), "ROC Curve", ["roc_curve", "roc_auc"]),
        (["pr_curve", "confusion_matrix"], (10.0, 5.0), "PR Curve", ["pr_curve", "confusion_matrix", "f1_score"]),
    ],
)
def test_chosen_metrics_get_a_figure_of_their_own(computed, metrics, figsize, first, computed_names):
    given = list(metrics) if isinstance(metrics, list) else metrics
    plot_metrics_from_df(_table(150, 1), _table(80, 2), "target", LogisticRegression(), metrics=given)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == figsize
    assert fig.axes[0].get_legend().get_title().get_text() == first
    assert computed == [computed_names]
    assert given == metrics  # the caller's list is not changed


def test_metric_and_axes_checks_come_before_training():
    x, y = np.zeros((4, 1)), np.array([0, 1, 0, 1])
    clf = LogisticRegression()
    with pytest.raises(ValueError) as error:
        plot_metrics(x, y, x, y, clf, metrics=["roc_curve", "lift", "gain"])
    assert str(error.value) == "Can't compute following metrics: 'lift', 'gain'"
    assert plt.get_fignums() == []
    fig, ax = plt.subplots()
    with pytest.raises(ValueError, match="^Metrics and Axes lengths must be equal$"):
        plot_metrics(x, y, x, y, clf, axes=ax)
    assert not hasattr(clf, "coef_")


def test_cells_show_counts_and_shares_of_all_rows():
    cm = np.array([[42, 58], [60, 40]])
    assert _get_cm_annot(cm) == [["42\n(21.00%)", "58\n(29.00%)"], ["60\n(30.00%)", "40\n(20.00%)"]]


@pytest.mark.parametrize(("rows", "fitted"), [(20000, 20000), (20001, 20000)])
def test_a_preprocessor_fitted_here_sees_at_most_20000_rows(monkeypatch, rows, fitted):
    seen = []

    class Recording:
        def __init__(self, target):
            self.target = target

        def fit(self, data):
            seen.append(len(data))

        def transform(self, data):
            return data.reset_index(drop=True)

    monkeypatch.setattr(modelling, "ModellingPreprocessor", Recording)
    df = pd.DataFrame({"a": np.arange(rows, dtype=float), "target": np.arange(rows) % 2})
    plot_metrics_from_df(df.iloc[:100], df.iloc[100:], "target", DummyClassifier(), metrics="confusion_matrix")
    assert seen == [fitted]
