"""The installation check: ``smoke_synthesis()`` learns the built-in example table and synthesizes from it.

Importing this module imports nothing of ``fabrikon``: the package is imported only
when the check runs, after the banner, so a broken installation shows up as the
check's first failure. The banner is the command line's, kept here so that it can be
printed before anything of the package is loaded.
"""

from __future__ import annotations

import os
import platform

__all__ = ["smoke_synthesis"]

# 256-colour ANSI foreground colours of the banner, and back to the default colour.
C1 = "\x1b[38;5;47m"
C2 = "\x1b[38;5;154m"
C3 = "\x1b[38;5;155m"
C4 = "\x1b[38;5;156m"
C5 = "\x1b[38;5;157m"
RE = "\x1b[39m"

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

_SUCCESS = "\n\x1b[38;5;35mSuccess!\x1b[39m"


def _print_banner() -> None:
    """The full banner on a terminal of at least 75 columns, else the short text (also when stdout is no terminal)."""
    if platform.system() == "Windows":
        os.system("color")  # turns on colour sequences in the Windows console
    try:
        full = os.get_terminal_size().columns >= _MIN_TERMINAL_WIDTH
    except OSError:
        full = False
    print(_ASCII_BANNER if full else _SHORT_BANNER)


def smoke_synthesis() -> None:
    """Check the installation: learn the example table for 100 steps and synthesize 100 rows, printing each step.

    Everything goes to standard output and nothing is written to disk. The check has
    passed when it returns; it ends by printing the synthetic table and "Success!".

    Raises:
        Whatever fails first: importing the package, extracting the meta, building the
        synthesizer, learning or synthesizing.
    """
    _print_banner()

    import fabrikon
    from fabrikon.util.brixhollow import get_brixhollow

    df = get_brixhollow()
    print("Version: " + C3 + fabrikon.__version__ + RE)
    print("Validation synthesis:\n" + "=" * 20)

    print("\n>>> df_meta = MetaExtractor.extract(df)")
    df_meta = fabrikon.MetaExtractor.extract(df)

    print(">>> synthesizer = VastmereSynthesizer(df_meta=df_meta)")
    synthesizer = fabrikon.VastmereSynthesizer(df_meta=df_meta)

    print(">>> synthesizer.learn(df, num_iterations=100)")
    synthesizer.learn(df, num_iterations=100)

    print(">>> df_synth = synthesizer.synthesize(num_rows=100)\n")
    df_synth = synthesizer.synthesize(num_rows=100)

    print(df_synth)
    print(_SUCCESS)
