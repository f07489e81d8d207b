"""Boolean metas: ``Bool`` over true/false values and ``IntegerBool`` over 0/1 numbers."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from fabrikon.metadata.value import Bool, IntegerBool


def test_class_settings_and_texts():
    assert (Bool.dtype, Bool("f").pd_dtype, IntegerBool.dtype, IntegerBool("f").pd_dtype) == (
        "bool",
        "object",
        "int64",
        "object",
    )
    assert IntegerBool("f").precision == 1
    assert Bool("f", None, None, 0.1, 500).num_rows == 500
    assert repr(Bool("flag")) == "<Ordinal[bool]: Bool(name=flag)>"
    assert repr(IntegerBool("flag")) == "<Ring[int64]: IntegerBool(name=flag)>"


@pytest.mark.parametrize(
    ("cls", "kwargs", "argument"),
    [(Bool, {"name": "f", "nan_freq": 0}, "nan_freq"), (IntegerBool, {"name": "f", "num_rows": True}, "num_rows")],
)
def test_constructor_checks(cls, kwargs, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}'"):
        cls(**kwargs)


def test_bool_extraction():
    meta = Bool("f").extract(pd.DataFrame({"f": pd.Series([True, None, False, True], dtype=object)}))
    assert meta.categories == [False, True] and all(type(c) is np.bool_ for c in meta.categories)
    assert (meta.min, meta.max, meta.nan_freq) == (False, True, 0.25)
    assert Bool.from_dict(meta.to_dict()).categories == [False, True]


def test_integer_bool_reads_numbers_in_extract_and_update():
    meta = IntegerBool("flag")
    assert meta.extract(pd.DataFrame({"flag": ["1", "0", "yes"]})) is meta
    assert meta.categories == [0, 1] and meta.nan_freq == pytest.approx(1 / 3)
    assert type(meta.unit_meta) is IntegerBool and meta.unit_meta.name == "flag'"
    assert meta.unit_meta.unit_meta.name == "flag''"
    meta.update_meta(pd.DataFrame({"flag": ["1", "maybe"]}))  # text is read as numbers here too
    assert meta.categories == [0, 1] and meta.nan_freq == pytest.approx(2 / 5)
