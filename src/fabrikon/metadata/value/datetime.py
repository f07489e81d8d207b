"""Column metas of dates, times and durations, and the date helpers ``get_date_format`` and ``to_naive_utc``.

``DateTime`` describes a column of points in time: dates and times of day written as
text (with the format they are written in, the C library's flags of strftime included),
naive datetimes, and datetimes with a time zone (held as naive UTC). Its unit meta is a
``TimeDelta``, the meta of a column of durations.
"""

from __future__ import annotations

import re
import warnings
from collections.abc import Sequence
from typing import Any, Self

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from fabrikon.metadata.base import Affine, ColumnConversion, Scale, ValueMeta
from fabrikon.util.typecheck import typechecked

__all__ = [
    "DateTime",
    "BusDateTime",
    "TimeDelta",
    "get_date_format",
    "parse_date_texts",
    "parse_datetimes",
    "reading_format",
    "to_naive_utc",
]

# Formats tried after pandas' guesses, day-first and month-first forms both present.
_CANDIDATE_FORMATS = (
    "%Y-%m-%d",
    "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M:%S.%f",
    "%Y-%m-%dT%H:%M:%S.%f",
    "%Y-%m-%d %H:%M",
    "%Y-%m-%dT%H:%M:%S%z",
    "%Y/%m/%d",
    "%d/%m/%Y",
    "%m/%d/%Y",
    "%d-%m-%Y",
    "%m-%d-%Y",
    "%d.%m.%Y",
    "%d/%m/%Y %H:%M",
    "%m/%d/%Y %H:%M",
    "%d/%m/%Y %H:%M:%S",
    "%m/%d/%Y %H:%M:%S",
    "%d %b %Y",
    "%d %B %Y",
    "%b %d, %Y",
    "%B %d, %Y",
    "%d/%m/%y",
    "%m/%d/%y",
)
_SAMPLE = 20
# Distinct texts a format is probed on before it is tried on all of them.
_PROBE = 200

# Names that a date text may hold, in English (pandas reads these whatever the locale).
_MONTH_ABBR = ("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec")
_MONTH_NAMES = (
    "january",
    "february",
    "march",
    "april",
    "may",
    "june",
    "july",
    "august",
    "september",
    "october",
    "november",
    "december",
)
_DAY_ABBR = ("mon", "tue", "wed", "thu", "fri", "sat", "sun")
_DAY_NAMES = ("monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday")
# A time of day: hours and minutes, seconds, fractions of a second.
_TIME = re.compile(r"(?<!\d)\d{1,2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?!\d)")
# A zone offset (or Z) that ends a text holding a time of day, with an optional space before it.
_OFFSET_END = re.compile(r"(?<=\d)( ?)(Z|[+-]\d{2}:?\d{2})$")
_TOKENS = re.compile(r"\d+|[A-Za-z]+|[^\dA-Za-z]+")
# The orders in which a date's numbers may be written without month names: month first,
# then day first (as pandas guesses), then the year first.
_NUMERIC_ORDERS = (("%m", "%d", "Y"), ("%d", "%m", "Y"), ("Y", "%m", "%d"))


# The flags of the C library's strftime that a format may hold to write its texts as a
# column writes them: "%-d" a number without its leading zero, "%^b" a name in capitals,
# "%P" "am"/"pm" in small letters; and two written here, not by the C library: "%:z" an
# offset with a colon ("+01:00") and "%3f" a fraction of a second in that many digits
# (1 to 9; "%f" writes six). The reader knows none of them; it reads each as the plain directive.
_DIRECTIVE = re.compile(r"%([-^:1-9]?)(.)", re.DOTALL)


@typechecked
def reading_format(date_format: str) -> str:
    """``date_format`` as pandas' reader takes it: the writing flags ("%-d", "%^b", "%P", "%:z", "%3f") as
    plain directives.

    A format without them is returned as it is.
    """

    def plain(match: re.Match[str]) -> str:
        flag, letter = match.groups()
        if flag == "" and letter == "P":
            return "%p"
        if (flag == ":" and letter != "z") or (flag.isdigit() and letter != "f"):
            return match.group()
        return "%" + letter

    return _DIRECTIVE.sub(plain, date_format) if "%" in date_format else date_format


@typechecked
def parse_date_texts(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` read as datetimes under ``date_format``; unreadable texts become missing values.

    Values in several time zones (or offsets) are read as UTC rather than lost. The
    writing flags of a format ("%-d", "%^b", "%P", "%:z", "%3f") are read as their plain directives.
    """
    if date_format is not None:
        date_format = reading_format(date_format)
    utc = date_format is not None and "%z" in date_format
    parsed = pd.to_datetime(sr, format=date_format, errors="coerce", utc=utc)
    if date_format is None and parsed.isna().sum() > sr.isna().sum():
        as_utc = pd.to_datetime(sr, format=date_format, errors="coerce", utc=True)
        if as_utc.isna().sum() < parsed.isna().sum():
            return as_utc
    return parsed


def get_date_format(sr: pd.Series) -> str | None:
    """The format under which the non-missing texts of ``sr`` read as dates, or None.

    The formats pandas guesses from a few values are tried first (month first, then
    day first, but day first for dates written with dots: "01.07.1967" is 1 July), then a
    list of common formats, then the formats the shape of those
    values allows (month and day names, two-digit years, any separators); the first
    under which all texts parse is returned, else the one under which most parse. None
    is returned when the series holds something other than texts or no text reads as a
    date under any of them (pandas' ``to_datetime`` then infers the format itself). When
    every text ends with the same zone offset, the format writes that offset as it
    stands ("+01:00") in place of "%z". A format that reads every text also writes them
    as they are written, with the C library's flags where every text agrees: "%-d" (and
    "%-m", "%-H", "%-I") for numbers without a leading zero, "%^b" (and "%^B", "%^a",
    "%^A") for names in capitals, "%P" for "am" and "pm", "%:z" for offsets written
    "+01:00", and "%3f" for fractions of a second all written in three digits (or
    another number but six); the reader takes each as its plain directive (``reading_format``).
    """
    values = sr.dropna()
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    texts = values.astype(str).str.strip()
    formats = _formats_to_try(texts)
    date_format = _format_of_all(texts, formats)
    if date_format is not None:
        return _as_written(texts, date_format)
    best, best_count = None, 0
    for date_format in formats:
        count = int(parse_date_texts(texts, date_format).notna().sum())
        if count == len(texts):
            return _as_written(texts, date_format)
        if count > best_count:
            best, best_count = date_format, count
    return best


def _formats_to_try(texts: pd.Series) -> list[str]:
    """The formats to try on ``texts``, from their first texts.

    First the formats pandas guesses (month first, then day first), then the common ones,
    then those that the shape of each first text allows (``_shaped_formats``), which
    cover the forms pandas does not guess, such as "19-Sep-03" or "19.09.03". Dotted dates
    are tried day first (``_day_first_when_dotted``).
    """
    first = texts.iloc[:_SAMPLE].drop_duplicates()
    guesses: list[str] = []
    with warnings.catch_warnings():
        # pandas warns when a guess contradicts the day-first flag; both orders are tried anyway.
        warnings.simplefilter("ignore", UserWarning)
        for text in first:
            for dayfirst in (False, True):
                guess = guess_datetime_format(text, dayfirst=dayfirst)
                if guess is not None and guess not in guesses:
                    guesses.append(guess)
    formats = [*guesses, *(f for f in _CANDIDATE_FORMATS if f not in guesses)]
    for text in first:
        formats += [f for f in _shaped_formats(text) if f not in formats]
    return _day_first_when_dotted(formats)


# A month, then a day, then a year, with dots between them ("%m.%d.%Y", "%m.%d.%y").
_DOTTED_MONTH_FIRST = re.compile(r"%m\.%d\.(?=%[Yy])")


def _day_first_when_dotted(formats: list[str]) -> list[str]:
    """``formats`` with the day-first form of each dotted month-first one ("%d.%m.%Y") just before it.

    Dates written with dots between day, month and year are day first wherever they are
    written so: where both forms read every text (every day at most 12, as on month
    starts), the day-first one is taken. Texts that only the month-first form reads are
    still read by it. Other separators keep the order they are tried in.
    """
    ordered: list[str] = []
    for date_format in formats:
        day_first = _DOTTED_MONTH_FIRST.sub("%d.%m.", date_format)
        if day_first != date_format and day_first not in ordered:
            ordered.append(day_first)
        if date_format not in ordered:
            ordered.append(date_format)
    return ordered


def _name_directive(word: str) -> str | None:
    """The directive of a month name, a day name or a half of the day, in any case; else None."""
    lower = word.lower()
    for names, directive in (
        (_MONTH_ABBR, "%b"),
        (_MONTH_NAMES, "%B"),
        (_DAY_ABBR, "%a"),
        (_DAY_NAMES, "%A"),
        (("am", "pm"), "%p"),
    ):
        if lower in names:
            return directive
    return None


def _literal(text: str) -> str:
    return text.replace("%", "%%")


def _shaped_formats(text: str) -> list[str]:
    """The formats that the shape of one text allows, most likely first; empty when it is no date.

    The text is cut into runs of digits, of letters and of other characters. Letters
    must be month or day names (or AM/PM, or the "T" between a date and its time); one
    time of day ("8:05", "08:05:59", "08:05:59.123") may follow or precede the date, and
    a zone offset may end the text. The date's numbers are a year of four digits or two,
    a month when no month name is written, and a day: every order in which they may
    stand is given. Whether a format reads the whole column is for the caller to try.
    """
    text = text.strip()
    offset = ""
    match = _OFFSET_END.search(text)
    if match is not None and _TIME.search(text[: match.start()]):
        offset = match.group(1) + "%z"
        text = text[: match.start()]
    times = list(_TIME.finditer(text))
    if len(times) > 1:
        return []
    clock = None
    if times:
        clock = times[0]
        text = text[: clock.start()] + "\0" + text[clock.end() :]
    half_day = False
    names: list[str] = []
    numbers = 0
    pieces: list[str] = []  # directives, "#" for a number of the date, literal text
    for token in _TOKENS.findall(text):
        if token.isdigit():
            if len(token) not in (1, 2, 4):
                return []
            pieces.append("#" + token)
            numbers += 1
        elif token.isalpha() and token.isascii():
            directive = _name_directive(token)
            if directive is None:
                if token != "T" or clock is None:
                    return []
                pieces.append("T")
                continue
            half_day = half_day or directive == "%p"
            names.append(directive)
            pieces.append(directive)
        elif "\0" in token:
            before, after = token.split("\0")
            pieces += [_literal(before), "\0", _literal(after)]
        else:
            pieces.append(_literal(token))
    if names.count("%p") > int(clock is not None) or sum(d in ("%b", "%B") for d in names) > 1:
        return []
    if clock is not None:
        hours = "%I" if half_day else "%H"
        fields = clock.group().split(":")
        written = [hours, "%M", "%S"][: len(fields)]
        time_format = ":".join(written) + (".%f" if "." in fields[-1] else "")
        pieces = [time_format if piece == "\0" else piece for piece in pieces]
    month_named = any(d in ("%b", "%B") for d in names)
    widths = [len(piece) - 1 for piece in pieces if piece.startswith("#")]
    if not widths and clock is not None:
        # A time of day alone ("14:35", "02:35 PM"): no name but the half of the day.
        return ["".join(pieces) + offset] if set(names) <= {"%p"} else []
    if month_named and widths == [2] and not re.search(r"%[bB][^\s#]+#", "".join(pieces)):
        # "Mar 15" and "15-Mar" are days of March more often than March 2015; "Mar-15" is the month.
        return []
    results = []
    for order in _date_orders(widths, month_named):
        directives = iter(order)
        results.append("".join(next(directives) if p.startswith("#") else p for p in pieces) + offset)
    if re.search(r"(?i)(?<![a-z])may(?![a-z])", text):
        # "May" is the abbreviated and the full name alike: the column's other months tell which.
        results += [f.replace("%b", "%B") for f in results]
    return results


def _date_orders(widths: list[int], month_named: bool) -> list[tuple[str, ...]]:
    """The directives the date's numbers of these ``widths`` may stand for, one tuple per order."""
    if month_named:
        shapes: list[tuple[str, ...]] = [("Y",)] if len(widths) == 1 else [("%d", "Y"), ("Y", "%d")]
    elif len(widths) == 3:
        shapes = list(_NUMERIC_ORDERS)
    elif len(widths) == 2 and 4 in widths:
        shapes = [("Y", "%m"), ("%m", "Y")]  # a month of a year: the year written whole
    else:
        return []
    orders = []
    for shape in shapes:
        if len(shape) != len(widths):
            continue
        order = []
        for directive, width in zip(shape, widths, strict=True):
            if directive == "Y":
                directive = {4: "%Y", 2: "%y"}.get(width, "")
            elif width > 2:
                directive = ""
            order.append(directive)
        if all(order):
            orders.append(tuple(order))
    return orders


def _with_own_offset(texts: pd.Series, date_format: str | None) -> str | None:
    """``date_format`` with its closing "%z" written as the one offset that every text ends with, if they share one.

    The texts are then read as the times they write, and written again with their own
    offset in its own form ("+01:00", "+0100" or "Z"), not converted to UTC. Texts in
    several offsets keep "%z" (and are read as UTC).
    """
    if date_format is None or not date_format.endswith("%z") or len(texts) == 0:
        return date_format
    offsets = texts.str.extract(_OFFSET_END, expand=True)[1]
    if offsets.isna().any() or offsets.nunique() != 1:
        return date_format
    return date_format[: -len("%z")] + _literal(offsets.iloc[0])


def _as_written(texts: pd.Series, date_format: str) -> str:
    """``date_format``, which reads every one of ``texts``, in the form they are written in.

    One zone offset shared by every text is written as it stands (``_with_own_offset``);
    then the writing flags that every text agrees with are set (``_with_written_flags``).
    """
    own = _with_own_offset(texts, date_format)
    return date_format if own is None else _with_written_flags(texts, own)


# The texts a directive stands for when the way it is written is to be found: numbers that
# may go without their leading zero, names that may be written in capitals, the half of the
# day, zone offsets. Other directives stand for what they may match.
_FLAGGED_FIELDS = {
    "d": r"\d{1,2}",
    "m": r"\d{1,2}",
    "H": r"\d{1,2}",
    "I": r"\d{1,2}",
    "b": r"[^\W\d_]+",
    "B": r"[^\W\d_]+",
    "a": r"[^\W\d_]+",
    "A": r"[^\W\d_]+",
    "p": r"[AaPp][Mm]",
    "z": r"Z|[+-]\d{2}:?\d{2}",
    "f": r"\d{1,9}",
}
_OTHER_FIELDS = {"Y": r"[+-]?\d{4}", "y": r"\d{2}", "M": r"\d{2}", "S": r"\d{2}"}
_NUMBER_DIRECTIVES = frozenset("dmHIYyMSf")


def _with_written_flags(texts: pd.Series, date_format: str) -> str:
    """``date_format`` with the writing flags that every one of ``texts`` agrees with.

    A day, month or hour written without its leading zero wherever it has one digit
    ("1/9/2011"; never "01") gets "-" ("%-d", "%-m", "%-H", "%-I"); a month or day name
    written in capitals wherever it stands ("19-SEP-03") gets "^" ("%^b"); "am" and "pm"
    in small letters become "%P"; offsets all written with a colon ("+01:00") become "%:z";
    fractions of a second all written in one number of digits other than six ("07.250")
    become "%3f" (with that number).
    A field that no text tells about, that some texts write one way and others the other,
    or that touches another number without a separator, keeps its plain directive; so does
    the whole format when a text does not read as its fields, or when it holds flags already.
    """
    # (directive letter or "", the piece as the format writes it)
    pieces: list[tuple[str, str]] = []
    position = 0
    for match in _DIRECTIVE.finditer(date_format):
        if match.start() > position:
            pieces.append(("", date_format[position : match.start()]))
        flag, letter = match.groups()
        if flag:
            return date_format
        pieces.append(("" if letter == "%" else letter, match.group()))
        position = match.end()
    if position < len(date_format):
        pieces.append(("", date_format[position:]))
    flagged = [i for i, (letter, _) in enumerate(pieces) if letter in _FLAGGED_FIELDS]
    if not flagged:
        return date_format
    regex = []
    for i, (letter, piece) in enumerate(pieces):
        if not letter:
            literal = "%" if piece == "%%" else piece
            regex.append(r"\s+" if literal.isspace() else re.escape(literal))
        elif i in flagged:
            regex.append(f"({_FLAGGED_FIELDS[letter]})")
        else:
            regex.append(f"(?:{_OTHER_FIELDS.get(letter, '.+?')})")
    matcher = re.compile("".join(regex), re.IGNORECASE)
    letters = [pieces[i][0] for i in flagged]
    # Per flagged field: whether the texts so far agree with its flag; a number's field also
    # needs one text that writes it with one digit.
    agree = [not (pieces[i][0] in "dmHI" and _touches_a_number(pieces, i)) for i in flagged]
    single = [False] * len(flagged)
    digits = [0] * len(flagged)  # a fraction's digits, as the first text writes them
    for text in pd.unique(texts.to_numpy(dtype=object)):
        found = matcher.fullmatch(str(text).strip())
        if found is None:
            return date_format
        for k, field in enumerate(found.groups()):
            if not agree[k]:
                continue
            letter = letters[k]
            if letter in "dmHI":
                agree[k] = not (len(field) == 2 and field[0] == "0")
                single[k] = single[k] or len(field) == 1
            elif letter in "bBaA":
                agree[k] = field.isupper()
            elif letter == "p":
                agree[k] = field in ("am", "pm")
            elif letter == "f":
                digits[k] = digits[k] or len(field)
                agree[k] = len(field) == digits[k]
            else:  # "z"
                agree[k] = len(field) == 6 and field[3] == ":"
        if not any(agree):
            return date_format
    written = [piece for _, piece in pieces]
    for k, i in enumerate(flagged):
        letter = letters[k]
        if not agree[k] or (letter in "dmHI" and not single[k]) or (letter == "f" and digits[k] == 6):
            continue
        if letter == "f":
            written[i] = f"%{digits[k]}f"
            continue
        written[i] = {"p": "%P", "z": "%:z"}.get(letter, ("%-" if letter in "dmHI" else "%^") + letter)
    return "".join(written)


def _touches_a_number(pieces: list[tuple[str, str]], i: int) -> bool:
    """Whether the piece ``i`` stands next to another number directive, no separator between them."""
    return any(0 <= j < len(pieces) and pieces[j][0] in _NUMBER_DIRECTIVES for j in (i - 1, i + 1))


def _format_of_all(texts: pd.Series, formats: list[str]) -> str | None:
    """The first of ``formats`` under which every one of ``texts`` parses, or None.

    Each distinct text is read once. A format is first probed on a spread sample of
    them and confirmed on all only when the whole sample parses: a format that fails
    on part of the texts fails on all of them, so the answer is that of trying every
    format on every text.
    """
    distinct = pd.Series(pd.unique(texts.to_numpy(dtype=object)), dtype=object)
    probe = distinct.iloc[:: max(1, len(distinct) // _PROBE)]
    for date_format in formats:
        if parse_date_texts(probe, date_format).notna().all() and parse_date_texts(distinct, date_format).notna().all():
            return date_format
    return None


@typechecked
def parse_datetimes(sr: pd.Series, date_format: str | None) -> pd.Series:
    """``sr`` as naive UTC datetimes: texts read under ``date_format``, unreadable ones missing."""
    if not pd.api.types.is_datetime64_any_dtype(sr.dtype):
        sr = parse_date_texts(sr, date_format)
    return to_naive_utc(sr)


def to_naive_utc(sr: pd.Series) -> pd.Series:
    """``sr`` with time-zone-aware datetimes converted to UTC and their zone removed.

    A series without a time zone is returned unchanged (the same object).
    """
    if isinstance(sr.dtype, pd.DatetimeTZDtype):
        return sr.dt.tz_convert("UTC").dt.tz_localize(None)
    return sr


def looks_like_dates(sr: pd.Series) -> str | None:
    """The format of a text column whose every text is a date or a time of day in that one format, else None.

    A date has a year and a month; a time of day is hours and minutes as a clock writes
    them ("14:35", "14:35:07", "02:35 PM"), with no date, and is read on 1 January 1900.
    Texts made of digits alone (codes, numbers) are neither. Month and day names are read
    as such ("19-Sep-03" is "%d-%b-%y"); the formats are found as ``get_date_format``
    finds them, in the form the texts are written in: one zone offset shared by every
    text as it stands, and the writing flags every text agrees with ("%-d", "%^b", ...).
    """
    # Each distinct text is looked at once: every test below is over all texts or any.
    values = pd.Series(pd.unique(sr.dropna().to_numpy(dtype=object)), dtype=object)
    if len(values) == 0 or not all(isinstance(v, str) for v in values):
        return None
    if values.str.fullmatch(r"\s*[+-]?\d+(\.\d*)?\s*").any():
        return None
    # Every text must read as a date: only a format that reads them all is of interest, and
    # get_date_format gives the first such format.
    texts = values.astype(str).str.strip()
    # Guessed from the first rows, as get_date_format guesses.
    first_rows = sr.dropna().iloc[:_SAMPLE].astype(str).str.strip()
    date_format = _format_of_all(texts, _formats_to_try(first_rows))
    if date_format is None:
        return None
    if not _is_date(date_format) and not (_is_time_of_day(date_format) and texts.str.fullmatch(_CLOCK_TEXT).all()):
        return None
    date_format = _as_written(texts, date_format)
    return date_format if parse_date_texts(values, date_format).notna().all() else None


def _is_date(date_format: str) -> bool:
    """Whether ``date_format`` writes a year and a month."""
    return re.search("%[Yy]", date_format) is not None and re.search("%[mbB]", date_format) is not None


# A time of day as clocks write it: minutes (and seconds) of two digits, then maybe the half
# of the day and a zone offset ("9:05", "14:35:07.250", "02:35 PM", "14:35+01:00").
_CLOCK_TEXT = re.compile(r"\d{1,2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?: ?[AaPp][Mm])?(?: ?(?:Z|[+-]\d{2}:?\d{2}))?")
_DATE_DIRECTIVES = re.compile(r"%[-^]?[YyGmbBhdejaAuwUWVxcDFsC]")


def _is_time_of_day(date_format: str) -> bool:
    """Whether ``date_format`` writes a time of day alone: hours and minutes (seconds too, maybe), no date."""
    return (
        re.search("%[HI]", date_format) is not None
        and "%M" in date_format
        and _DATE_DIRECTIVES.search(date_format) is None
    )


class TimeDelta(ColumnConversion, Scale[np.timedelta64]):
    """Meta of a column of durations (held as ``timedelta64[ns]``); also the unit meta of a ``DateTime``.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct durations, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring durations, if already known.
    """

    dtype: str = "timedelta64[ns]"

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as durations; unreadable values become missing."""
        return pd.to_timedelta(df[self.name], errors="coerce").to_frame()


class DateTime(ColumnConversion, Affine[np.datetime64]):
    """Meta of a column of points in time, held as naive ``datetime64[ns]``.

    Datetimes with a zone, and texts in several zone offsets, are held in UTC; texts that
    all end with one offset are held as the times they write, their ``date_format``
    holding that offset as written. Times of day written alone are held on 1 January
    1900, and written back as times of day.

    Args:
        name: The column name.
        children: Child metas, if any.
        categories: The distinct datetimes, if already known.
        nan_freq: The share of missing values, if already known.
        num_rows: The number of rows seen, if known.
        unit_meta: The meta of the gaps between neighbouring datetimes, if already known.
        date_format: The format of the column's date texts; found from the column when
            None and the column holds texts.
        time_zone: The time zone of a column of zoned datetimes (not texts), learned when
            extracted: "UTC" for values in several zones; None for naive datetimes and texts.

    Raises:
        TypeError: an argument is not of exactly its annotated built-in type.
    """

    dtype: str = "datetime64[ns]"

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.datetime64] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: TimeDelta | None = None,
        date_format: str | None = None,
        time_zone: str | None = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
        )
        self.date_format = date_format
        self.time_zone = time_zone

    def _convert(self, df: pd.DataFrame) -> pd.DataFrame:
        """The column read as datetimes; texts are read with ``date_format`` (found when None).

        The zone of zoned datetimes (given as such, or as objects) is kept in ``time_zone``.
        """
        sr = df[self.name]
        if not pd.api.types.is_datetime64_any_dtype(sr.dtype) and self.date_format is None:
            self.date_format = get_date_format(sr)
        if not pd.api.types.is_datetime64_any_dtype(sr.dtype):
            sr = parse_date_texts(sr, self.date_format)
            if self.date_format is not None:  # texts: written back in their format, offsets included
                sr = to_naive_utc(sr)
        if isinstance(sr.dtype, pd.DatetimeTZDtype):
            self.time_zone = str(sr.dtype.tz)
        return to_naive_utc(sr).astype(self.dtype).to_frame()

    def _create_unit_meta(self) -> TimeDelta:
        return TimeDelta(f"{self.name}'", unit_meta=TimeDelta(f"{self.name}''"))

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of an affine meta plus "date_format"."""
        d = super().to_dict()
        d.update(date_format=self.date_format)
        if self.time_zone is not None:
            d.update(time_zone=self.time_zone)
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Self:
        """Rebuild the meta, with its unit metas and date format, from its dict form."""
        meta = super().from_dict(d)
        meta.date_format = d.get("date_format")
        meta.time_zone = d.get("time_zone")
        return meta


class BusDateTime(DateTime):
    """Meta of business dates: a ``DateTime`` with the opening hours ``hours_min`` to ``hours_max`` (or None)."""

    @typechecked
    def __init__(
        self,
        name: str,
        children: Sequence[ValueMeta] | None = None,
        categories: Sequence[np.datetime64] | None = None,
        nan_freq: float | None = None,
        num_rows: int | None = None,
        unit_meta: TimeDelta | None = None,
        date_format: str | None = None,
        hours_min: int | None = None,
        hours_max: int | None = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            unit_meta=unit_meta,
            date_format=date_format,
        )
        self.hours_min = hours_min
        self.hours_max = hours_max

    @typechecked
    def to_dict(self) -> dict[str, object]:
        """The dict form of a ``DateTime`` plus "hours_min" and "hours_max"."""
        d = super().to_dict()
        d.update(hours_min=self.hours_min, hours_max=self.hours_max)
        return d

    @classmethod
    @typechecked
    def from_dict(cls, d: dict[str, Any]) -> Self:
        """Rebuild the meta, with its opening hours, from its dict form."""
        meta = super().from_dict(d)
        meta.hours_min = d.get("hours_min")
        meta.hours_max = d.get("hours_max")
        return meta
