"""No module imports from a layer above its own.

The layers, from the bottom: the foundation (helpers and the native core), metadata,
settings records, models, networks, values, the framework, transformers (masks build
on them), synthesizers and tools. An import counts wherever it stands (at the top of
a module, inside a function, under ``TYPE_CHECKING``), and so does a module named in
a string (``importlib.import_module("fabrikon....")``). Every module of the package is
read, new ones as they appear; a module that no layer claims fails the test.
"""

from __future__ import annotations

import ast
from pathlib import Path

import fabrikon

# From the bottom up; a module belongs to the layer of the longest prefix that names it.
# Three modules live under the path their users know but work a layer higher:
# explicit marginals read table models, NanAsValidCategory wraps the synthesizer, and
# the column-kind check answers through the insight layer's Check interface.
LAYERS: list[tuple[str, tuple[str, ...]]] = [
    ("foundation", ("fabrikon._native", "fabrikon.util")),
    ("metadata", ("fabrikon.metadata",)),
    ("settings", ("fabrikon.config",)),
    ("models", ("fabrikon.model", "fabrikon.metadata.rules.marginals")),
    (
        "networks",
        (
            "fabrikon.common.transformations",
            "fabrikon.common.encodings",
            "fabrikon.common.optimizers",
            "fabrikon.common.module",
            "fabrikon.common.util",
        ),
    ),
    ("values", ("fabrikon.common.values",)),
    ("framework", ("fabrikon.common",)),
    ("transformers", ("fabrikon.transformer",)),
    ("masks", ("fabrikon.privacy.masking",)),
    ("synthesizers", ("fabrikon.complex", "fabrikon.metadata.rules.drevanne")),
    (
        "tools",
        (
            "fabrikon.api",
            "fabrikon.torvane",
            "fabrikon.testing",
            "fabrikon.insight",
            "fabrikon.privacy",
            "fabrikon.common.check",
        ),
    ),
]

# The package root (its version and lazy exports) is imported before any module of the
# package anyway, so it stands outside the layers.
ROOT_MODULE = "fabrikon"

ROOT = Path(fabrikon.__file__).parent


def _module_names() -> dict[str, Path]:
    names = {}
    for path in ROOT.rglob("*.py"):
        parts = ("fabrikon",) + path.relative_to(ROOT).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def _layer(module: str) -> int | None:
    best = None
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if module == prefix or module.startswith(prefix + "."):
                if best is None or len(prefix) > len(best[1]):
                    best = (index, prefix)
    return None if best is None else best[0]


def _imports(module: str, path: Path, known: set[str]) -> set[str]:
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                # "from package import module" depends on the module, not on the package.
                found.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in known else base)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value in known:
            found.add(node.value)
    # The closest module of the package that each import names.
    result = set()
    for name in found:
        while name and name not in known:
            name = name.rpartition(".")[0]
        if name.startswith("fabrikon.") and name != module:
            result.add(name)
    return result


def test_every_module_has_a_layer():
    assert sorted(name for name in _module_names() if name != ROOT_MODULE and _layer(name) is None) == []


def test_no_module_imports_from_a_layer_above_its_own():
    modules = _module_names()
    known = set(modules) | {"fabrikon._native"}
    upward = []
    for module, path in sorted(modules.items()):
        own = _layer(module)
        for imported in sorted(_imports(module, path, known)):
            theirs = _layer(imported)
            if own is not None and theirs is not None and theirs > own:
                upward.append(f"{module} ({LAYERS[own][0]}) imports {imported} ({LAYERS[theirs][0]})")
    assert upward == []
