"""Scores of a scikit-learn classifier trained on one table and tested on another, for the classifier plots.

``CLASSIFICATION_PLOT_METRICS`` names the plottable metrics ("roc_curve", "pr_curve",
"confusion_matrix", in that order); ``classifier_scores`` trains a classifier and
computes the asked metrics and the companion scores "roc_auc" and "f1_score".
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
from sklearn import metrics as sk_metrics

from fabrikon.util.typecheck import typechecked

__all__ = ["CLASSIFICATION_PLOT_METRICS", "CLASSIFICATION_SCORES", "classifier_scores"]

# Plottable metric name -> the scikit-learn function that computes it.
CLASSIFICATION_PLOT_METRICS: dict[str, Callable[..., Any]] = {
    "roc_curve": sk_metrics.roc_curve,
    "pr_curve": sk_metrics.precision_recall_curve,
    "confusion_matrix": sk_metrics.confusion_matrix,
}
# Single-number scores shown beside the curves.
CLASSIFICATION_SCORES: dict[str, Callable[..., Any]] = {
    "roc_auc": sk_metrics.roc_auc_score,
    "f1_score": sk_metrics.f1_score,
}
# Metrics that rank the test rows by the classifier's score for the positive class.
_RANKED = ("roc_curve", "pr_curve", "roc_auc")


def _positive_scores(clf: Any, x_test: np.ndarray) -> np.ndarray:
    """The classifier's score of the positive class (its second class) for every test row."""
    if hasattr(clf, "predict_proba"):
        return clf.predict_proba(x_test)[:, 1]
    return clf.decision_function(x_test)


@typechecked
def classifier_scores(
    x_train: np.ndarray, y_train: np.ndarray, x_test: np.ndarray, y_test: np.ndarray, clf: Any, names: list
) -> dict:
    """Train ``clf`` on the training rows and score it on the test rows.

    Args:
        x_train, y_train: Training features and labels.
        x_test, y_test: Test features and labels.
        clf: A scikit-learn classifier; it is fitted here (an earlier fit is replaced).
        names: The metrics to compute: any of "roc_curve" (false-positive rates,
            true-positive rates, thresholds), "pr_curve" (precisions, recalls,
            thresholds), "confusion_matrix" (counts, a row per real class and a column per
            predicted class over the classes of both label sets), "roc_auc" and "f1_score".

    Returns:
        A new dict from each name to its value.

    Raises:
        TypeError: ``names`` is not a list.
        ValueError: an unknown metric name, or a curve or "roc_auc" asked for a target
            that does not have exactly two classes in the training labels.
    """
    unknown = [name for name in names if name not in CLASSIFICATION_PLOT_METRICS and name not in CLASSIFICATION_SCORES]
    if unknown:
        raise ValueError("Can't compute following metrics: '{}'".format("', '".join(map(str, unknown))))
    clf.fit(x_train, y_train)
    classes = np.asarray(clf.classes_)
    ranked = [name for name in names if name in _RANKED]
    if ranked and len(classes) != 2:
        raise ValueError(
            "Metrics %s need a target of two classes, got %d: %.200s" % (", ".join(ranked), len(classes), classes)
        )
    predicted = clf.predict(x_test)
    scores = _positive_scores(clf, x_test) if ranked else None
    positive = classes[-1]
    binary = len(classes) == 2
    result: dict[str, Any] = {}
    for name in names:
        if name == "roc_curve":
            result[name] = sk_metrics.roc_curve(y_test, scores, pos_label=positive)
        elif name == "pr_curve":
            result[name] = sk_metrics.precision_recall_curve(y_test, scores, pos_label=positive)
        elif name == "roc_auc":
            result[name] = sk_metrics.roc_auc_score(y_test == positive, scores)
        elif name == "f1_score":
            if binary:
                result[name] = sk_metrics.f1_score(y_test, predicted, pos_label=positive, average="binary")
            else:
                result[name] = sk_metrics.f1_score(y_test, predicted, average="macro")
        else:
            labels = np.union1d(np.unique(y_test), classes)
            result[name] = sk_metrics.confusion_matrix(y_test, predicted, labels=labels)
    return result
