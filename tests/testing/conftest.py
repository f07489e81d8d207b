"""Plot tests draw with the Agg backend and leave matplotlib's settings and figures as they found them; small panels."""

from __future__ import annotations

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import pytest

from fabrikon.metadata.factory import MetaExtractor
from plot_panels import make_panel


@pytest.fixture(autouse=True)
def _restore_matplotlib():
    with matplotlib.rc_context():
        yield
    plt.close("all")


@pytest.fixture
def panel_meta():
    """The meta of a five-entity panel, with its id and time index set."""
    meta = MetaExtractor.extract(make_panel([30, 20, 25, 40, 35], 1))
    meta.id_index, meta.time_index = "id", "t"
    return meta
