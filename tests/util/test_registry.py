"""The registry of classes by name that every family's saved forms are rebuilt through."""

import pytest

from fabrikon.common.generative import UnknownNetworkClassError
from fabrikon.common.values.value import UnknownValueClassError, Value
from fabrikon.metadata.base.meta import Meta, UnknownMetaClassError
from fabrikon.model import Model, UnknownModelClassError
from fabrikon.model.base import ContinuousModel, DiscreteModel
from fabrikon.privacy.masking import Mask
from fabrikon.privacy.masking._perturb import PerturbationMask
from fabrikon.privacy.masking._replacement import ReplacementMask
from fabrikon.transformer.base import Transformer, UnknownTransformerClassError
from fabrikon.util.registry import DuplicateClassNameError, Registry, UnknownClassError


class Base:
    pass


class Other(Base):
    pass


def test_lookup_by_name_with_the_family_error_and_kind():
    class FamilyError(UnknownClassError):
        pass

    registry = Registry("toy", FamilyError, "a toy dict")
    registry.register(Base)
    registry.register(Other)
    assert registry.lookup("Other", Base) is Other
    assert dict(registry) == {"Base": Base, "Other": Other}
    with pytest.raises(
        FamilyError, match="Unknown toy class name 'os.system' in a toy dict; expected one of: Base, Other"
    ):
        registry.lookup("os.system")
    with pytest.raises(FamilyError, match="Unknown toy class name 3"):
        registry.lookup(3)
    with pytest.raises(FamilyError, match="Toy class 'Base' of a toy dict is not a Other"):
        registry.lookup("Base", Other)


def test_a_second_class_under_a_taken_name_is_refused_and_the_first_stays():
    registry = Registry("toy")
    registry.register(Base)
    registry.register(Base)  # the same class again is no conflict
    imposter = type("Base", (), {"__module__": "elsewhere"})
    with pytest.raises(DuplicateClassNameError, match="'Base'.*elsewhere.Base"):
        registry.register(imposter)
    assert registry["Base"] is Base


@pytest.mark.parametrize(
    ("family", "error"),
    [
        (Meta, UnknownMetaClassError),
        (Model, UnknownModelClassError),
        (Transformer, UnknownTransformerClassError),
        (Value, UnknownValueClassError),
    ],
)
def test_each_family_refuses_duplicate_names_and_keeps_its_own_unknown_error(family, error):
    assert issubclass(error, UnknownClassError)
    with pytest.raises(DuplicateClassNameError):
        type(next(iter(family._registry)), (family,), {})
    with pytest.raises(error):
        family._registry.lookup("NoSuchClass")


def test_the_network_error_is_an_unknown_class_error_too():
    assert issubclass(UnknownNetworkClassError, UnknownClassError)
    assert issubclass(UnknownNetworkClassError, KeyError)


def test_abstract_bases_are_not_registered():
    for family, base in [
        (Model, ContinuousModel),
        (Model, DiscreteModel),
        (Transformer, Mask),
        (Transformer, ReplacementMask),
        (Transformer, PerturbationMask),
    ]:
        assert base.__name__ not in family._registry
    assert "Histogram" in Model._registry and "HashingMask" in Transformer._registry
