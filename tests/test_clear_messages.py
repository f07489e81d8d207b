"""Inputs that used to surface as another layer's error get a message naming the argument, column or file."""

from __future__ import annotations

import io
import pickle
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from fabrikon.common.castorel import BinaryDeserializeException, ModelBinary
from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.privacy.harrowin import LinkageAttack
from fabrikon.privacy.masking.calvorine import MaskingFactory


def _people() -> pd.DataFrame:
    return pd.DataFrame({"zip": list("aabbc") * 4, "income": np.arange(20.0)})


def _with_inf(df: pd.DataFrame) -> pd.DataFrame:
    return df.assign(income=df["income"].where(df.index != 3, np.inf))


def _attack(orig: pd.DataFrame, attacker: pd.DataFrame) -> Callable[[Path], object]:
    return lambda tmp_path: LinkageAttack(orig, 0.1, 1.0, 5, ["zip"], ["income"]).get_attacks(attacker)


def _saved(binary: ModelBinary) -> bytes:
    stream = io.BytesIO()
    binary.serialize(stream)
    return stream.getvalue()


def _load(name: str, data: bytes) -> Callable[[Path], object]:
    def load(tmp_path: Path) -> object:
        path = tmp_path / name
        path.write_bytes(data)
        return ModelBinary.from_file_or_path(path).get_model_dict()

    return load


_SHARED = ["abc"] * 3
_BODY = pickle.dumps({"name": "synthesizer", "x": _SHARED, "y": _SHARED}, protocol=4)
_COMPLETE = _saved(ModelBinary(body=_BODY))
# The second list is a memo reference to the first; pointing it at an index never stored breaks the body.
_BROKEN_BODY = _BODY[: _BODY.rfind(b"h")] + b"h\x65" + _BODY[_BODY.rfind(b"h") + 2 :]

CASES = {
    "infinite sensitive value of the original": (
        _attack(_with_inf(_people()), _people()),
        ValueError,
        r"Sensitive column 'income' of the original table holds infinite values \(1, such as inf\)",
    ),
    "infinite sensitive value of the attacker's table": (
        _attack(_people(), _with_inf(_people())),
        ValueError,
        r"Sensitive column 'income' of the attacker's table holds infinite values",
    ),
    "meta of a numpy array": (
        lambda tmp_path: MetaExtractor.extract(np.zeros((3, 2))),
        TypeError,
        r"Argument 'df' has incorrect type \(expected DataFrame, got ndarray\)",
    ),
    "masking technique without configurations": (
        lambda tmp_path: MaskingFactory().create_masks(pd.DataFrame({"a": [1]}), {"hashing": None}),
        TypeError,
        r"Masking technique 'hashing' must map to a list of column configurations, got None",
    ),
    "truncated model file": (
        _load("trunc.bin", _COMPLETE[: len(_COMPLETE) // 2]),
        BinaryDeserializeException,
        r"Cannot load the file '.*trunc\.bin': the model file ends early: the file is truncated",
    ),
    "model file cut by one byte": (
        _load("cut.bin", _COMPLETE[:-1]),
        BinaryDeserializeException,
        r"Cannot load the file '.*cut\.bin': the model file ends early",
    ),
    "broken model body": (
        _load("broken.bin", _saved(ModelBinary(body=_BROKEN_BODY))),
        BinaryDeserializeException,
        r"Cannot load the file '.*broken\.bin': the saved model inside the file is damaged and cannot be read "
        r"\(UnpicklingError: Memo value not found at index 101\)",
    ),
}


@pytest.mark.parametrize(("call", "error", "message"), CASES.values(), ids=CASES.keys())
def test_message_names_what_is_wrong(call, error, message, tmp_path):
    with pytest.raises(error, match=message):
        call(tmp_path)


@pytest.mark.parametrize(
    "values",
    [
        np.array([1 + 2j, 3.0, 4.5]),
        pd.Series([1.0, np.nan, 2j], dtype=complex),
        pd.Series([1, "x", 2 + 1j], dtype=object),
        pd.Series([np.complex64(1 + 1j), 2.0, 3.0], dtype=object),
    ],
)
def test_complex_numbers_are_refused_by_column_before_learning(values):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "z": values})
    with pytest.raises(ValueError, match=r"Column 'z' holds complex numbers \(such as .*\), which cannot be learned"):
        MetaExtractor.extract(df)
    # a meta of the real numbers does not let complex ones in either
    synth = VastmereSynthesizer(MetaExtractor.extract(df.assign(z=[1.0, 2.0, 3.0])))
    with pytest.raises(ValueError, match=r"Column 'z' holds complex numbers"):
        synth.learn(df, num_iterations=1)


def test_columns_without_complex_numbers_are_described_as_before():
    df = pd.DataFrame({"mixed": [1, "x", 2.5], "numbers": [1.0, 2.0, 3.5]})
    meta = MetaExtractor.extract(df)
    assert type(meta["numbers"]).__name__ == "Float" and type(meta["mixed"]).__name__ == "Nominal"
