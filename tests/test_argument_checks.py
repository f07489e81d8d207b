"""Every public callable whose arguments carry built-in annotations checks them exactly.

The package is walked module by module (new modules are covered as they appear); a
public function or method with an argument annotated ``str``, ``int``, ``float``,
``list`` or ``dict`` (optional ones included) must be decorated with
``fabrikon.util.typecheck.typechecked``, check each such argument with ``check_type``
in its body (where the order of the checks is fixed), be the generated constructor of
a dataclass whose ``__post_init__`` checks the fields, or be listed in ``EXEMPT`` with
the reason.
"""

from __future__ import annotations

import dataclasses
import importlib
import inspect
import pkgutil
import re

import fabrikon
from fabrikon.util.typecheck import _parse_annotation

HOOKS = "called by Keras's training loop with its own batch numbers and logs, never by users"
PLAIN = "the plain form of a native kernel, refusing arguments as the kernel does (any integer or float type)"
RECORD = "a record of settings; the transformer or value layer that reads it checks each setting it uses"
VOCABULARY = "the checking vocabulary itself, called by the package with values it has already checked"
REAL_SHARE = "takes remove_outliers as any real number (a bool refused); its other arguments go through check_type"

# Qualified name -> why its built-in annotations are not checked exactly.
EXEMPT: dict[str, str] = {
    "fabrikon.common.ashvelle.ashvelle.LearningManager.on_train_batch_end": HOOKS,
    "fabrikon.common.ashvelle.ashvelle.LearningManager.on_train_end": HOOKS,
    "fabrikon.common.ashvelle.ashvelle.SimpleManager.on_epoch_begin": HOOKS,
    "fabrikon.common.ashvelle.ashvelle.SimpleManager.on_train_batch_end": HOOKS,
    "fabrikon.common.ashvelle.ashvelle.SimpleManager.on_train_end": HOOKS,
    "fabrikon.common.solvenny.DifferentialPrivacyCallback.on_epoch_begin": HOOKS,
    "fabrikon.common.solvenny.DifferentialPrivacyCallback.on_train_batch_end": HOOKS,
    "fabrikon.common.solvenny.DifferentialPrivacyCallback.on_train_begin": HOOKS,
    "fabrikon.common.synthesizer.GlobalStepCallback.on_epoch_begin": HOOKS,
    "fabrikon.common.synthesizer.GlobalStepCallback.on_train_batch_end": HOOKS,
    "fabrikon.common.generative.vastmere.VastmereEngine.__init__": (
        "checks its table value and numbers in the body, then its name in the base, in that order"
    ),
    "fabrikon.complex.brandolin.code_meta": (
        "names the codes after a foreign-key column, whose label may be any value (its unit's name"
        " is built with str()); the count of codes comes from a key that checked it"
    ),
    "fabrikon.complex.fellwright.DataImputer.impute_outliers": (
        "takes the share as an int or a float (a bool refused), checked in the body"
    ),
    "fabrikon.config.transformers.DateTransformerConfig.__init__": RECORD,
    "fabrikon.config.transformers.MetaTransformerConfig.__init__": RECORD,
    "fabrikon.config.transformers.QuantileTransformerConfig.__init__": RECORD,
    "fabrikon.config.transformers.StandardScalerTransformerConfig.__init__": RECORD,
    "fabrikon.config.values.CategoricalConfig.__init__": RECORD,
    "fabrikon.config.values.ContinuousConfig.__init__": RECORD,
    "fabrikon.config.values.DecomposedContinuousConfig.__init__": RECORD,
    "fabrikon.config.values.ValueFactoryConfig.__init__": RECORD,
    "fabrikon.metadata.base.meta.Meta.from_name_and_dict": (
        "a class name read from a saved form that is no text is reported as an unknown meta class"
    ),
    "fabrikon.privacy.masking.patterns.compile_pattern": (
        "reports a refused pattern under the caller's argument name (argument)"
    ),
    "fabrikon.privacy.harrowin.harrowin.LinkageAttack.__init__": (
        "converts its three thresholds from any number to float; its column lists go through check_type"
    ),
    "fabrikon.privacy.sanitizer.Sanitizer.__init__": (
        "takes distance_step as any real number, converted to float; max_synthesis_attempts goes through check_type"
    ),
    "fabrikon.testing.plotting.distributions.continuous_distribution_plot": REAL_SHARE,
    "fabrikon.testing.plotting.distributions.show_distributions": REAL_SHARE,
    "fabrikon.util.native_reference.kde_cell_mass": PLAIN,
    "fabrikon.util.native_reference.keep_order_shifts": PLAIN,
    "fabrikon.util.native_reference.formatted_strings": PLAIN,
    "fabrikon.util.native_reference.lagged_correlation": PLAIN,
    "fabrikon.util.native_reference.latent_density": PLAIN,
    "fabrikon.util.memory.check_rows_fit": (
        "called by the synthesizers with a row count they have checked and a byte estimate of any"
        " real type (an int where it is a whole number of bytes a value)"
    ),
    "fabrikon.util.typecheck.argument_type_error": VOCABULARY,
    "fabrikon.util.typecheck.argument_value_error": VOCABULARY,
    "fabrikon.util.typecheck.check_choice": VOCABULARY,
    "fabrikon.util.typecheck.check_scalar": VOCABULARY,
    "fabrikon.util.typecheck.check_type": VOCABULARY,
    "fabrikon.util.typecheck.result_type_error": VOCABULARY,
}


def _modules():
    for info in pkgutil.walk_packages(fabrikon.__path__, "fabrikon."):
        if any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        yield importlib.import_module(info.name)


def _is_checked(function) -> bool:
    while function is not None:
        if getattr(function, "__typechecked__", False):
            return True
        function = getattr(function, "__wrapped__", None)
    return False


def _annotated_arguments(function) -> list[str]:
    try:
        parameters = inspect.signature(inspect.unwrap(function)).parameters.values()
    except (TypeError, ValueError):
        return []
    return [parameter.name for parameter in parameters if _parse_annotation(parameter.annotation) is not None]


def _checked_in_body(function, arguments: list[str]) -> bool:
    try:
        source = inspect.getsource(inspect.unwrap(function))
    except (OSError, TypeError):
        return False
    return all(re.search(r"check_type\(\s*(self\.)?%s\b" % name, source) for name in arguments)


def _dataclass_checked(owner, attribute: str) -> bool:
    return attribute == "__init__" and dataclasses.is_dataclass(owner) and "__post_init__" in vars(owner)


def _public_callables():
    seen = set()
    for module in _modules():
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or id(obj) in seen:
                continue
            seen.add(id(obj))
            if inspect.isfunction(obj):
                yield f"{module.__name__}.{name}", obj, None
            elif inspect.isclass(obj):
                for attribute, member in vars(obj).items():
                    if attribute.startswith("_") and attribute != "__init__":
                        continue
                    if isinstance(member, classmethod | staticmethod):
                        member = member.__func__
                    if inspect.isfunction(member):
                        yield f"{module.__name__}.{name}.{attribute}", member, obj


def _unchecked():
    for qualified, function, owner in _public_callables():
        arguments = _annotated_arguments(function)
        if not arguments or _is_checked(function) or qualified in EXEMPT:
            continue
        if _checked_in_body(function, arguments) or _dataclass_checked(owner, qualified.rsplit(".", 1)[-1]):
            continue
        yield qualified


def test_annotated_public_callables_check_their_arguments():
    assert sorted(_unchecked()) == []


def test_exemptions_name_callables_that_exist_and_give_a_reason():
    known = {qualified for qualified, _, _ in _public_callables()}
    assert all(reason.strip() for reason in EXEMPT.values())
    assert set(EXEMPT) <= known
