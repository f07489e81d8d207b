"""Helpers shared by the preparations of long tables: several rows per entity, named by an id column.

The panel synthesizers and the difference transform leave out the rows whose id is
missing (they belong to no entity) and say so in one warning; their warnings name the
line of the user's code that led to them, however many of the package's own calls lie
in between.
"""

from __future__ import annotations

import os
import sys
import warnings
from types import FrameType

import pandas as pd

from fabrikon.util.typecheck import typechecked

__all__ = ["outside_stacklevel", "rows_text", "without_missing_ids"]

#: The package's own source folder: warnings name the first caller outside it.
_PACKAGE_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def outside_stacklevel() -> int:
    """The ``stacklevel`` by which a warning issued by the calling function names the first caller outside the package.

    Constructors reach their preparations through argument checks, base constructors and
    the hooks of subclasses; counting those frames keeps the warning on the user's line.
    """
    level = 1
    frame: FrameType | None = sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE_FOLDER):
        level, frame = level + 1, frame.f_back
    return level


@typechecked
def rows_text(count: int) -> str:
    """``count`` rows, in words ("1 row", "3 rows")."""
    return f"{count} row" if count == 1 else f"{count} rows"


@typechecked
def without_missing_ids(df: pd.DataFrame, id_column: str, owner: str) -> pd.DataFrame:
    """The rows of ``df`` that have an id, labelled 0 to n - 1; a ``UserWarning`` tells how many had none.

    Args:
        df: The long table; it is not changed.
        id_column: The id column.
        owner: The class that leaves the rows out, named in the warning.

    Raises:
        TypeError: ``id_column`` or ``owner`` is not exactly a ``str``.
        KeyError: ``df`` has no column ``id_column``.
    """
    has_id = df[id_column].notna()
    missing = int((~has_id).sum())
    if missing:
        warnings.warn(
            f"{owner} leaves out the rows without an id: {missing} of {rows_text(len(df))} "
            f"{'have' if missing != 1 else 'has'} no value in column '{id_column}'.",
            UserWarning,
            stacklevel=outside_stacklevel(),
        )
    return df[has_id].reset_index(drop=True)
