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
the keys, seeds and mappings of masks.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import platform
import sys
import tempfile
from collections.abc import Callable
from typing import Any, TextIO

import pandas as pd
import yaml

import fabrikon
from fabrikon import api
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
    if config_path is None:
        return {}
    with open(config_path, encoding="utf-8") as stream:
        # Read from the open file, so that YAML's messages name it beside the line.
        config = _load_yaml(stream, config_path)
    api.validate_config(config)
    return config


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


def read_csv_table(path: str | os.PathLike[str]) -> pd.DataFrame:
    """The table of the CSV file ``path``, refusing duplicate column names.

    pandas renames a repeated header name ("a,a" becomes "a", "a.1"), which would put a
    column in the output that the input does not have.

    Raises:
        ValueError: the header repeats a name, or the file is no CSV text (empty, ragged
            rows, not UTF-8); the file is named.
        OSError: the file cannot be opened.
    """
    try:
        header = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False).iloc[0].tolist()
        repeated = sorted({name for name in header if name != "" and header.count(name) > 1})
        if repeated:
            shown = ", ".join(repr(name) for name in repeated[:10])
            raise ValueError("The header of %.300r repeats the column names %s" % (os.fspath(path), shown))
        return pd.read_csv(path)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as error:
        raise ValueError("Cannot read %.300r as a CSV table: %s" % (os.fspath(path), error)) from error


# --- the command ----------------------------------------------------------------------------


def synthesize() -> None:
    """Run the ``synthesize`` command on this process's arguments."""
    args = parse_args()
    df = read_csv_table(os.path.abspath(args.in_file))
    if args.generate is not None:
        _check_output_path(args.generate, {"input file": args.in_file})
        generate_config_and_save(df, args.generate)
        return None

    config = read_and_validate_config(args.config)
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
        df_synth = api.synthesize(df, params, verbosity=1)

    if out_file is None:
        sys.stdout.write(df_synth.to_csv(index=False))
        sys.stdout.write("\n")
        sys.stdout.flush()
    else:
        _write_atomically(out_file, lambda stream: df_synth.to_csv(stream, index=False))
        print("Synthetic data saved to " + str(out_file) + ".", file=logfile)
    return None
