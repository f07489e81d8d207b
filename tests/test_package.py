"""The package root and its lazy exports."""

import subprocess
import sys

import pytest

import fabrikon


@pytest.mark.parametrize("name", sorted(fabrikon._LAZY_EXPORTS))
def test_every_export_resolves(name):
    assert getattr(fabrikon, name).__name__ == name


def test_unknown_attribute():
    with pytest.raises(AttributeError, match="no_such_thing"):
        fabrikon.no_such_thing  # noqa: B018


def test_importing_the_package_and_the_metadata_layer_does_not_start_tensorflow():
    code = "import fabrikon, fabrikon.metadata, fabrikon.metadata.rules, sys; print('tensorflow' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_common_offers_the_privacy_callback():
    from fabrikon.common import DifferentialPrivacyCallback
    from fabrikon.common.solvenny import DifferentialPrivacyCallback as original

    assert DifferentialPrivacyCallback is original
