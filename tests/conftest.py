"""Set-up of the whole test session: TensorFlow's native log shows errors only; fixtures live beside their tests.

``--tf-kernels off`` runs the session with TensorFlow's own operations only, as where the
native TensorFlow kernels are not built: the kernels are set to None before any test runs,
and the tests marked ``tf_kernels`` (those of the kernels themselves) are skipped.
"""

from __future__ import annotations

import os

import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

_KERNELS = ("apply_adam", "apply_adam_rows")


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--tf-kernels",
        choices=("on", "off"),
        default="on",
        help="'off' runs with TensorFlow's own operations only, as where the native TensorFlow kernels are not built",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "tf_kernels: needs the native TensorFlow kernels; skipped with --tf-kernels off")
    if config.getoption("--tf-kernels") == "off":
        from fabrikon.common.transformations import kernels

        for name in _KERNELS:
            setattr(kernels, name, None)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if config.getoption("--tf-kernels") == "off":
        skip = pytest.mark.skip(reason="the native TensorFlow kernels are off (--tf-kernels off)")
        for item in items:
            if "tf_kernels" in item.keywords:
                item.add_marker(skip)
