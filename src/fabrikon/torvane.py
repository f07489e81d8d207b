"""The ``synthesize`` console command: a CSV file in, a synthetic CSV file (or standard output) out.

``synthesize data.csv -g cfg.yaml`` writes a starting configuration derived from the
table. ``synthesize data.csv [-c cfg.yaml] [-n rows] [-s steps] [-o out.csv]`` reads
the configuration, lets the command-line values override it, prints a banner and the
parameters in use, hands learning and synthesis to ``fabrikon.api`` and writes the
synthetic rows as CSV. When the CSV goes to standard output, every message and the
progress of learning and synthesis go to standard error, so the output can be piped.

Files are handled carefully: configurations are read with YAML's safe loader and
written with plain types only; the output never replaces the input table or the
configuration; it is written to a temporary file beside the destination and renamed
into place, so a failed run leaves no half-written CSV. The parameter listing hides
the keys, seeds and mappings of masks. The input is read as comma-separated text with
no index column: a header in another separator, and rows with more fields than the
header (but for an empty field ending every data row), are refused, and the header's
names are kept as written, an empty one too. The table keeps its texts: codes that pandas
would read as numbers ("02134") are read as text, and texts it would take for missing
are values where they fit their column ("NA" among country codes; ``read_csv_table``);
whole numbers are written whole ("13", not "13.0") and booleans in their own texts
("TRUE") where the input writes them so.

The configuration is checked before the table is read, and the columns it names are
checked against the table after; all problems are reported together in one error.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import os
import platform
import re
import sys
import tempfile
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TextIO

import numpy as np
import pandas as pd
import yaml

import fabrikon
from fabrikon import api
from fabrikon.metadata import Affine, Meta
from fabrikon.metadata.value import JSON, DateTime, OrderedString, String, TimeDelta
from fabrikon.metadata.value.continuous import written_decimals
from fabrikon.util.colours import C1, C2, C3, C4, C5, RE
from fabrikon.util.saved import plain_value
from fabrikon.util.typecheck import typechecked

__all__ = [
    "synthesize",
    "parse_args",
    "get_params",
    "print_params",
    "print_banner",
    "generate_config_and_save",
    "generate_config",
    "read_and_validate_config",
]

#: Fewest terminal columns for which the full banner is printed.
_MIN_TERMINAL_WIDTH = 75

_ASCII_BANNER = "\n".join(
    [
        "",
        r"  __        _          _  _               _      " + C2 + r" ___  ___   _  __" + RE,
        r" / _| __ _ | |__  _ _ (_)| |__ ___  _ _  ( )___  " + C3 + r"/ __||   \ | |/ /  " + RE,
        r"|  _|/ _` || '_ \| '_|| || / // _ \| ' \ |/(_-<  " + C4 + r"\__ \| |) || ' <   " + RE,
        r"|_|  \__,_||_.__/|_|  |_||_\_\\___/|_||_|  /__/  " + C5 + r"|___/|___/ |_|\_\  " + RE,
        "  " + C1 + "\u2580" * 44 + RE + "   " + C1 + "\u2580" * 17 + RE,
        "\n",
    ]
)

_SHORT_BANNER = "\nfabrikon's " + C3 + "SDK" + RE + "\n" + C1 + "\u2580" * len("fabrikon's SDK") + RE

# Keys of a mask's configuration that hold secrets or original values; never printed.
_SECRET_MASK_KEYS = frozenset({"seed", "mapping"})
_HIDDEN = "<hidden>"


# --- arguments and parameters -------------------------------------------------------------


def parse_args() -> argparse.Namespace:
    """The parsed command-line arguments of this process.

    Fields: ``in_file``, ``generate``, ``config``, ``out_file`` (path texts as given),
    ``n`` and ``s`` (integers); every absent option is None. Bad arguments print the
    usage and an error to standard error and exit with status 2.
    """
    parser = argparse.ArgumentParser(prog="synthesize", description="Create a synthetic copy of a given csv file.")
    parser.add_argument("in_file", metavar="file", type=str, help="The path to the original csv file.")
    parser.add_argument(
        "-g", "--generate", metavar="generate.yaml", type=str, help="Generate an optional yaml configuration file"
    )
    parser.add_argument("-c", "--config", metavar="config.yaml", type=str, help="Path to an optional yaml config file.")
    parser.add_argument(
        "-n",
        metavar="N",
        type=int,
        help="The number of rows to synthesize. (default: The same number as the original data)",
    )
    parser.add_argument(
        "-s", metavar="steps", type=int, help="The number of training steps. (default: Use learning manager instead)"
    )
    parser.add_argument(
        "-o",
        "--output",
        dest="out_file",
        metavar="out_file",
        type=str,
        help="The destination path for the fabrikon data. (default: outputs to stdout)",
    )
    return parser.parse_args()


def _section(config: dict, key: str) -> Any:
    value = config.get(key)
    return {} if value is None else value


@typechecked
def get_params(args: argparse.Namespace, config: dict) -> dict:
    """Merge the command-line values into the configuration: the parameters of one run.

    The sections are the configuration's own objects (new empty dicts where missing);
    "learn" always holds "num_steps" and "synthesize" "num_rows" and "rebalance". A
    command-line value wins whenever the option was given, 0 included.

    Returns:
        {"out_file", "annotations", "meta", "model", "masking", "rules", "learn", "synthesize"}.
    """
    params: dict[str, Any] = {"out_file": config.get("out_file")}
    for key in ("annotations", "meta", "model", "masking", "rules", "learn", "synthesize"):
        params[key] = _section(config, key)
    synth = params["synthesize"]
    learn = params["learn"]
    synth["rebalance"] = synth["rebalance"] if "rebalance" in synth else []
    if args.out_file is not None:
        params["out_file"] = args.out_file
    elif config.get("out_file") is not None:
        params["out_file"] = os.fspath(config["out_file"])
    else:
        params["out_file"] = None
    learn["num_steps"] = args.s if args.s is not None else learn.get("num_steps")
    synth["num_rows"] = args.n if args.n is not None else synth.get("num_rows")
    return params


def _listed_masking(masking: Any) -> Any:
    """The masking section as it may be shown: every mask's keys, seeds and mappings hidden."""
    if not isinstance(masking, dict):
        return masking
    shown = {}
    for technique, columns in masking.items():
        if isinstance(columns, list):
            columns = [
                {key: _HIDDEN if key in _SECRET_MASK_KEYS else value for key, value in column.items()}
                if isinstance(column, dict)
                else column
                for column in columns
            ]
        shown[technique] = columns
    return shown


@typechecked
def print_params(params: dict, logfile: TextIO) -> None:
    """List the parameters in use on ``logfile``: one "key:<tab>value" line per non-empty entry.

    The masks' keys, seeds and mappings are shown as "<hidden>".
    """
    print("Synthesizing with following supplied parameters:", file=logfile)
    lines = []
    for key, value in params.items():
        if key == "masking":
            value = _listed_masking(value)
        if value:
            lines.append(f"{key}:\t{value}")
    print("\n".join(lines), file=logfile)
    print("\n", file=logfile)


def print_banner(logfile: TextIO) -> None:
    """Print the banner (full on a terminal of at least 75 columns, else short) and the version to ``logfile``.

    The width is that of the terminal attached to standard output, whatever ``logfile`` is.
    """
    if platform.system() == "Windows":
        os.system("color")  # turns on colour sequences in the Windows console
    try:
        full = os.get_terminal_size().columns >= _MIN_TERMINAL_WIDTH
    except OSError:
        full = False
    print(_ASCII_BANNER if full else _SHORT_BANNER, file=logfile)
    print("Version: " + C3 + fabrikon.__version__ + RE, file=logfile)


# --- configurations -------------------------------------------------------------------------


def _plain(value: Any) -> Any:
    """``value`` with numpy scalars and tuples turned into plain Python values, so safe YAML can hold it."""
    if isinstance(value, dict):
        return {_plain(key): _plain(item) for key, item in value.items()}
    if isinstance(value, list | tuple):
        return [_plain(item) for item in value]
    return plain_value(value, pandas=False, python=True, dates="python")


def generate_config(df: pd.DataFrame) -> dict:
    """A starting configuration for the table ``df``: what the extractor and the model builder choose.

    Returns:
        {"learn": {"num_steps", "latent_size", "batch_size"}, "annotations": {},
        "meta": meta class -> columns, "model": column model -> columns and settings,
        "synthesize": {"num_rows", "produce_nans", "rebalance"}, "masking": {}, "rules": {}},
        of plain values only.
    """
    from fabrikon.complex.vastmere import VastmereSynthesizer

    df_meta = fabrikon.MetaExtractor().extract(df)
    synthesizer = VastmereSynthesizer(df_meta)
    config: dict[str, Any] = {}
    config["learn"] = {
        "num_steps": None,
        "latent_size": synthesizer.config.latent_size,
        "batch_size": synthesizer.config.batch_size,
    }
    config["annotations"] = {}
    config["meta"] = df_meta.get_config()
    config["model"] = synthesizer._df_model.get_config()
    config["synthesize"] = {"num_rows": len(df), "produce_nans": True, "rebalance": []}
    config["masking"] = {}
    config["rules"] = {}
    return _plain(config)


def _same_file(a: str | os.PathLike[str], b: str | os.PathLike[str] | None) -> bool:
    if b is None:
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _check_output_path(out_file: str, protected: dict[str, str | None]) -> None:
    """Refuse, before anything is learned, an output path that is one of the run's inputs or cannot be written.

    Raises:
        ValueError: ``out_file`` is one of the ``protected`` files (role -> path).
        FileNotFoundError: its directory does not exist.
        IsADirectoryError: it is a directory.
    """
    for role, path in protected.items():
        if _same_file(out_file, path):
            raise ValueError(
                f"Output path '{out_file}' is the {role}; it would be overwritten. Choose another output path."
            )
    directory = os.path.dirname(os.path.abspath(out_file))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"Output path '{out_file}': the directory '{directory}' does not exist.")
    if os.path.isdir(out_file):
        raise IsADirectoryError(f"Output path '{out_file}' is a directory.")


def _write_atomically(path: str, write: Callable[[TextIO], None]) -> None:
    """Write a text file through a temporary file in the same directory, renamed into place when complete.

    A new file gets the permissions the process's umask gives; a replaced file keeps its own.
    """
    target = os.path.abspath(path)
    directory = os.path.dirname(target)
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as stream:
            write(stream)
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def generate_config_and_save(df: pd.DataFrame, out_file: str | os.PathLike[str] = "tmp.yaml") -> None:
    """Write the starting configuration of ``df`` as YAML (keys sorted, block style) and say where.

    The file holds plain types only, so ``-c`` reads it back with the safe loader.
    """
    config = generate_config(df)
    _write_atomically(os.fspath(out_file), lambda stream: yaml.safe_dump(config, stream))
    print("YAML configuration written to " + os.fspath(out_file))


def read_and_validate_config(config_path: str | os.PathLike[str] | None) -> dict:
    """The configuration read from ``config_path`` with YAML's safe loader and checked; {} without a path.

    Raises:
        OSError: the file cannot be read.
        yaml.YAMLError: the text is not YAML, asks for Python objects or holds an alias.
        fabrikon.api.ConfigurationError: the configuration has problems (all are listed),
            or is nested too deeply to read.
    """
    config, problems = _read_config(config_path)
    if problems:
        raise api.ConfigurationError(problems)
    return config


def _read_config(config_path: str | os.PathLike[str] | None) -> tuple[Any, list[str]]:
    """The configuration read from ``config_path`` ({} without a path) and the problems ``validate_config`` finds.

    Raises:
        The errors of reading the file and its YAML, as ``read_and_validate_config``.
    """
    if config_path is None:
        return {}, []
    with open(config_path, encoding="utf-8") as stream:
        # Read from the open file, so that YAML's messages name it beside the line.
        config = _load_yaml(stream, config_path)
    try:
        api.validate_config(config)
    except api.ConfigurationError as error:
        return config, list(error.problems)
    return config, []


class _ConfigLoader(yaml.SafeLoader):
    """YAML's safe loader without aliases.

    A configuration needs no alias, and an alias may stand for a value many times larger
    than the file (nested aliases grow it exponentially), which listing or checking would
    then expand. The first alias is refused with its line.
    """

    def compose_node(self, parent: Any, index: Any) -> Any:
        if self.check_event(yaml.AliasEvent):
            event = self.peek_event()
            raise yaml.composer.ComposerError(
                None,
                None,
                "aliases are not allowed in a configuration (found *%.100s)" % event.anchor,
                event.start_mark,
            )
        return super().compose_node(parent, index)


def _load_yaml(stream: TextIO, source: str | os.PathLike[str]) -> Any:
    try:
        return yaml.load(stream, Loader=_ConfigLoader)  # the safe loader, narrowed further
    except RecursionError:
        raise api.ConfigurationError([f"{os.fspath(source)}: the document is nested too deeply to read"]) from None
    except UnicodeDecodeError as error:
        raise ValueError("Cannot read %.300r as UTF-8 text: %s" % (os.fspath(source), error)) from error


# Whole-number texts that are codes, not numbers: a 0 before another digit ("02134"), or
# more digits than a float holds exactly (pandas reads 12345678901234567 and
# 12345678901234569 with a gap as one float).
_CODE_DIGITS = re.compile(r"\s*[+-]?(?:0\d+|\d{16,})\s*")
_WHOLE_NUMBER = re.compile(r"\s*[+-]?\d+\s*")
# A whole number written with a decimal point ("13.0", "13.", "13.00").
_POINTED_WHOLE = re.compile(r"\s*[+-]?(?:\d+\.0*|\.0+)\s*")
# The largest whole number a float holds exactly, and so writes back as the integer read.
_EXACT_WHOLE = 2**53
# A number written with an exponent ("2.76e-06", "1E5"); no other number text holds an "e".
_EXPONENT = re.compile(r"[eE]")


def _meta_reading(meta: Any) -> dict[str, str]:
    """Column -> "text" or "number", for the columns that the "meta" section names with a text or a number class.

    Text classes: ``String`` (``FormattedString`` too), ``OrderedString`` and ``JSON``.
    Number classes: the measured levels (``Affine`` and below: ``Integer``, ``Float``,
    ``IntegerBool``, ...) but dates and durations. Entries of the wrong shape or of an
    unknown class are skipped (they are problems of the document).
    """
    reading: dict[str, str] = {}
    if not isinstance(meta, dict):
        return reading
    registry = Meta.get_registry()
    for class_name, entries in meta.items():
        meta_class = registry.get(class_name) if isinstance(class_name, str) else None
        if meta_class is None or not isinstance(entries, list):
            continue
        if issubclass(meta_class, String | OrderedString | JSON):
            kind = "text"
        elif issubclass(meta_class, Affine) and not issubclass(meta_class, DateTime | TimeDelta):
            kind = "number"
        else:
            continue
        for entry in entries:
            if isinstance(entry, dict) and isinstance(entry.get("name"), str):
                reading.setdefault(entry["name"], kind)
    return reading


def read_csv_table(path: str | os.PathLike[str], meta: Any = None) -> pd.DataFrame:
    """The table of the CSV file ``path``, its codes kept as written; duplicate column names refused.

    The file is comma-separated, its first row the header; no column is taken for an
    index. A header of one field that holds a semicolon or a tab outside quotes and no
    comma is refused, as is a data row with more fields than the header, unless every
    data row has exactly one field more and it is empty (a comma ending each row), which
    is dropped. Rows with fewer fields are filled with missing values.

    pandas' reader is otherwise used with its defaults, but for the columns whose texts
    it would change by reading them as numbers or as missing values:

    - a column holding a whole-number text with a 0 before another digit ("02134"; not
      "0" or "0.5") or of more than 15 digits is read as text, unless ``meta`` (a
      configuration's "meta" section) names it with a number class; a column that
      ``meta`` names with a text class is read as text;
    - a text that pandas takes for missing ("NA", "null", "None", ...; not an empty
      cell) is read as a value of a text column whose other values all share its layout
      (letters of the same case, digits and other characters at the same places): "NA"
      among two-letter country codes is Namibia. Elsewhere, and in columns of numbers,
      dates and booleans, such a text stays missing.

    The columns carry the header's names as written: pandas would rename a repeated name
    ("a,a" becomes "a", "a.1") and an empty one ("Unnamed: 0"), which would put a column
    in the output that the input does not have. So an empty name stays empty, and a
    header that repeats a name, the empty one included, is refused.

    Raises:
        ValueError: the header repeats a name or is in another separator, a row holds more
            fields than the header, or the file is no CSV text (empty, not UTF-8); the
            file is named.
        OSError: the file cannot be opened.
    """
    return _read_table(path, meta)[0]


@dataclass
class _Written:
    """How the input file writes its columns, where pandas would write them otherwise.

    Attributes:
        whole: Number columns whose every value is written whole ("13").
        bare_whole: Float columns of which some values have decimals and whose whole
            values are written without a decimal point ("13" beside "13.5").
        booleans: Boolean columns -> the texts the input writes True and False as,
            where they are not pandas' own ("TRUE", "true").
        fixed: Float columns none of whose values is written with an exponent -> the
            decimals they are written with (``written_decimals``; None where not known).
            pandas writes tiny and huge floats with one ("2.76e-06").
    """

    whole: list[str] = field(default_factory=list)
    bare_whole: list[str] = field(default_factory=list)
    booleans: dict[str, dict[bool, str]] = field(default_factory=dict)
    fixed: dict[str, int | None] = field(default_factory=dict)


def _read_table(path: str | os.PathLike[str], meta: Any) -> tuple[pd.DataFrame, _Written]:
    """The table as ``read_csv_table`` reads it, and how the input writes its columns."""
    try:
        _check_records(path)
        # No read takes a column for the index: pandas would take the first one where the
        # rows hold more fields than the header. The header's own names are given to every
        # read, so an empty one stays empty (pandas would name it "Unnamed: 0").
        probe = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False, index_col=False)
        header = probe.iloc[0].tolist()
        repeated = sorted({name for name in header if header.count(name) > 1})
        if repeated:
            shown = ", ".join("'' (an empty name)" if name == "" else repr(name) for name in repeated[:10])
            raise ValueError("The header of %.300r repeats the column names %s" % (os.fspath(path), shown))
        read = {"header": 0, "names": header, "index_col": False}
        raw = pd.read_csv(path, dtype=str, keep_default_na=False, **read)
        df = pd.read_csv(path, **read)
        reading = _meta_reading(meta)
        # The texts of the cells pandas reads as values: its missing-value texts are found
        # before any column is given a type, so the typed read tells which they are.
        present = df.notna().to_numpy()
        written = {name: raw[name][present[:, i]] for i, name in enumerate(raw.columns)}
        as_text = [
            name
            for name, column in written.items()
            if reading.get(name) == "text"
            or (reading.get(name) != "number" and column.str.fullmatch(_CODE_DIGITS).any())
        ]
        if as_text:
            df = pd.read_csv(path, dtype=dict.fromkeys(as_text, str), **read)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError, csv.Error) as error:
        raise ValueError("Cannot read %.300r as a CSV table: %s" % (os.fspath(path), error)) from error
    for name in df.columns:
        _keep_missing_texts_that_are_values(df, raw[name], name)
    return df, _how_written(df, written, raw, as_text)


# Separators of other CSV dialects. A header that holds one outside quotes and no comma is
# a file of that dialect, which a comma-separated reading takes for one column of whole rows.
_OTHER_SEPARATORS = {";": "';'", "\t": "'\\t' (a tab)"}


def _check_records(path: str | os.PathLike[str]) -> None:
    """Refuse a file whose header is in another dialect or whose rows hold more fields than the header.

    The header (the first row that is not blank) is refused when it is one field, holds
    no comma and holds a semicolon or a tab outside quotes: a deliberate name is quoted
    whole ("a;b" in quotes). A data row with more fields than the header is refused,
    unless every data row holds exactly one field more and that field is empty (a
    delimiter at the end of each data row), which the reads drop. Rows are counted as
    pandas reads them: blank lines are skipped, a quoted field may span lines.

    Raises:
        ValueError: either fault, with the file, the first long row's record number and
            both field counts.
        UnicodeDecodeError, csv.Error: the file is no UTF-8 CSV text.
    """
    limit = csv.field_size_limit()
    csv.field_size_limit(min(sys.maxsize, 2**31 - 1))  # as pandas, no bound on a cell's length
    try:
        with open(path, encoding="utf-8-sig", newline="") as stream:
            lines = _RecordLines(stream)
            records = csv.reader(lines)
            for fields in records:
                if not _blank(fields):
                    break
                lines.start_record()
            else:
                return  # no header: the reads say so
            _check_separator(path, fields, lines.text())
            size = len(fields)
            first_long = None  # (record number, field count) of the first data row longer than the header
            trailing = True  # every data row so far holds one field more, and it is empty
            record = 1
            for fields in records:
                if _blank(fields):
                    continue
                record += 1
                if len(fields) > size and first_long is None:
                    first_long = (record, len(fields))
                trailing = trailing and len(fields) == size + 1 and fields[-1] == ""
                if first_long is not None and not trailing:
                    break
    finally:
        csv.field_size_limit(limit)
    if first_long is not None and not trailing:
        number, count = first_long
        raise ValueError(
            "Cannot read %.300r as a CSV table: record %d holds %d fields, more than the %d of the header (the header "
            "is record 1; records count rows, not physical lines)" % (os.fspath(path), number, count, size)
        )


def _blank(fields: list[str]) -> bool:
    """Whether the record ``fields`` is a line that pandas skips: empty, or of spaces and tabs only."""
    return not fields or (len(fields) == 1 and fields[0] != "" and not fields[0].strip(" \t"))


def _check_separator(path: str | os.PathLike[str], header: list[str], text: str) -> None:
    """Refuse the ``header`` (its fields, and ``text`` as written) of a file separated by another character."""
    if len(header) != 1 or "," in header[0]:
        return
    outside = text
    if text.startswith('"'):  # what follows the closing quote ("" inside the quotes is a quote)
        end = 1
        while (end := text.find('"', end)) != -1 and text.startswith('"', end + 1):
            end += 2
        outside = "" if end == -1 else text[end + 1 :]
    found = [shown for separator, shown in _OTHER_SEPARATORS.items() if separator in outside]
    if found:
        raise ValueError(
            "Cannot read %.300r as a CSV table: the header holds %s but no ','; the synthesize command reads "
            "comma-separated files" % (os.fspath(path), " and ".join(found))
        )


class _RecordLines:
    """The lines of a text stream, keeping those of the record being read, for the text of the header."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._lines: list[str] | None = []

    def __iter__(self) -> _RecordLines:
        return self

    def __next__(self) -> str:
        line = next(self._stream)
        if self._lines is not None:
            self._lines.append(line)
        return line

    def start_record(self) -> None:
        self._lines = []

    def text(self) -> str:
        """The text read since the record started; no more lines are kept after this call."""
        text = "".join(self._lines or [])
        self._lines = None
        return text


def _layout(text: str) -> str:
    """The layout of ``text``: "A" for a capital, "a" for a small letter, "9" for a digit, other characters as such."""
    return "".join("A" if c.isupper() else "a" if c.islower() else "9" if c.isdigit() else c for c in text)


def _keep_missing_texts_that_are_values(df: pd.DataFrame, raw: pd.Series, name: str) -> None:
    """Give the column ``name`` of ``df`` back the texts pandas took for missing that fit its values' one layout.

    ``raw`` is the column's texts as written ("" for an empty cell). Only a text column
    whose other values all share one layout with a letter in it is looked at; its
    missing-value texts of that layout ("NA" among "GB", "DE") become values again.
    """
    column = df[name]
    if column.dtype != object:  # numbers, booleans: a missing-value text stays missing
        return
    read_missing = column.isna().to_numpy() & (raw != "").to_numpy()
    if not read_missing.any():
        return
    others = raw[column.notna().to_numpy()]
    layouts = {_layout(text) for text in pd.unique(others.to_numpy(dtype=object))}
    if len(layouts) != 1:
        return
    (layout,) = layouts
    if not any(c in "Aa" for c in layout) or not all(isinstance(v, str) for v in column.dropna()):
        return
    values = raw[read_missing]
    fits = values[[_layout(text) == layout for text in values]]
    if len(fits):
        df.loc[fits.index, name] = fits


# pandas' own texts of booleans (it reads "True", "TRUE" and "true" alike).
_BOOL_TEXTS = {True: "True", False: "False"}


def _how_written(df: pd.DataFrame, written: dict[str, pd.Series], raw: pd.DataFrame, as_text: list[str]) -> _Written:
    """How the input writes the columns of ``df`` that pandas would write otherwise.

    ``written`` holds each column's texts but missing ones, ``raw`` all its texts as written.
    """
    how = _Written()
    for name, column in written.items():
        if name in as_text:
            continue
        kind = df[name].dtype.kind
        if kind in "iuf" and len(column) and column.str.fullmatch(_WHOLE_NUMBER).all():
            how.whole.append(name)
        elif (
            kind == "f" and column.str.fullmatch(_WHOLE_NUMBER).any() and not column.str.fullmatch(_POINTED_WHOLE).any()
        ):
            how.bare_whole.append(name)
        elif kind == "b" or (kind == "O" and len(column) and df[name].dropna().map(type).eq(bool).all()):
            texts = _boolean_texts(df[name], raw[name])
            if texts is not None:
                how.booleans[name] = texts
        if kind == "f" and not column.str.contains(_EXPONENT).any():
            how.fixed[name] = written_decimals(df[name].to_numpy())
    return how


def _boolean_texts(values: pd.Series, raw: pd.Series) -> dict[bool, str] | None:
    """The texts ``raw`` writes True and False as, where each is written one way and not as pandas writes it; else None.

    A value that the column does not hold is written in the case of the other ("FALSE" beside "TRUE").
    """
    texts: dict[bool, str] = {}
    for value in (True, False):
        forms = set(raw[(values == value).to_numpy()].str.strip())
        if len(forms) > 1:
            return None
        if forms:
            texts[value] = forms.pop()
    if not texts or all(text == _BOOL_TEXTS[value] for value, text in texts.items()):
        return None
    for value in (True, False):
        if value not in texts:
            other = texts[not value]
            own = _BOOL_TEXTS[value]
            texts[value] = own.upper() if other.isupper() else own.lower() if other.islower() else own
    return texts


def _as_written(df: pd.DataFrame, how: _Written) -> pd.DataFrame:
    """``df`` with its numbers and booleans in the texts the input writes them with.

    pandas reads whole numbers with gaps as floats, which it writes "13.0"; so the
    ``whole`` columns are written "13" again where they hold whole numbers only, and the
    whole values of the ``bare_whole`` columns are written "13" beside "13.5". A column
    given decimals ("13.0") keeps them. The real numbers of the ``fixed`` columns are
    written without an exponent, with at most their column's decimals (the shortest text
    that reads back as the number where those are not known), trailing zeros dropped as
    pandas drops them ("0.00000276", "13.0"; a whole number of a whole column "13").
    Booleans are written as the input writes them ("TRUE", "false"); missing values stay
    missing.
    """
    for name in how.whole:
        if name not in df.columns or df[name].dtype.kind != "f":
            continue
        values = df[name].dropna().to_numpy(dtype="float64")
        if np.all(np.isfinite(values) & (np.round(values) == values) & (np.abs(values) < _EXACT_WHOLE)):
            df[name] = df[name].astype("Int64")
    for name in how.bare_whole:
        if name not in df.columns or df[name].dtype.kind != "f":
            continue
        values = df[name].to_numpy(dtype="float64")
        with np.errstate(invalid="ignore"):
            whole = np.isfinite(values) & (np.round(values) == values) & (np.abs(values) < _EXACT_WHOLE)
        if whole.any():
            column = df[name].astype(object)
            column[whole] = [int(v) for v in values[whole]]
            df[name] = column
    for name, decimals in how.fixed.items():
        if name in df.columns and df[name].dtype.kind in "fO":
            trim = "-" if name in how.whole or name in how.bare_whole else "0"
            df[name] = _fixed_texts(df[name], decimals, trim)
    for name, texts in how.booleans.items():
        if name in df.columns:
            df[name] = df[name].astype(object).map(texts)
    return df


def _fixed_texts(sr: pd.Series, decimals: int | None, trim: str) -> pd.Series:
    """``sr`` with its finite real numbers as texts in fixed notation, rounded to ``decimals`` (None: shortest).

    Other values (whole numbers held as integers, missing values, infinities) are kept as
    they are. ``trim`` is numpy's: "0" keeps one zero after the point of a whole number
    ("13.0"), "-" drops the point ("13").
    """

    def text(value: Any) -> Any:
        if isinstance(value, float | np.floating) and np.isfinite(value):
            return np.format_float_positional(value, precision=decimals, unique=True, trim=trim)
        return value

    return sr.astype(object).map(text)


# --- the command ----------------------------------------------------------------------------


def synthesize() -> None:
    """Run the ``synthesize`` command on this process's arguments."""
    args = parse_args()
    in_file = os.path.abspath(args.in_file)
    if args.generate is not None:
        df = read_csv_table(in_file)
        _check_output_path(args.generate, {"input file": args.in_file})
        generate_config_and_save(df, args.generate)
        return None

    # The document is checked first; its problems and those of the columns it names come in one report.
    config, problems = _read_config(args.config)
    df, written = _read_table(in_file, config.get("meta") if isinstance(config, dict) else None)
    if isinstance(config, dict):
        problems += api.column_problems(df, config)
    if problems:
        raise api.ConfigurationError(problems)
    params = get_params(args, config)
    out_file = params["out_file"]
    if out_file is not None:
        _check_output_path(out_file, {"input file": args.in_file, "configuration file": args.config})
    logfile = sys.stderr if out_file is None else sys.stdout
    print_banner(logfile=logfile)
    print_params(params=params, logfile=logfile)
    if out_file is not None and os.path.exists(out_file):
        print("Output file " + str(out_file) + " already exists so it will be overwritten...\n", file=logfile)

    # Learning and synthesis print their progress to standard output; it belongs on the log stream.
    redirect = contextlib.redirect_stdout(sys.stderr) if out_file is None else contextlib.nullcontext()
    with redirect:
        df_synth = _as_written(api.synthesize(df, params, verbosity=1), written)

    if out_file is None:
        sys.stdout.write(df_synth.to_csv(index=False))
        sys.stdout.write("\n")
        sys.stdout.flush()
    else:
        _write_atomically(out_file, lambda stream: df_synth.to_csv(stream, index=False))
        print("Synthetic data saved to " + str(out_file) + ".", file=logfile)
    return None
