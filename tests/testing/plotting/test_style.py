"""The shared plotting style: settings, colour cycle, packaged font and the warning without it."""

from __future__ import annotations

import importlib.resources
import logging
import warnings

import matplotlib
import matplotlib.pyplot as plt
import pytest

from fabrikon.testing.plotting import style
from fabrikon.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style


def _settings() -> dict:
    keys = ["axes.spines.right", "axes.spines.top", "axes.grid", "font.family", "text.color", "axes.facecolor"]
    return {key: matplotlib.rcParams[key] for key in keys} | {
        "cycle": [c["color"] for c in matplotlib.rcParams["axes.prop_cycle"]]
    }


def test_settings_and_colour_cycle_are_applied_and_repeatable():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the packaged font loads without a warning
        set_plotting_style()
    first = _settings()
    assert first["axes.spines.right"] is False and first["axes.spines.top"] is False
    assert first["axes.grid"] is True
    assert first["font.family"] == ["inter"]
    cycle = first["cycle"]
    assert len(cycle) == 50
    assert cycle[:5] == ["#312874", "#FF4D5B", "#FFBDD1", "#4EC7BD", "#564E9C"]
    assert cycle[5] == cycle[0] and cycle == cycle[:5] * 10
    assert (cycle[0], cycle[1]) == (COLOR_SYNTH, COLOR_ORIG)
    assert (matplotlib.rcParams["text.color"], matplotlib.rcParams["axes.facecolor"]) == ("#333333", "#EFF3FF")
    set_plotting_style()
    assert _settings() == first


def test_the_font_ships_with_the_package_and_is_drawn():
    resource = importlib.resources.files("fabrikon") / "fonts" / "inter-v3-latin-regular.ttf"
    assert resource.is_file()
    assert (importlib.resources.files("fabrikon") / "fonts" / "inter-LICENSE.txt").is_file()
    set_plotting_style()
    fig, ax = plt.subplots()
    first, second = ax.plot([0, 1]), ax.plot([1, 0])  # lines take their colours from the cycle
    assert (first[0].get_color(), second[0].get_color()) == (COLOR_SYNTH, COLOR_ORIG)
    title = ax.set_title("Original")
    fig.canvas.draw()
    assert matplotlib.font_manager.findfont(title.get_fontproperties()).endswith("inter-v3-latin-regular.ttf")


def test_bold_text_is_drawn_in_the_shipped_bold_weight(caplog):
    assert (importlib.resources.files("fabrikon") / "fonts" / "inter-bold.otf").is_file()
    set_plotting_style()
    fig = plt.figure()
    title = fig.suptitle("Autocorrelation", fontweight="bold", fontsize=24)
    with caplog.at_level(logging.WARNING, logger="matplotlib.font_manager"):
        fig.canvas.draw()
    assert matplotlib.font_manager.findfont(title.get_fontproperties()).endswith("inter-bold.otf")
    assert not [r for r in caplog.records if "Failed to find font weight" in r.getMessage()]
    plt.close(fig)


def test_a_missing_bold_file_warns_of_itself(monkeypatch):
    add_font = style._add_font

    def without_bold(file_name):
        if file_name == "inter-bold.otf":
            raise FileNotFoundError(file_name)
        add_font(file_name)

    monkeypatch.setattr(style, "_add_font", without_bold)
    with pytest.warns(UserWarning) as record:
        set_plotting_style()
    assert [str(w.message) for w in record] == ["Unable to load 'fonts/inter-bold.otf'"]
    assert _settings()["font.family"] == ["inter"]


def test_missing_font_warns_once_and_still_applies_the_settings(monkeypatch, tmp_path):
    monkeypatch.setattr(style.importlib.resources, "files", lambda package: tmp_path)
    with pytest.warns(UserWarning) as record:
        set_plotting_style()
    assert [str(w.message) for w in record] == ["Unable to load 'fonts/inter-v3-latin-regular.ttf'"]
    assert _settings()["font.family"] == ["inter"]
    assert len(_settings()["cycle"]) == 50


@pytest.mark.parametrize(
    ("available", "applied"),
    [(["seaborn", "seaborn-v0_8"], "seaborn"), (["seaborn-v0_8", "ggplot"], "seaborn-v0_8"), (["ggplot"], None)],
)
def test_style_sheet_choice(monkeypatch, available, applied):
    used = []
    monkeypatch.setattr(style.plt.style, "available", available)
    monkeypatch.setattr(style.plt.style, "use", used.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        set_plotting_style()
    assert used == ([applied] if applied else [])
