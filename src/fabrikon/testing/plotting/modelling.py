"""Classifier quality in plots: ROC and precision-recall curves and confusion matrices.

A classifier trained on two tables (or tested on two tables), typically an original and
a synthetic one, is compared in one 2 x 2 figure: both ROC curves top left, both
precision-recall curves top right, one confusion matrix per table below. Tables become
numbers through one ``ModellingPreprocessor`` per comparison; training and scoring is
``classifier_scores``'s work. These plots do not apply the shared plotting style.
"""

from __future__ import annotations

from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.axes import Axes
from sklearn.base import ClassifierMixin, clone

from fabrikon.insight.metrics.modelling_metrics import CLASSIFICATION_PLOT_METRICS, classifier_scores
from fabrikon.insight.modelling import ModellingPreprocessor
from fabrikon.util.typecheck import check_type, typechecked

__all__ = [
    "plot_classification_metrics",
    "plot_classification_metrics_test",
    "plot_metrics_from_df",
    "plot_metrics",
]

# The most rows a preprocessor fitted by plot_metrics_from_df sees.
_MAX_FIT_ROWS = 20000


def _plot_curve(ax: Axes, x: Any, y: Any, label: str, title: str, axis_labels: tuple[str, str]) -> None:
    """Draw one curve of a classifier with its score in the legend (lower right) and the axes' labels."""
    ax.plot(x, y, label=label)
    ax.legend(loc="lower right", title=title)
    ax.set_xlabel(axis_labels[0])
    ax.set_ylabel(axis_labels[1])


def _names(names: tuple | None, default: tuple[str, str]) -> tuple[str, str]:
    check_type(names, "names", tuple, optional=True)
    if names:
        return names[0], names[1]
    return default


def _plot_comparison(target: str, frames: list[pd.DataFrame], runs: list[tuple[Any, ...]]) -> None:
    """Two (train table, test table, classifier, name) runs on a 2x2 grid, with one preprocessor.

    The preprocessor is fitted on all rows of ``frames``. Both runs draw their curves on the
    top row; each draws its confusion matrix below, the first on the left.
    """
    preprocessor = ModellingPreprocessor(target=target)
    preprocessor.fit(pd.concat(frames, ignore_index=True))
    _, axes = plt.subplots(2, 2, figsize=(12, 12))
    for (df_train, df_test, clf, name), bottom in zip(runs, (axes[1, 0], axes[1, 1]), strict=True):
        plot_metrics_from_df(
            df_train,
            df_test,
            target,
            clf=clf,
            preprocessor=preprocessor,
            axes=[axes[0, 0], axes[0, 1], bottom],
            name=name,
        )


@typechecked
def plot_classification_metrics(
    target: str,
    df_train1: pd.DataFrame,
    df_train2: pd.DataFrame,
    df_test: pd.DataFrame,
    clf: ClassifierMixin,
    names: tuple | None = None,
) -> None:
    """Compare the performance on the same data set (``df_test``) of a classifier trained on two different data sets.

    Given two training sets and one test set, plot a comparison of ROC, F1 and confusion
    matrix in a new 2 x 2 figure: both ROC curves top left, both precision-recall curves
    top right, the confusion matrix of the first training set bottom left and of the
    second bottom right. One preprocessor is fitted on all rows of the three tables; the
    classifier is cloned for each training set.

    Args:
        target: The target column.
        df_train1, df_train2: The two training tables.
        df_test: The test table.
        clf: The scikit-learn classifier (not changed: clones are trained).
        names: The names of the two training sets; None or empty: "Train Set 1" and "Train Set 2".

    Raises:
        TypeError: ``target`` is not a str or ``names`` neither a tuple nor None.
    """
    name1, name2 = _names(names, ("Train Set 1", "Train Set 2"))
    _plot_comparison(
        target,
        [df_train1, df_train2, df_test],
        [(df_train1, df_test, clone(clf), name1), (df_train2, df_test, clone(clf), name2)],
    )


@typechecked
def plot_classification_metrics_test(
    target: str,
    df_train: pd.DataFrame,
    df_test1: pd.DataFrame,
    df_test2: pd.DataFrame,
    clf: ClassifierMixin,
    names: tuple | None = None,
) -> None:
    """Given one training set, and two test sets, plot a comparision of ROC, F1 and Confusion matrix.

    The layout is that of ``plot_classification_metrics``, with the two test sets in place
    of the two training sets. One preprocessor is fitted on all rows of the three tables.

    Args:
        target: The target column.
        df_train: The training table.
        df_test1, df_test2: The two test tables.
        clf: The scikit-learn classifier (not changed: a clone is trained).
        names: The names of the two test sets; None or empty: "Test Set 1" and "Test Set 2".

    Raises:
        TypeError: ``target`` is not a str or ``names`` neither a tuple nor None.
    """
    name1, name2 = _names(names, ("Test Set 1", "Test Set 2"))
    clf = clone(clf)
    _plot_comparison(
        target, [df_train, df_test1, df_test2], [(df_train, df_test1, clf, name1), (df_train, df_test2, clf, name2)]
    )


@typechecked
def plot_metrics_from_df(
    df_train: pd.DataFrame,
    df_test: pd.DataFrame,
    target: str,
    clf: ClassifierMixin,
    preprocessor: ModellingPreprocessor | None = None,
    metrics: str | list[str] | None = None,
    axes: Any = None,
    name: str | None = None,
) -> None:
    """Given a train and test dataframes and a classifier, plot ROC, F1 and Confusion matrix.

    Args:
        df_train, df_test: The training and the test table.
        target: The target column.
        clf: The scikit-learn classifier; it is trained here.
        preprocessor: A fitted preprocessor; None fits one on the joined tables (on a
            random sample of 20000 rows when they hold more, drawn with numpy's
            process-wide generator).
        metrics: See ``plot_metrics``.
        axes: See ``plot_metrics``.
        name: See ``plot_metrics``.

    Raises:
        TypeError: ``target`` is not a str or ``name`` neither a str nor None.
        ValueError: see ``plot_metrics``; a given preprocessor that is not fitted.
    """
    if preprocessor is None:
        df_all = pd.concat([df_train, df_test], ignore_index=True)
        if len(df_all) > _MAX_FIT_ROWS:
            # pandas' default random state, that is numpy's process-wide generator: the caller
            # repeats the sample by seeding it (np.random.seed); the package never seeds it.
            df_all = df_all.sample(_MAX_FIT_ROWS)
        preprocessor = ModellingPreprocessor(target=target)
        preprocessor.fit(df_all)
    df_train_pre = preprocessor.transform(df_train)
    df_test_pre = preprocessor.transform(df_test)
    x_labels = [column for column in df_train_pre.columns if column != target]
    x_train = df_train_pre[x_labels].to_numpy()
    y_train = df_train_pre[target].to_numpy()
    x_test = df_test_pre[x_labels].to_numpy()
    y_test = df_test_pre[target].to_numpy()
    plot_metrics(x_train, y_train, x_test, y_test, clf=clf, metrics=metrics, axes=axes, name=name)


@typechecked
def plot_metrics(
    x_train: np.ndarray,
    y_train: np.ndarray,
    x_test: np.ndarray,
    y_test: np.ndarray,
    clf: ClassifierMixin,
    metrics: str | list[str] | None = None,
    axes: Any = None,
    name: str | None = None,
) -> None:
    """Train ``clf`` and draw its ROC curve, precision-recall curve and confusion matrix.

    The ROC curve is labelled "AUC=" and the area, the precision-recall curve "F1=" and
    the F1 score (three decimals), each after "``name`` - " when a name is given; the
    confusion matrix shows counts and shares of all test rows, titled "Confusion Matrix"
    (and " - ``name``" for a non-empty name).

    Args:
        x_train, y_train, x_test, y_test: Training and test features and labels.
        clf: The scikit-learn classifier; it is trained here.
        metrics: One of "roc_curve", "pr_curve", "confusion_matrix", a list of them, or
            None for all three. A given list is not changed.
        axes: One axes, a list or array of axes (one per metric, in order), or None for
            a new figure of one 5-inch axes per metric.
        name: The data set's name in the legends and titles, or None.

    Raises:
        TypeError: ``name`` is neither a str nor None.
        ValueError: an unknown metric ("Can't compute following metrics: '...'"), or a
            number of axes other than the number of metrics.
    """
    metrics, axes_dict = _check_metrics_axes(metrics, axes)
    metrics_to_compute = list(metrics)
    if "roc_curve" in metrics:
        metrics_to_compute.append("roc_auc")
    if "pr_curve" in metrics:
        metrics_to_compute.append("f1_score")
    scores = classifier_scores(x_train, y_train, x_test, y_test, clf, metrics_to_compute)
    prefix = name + " - " if name is not None else ""

    if "roc_curve" in metrics:
        fpr, tpr, _ = scores["roc_curve"]
        label = prefix + "AUC=" + format(scores["roc_auc"], ".3f")
        _plot_curve(axes_dict["roc_curve"], fpr, tpr, label, "ROC Curve", ("FPR", "TPR"))
    if "pr_curve" in metrics:
        precision, recall, _ = scores["pr_curve"]
        label = prefix + "F1=" + format(scores["f1_score"], ".3f")
        _plot_curve(axes_dict["pr_curve"], recall, precision, label, "PR Curve", ("Recall", "Precision"))
    if "confusion_matrix" in metrics:
        ax = axes_dict["confusion_matrix"]
        cm = scores["confusion_matrix"]
        cm_norm = cm / np.sum(cm)
        cm_annot = _get_cm_annot(cm, cm_norm)
        sns.heatmap(cm_norm, annot=cm_annot, fmt="", vmin=0, vmax=1, annot_kws={"size": 14}, cbar=False, ax=ax)
        ax.set_title("Confusion Matrix" + (" - " + name if name else ""))
        ax.set_xlabel("Predicted")
        ax.set_ylabel("Real")


def _check_metrics_axes(metrics: Any = None, axes: Any = None) -> tuple[list[str], dict[str, Axes]]:
    """The metric names to draw and the axes of each; a new figure when no axes are given.

    Raises:
        ValueError: an unknown metric name; a number of axes other than the number of names.
    """
    if isinstance(metrics, str):
        metrics = [metrics]
    if metrics is None:
        metrics = list(CLASSIFICATION_PLOT_METRICS.keys())
    else:
        unknown = [metric for metric in metrics if metric not in CLASSIFICATION_PLOT_METRICS]
        if unknown:
            raise ValueError("Can't compute following metrics: '{}'".format("', '".join(map(str, unknown))))
    if isinstance(axes, Axes):
        axes = [axes]
    elif axes is None:
        n = len(metrics)
        _, axes = plt.subplots(1, n, figsize=(5 * n, 5))
        if n == 1:
            axes = [axes]
    if len(metrics) != len(axes):
        raise ValueError("Metrics and Axes lengths must be equal")
    axes_dict = dict(zip(metrics, axes))
    return metrics, axes_dict


def _get_cm_annot(cm: np.ndarray, cm_norm: np.ndarray | None = None) -> list[list[str]]:
    """Compute confusion matrix annotations."""
    if cm_norm is None:
        cm_norm = cm / np.sum(cm)
    cm_annot = []
    for i in range(len(cm)):
        row = []
        for j in range(len(cm[i])):
            row.append(str(cm[i][j]) + "\n(" + format(cm_norm[i][j] * 100, ".2f") + "%)")
        cm_annot.append(row)
    return cm_annot
