"""The type stub of the native core declares what the compiled module offers, and nothing else."""

from __future__ import annotations

import ast
from pathlib import Path

import fabrikon
from fabrikon import _native


def test_stub_names_every_kernel_of_the_module():
    stub = ast.parse(Path(fabrikon.__file__).with_name("_native.pyi").read_text())
    declared = {node.name for node in stub.body if isinstance(node, ast.ClassDef | ast.FunctionDef)}
    offered = {name for name in dir(_native) if not name.startswith("_")}
    assert declared == offered
