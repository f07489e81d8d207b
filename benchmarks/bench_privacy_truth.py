"""The linkage attack and the sanitizer measured against ground truth (run on demand).

A generated table of 3000 people (age and region as the attacker's keys; income and
debt as sensitive columns, some small groups with unusual incomes) trains a
``VastmereSynthesizer``. Its output is then mixed with verbatim copies of training rows
at known shares (0 % up to 50 %; the copied rows are known one by one), and for each
share the script reports:

- the sanitizer's uniqueness test on that table: copied rows removed (of how many)
  and generated rows removed, beside the truth;
- the linkage attack on that table: the vulnerable groups of the original that it
  reports (the success rate against the vulnerable groups, which the original itself
  reveals in full), and how many of the reported groups hold a copied row;
- the same attack on ``Sanitizer.synthesize``'s output from the copying synthesizer.
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd
import tensorflow as tf

from fabrikon.complex.vastmere import VastmereSynthesizer
from fabrikon.config import VastmereConfig
from fabrikon.metadata.factory import MetaExtractor
from fabrikon.privacy.harrowin import LinkageAttack
from fabrikon.privacy.sanitizer import Sanitizer

ROWS = 3000
SHARES = [0.0, 0.05, 0.2, 0.5]
STEPS = 1500
KEYS = ["age", "region"]
SENSITIVE = ["income", "debt"]
T_CLOSENESS, K_DISTANCE, MAX_N = 0.15, 0.1, 20


def _people(rng: np.random.Generator) -> pd.DataFrame:
    age = rng.integers(18, 90, ROWS)
    region = rng.choice(["north", "south", "east", "west", "centre", "isles"], ROWS, p=[0.3, 0.3, 0.2, 0.1, 0.07, 0.03])
    income = rng.lognormal(np.log(20_000 + 600 * np.minimum(age, 65)), 0.3)
    income[(region == "isles") & (age > 70)] *= 6  # small groups with unusual incomes
    income[(region == "centre") & (age < 25)] /= 5
    debt = rng.exponential(5_000, ROWS)
    debt[rng.random(ROWS) < 0.05] = np.nan
    return pd.DataFrame({"age": age, "region": region, "income": income.round(2), "debt": debt.round(2)})


class CopyingSynthesizer:
    """A trained synthesizer whose output has a known share of verbatim training rows; remembers which."""

    def __init__(self, synth: VastmereSynthesizer, original: pd.DataFrame, share: float, rng: np.random.Generator):
        self.synth, self.original, self.share, self.rng = synth, original, share, rng
        self.df_meta, self._df_model = synth.df_meta, synth._df_model
        self.last_copied = np.zeros(0, dtype=bool)

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        df = self.synth.synthesize(num_rows=num_rows, produce_nans=produce_nans, progress_callback=progress_callback)
        copied = self.rng.random(num_rows) < self.share
        picks = self.original.iloc[self.rng.integers(0, len(self.original), copied.sum())]
        df = df.astype(object)
        df.loc[copied, :] = picks.to_numpy()
        self.last_copied = copied
        return df.astype(self.original.dtypes.to_dict())


def _attack(attack: LinkageAttack, table: pd.DataFrame) -> pd.Index:
    result = attack.get_attacks(table)
    return pd.Index([]) if result is None else result.index


def main() -> None:
    rng = np.random.default_rng(0)
    original = _people(rng)
    tf.keras.utils.set_random_seed(0)
    synth = VastmereSynthesizer(MetaExtractor.extract(original), config=VastmereConfig())
    start = time.perf_counter()
    synth.learn(original, num_iterations=STEPS, verbose=0)
    print("trained %d steps on %d rows in %.0f s" % (STEPS, ROWS, time.perf_counter() - start))

    attack = LinkageAttack(original, T_CLOSENESS, K_DISTANCE, MAX_N, key_columns=KEYS, sensitive_columns=SENSITIVE)
    on_itself = _attack(attack, original)
    print(
        "linkage attack (t_closeness %.2f, k_distance %.2f, groups of at most %d rows): the original itself "
        "reveals %d vulnerable groups" % (T_CLOSENESS, K_DISTANCE, MAX_N, len(on_itself))
    )
    print(
        "\n%-7s | %-30s | %-26s | %-30s | %s"
        % (
            "copies",
            "sanitizer: copies removed",
            "generated rows removed",
            "attack: groups revealed",
            "after sanitizing",
        )
    )
    for share in SHARES:
        copying = CopyingSynthesizer(synth, original, share, np.random.default_rng(1))
        table = copying.synthesize(ROWS)
        copied = copying.last_copied
        sanitizer = Sanitizer(copying, original)
        unique = np.array(Sanitizer.find_unique(table, original, sanitizer.distances))
        removed_copies = int((~unique & copied).sum())
        removed_generated = int((~unique & ~copied).sum())

        revealed = _attack(attack, table)
        binned = attack.bin_df(table[attack.columns].copy(), attack.get_quantiles(table[attack.columns], 25))
        groups_with_copies = set(binned.loc[copied, KEYS].itertuples(index=False, name=None))
        revealed_with_copies = sum(key in groups_with_copies for key in revealed)
        sanitized = sanitizer.synthesize(ROWS)
        after = _attack(attack, sanitized)
        print(
            "%5.0f %% | %5d of %5d (%5.1f %%)        | %4d of %5d (%4.1f %%)      "
            "| %3d (%5.1f %%), %3d with copies   | %3d (%5.1f %%)"
            % (
                100 * share,
                removed_copies,
                copied.sum(),
                100 * removed_copies / max(copied.sum(), 1),
                removed_generated,
                (~copied).sum(),
                100 * removed_generated / (~copied).sum(),
                len(revealed),
                100 * len(revealed) / max(len(on_itself), 1),
                revealed_with_copies,
                len(after),
                100 * len(after) / max(len(on_itself), 1),
            )
        )


if __name__ == "__main__":
    main()
