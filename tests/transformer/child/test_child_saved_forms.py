"""Every column transformer saves plain state: saved, loaded and used again, it transforms and inverts identically."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pandas as pd
import pytest

from fabrikon.config import DateTransformerConfig
from fabrikon.metadata.value import BusDateTime
from fabrikon.transformer.base import Transformer
from fabrikon.transformer.child import (
    BinningTransformer,
    CategoricalTransformer,
    DateTransformer,
    DropConstantColumnTransformer,
    DTypeTransformer,
    GenderTransformer,
    QuantileTransformer,
    StandardScaler,
)
from fabrikon.transformer.exceptions import NonInvertibleTransformError
from saved_forms import assert_plain_form

DATES = pd.Series(pd.date_range("2024-01-01 09:00", periods=12, freq="29h"))
NUMBERS = pd.Series(np.r_[np.linspace(-3.0, 40.0, 11), np.nan])

CASES: list[tuple[str, Callable[[], Transformer], pd.Series]] = [
    ("scaler", lambda: StandardScaler("c"), NUMBERS),
    ("quantile", lambda: QuantileTransformer(name="c"), NUMBERS),
    ("binning", lambda: BinningTransformer("c", 3), NUMBERS),
    ("date bins", lambda: BinningTransformer("c", 3, quantile_based=True), DATES),
    ("codes", lambda: CategoricalTransformer("c"), pd.Series(["b", "a", None, "b"])),
    ("gender", lambda: GenderTransformer("c", {"F": ["Ms"], "M": ["Mr"]}), pd.Series(["Ms", "Mr", "Dr"])),
    ("constant", lambda: DropConstantColumnTransformer("c"), pd.Series([pd.Timestamp("2024-01-01")] * 3)),
    ("durations", lambda: DTypeTransformer("c", "timedelta64[ns]"), pd.to_timedelta(pd.Series([60, 3600]), unit="s")),
    (
        "business dates",
        lambda: DateTransformer.from_meta(
            BusDateTime("c", categories=[np.datetime64("2024-01-01T09:00")], hours_min=9, hours_max=17),
            config=DateTransformerConfig(quantile=True),
        ),
        pd.Series(pd.bdate_range("2024-01-01 10:00", periods=10)),
    ),
]


@pytest.mark.parametrize(("label", "make", "column"), CASES, ids=[case[0] for case in CASES])
def test_saved_and_loaded_transformer_works_identically(label, make, column):
    df = column.to_frame("c")
    original = make().fit(df.copy())
    saved = original.to_dict()
    assert_plain_form(saved)
    loaded = Transformer.from_dict(saved)
    assert type(loaded) is type(original) and loaded.is_fitted()

    out = original.transform(df.copy())
    pd.testing.assert_frame_equal(loaded.transform(df.copy()), out)
    try:
        expected = original.inverse_transform(out.copy())
    except NonInvertibleTransformError:
        with pytest.raises(NonInvertibleTransformError):
            loaded.inverse_transform(out.copy())
    else:
        pd.testing.assert_frame_equal(loaded.inverse_transform(out.copy()), expected)
