"""Classifier scores for the classifier plots: the metric names, binary and multi-class targets."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.svm import LinearSVC

from fabrikon.insight.metrics.modelling_metrics import CLASSIFICATION_PLOT_METRICS, classifier_scores

ALL = ["roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"]


def _data(classes: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(300, 3))
    y = np.digitize(x[:, 0] + 0.5 * rng.normal(size=300), np.linspace(-1, 1, classes + 1)[1:-1])
    return x[:200], y[:200], x[200:], y[200:]


def test_plot_metric_names_in_order():
    assert list(CLASSIFICATION_PLOT_METRICS) == ["roc_curve", "pr_curve", "confusion_matrix"]


@pytest.mark.parametrize("clf", [LogisticRegression(), LinearSVC()], ids=["probabilities", "decision function"])
def test_binary_scores(clf):
    x_train, y_train, x_test, y_test = _data(2)
    scores = classifier_scores(x_train, y_train, x_test, y_test, clf, list(ALL))
    assert list(scores) == ALL
    fpr, tpr, _ = scores["roc_curve"]
    precision, recall, _ = scores["pr_curve"]
    assert fpr[0] == 0 and tpr[-1] == 1 and recall[0] == 1 and precision[-1] == 1
    ranking = clf.predict_proba(x_test)[:, 1] if hasattr(clf, "predict_proba") else clf.decision_function(x_test)
    assert scores["roc_auc"] == pytest.approx(roc_auc_score(y_test, ranking))
    assert scores["roc_auc"] > 0.8 and 0.6 < scores["f1_score"] <= 1
    cm = scores["confusion_matrix"]
    assert cm.shape == (2, 2) and cm.sum() == len(y_test)
    assert cm[1].sum() == (y_test == 1).sum()  # a row per real class


def test_multi_class_target():
    x_train, y_train, x_test, y_test = _data(3)
    scores = classifier_scores(x_train, y_train, x_test, y_test, LogisticRegression(), ["confusion_matrix", "f1_score"])
    assert scores["confusion_matrix"].shape == (3, 3) and 0 < scores["f1_score"] <= 1
    with pytest.raises(ValueError, match="^Metrics roc_curve need a target of two classes, got 3"):
        classifier_scores(x_train, y_train, x_test, y_test, LogisticRegression(), ["roc_curve"])


def test_refuses_unknown_names():
    x_train, y_train, x_test, y_test = _data(2)
    with pytest.raises(ValueError, match="^Can't compute following metrics: 'accuracy', 'auc'$"):
        classifier_scores(x_train, y_train, x_test, y_test, LogisticRegression(), ["roc_curve", "accuracy", "auc"])
    with pytest.raises(TypeError, match="names"):
        classifier_scores(x_train, y_train, x_test, y_test, LogisticRegression(), ("roc_curve",))
