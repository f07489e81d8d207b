"""Time the date shift mask end to end on a large table (run on demand).

1,000,000 visits of 10,000 patients, unsorted, some dates missing; the mask keeps the
order of each patient's visits (the mode that needs the native kernel) and, for
comparison, runs once more with the kernel's plain Python form in its place. Prints
medians and the ratio, and checks that each patient's visits kept their order.
"""

from __future__ import annotations

import os
import statistics
import time
import types

import numpy as np
import pandas as pd

from fabrikon.privacy.masking import DateShiftMask, wendmoor
from fabrikon.util.native_reference import keep_order_shifts

ROWS = 1_000_000
ENTITIES = 10_000
LOWER_BOUND, UPPER_BOUND = 30, 30
REPEATS = 5
SLOW_REPEATS = 2


def _frame() -> pd.DataFrame:
    rng = np.random.default_rng(0)
    visit = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 10 * 365 * 86_400, ROWS), unit="s")
    df = pd.DataFrame({"patient": rng.integers(0, ENTITIES, ROWS), "visit": visit})
    df.loc[rng.integers(0, ROWS, ROWS // 100), "visit"] = pd.NaT
    return df


def _median_seconds(mask: DateShiftMask, df: pd.DataFrame, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        work = df.copy()
        start = time.perf_counter()
        mask.transform(work)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _order_kept(before: pd.DataFrame, after: pd.DataFrame) -> bool:
    both = pd.DataFrame({"patient": before["patient"], "before": before["visit"], "after": after["visit"]}).dropna()
    both = both.sort_values(["patient", "before"], kind="stable")
    same = both["patient"].to_numpy()[1:] == both["patient"].to_numpy()[:-1]
    apart = (np.diff(both["before"].to_numpy()) >= np.timedelta64(1, "D"))[same]
    return bool((np.diff(both["after"].to_numpy())[same][apart] >= np.timedelta64(1, "D")).all())


def main() -> None:
    df = _frame()
    mask = DateShiftMask("visit", upper_bound=UPPER_BOUND, lower_bound=LOWER_BOUND, entity_col="patient")
    masked = mask.transform(df.copy())
    assert _order_kept(df, masked), "a patient's visits changed order"
    t_native = _median_seconds(mask, df, REPEATS)
    native = wendmoor._native
    wendmoor._native = types.SimpleNamespace(keep_order_shifts=keep_order_shifts)
    try:
        t_plain = _median_seconds(mask, df, SLOW_REPEATS)
    finally:
        wendmoor._native = native
    print("cores: %d (the kernel runs on one)" % os.cpu_count())
    print(
        "%d rows in %d entities, order kept per entity, shifts from -%d to %d days"
        % (ROWS, ENTITIES, LOWER_BOUND, UPPER_BOUND)
    )
    print("  mask, native kernel     : %8.4f s" % t_native)
    print("  mask, plain Python form : %8.4f s   ratio %.1fx" % (t_plain, t_plain / t_native))
    print("  order kept per entity   : yes")


if __name__ == "__main__":
    main()
