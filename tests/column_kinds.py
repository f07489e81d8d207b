"""A corpus of the column kinds users' tables hold, each with its generator and what a user checks of it.

Every kind makes a small column from a seeded generator, in the form a user's frame
holds it (texts as texts, numbers with their dtype), and declares what the generated
column must keep: how a value reads (a date format, a time of day, a regular
expression), whether its values are all distinct, whether the words of its values come
from a small vocabulary, how many decimals it is written with, which calendar grid its
dates lie on. The checks themselves are a few generic functions over the texts of the
column as a CSV file writes them, so that the same expectations hold for a frame
synthesized in Python and for the output file of the command line.
"""

from __future__ import annotations

import io
import re
import string
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from decimal import Decimal, InvalidOperation

import numpy as np
import pandas as pd

from fabrikon.metadata.value.datetime import _CANDIDATE_FORMATS

ROWS = 300

Maker = Callable[[np.random.Generator, int], pd.Series]


@dataclass(frozen=True)
class Kind:
    """One column kind.

    Args:
        name: The column name in the corpus table.
        make: The column of ``n`` values drawn from a generator, as a user's frame holds it.
        reads: How a written value reads as its kind: a ``strptime`` format, a compiled
            regular expression the whole text matches, or a predicate over the text. None:
            no reading beyond the other checks.
        code: The text is a code: what every training value shares stays in every generated
            value (its length, its separators, the runs of letters or digits that are the
            same text in every value, such as the "INV" of "INV-00017", and the characters
            that every value has at one place of a run of one length, such as the "0" of
            "2015-000001" ... "2015-021348", while the format leaves room for ten times the
            distinct training values; places freed for room take several characters).
        words: The letter runs of the values come from a small vocabulary, and generated
            values use only the vocabulary's words.
        distinct: The training values are all distinct, and so must be the generated ones.
        training_values: The values share no format (codes of mixed forms, names) and their
            present values are nearly all distinct: a column of no more present values than
            training gives back training values, each no more often than in training; a
            longer one repeats values no more than training does, but for the values beyond.
        decimals: Numbers written with decimals: no generated value is written with more
            decimals than the training values.
        most_decimals: Numbers written with decimals of which a few carry float noise: no
            generated value is written with more decimals than 99% of the training values need.
        csv: Whether the kind is part of the command-line table (not so for datetimes in
            several offsets, which a CSV file holds as texts that are read as UTC).
        calendar: The dates lie on this calendar grid, midnight every one ("year start",
            "quarter start", "month start", "month end" or "Monday"), and so must the
            generated ones, between the earliest and the latest training date.
        consecutive: The dates are consecutive points of the ``calendar`` grid, one a row
            (a monthly or quarterly series), and the generated ones must be too: row k the
            k-th grid point after the earliest training date.
        not_all_zero: Numbers nearly all zero but for a few (rain on a few days of the
            year): some generated values are not zero either.
    """

    name: str
    make: Maker
    reads: str | re.Pattern[str] | Callable[[str], bool] | None = None
    code: bool = False
    words: bool = False
    distinct: bool = False
    training_values: bool = False
    decimals: bool = False
    most_decimals: bool = False
    csv: bool = True
    calendar: str | None = None
    consecutive: bool = False
    not_all_zero: bool = False


# --- value generators -------------------------------------------------------------------------

_EPOCH = datetime(2003, 1, 1)
_FIRST_NAMES = ["ann", "bob", "carla", "dev", "emma", "farid", "greta", "hugo", "ines", "jon"]
_DOMAINS = ["example.com", "mail.org", "post.net"]
_STREETS = ["High", "Station", "Church", "Mill", "Victoria", "Park", "Queen", "King"]
_STREET_KINDS = ["Street", "Road", "Lane", "Avenue"]
_PRODUCTS = ["Widget", "Gadget", "Sprocket", "Gizmo", "Bracket"]
_CITIES = ["London", "Paris", "Berlin", "Madrid", "Rome", "Vienna"]
_BANKS = ["WEST", "BARC", "HSBC", "LOYD", "NWBK"]
_WORDS = (
    "the quick brown fox jumps over a lazy dog while seven old parcels wait near blue "
    "harbour lights and tired clerks count small red boxes before noon"
).split()
_UK_AREAS = ["SW", "EC", "N", "E", "W", "NW", "SE", "M", "B", "LS"]


def _moments(rng: np.random.Generator, n: int, days: int = 3650, seconds: bool = True) -> list[datetime]:
    offsets = rng.integers(0, days * 86400, n)
    if not seconds:
        offsets -= offsets % 60
    return [_EPOCH + timedelta(seconds=int(s)) for s in offsets]


def _dated(fmt: str, seconds: bool = True, micro: bool = False) -> Maker:
    def make(rng: np.random.Generator, n: int) -> pd.Series:
        moments = _moments(rng, n, seconds=seconds)
        if micro:
            moments = [m + timedelta(microseconds=int(u)) for m, u in zip(moments, rng.integers(1, 10**6, n))]
        return pd.Series([m.strftime(fmt) for m in moments], dtype=object)

    return make


def _milliseconds(fmt: str) -> Maker:
    """Datetimes (or times of day) with milliseconds, as logs write them: ``fmt`` ends with ".%f", cut to 3 digits."""

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        moments = [m + timedelta(milliseconds=int(u)) for m, u in zip(_moments(rng, n), rng.integers(0, 1000, n))]
        return pd.Series([m.strftime(fmt)[:-3] for m in moments], dtype=object)

    return make


def _offset_dated(sep: str, colon: bool) -> Maker:
    """Datetimes in one zone offset (+01:00), written with the offset as ISO 8601 has it."""

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        zone = timezone(timedelta(hours=1))
        texts = []
        for moment in _moments(rng, n):
            text = moment.replace(tzinfo=zone).isoformat(sep=sep)
            texts.append(text if colon else text[:-3] + text[-2:])
        return pd.Series(texts, dtype=object)

    return make


def _utc_z(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([m.strftime("%Y-%m-%dT%H:%M:%SZ") for m in _moments(rng, n)], dtype=object)


def _times(fmt: str) -> Maker:
    def make(rng: np.random.Generator, n: int) -> pd.Series:
        seconds = rng.integers(0, 86400, n)
        return pd.Series([(datetime(2000, 1, 1) + timedelta(seconds=int(s))).strftime(fmt) for s in seconds])

    return make


def _distinct_numbers(rng: np.random.Generator, n: int, low: int, high: int) -> np.ndarray:
    return rng.choice(np.arange(low, high), n, replace=False)


def _customer_ids(rng: np.random.Generator, n: int) -> pd.Series:
    """Codes "C001" ... in a shuffled order: all distinct, as a customer list holds them."""
    return pd.Series([f"C{i:03d}" for i in rng.permutation(np.arange(1, n + 1))], dtype=object)


def _order_numbers(rng: np.random.Generator, n: int) -> pd.Series:
    """Order numbers in the order of the rows, as an export lists them."""
    start = int(rng.integers(1, 5000))
    return pd.Series([f"ORD-{i:06d}" for i in range(start, start + n)], dtype=object)


def _row_ids(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(np.arange(1, n + 1))


def _invoice_codes(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"INV-{i:05d}" for i in _distinct_numbers(rng, n, 1, 100000)], dtype=object)


def _pizza_order_ids(rng: np.random.Generator, n: int) -> pd.Series:
    """Order ids of a year's sales, "2015-000001" ... "2015-021348", in order: each has a "0" at its sixth place."""
    return pd.Series([f"2015-{i:06d}" for i in np.sort(_distinct_numbers(rng, n, 1, 21349))], dtype=object)


def _shared_letter_codes(rng: np.random.Generator, n: int) -> pd.Series:
    """Codes such as "KAXB-12": four capitals, the first a "K" and the third an "X" in every code, and two digits."""
    letters = list(string.ascii_uppercase)
    return pd.Series(
        [f"K{rng.choice(letters)}X{rng.choice(letters)}-{rng.integers(0, 100):02d}" for _ in range(n)], dtype=object
    )


def _counted_ids(rng: np.random.Generator, n: int) -> pd.Series:
    """Receipt ids counting up from "R2015-000001", shuffled: every one starts "000" only for want of more rows."""
    return pd.Series([f"R2015-{i:06d}" for i in rng.permutation(np.arange(1, n + 1))], dtype=object)


def _hex_digests(length: int) -> Maker:
    def make(rng: np.random.Generator, n: int) -> pd.Series:
        return pd.Series(["".join(rng.choice(list("0123456789abcdef"), length)) for _ in range(n)], dtype=object)

    return make


def _uuids(rng: np.random.Generator, n: int) -> pd.Series:
    hexes = _hex_digests(32)(rng, n)
    texts = []
    for h in hexes:
        h = h[:12] + "4" + h[13:16] + "89ab"[int(h[16], 16) % 4] + h[17:]
        texts.append(f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}")
    return pd.Series(texts, dtype=object)


def _uk_phones(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"+44 20 {a:04d} {b:04d}" for a, b in rng.integers(0, 10000, (n, 2))], dtype=object)


def _us_phones(rng: np.random.Generator, n: int) -> pd.Series:
    rows = zip(rng.integers(201, 990, n), rng.integers(200, 1000, n), rng.integers(0, 10000, n))
    return pd.Series([f"({a}) {b:03d}-{c:04d}" for a, b, c in rows], dtype=object)


def _zips(rng: np.random.Generator, n: int) -> pd.Series:
    """US zip codes of the north-east, many with a leading zero ("02134", "00501")."""
    return pd.Series([f"{z:05d}" for z in rng.integers(501, 20000, n)], dtype=object)


def _zip_plus_4(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{z:05d}-{p:04d}" for z, p in zip(rng.integers(501, 20000, n), rng.integers(0, 10000, n))])


def _german_postcodes(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{z:05d}" for z in rng.integers(1001, 99999, n)], dtype=object)


def _uk_postcodes(rng: np.random.Generator, n: int) -> pd.Series:
    letters = string.ascii_uppercase
    texts = []
    for _ in range(n):
        area = rng.choice(_UK_AREAS)
        texts.append(
            f"{area}{rng.integers(1, 20)} {rng.integers(0, 10)}{rng.choice(list(letters))}{rng.choice(list(letters))}"
        )
    return pd.Series(texts, dtype=object)


def _dutch_postcodes(rng: np.random.Generator, n: int) -> pd.Series:
    letters = list(string.ascii_uppercase)
    return pd.Series(
        [f"{rng.integers(1000, 10000)} {rng.choice(letters)}{rng.choice(letters)}" for _ in range(n)], dtype=object
    )


def _canadian_postcodes(rng: np.random.Generator, n: int) -> pd.Series:
    letters = list("ABCEGHJKLMNPRSTVXY")

    def one() -> str:
        l1, l2, l3 = rng.choice(letters, 3)
        d1, d2, d3 = rng.integers(0, 10, 3)
        return f"{l1}{d1}{l2} {d2}{l3}{d3}"

    return pd.Series([one() for _ in range(n)], dtype=object)


def _emails(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(
        [f"{rng.choice(_FIRST_NAMES)}{rng.integers(1, 100)}@{rng.choice(_DOMAINS)}" for _ in range(n)], dtype=object
    )


def _streets(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(
        [f"{rng.integers(1, 200)} {rng.choice(_STREETS)} {rng.choice(_STREET_KINDS)}" for _ in range(n)], dtype=object
    )


def _products(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{rng.choice(_PRODUCTS)} {rng.integers(100, 10000)}" for _ in range(n)], dtype=object)


def _city_codes(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{rng.choice(_CITIES)}-{rng.integers(1, 50)}" for _ in range(n)], dtype=object)


def _isbn13(rng: np.random.Generator, n: int) -> pd.Series:
    """ISBN-13 written with hyphens: the groups vary in length, the whole text is always 17 characters."""
    texts = []
    for _ in range(n):
        group = str(rng.integers(0, 2))
        publisher = "".join(rng.choice(list(string.digits), rng.integers(2, 7)))
        title = "".join(rng.choice(list(string.digits), 9 - len(group) - len(publisher)))
        body = "978" + group + publisher + title
        check = (10 - sum(int(d) * (1 if i % 2 == 0 else 3) for i, d in enumerate(body)) % 10) % 10
        texts.append(f"978-{group}-{publisher}-{title}-{check}")
    return pd.Series(texts, dtype=object)


def _ibans(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(
        [f"GB{rng.integers(10, 100)}{rng.choice(_BANKS)}{rng.integers(0, 10**14):014d}" for _ in range(n)], dtype=object
    )


def _whole_with_gaps(rng: np.random.Generator, n: int) -> pd.Series:
    values = pd.array(rng.integers(1, 60, n), dtype="Int64")
    values[rng.random(n) < 0.1] = pd.NA
    return pd.Series(values)


def _long_ids(digits: int, gaps: float = 0.0) -> Maker:
    """Ids of ``digits`` digits, as account or card numbers are; a share ``gaps`` of them missing.

    Past 15 digits a float cannot hold them: read as numbers, neighbouring ids become one.
    """

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        first = rng.integers(1, 10, n)
        rest = rng.integers(0, 10 ** (digits - 9), n) * 10**8 + rng.integers(0, 10**8, n)
        ids = [f"{a}{b:0{digits - 1}d}" for a, b in zip(first, rest)]
        return pd.Series([None if rng.random() < gaps else t for t in ids], dtype=object)

    return make


def _distinct(rng: np.random.Generator, n: int, make: Callable[[], str]) -> pd.Series:
    """``n`` distinct texts from ``make``, in the order first drawn."""
    seen: dict[str, None] = {}
    while len(seen) < n:
        seen.setdefault(make(), None)
    return pd.Series(list(seen), dtype=object)


def _airport_codes(rng: np.random.Generator, n: int) -> pd.Series:
    """Airport codes: three capitals ("ALB") beside local codes of digits and letters ("04G", "1N7")."""
    capitals, both = list(string.ascii_uppercase), list(string.ascii_uppercase + string.digits)

    def one() -> str:
        if rng.random() < 0.6:
            return "".join(rng.choice(capitals, 3))
        return (
            f"{rng.integers(0, 100):02d}{rng.choice(capitals)}" if rng.random() < 0.7 else "".join(rng.choice(both, 3))
        )

    return _distinct(rng, n, one)


def _tail_numbers(rng: np.random.Generator, n: int) -> pd.Series:
    """Aircraft tail numbers: "N" and up to five digits, some ending in one or two letters ("N10156", "N102UW")."""
    letters = list("ABCDEFGHJKLMNPRSTUVWXYZ")

    def one() -> str:
        digits = str(rng.integers(1, 100000))
        if rng.random() < 0.5:
            digits = digits[: rng.integers(1, min(4, len(digits)) + 1)] + "".join(
                rng.choice(letters, rng.integers(1, 3))
            )
        return "N" + digits

    return _distinct(rng, n, one)


def _class_codes(rng: np.random.Generator, n: int) -> pd.Series:
    """Codes of a classification's levels: a division, its groups and classes ("01", "01.1", "01.11")."""

    def one() -> str:
        levels = int(rng.integers(0, 3))
        return f"{rng.integers(1, 100):02d}" + ("." + "".join(map(str, rng.integers(0, 10, levels))) if levels else "")

    return _distinct(rng, n, one)


_SYLLABLES = ["ba", "bel", "cha", "dar", "el", "fin", "go", "har", "iv", "jo", "ka", "lu", "mo", "nel", "os", "pip"]
_SURNAMES = ["Abbott", "Baker", "Carter", "Dixon", "Ellis", "Foster", "Grant", "Hughes", "Irwin", "Jones", "Kerr"]


def _animal_names(rng: np.random.Generator, n: int) -> pd.Series:
    return _distinct(rng, n, lambda: "".join(rng.choice(_SYLLABLES, rng.integers(2, 4))).capitalize())


def _person_names(rng: np.random.Generator, n: int) -> pd.Series:
    return _distinct(rng, n, lambda: "".join(rng.choice(_SYLLABLES, 2)).capitalize() + " " + rng.choice(_SURNAMES))


def _person_names_one_repeated(rng: np.random.Generator, n: int) -> pd.Series:
    """Distinct person names but for one, given to a second row (two towns of one name)."""
    names = _person_names(rng, n)
    first, second = rng.choice(n, 2, replace=False)
    names[second] = names[first]
    return names


def _animal_names_with_gaps(rng: np.random.Generator, n: int) -> pd.Series:
    """Distinct animal names, 1% of them missing (at least one)."""
    names = _animal_names(rng, n)
    names[rng.choice(n, max(1, n // 100), replace=False)] = None
    return names


def _float32_one_decimal(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(np.round(rng.normal(24.0, 3.0, n), 1).astype(np.float32))


def _two_decimals(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(np.round(rng.gamma(2.0, 30.0, n), 2))


def _choice(values: Sequence[object], dtype: str | None = "object") -> Maker:
    def make(rng: np.random.Generator, n: int) -> pd.Series:
        return pd.Series(rng.choice(np.asarray(values, dtype=object), n), dtype=dtype)

    return make


def _choice_numbered(words: Sequence[str]) -> Maker:
    def make(rng: np.random.Generator, n: int) -> pd.Series:
        return pd.Series([f"{rng.choice(words)}-{rng.integers(1, 50)}" for _ in range(n)], dtype=object)

    return make


def _free_text(rng: np.random.Generator, n: int) -> pd.Series:
    texts = [" ".join(rng.choice(_WORDS, rng.integers(4, 9))).capitalize() + "." for _ in range(n)]
    return pd.Series(texts, dtype=object)


def _percentages(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{v:.1f}%" for v in rng.uniform(0, 100, n)], dtype=object)


def _currency(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"${v:,.2f}" for v in rng.gamma(1.5, 900.0, n)], dtype=object)


def _nullable_ints(rng: np.random.Generator, n: int) -> pd.Series:
    values = pd.array(rng.poisson(3, n), dtype="Int64")
    values[rng.random(n) < 0.15] = pd.NA
    return pd.Series(values)


def _whole_floats(rng: np.random.Generator, n: int) -> pd.Series:
    """Whole numbers held as floats with gaps: a CSV file writes them "13.0"."""
    return pd.Series(np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, 500, n).astype(float)))


def _ordered_sizes(rng: np.random.Generator, n: int) -> pd.Series:
    sizes = ["S", "M", "L", "XL"]
    return pd.Series(pd.Categorical(rng.choice(sizes, n), categories=sizes, ordered=True))


def _durations(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(pd.to_timedelta(rng.integers(60, 7200, n), unit="s"))


def _zoned(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(pd.to_datetime(_moments(rng, n)).tz_localize("Europe/Paris", ambiguous="NaT", nonexistent="NaT"))


def _naive(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(pd.to_datetime(_moments(rng, n)))


def _monthly_series(rng: np.random.Generator, n: int) -> pd.Series:
    """The month starts of a monthly series, one a row in order, from a month of the 1980s."""
    return pd.Series(pd.date_range(datetime(1980 + int(rng.integers(10)), 1, 1), periods=n, freq="MS"))


def _calendar_dates(freq: str, count: int, fmt: str | None = None) -> Maker:
    """Dates drawn from ``count`` points of the calendar ``freq`` from 1960 on; texts in ``fmt`` when given."""

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        points = pd.date_range(datetime(1960, 1, 1), periods=count, freq=freq)
        dates = pd.Series(points[rng.integers(0, count, n)])
        return dates if fmt is None else dates.dt.strftime(fmt).astype(object)

    return make


def _consecutive_dates(freq: str, fmt: str | None = None) -> Maker:
    """``n`` consecutive points of the calendar ``freq``, one a row, from the 1970s on; texts in ``fmt`` when given."""

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        dates = pd.Series(pd.date_range(datetime(1970 + int(rng.integers(10)), 1, 1), periods=n, freq=freq))
        return dates if fmt is None else dates.dt.strftime(fmt).astype(object)

    return make


def _coordinates(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series(np.round(rng.uniform(-0.5, 0.3, n) + 51.5, 6))


def _coordinates_with_noise(rng: np.random.Generator, n: int) -> pd.Series:
    """Latitudes with 6 decimals, 1% of them passed through float32 ("32.99169921875"), as airport lists hold them."""
    values = np.round(rng.uniform(25.0, 50.0, n), 6)
    noisy = rng.choice(n, n // 100, replace=False)
    values[noisy] = values[noisy].astype(np.float32)
    return pd.Series(values)


def _latitudes_with_a_few_long(rng: np.random.Generator, n: int) -> pd.Series:
    """Latitudes written with 4 to 7 decimals, a few (0.7%) with 8 or 9, converted from degrees and minutes."""
    values = np.array([round(v, int(d)) for v, d in zip(rng.uniform(25.0, 50.0, n), rng.choice([4, 6, 7, 7], n))])
    long = rng.choice(n, max(1, n // 150), replace=False)
    degrees, minutes = rng.integers(25, 50, len(long)), rng.choice([m for m in range(1, 60) if m % 3], len(long))
    values[long] = [round(d + m / 60, int(p)) for d, m, p in zip(degrees, minutes, rng.integers(8, 10, len(long)))]
    return pd.Series(values)


def _whole_with_a_few_halves(rng: np.random.Generator, n: int) -> pd.Series:
    """Whole numbers held as floats, 0.5% of them halves ("213.5"), as counts of half units are."""
    values = rng.integers(0, 500, n).astype(float)
    values[rng.choice(n, max(1, n // 200), replace=False)] += 0.5
    return pd.Series(values)


def _gap_runs(n: int) -> int:
    """At least one, and as many runs of values as ``_but_a_few_left_out`` leaves out of ``n``."""
    return max(1, (n - 1) // 100)


def _but_a_few_left_out(values: np.ndarray, rng: np.random.Generator, n: int) -> np.ndarray:
    """``n`` of the sorted ``values`` (``n`` and a few more), in order, a few runs of them left out between the ends.

    The runs are as many as 1% of the ``n`` - 1 steps allow, rounded down (none for 100
    values or fewer, which are the first ``n``), together as long as ``values`` is longer
    than ``n``.
    """
    runs = (n - 1) // 100
    assert len(values) - n >= runs, "a run of at least one value each"
    starts = np.sort(rng.choice(np.arange(1, n - 1), runs, replace=False))
    lengths = rng.multinomial(len(values) - n - runs, np.full(runs, 1 / runs)) + 1 if runs else []
    offsets = np.cumsum([0, *lengths[:-1]])
    left_out = [int(a + offset + k) for a, offset, length in zip(starts, offsets, lengths) for k in range(length)]
    return np.delete(values, left_out)[:n]


def _ids_with_a_few_gaps(rng: np.random.Generator, n: int) -> pd.Series:
    """Whole-number ids counting up from 1001, in row order, but for a few jumps (a county table's ids)."""
    return pd.Series(_but_a_few_left_out(np.arange(1001, 1001 + n + 5 * _gap_runs(n)), rng, n))


def _days_with_a_few_gaps(rng: np.random.Generator, n: int) -> pd.Series:
    """One row a day from 2015 on, in row order, but for a few days left out."""
    days = pd.date_range(datetime(2015, 1, 1), periods=n + 3 * _gap_runs(n), freq="D").to_numpy()
    return pd.Series(_but_a_few_left_out(days, rng, n))


def _months_with_a_few_gaps(rng: np.random.Generator, n: int) -> pd.Series:
    """One row a month (month starts) from 1990 on, in row order, but for a few months left out."""
    months = pd.date_range(datetime(1990, 1, 1), periods=n + 2 * _gap_runs(n), freq="MS").to_numpy()
    return pd.Series(_but_a_few_left_out(months, rng, n))


def _mostly_zeros(rng: np.random.Generator, n: int) -> pd.Series:
    """Rain in millimetres: zero but on a few days (1%, at least one) of 0.1 to 0.4."""
    values = np.zeros(n)
    values[rng.choice(n, max(1, n // 100), replace=False)] = rng.integers(1, 5, max(1, n // 100)) / 10
    return pd.Series(values)


def _on_the_first(text: str) -> bool:
    """Whether ``text`` is a dotted day-first date ("01.07.1967") on the first of a month."""
    try:
        return datetime.strptime(text, "%d.%m.%Y").day == 1
    except ValueError:
        return False


def _unpadded(fmt: str) -> Maker:
    """Dates with days and months written without a leading zero ("3/1/2024", "1 Mar 2024")."""

    def make(rng: np.random.Generator, n: int) -> pd.Series:
        texts = [m.strftime(fmt).format(day=m.day, month=m.month) for m in _moments(rng, n)]
        return pd.Series(texts, dtype=object)

    return make


def _ip_addresses(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"10.{a}.{b}.{c}" for a, b, c in rng.integers(0, 256, (n, 3))], dtype=object)


def _versions(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"{a}.{b}.{c}" for a, b, c in rng.integers(0, 12, (n, 3))], dtype=object)


def _skus(rng: np.random.Generator, n: int) -> pd.Series:
    letters = list(string.ascii_uppercase)
    return pd.Series(
        [
            "".join(rng.choice(letters, 2)) + f"-{rng.integers(0, 10000):04d}-" + "".join(rng.choice(letters, 2))
            for _ in range(n)
        ]
    )


def _hex_colours(rng: np.random.Generator, n: int) -> pd.Series:
    return pd.Series([f"#{v:06x}" for v in rng.integers(0, 2**24, n)], dtype=object)


# --- how values read --------------------------------------------------------------------------


def _is_integer_text(text: str) -> bool:
    return re.fullmatch(r"-?\d+", text) is not None


def _is_number_text(text: str) -> bool:
    try:
        Decimal(text)
    except InvalidOperation:
        return False
    return re.fullmatch(r"-?\d+(\.\d+)?", text) is not None


def _is_ip(text: str) -> bool:
    parts = text.split(".")
    return len(parts) == 4 and all(p.isdigit() and int(p) <= 255 and str(int(p)) == p for p in parts)


def _is_duration(text: str) -> bool:
    try:
        pd.Timedelta(text)
    except ValueError:
        return False
    return True


def _is_isbn13(text: str) -> bool:
    return len(text) == 17 and re.fullmatch(r"978-\d+-\d+-\d+-\d", text) is not None


UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
EMAIL = re.compile(r"[a-z]+\d+@[a-z]+\.[a-z]+")
UK_POSTCODE = re.compile(r"[A-Z]{1,2}\d{1,2} \d[A-Z]{2}")
CANADIAN_POSTCODE = re.compile(r"[A-Z]\d[A-Z] \d[A-Z]\d")


# --- the corpus -------------------------------------------------------------------------------

# The formats the date extractor lists, each as a column of texts (its "%Y-%m-%dT%H:%M:%S%z" is
# the "datetime offset iso" kind below).
LISTED_DATE_FORMATS = tuple(f for f in _CANDIDATE_FORMATS if "%z" not in f)
# Common forms the list may not hold: month names with two-digit years, day names, year and month.
OTHER_DATE_FORMATS = (
    "%d-%b-%y",
    "%d-%b-%Y",
    "%b %Y",
    "%Y-%m",
    "%a %d %b %Y",
    "%A, %d %B %Y",
    "%d.%m.%y",
    "%Y%m%d %H%M",
)


def _date_kind(fmt: str) -> Kind:
    micro = "%f" in fmt
    seconds = "%S" in fmt
    name = "date " + fmt.replace("%", "")
    return Kind(name, _dated(fmt, seconds=seconds, micro=micro), reads=fmt)


KINDS: list[Kind] = [
    # Ids and codes.
    Kind("customer id", _customer_ids, reads=re.compile(r"C\d{3}"), code=True, distinct=True),
    Kind("order number", _order_numbers, reads=re.compile(r"ORD-\d{6}"), code=True, distinct=True),
    Kind("row id", _row_ids, reads=re.compile(r"\d+"), distinct=True),
    Kind("invoice code", _invoice_codes, reads=re.compile(r"INV-\d{5}"), code=True, distinct=True),
    Kind("md5 hash", _hex_digests(32), reads=re.compile(r"[0-9a-f]{32}"), code=True, distinct=True),
    Kind("uuid", _uuids, reads=UUID, code=True, distinct=True),
    Kind("pizza order id", _pizza_order_ids, reads=re.compile(r"2015-\d{6}"), code=True, distinct=True),
    Kind("shared letter code", _shared_letter_codes, reads=re.compile(r"[A-Z]{4}-\d{2}"), code=True),
    Kind("account number", _long_ids(17), reads=re.compile(r"\d{17}"), code=True, distinct=True),
    Kind("card number", _long_ids(16, gaps=0.1), reads=re.compile(r"\d{16}"), code=True),
    Kind("isbn", _isbn13, reads=_is_isbn13, code=True),
    Kind("iban", _ibans, reads=re.compile(r"GB\d{2}[A-Z]{4}\d{14}"), code=True, words=True),
    Kind("sku", _skus, reads=re.compile(r"[A-Z]{2}-\d{4}-[A-Z]{2}"), code=True),
    Kind("hex colour", _hex_colours, reads=re.compile(r"#[0-9a-f]{6}"), code=True),
    Kind("version", _versions, reads=re.compile(r"\d{1,2}\.\d{1,2}\.\d{1,2}")),
    Kind("ip address", _ip_addresses, reads=_is_ip),
    # Distinct texts of no one format, learned as categories.
    Kind("airport code", _airport_codes, reads=re.compile(r"[A-Z0-9]{3}"), distinct=True, training_values=True),
    Kind("tail number", _tail_numbers, reads=re.compile(r"N\d{1,5}[A-Z]{0,2}"), distinct=True, training_values=True),
    Kind("class code", _class_codes, reads=re.compile(r"\d{2}(\.\d{1,2})?"), distinct=True, training_values=True),
    Kind("animal name", _animal_names, reads=re.compile(r"[A-Z][a-z]+"), distinct=True, training_values=True),
    Kind(
        "person name", _person_names, reads=re.compile(r"[A-Z][a-z]+ [A-Z][a-z]+"), distinct=True, training_values=True
    ),
    # Nearly distinct texts: one repeat, or a few missing.
    Kind(
        "person name one repeated",
        _person_names_one_repeated,
        reads=re.compile(r"[A-Z][a-z]+ [A-Z][a-z]+"),
        training_values=True,
    ),
    Kind("animal name with gaps", _animal_names_with_gaps, reads=re.compile(r"[A-Z][a-z]+"), training_values=True),
    # Contact details.
    Kind("phone uk", _uk_phones, reads=re.compile(r"\+44 20 \d{4} \d{4}"), code=True),
    Kind("phone us", _us_phones, reads=re.compile(r"\(\d{3}\) \d{3}-\d{4}"), code=True),
    Kind("zip", _zips, reads=re.compile(r"\d{5}"), code=True),
    Kind("zip named", _zips, reads=re.compile(r"\d{5}"), code=True),
    Kind("zip+4", _zip_plus_4, reads=re.compile(r"\d{5}-\d{4}"), code=True),
    Kind("postcode de", _german_postcodes, reads=re.compile(r"\d{5}"), code=True),
    Kind("postcode uk", _uk_postcodes, reads=UK_POSTCODE),
    Kind("postcode nl", _dutch_postcodes, reads=re.compile(r"\d{4} [A-Z]{2}"), code=True),
    Kind("postcode ca", _canadian_postcodes, reads=CANADIAN_POSTCODE, code=True),
    Kind("email", _emails, reads=EMAIL, words=True),
    Kind("street", _streets, reads=re.compile(r"\d{1,3} [A-Z][a-z]+ [A-Z][a-z]+"), words=True),
    Kind("product", _products, reads=re.compile(r"[A-Z][a-z]+ \d{3,4}"), words=True),
    Kind("city code", _city_codes, reads=re.compile(r"[A-Z][a-z]+-\d{1,2}"), words=True),
    Kind("city code accented", _choice_numbered(["München", "Zürich", "Göteborg", "Kraków", "Málaga"]), words=True),
    Kind("country", _choice(["GB", "DE", "FR", "NA", "US"]), words=True),
    # Dates and times.
    *[_date_kind(fmt) for fmt in LISTED_DATE_FORMATS],
    *[_date_kind(fmt) for fmt in OTHER_DATE_FORMATS],
    Kind("date m/d/Y unpadded", _unpadded("{month}/{day}/%Y"), reads=re.compile(r"[1-9]\d?/[1-9]\d?/\d{4}")),
    Kind("date d b Y unpadded", _unpadded("{day} %b %Y"), reads=re.compile(r"[1-9]\d? [A-Z][a-z]{2} \d{4}")),
    Kind("datetime offset", _offset_dated(" ", colon=True), reads="%Y-%m-%d %H:%M:%S%z", code=True),
    Kind("datetime offset iso", _offset_dated("T", colon=False), reads="%Y-%m-%dT%H:%M:%S%z", code=True),
    Kind("datetime utc z", _utc_z, reads="%Y-%m-%dT%H:%M:%SZ", code=True),
    Kind("time hh:mm", _times("%H:%M"), reads="%H:%M"),
    Kind("time hh:mm:ss", _times("%H:%M:%S"), reads="%H:%M:%S"),
    Kind("time 12h", _times("%I:%M %p"), reads="%I:%M %p"),
    Kind(
        "datetime milliseconds",
        _milliseconds("%Y-%m-%d %H:%M:%S.%f"),
        reads=re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}"),
        code=True,
    ),
    Kind("time milliseconds", _milliseconds("%H:%M:%S.%f"), reads=re.compile(r"\d{2}:\d{2}:\d{2}\.\d{3}"), code=True),
    Kind("datetime zoned", _zoned, csv=False),
    Kind("datetime naive", _naive),
    Kind("duration", _durations, reads=_is_duration),
    Kind("month starts", _monthly_series, calendar="month start", consecutive=True),
    Kind("month ends", _calendar_dates("ME", 480), calendar="month end"),
    Kind("weekly mondays", _calendar_dates("W-MON", 1500), calendar="Monday"),
    Kind("year starts", _calendar_dates("YS", 60), calendar="year start"),
    Kind("quarter starts text", _calendar_dates("QS", 200, "%Y-%m-%d"), reads="%Y-%m-%d", calendar="quarter start"),
    # One row per month or quarter, in order.
    Kind("quarter starts in a row", _consecutive_dates("QS"), calendar="quarter start", consecutive=True),
    Kind(
        "quarter starts in a row text",
        _consecutive_dates("QS", "%Y-%m-%d"),
        reads="%Y-%m-%d",
        calendar="quarter start",
        consecutive=True,
    ),
    Kind(
        "month starts in a row text",
        _consecutive_dates("MS", "%b %Y"),
        reads="%b %Y",
        calendar="month start",
        consecutive=True,
    ),
    Kind(
        "month ends in a row text",
        _consecutive_dates("ME", "%d %b %Y"),
        reads="%d %b %Y",
        calendar="month end",
        consecutive=True,
    ),
    # Numbers.
    Kind("whole with gaps", _whole_with_gaps, reads=_is_integer_text),
    Kind("nullable int", _nullable_ints, reads=_is_integer_text),
    Kind("whole floats with gaps", _whole_floats, reads=re.compile(r"\d+\.0")),
    Kind("float32 one decimal", _float32_one_decimal, reads=_is_number_text, decimals=True),
    Kind("price", _two_decimals, reads=_is_number_text, decimals=True),
    Kind("latitude", _coordinates, reads=_is_number_text, decimals=True),
    Kind("percentage", _percentages, reads=re.compile(r"\d{1,3}\.\d%"), decimals=True),
    Kind("currency", _currency, reads=re.compile(r"\$\d{1,3}(,\d{3})*\.\d{2}"), decimals=True),
    # Categories and flags.
    Kind("flag y/n", _choice(["Y", "N"]), words=True),
    Kind("flag yes/no", _choice(["yes", "no"]), words=True),
    Kind("flag true/false", _choice([True, False], dtype="bool")),
    Kind("flag TRUE/FALSE", _choice(["TRUE", "FALSE"]), words=True),
    Kind("flag with gaps", _choice([True, False, None], dtype="boolean")),
    Kind("group", _choice(["Group 1", "Group 2", "Group 3", "Group 10"]), words=True),
    Kind("size", _ordered_sizes, words=True),
    Kind("category", _choice(["red", "green", "blue"], dtype="category"), words=True),
    Kind("free text", _free_text, words=True),
    # Numbers with float noise (last, so that the other kinds keep their seeds).
    Kind("latitude with float noise", _coordinates_with_noise, reads=_is_number_text, most_decimals=True),
    # Numbers of which a handful need more decimals than the rest, and dotted day-first dates whose
    # days would read as months.
    Kind("latitude with a few long", _latitudes_with_a_few_long, reads=_is_number_text, most_decimals=True),
    Kind("whole with a few halves", _whole_with_a_few_halves, reads=re.compile(r"\d+\.0")),
    Kind("month starts dotted", _calendar_dates("MS", 240, "%d.%m.%Y"), reads=_on_the_first),
    # Ids and time axes that count up but for a few gaps, and numbers nearly all zero.
    Kind("id with a few gaps", _ids_with_a_few_gaps, reads=_is_integer_text, distinct=True),
    Kind("days with a few gaps", _days_with_a_few_gaps, reads="%Y-%m-%d", distinct=True),
    Kind("months with a few gaps", _months_with_a_few_gaps, calendar="month start", distinct=True),
    Kind("rain", _mostly_zeros, reads=_is_number_text, decimals=True, not_all_zero=True),
]
# Ids counting up from zeros, whose shared zeros leave no room for new ids beside the training ones.
KINDS += [
    Kind("counted id", _counted_ids, reads=re.compile(r"R2015-\d{6}"), code=True, distinct=True),
]


def corpus_frame(kinds: Sequence[Kind] = KINDS, rows: int = ROWS, seed: int = 48) -> pd.DataFrame:
    """The table of ``kinds``, one column each, every column from its own generator."""
    seeds = np.random.SeedSequence(seed).spawn(len(kinds))
    return pd.DataFrame({kind.name: kind.make(np.random.default_rng(s), rows) for kind, s in zip(kinds, seeds)})


def written(sr: pd.Series) -> pd.Series:
    """The texts of ``sr`` as a CSV file holds them, read back as texts ("" for missing)."""
    text = sr.to_frame().to_csv(index=False)
    return pd.read_csv(io.StringIO(text), dtype=str, keep_default_na=False).iloc[:, 0]


# --- the checks -------------------------------------------------------------------------------

_LETTERS = re.compile(r"[^\W\d_]+")
_SEPARATORS = re.compile(r"[\W_]")
_RUNS = re.compile(r"[^\W\d_]+|\d+|[\W_]")
_BLOCKS = re.compile(r"[^\W_]+|[\W_]")
_DECIMALS = re.compile(r"\.(\d+)")


def _reads(kind: Kind, text: str) -> bool:
    reads = kind.reads
    if isinstance(reads, str):
        try:
            datetime.strptime(text, reads)
        except ValueError:
            return False
        return True
    if isinstance(reads, re.Pattern):
        return reads.fullmatch(text) is not None
    assert reads is not None
    return bool(reads(text))


def _share(texts: Sequence[str], bad: Sequence[str]) -> str:
    shown = ", ".join(repr(t) for t in list(dict.fromkeys(bad))[:4])
    return f"{len(bad)} of {len(texts)} ({len(bad) / max(1, len(texts)):.0%}), e.g. {shown}"


def _decimals(text: str) -> int:
    found = _DECIMALS.search(text)
    return len(found.group(1)) if found else 0


def _runs(text: str) -> list[str]:
    return _RUNS.findall(text)


def _blocks(text: str) -> list[str]:
    return _BLOCKS.findall(text)


# A code keeps the characters every training value has at one place of a run while its format
# takes this many texts per distinct training value.
ROOM_PER_VALUE = 10
# Runs of letters of at most this many texts, fewer than one per two values, are words.
_MOST_WORDS = 20
_HEX = set(string.digits + "abcdefABCDEF")


def _run_room(run: Sequence[str], shared: dict[int, str], split: Callable[[str], list[str]]) -> tuple[int, bool, int]:
    """The texts a run of the training values' format takes, whether that is exact, and the class of its places.

    A run of one length takes, per place that varies, 10 digits, 26 letters of one case or
    16 hexadecimal digits (runs of letters and digits together, read as blocks): that
    number is its class, the texts a freed place adds. A run of words takes its words;
    any other run is counted as its distinct training texts at least. Their class is 0:
    they free no place.
    """
    texts = set(run)
    if len({len(text) for text in texts}) != 1:
        return len(texts), False, 0
    letters = all(text.isalpha() for text in texts)
    if letters and len(texts) <= _MOST_WORDS and 2 * len(texts) < len(run):
        return len(texts), True, 0
    varying = len(next(iter(texts))) - len(shared)
    if all(text.isdigit() for text in texts):
        size = 10
    elif letters:
        size = 26
    elif split is _blocks and all(set(text) <= _HEX for text in texts):
        size = 16
    else:
        return len(texts), varying == 0, 0
    return size**varying, True, size


def _freeing_order(shared: dict[int, str], length: int) -> list[int]:
    """The shared places of a run, in the order a format frees them for room.

    First those left of a varying place, by their distance to the next varying place to
    their right, then those right of the last varying place, the nearest first; of two
    as near, the later first.
    """
    varying = [j for j in range(length) if j not in shared]

    def key(j: int) -> tuple[int, int, int]:
        right = [v for v in varying if v > j]
        return (0, right[0] - j, -j) if right else (1, j - varying[-1], -j)

    return sorted(shared, key=key)


def _fixed_run_problems(train: Sequence[str], values: Sequence[str]) -> list[str]:
    """The characters that every training value has at one place of a run of one length, lost or kept in want of room.

    Compared where the training values share their number of runs (of letters, of
    digits, or one other character), else their number of blocks (of letters and digits
    together, between other characters), so that the hexadecimal groups of a UUID are
    blocks. A run of one length in every training value whose characters at some places
    are the same in every value must keep its length and those characters: a whole run
    such as the "INV" of "INV-00017", the "978" of an ISBN or the "+01:00" of datetimes
    in one offset, or single places such as the "0" of "2015-000001" ... "2015-021348",
    the "K" and "X" of "KAXB-12" or the "4" of a version-4 UUID. The single places are
    kept only while the format leaves room for ``ROOM_PER_VALUE`` times the distinct
    training values: where it does not ("C001" ... "C080", whose "0" leaves room for 100
    codes), they are freed one at a time, from the last run to the first, until it does;
    a freed place must then take several characters in the generated values (where the
    room is known exactly), and need not keep its character.
    """
    for split in (_runs, _blocks):
        pieces = [split(t) for t in train]
        if len({len(p) for p in pieces}) == 1:
            break
    else:
        return []
    fixed: dict[int, dict[int, str]] = {}  # run: its shared characters by place
    need = ROOM_PER_VALUE * len(set(train))
    room, exact, sizes = 1, True, {}
    for i, run in enumerate(zip(*pieces)):
        places = list(zip(*run)) if len({len(r) for r in run}) == 1 else []
        shared = {j: chars[0] for j, chars in enumerate(places) if len(set(chars)) == 1}
        if shared:
            fixed[i] = shared
        run_room, known, sizes[i] = _run_room(run, shared, split)
        room, exact = min(room * run_room, need), exact and known
    freed: dict[int, list[int]] = {}  # run: its places freed for room
    for i in sorted(fixed, reverse=True):
        length = len(pieces[0][i])
        if len(fixed[i]) == length or not sizes[i]:
            continue  # a whole run that every value shares, or words, stay
        for j in _freeing_order(fixed[i], length):
            if room >= need:
                break
            del fixed[i][j]
            freed.setdefault(i, []).append(j)
            room = min(room * sizes[i], need)
    shown = []
    for i, run in enumerate(zip(*pieces)):
        width = len(run[0]) if len({len(r) for r in run}) == 1 else 0
        shown.append("".join(fixed[i].get(j, "·") for j in range(width)) if fixed.get(i) else "…")
    problems = []
    fixed = {i: s for i, s in fixed.items() if s}
    length = {i: len(pieces[0][i]) for i in fixed}

    def lost(text: str) -> bool:
        found = split(text)
        if len(found) != len(pieces[0]):
            return True
        return any(len(found[i]) != length[i] or any(found[i][j] != c for j, c in s.items()) for i, s in fixed.items())

    bad = [t for t in values if lost(t)]
    if bad:
        problems.append(
            f"lose the characters {''.join(shown)!r} that every training value holds: " + _share(values, bad)
        )
    if exact:  # the room is known: the freed places must take several characters
        found = [piece for piece in map(split, values) if len(piece) == len(pieces[0])]
        for i, places in freed.items():
            for j in places:
                taken = {piece[i][j] for piece in found if len(piece[i]) > j}
                if len(taken) < 2:
                    problems.append(
                        f"no room beside the {len(set(train))} training values: place {j} of {pieces[0][i]!r} is "
                        f"{''.join(taken)!r} in every value, where ten times their number needs it free"
                    )
    return problems


# Whether a date (at midnight) is a point of a calendar grid.
_CALENDARS: dict[str, Callable[[pd.Timestamp], bool]] = {
    "year start": lambda t: t.month == 1 and t.day == 1,
    "quarter start": lambda t: t.month % 3 == 1 and t.day == 1,
    "month start": lambda t: t.day == 1,
    "month end": lambda t: (t + timedelta(days=1)).day == 1,
    "Monday": lambda t: t.weekday() == 0,
}


def _calendar_problems(grid: str, train: Sequence[str], values: Sequence[str]) -> list[str]:
    """Generated dates off the calendar ``grid`` that every training date lies on, or outside the training span."""
    on_grid = _CALENDARS[grid]
    dates = [pd.Timestamp(t) for t in train]
    assert all(d == d.normalize() and on_grid(d) for d in dates), f"the training dates are not all on {grid}s"
    read = {t: pd.to_datetime(t, errors="coerce") for t in set(values)}
    problems = []
    off = [t for t in values if pd.isna(read[t]) or read[t] != read[t].normalize() or not on_grid(read[t])]
    if off:
        problems.append(f"off the {grid} grid of every training date: " + _share(values, off))
    outside = [t for t in values if not (pd.isna(read[t]) or min(dates) <= read[t] <= max(dates))]
    if outside:
        problems.append(
            f"outside the training dates {min(dates):%Y-%m-%d} to {max(dates):%Y-%m-%d}: " + _share(values, outside)
        )
    return problems


# The calendar grids as pandas' date offsets.
_CALENDAR_FREQUENCIES = {
    "year start": "YS",
    "quarter start": "QS",
    "month start": "MS",
    "month end": "ME",
    "Monday": "W-MON",
}


def _consecutive_problems(grid: str, fmt: str | None, train: Sequence[str], values: Sequence[str]) -> list[str]:
    """Generated dates other than, row by row, the consecutive points of ``grid`` from the earliest training date.

    The texts are read in ``fmt`` when given.
    """

    def read(text: str) -> pd.Timestamp:
        return pd.to_datetime(text, format=fmt, errors="coerce")

    dates = sorted(read(t) for t in train)
    frequency = _CALENDAR_FREQUENCIES[grid]
    assert dates == list(pd.date_range(dates[0], periods=len(dates), freq=frequency)), (
        f"the training dates are not consecutive {grid}s"
    )
    expected = pd.date_range(dates[0], periods=len(values), freq=frequency)
    bad = [t for t, e in zip(values, expected) if read(t) != e]
    if not bad:
        return []
    shown = f"not the consecutive {grid}s from {dates[0]:%Y-%m-%d} in row order ({len(set(values))} distinct): "
    return [shown + _share(values, bad)]


def text_problems(kind: Kind, train: pd.Series, out: pd.Series) -> list[str]:
    """What a user finds wrong in the generated texts ``out`` of ``kind``, learned from the texts ``train``.

    Both are texts as a CSV file holds them, "" for a missing value. Each problem is one
    line with the share of values it touches and a few of them.
    """
    problems = []
    train_values = [t for t in train if t != ""]
    values = [t for t in out if t != ""]
    if not values:
        return ["no value generated"]
    if len(train_values) == len(train) and len(values) < len(out):
        problems.append(f"missing values where training has none: {len(out) - len(values)} of {len(out)}")
    if kind.reads is not None:
        bad = [t for t in values if not _reads(kind, t)]
        if bad:
            problems.append("do not read as their kind: " + _share(values, bad))
    if kind.code:
        lengths = {len(t) for t in train_values}
        if len(lengths) == 1:
            (length,) = lengths
            bad = [t for t in values if len(t) != length]
            if bad:
                problems.append(f"length other than the {length} of every training value: " + _share(values, bad))
        skeletons = {"".join(_SEPARATORS.findall(t)) for t in train_values}
        if len(skeletons) == 1:
            (skeleton,) = skeletons
            bad = [t for t in values if "".join(_SEPARATORS.findall(t)) != skeleton]
            if bad:
                problems.append(
                    f"separators other than the {skeleton!r} of every training value: " + _share(values, bad)
                )
        problems.extend(_fixed_run_problems(train_values, values))
    if kind.words:
        vocabulary = {w for t in train_values for w in _LETTERS.findall(t)}
        bad = [t for t in values if not set(_LETTERS.findall(t)) <= vocabulary]
        if bad:
            problems.append(f"words outside the {len(vocabulary)} of the training values: " + _share(values, bad))
    if kind.distinct and len(set(train_values)) == len(train_values) == len(train):
        distinct = len(set(values))
        if distinct < len(values):
            problems.append(f"not all distinct: {distinct} distinct values in {len(values)}")
    if kind.training_values:
        allowed = Counter(train_values)
        if len(values) <= len(train_values):
            given: Counter[str] = Counter()
            bad = [t for t in values if given.update([t]) or given[t] > allowed[t]]
            if bad:
                problems.append("not the training values, each no more often than in training: " + _share(values, bad))
        repeats, trained = len(values) - len(set(values)), len(train_values) - len(allowed)
        if len(values) > len(train_values) and repeats > trained + len(values) - len(train_values):
            problems.append(
                f"repeats more than training: {repeats} of {len(values)} values repeat an earlier one "
                f"({repeats / len(values):.0%}), {trained} of the {len(train_values)} training values"
            )
    if kind.decimals:
        most = max(_decimals(t) for t in train_values)
        bad = [t for t in values if _decimals(t) > most]
        if bad:
            problems.append(f"more decimals than the {most} of the training values: " + _share(values, bad))
    if kind.calendar is not None:
        problems.extend(_calendar_problems(kind.calendar, train_values, values))
    if kind.consecutive:
        assert kind.calendar is not None, "consecutive dates need their calendar grid"
        fmt = kind.reads if isinstance(kind.reads, str) else None
        problems.extend(_consecutive_problems(kind.calendar, fmt, train_values, list(out)))
    if kind.not_all_zero and all(Decimal(t) == 0 for t in values):
        rare = sum(Decimal(t) != 0 for t in train_values)
        problems.append(f"all {len(values)} zero, where {rare} of the {len(train_values)} training values are not")
    if kind.most_decimals:
        needed = sorted(_decimals(t) for t in train_values)
        most = needed[int(np.ceil(0.99 * len(needed))) - 1]
        bad = [t for t in values if _decimals(t) > most]
        if bad:
            shown = f"more decimals than the {most} that 99% of the training values need: "
            problems.append(shown + _share(values, bad))
    return problems
