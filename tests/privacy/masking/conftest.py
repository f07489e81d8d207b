"""Small frames shared by the mask tests."""

from __future__ import annotations

import pandas as pd
import pytest


@pytest.fixture
def words() -> pd.DataFrame:
    """Ten texts with spaces, repeated letters and one-word values."""
    return pd.DataFrame(
        {
            "text": [
                "hello world",
                "good bye",
                "apple",
                "banana split",
                "cherry",
                "dd ee",
                "f g h",
                "kitten",
                "lemon tree",
                "mango",
            ],
            "other": range(10),
        }
    )
