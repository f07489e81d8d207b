"""The hashing mask: keyed HMAC-SHA256 hashes, a growing mapping and an exact inverse."""

from __future__ import annotations

import hashlib
import hmac
import re

import numpy as np
import pandas as pd
import pytest

from fabrikon.privacy.masking import HashingMask


def _hmac(key: str, text: str) -> str:
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def test_values_become_keyed_hashes_of_their_text_and_missing_values_stay_missing():
    df = pd.DataFrame({"email": ["a@x.org", "b@y.org", None, "a@x.org"], "n": [1, 2, 3, 4]})
    mask = HashingMask("email", seed="secret")
    out = mask.fit(df).transform(df)
    a, b = _hmac("secret", "a@x.org"), _hmac("secret", "b@y.org")
    assert out["email"].tolist() == [a, b, None, a]
    assert out["n"].tolist() == [1, 2, 3, 4]
    assert list(mask.mapping) == ["a@x.org", "b@y.org"]


@pytest.mark.parametrize("seed", ["", "k"])
def test_masks_with_one_key_agree_and_fresh_keys_differ(seed):
    a, b = HashingMask("c", seed=seed), HashingMask("c", seed=seed)
    assert a._generate_hash("same") == b._generate_hash("same") == _hmac(seed, "same")
    fresh1, fresh2 = HashingMask("c"), HashingMask("c")
    assert fresh1._generate_hash("same") != fresh2._generate_hash("same")
    assert re.fullmatch("[0-9a-f]{64}", fresh1._seed)


def test_an_integer_column_comes_back_as_integers():
    df = pd.DataFrame({"id": [10, 20, 10, 30]})
    mask = HashingMask("id", seed="k")
    masked = mask.fit(df).transform(df.copy())
    assert masked["id"].tolist()[0] == _hmac("k", "10")
    restored = HashingMask.from_dict(mask.to_dict()).inverse_transform(masked)
    pd.testing.assert_series_equal(restored["id"], df["id"])


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (100017.0, "100017"),
        (np.float32(26.0), "26"),
        (-0.0, "0"),
        (1e16, "10000000000000000"),
        (2.5, "2.5"),
        (np.inf, "inf"),
        (7, "7"),
        ("007", "007"),
    ],
)
def test_a_value_hashes_as_its_text_and_a_whole_number_as_its_integer_text(value, text):
    assert HashingMask("c", seed="k")._generate_hash(value) == _hmac("k", text)


def test_a_supplied_mapping_is_used_as_it_stands_and_filled():
    mapping = {"known": "f" * 64}
    mask = HashingMask("c", seed="k", mapping=mapping)
    out = mask.transform(pd.DataFrame({"c": ["known", "new"]}))
    assert out["c"].tolist() == ["f" * 64, _hmac("k", "new")]
    assert mask.mapping is mapping and mask.to_dict()["mapping"] is mapping
    assert mapping == {"known": "f" * 64, "new": _hmac("k", "new")}
    # An entry made for an id read as a float stands for that number however it is read now.
    float_keyed = HashingMask("id", seed="k", mapping={100017.0: "e" * 64})
    out = float_keyed.transform(pd.DataFrame({"id": [100017, 100018]}))
    assert out["id"].tolist() == ["e" * 64, _hmac("k", "100018")]


def test_the_inverse_gives_back_the_last_original_of_a_shared_hash_and_drops_unknown_ones():
    h = _hmac("k", "x")
    shared = HashingMask("c", seed="k", mapping={"x": h, "y": h})
    assert shared.inverse_transform(pd.DataFrame({"c": [h]}))["c"].tolist() == ["y"]
    # A value that is no hash of the mask becomes missing, with a warning.
    mask = HashingMask("c", seed="k")
    mask.fit(pd.DataFrame({"c": ["x"]}))
    with pytest.warns(UserWarning, match="1 values of column 'c'"):
        out = mask.inverse_transform(pd.DataFrame({"c": [h, "not a hash", None]}))
    assert out["c"].iloc[0] == "x"
    assert out["c"].iloc[1:].isna().all()


def test_masks_sharing_a_saved_mapping_see_each_others_entries():
    first = HashingMask("c", seed="k")
    second = HashingMask.from_dict(first.to_dict())
    second.transform(pd.DataFrame({"c": ["added by the second"]}))
    restored = first.inverse_transform(pd.DataFrame({"c": [_hmac("k", "added by the second")]}))
    assert restored["c"].tolist() == ["added by the second"]


def test_a_rebuilt_mask_without_its_key_hashes_new_values_differently():
    saved = HashingMask("c").to_dict()
    del saved["seed"]
    assert HashingMask.from_dict(saved)._seed != HashingMask("c")._seed
    with pytest.raises(KeyError):
        HashingMask.from_dict({"seed": "k"})
    with pytest.raises(TypeError, match="'seed'"):
        HashingMask.from_dict({"name": "c", "seed": 5})
    with pytest.raises(TypeError, match="'mapping'"):
        HashingMask("c", mapping=[("a", "b")])
    assert np.isnan(pd.DataFrame({"c": [np.nan]}).pipe(HashingMask("c").fit_transform)["c"].iloc[0])
