"""Recursive subclass discovery."""

import pytest

from fabrikon.util.subclasses import get_all_subclasses


def test_tree_and_diamond():
    class A: ...

    class B(A): ...

    class C(B): ...

    class D(A): ...

    class E(C, D): ...  # reached through B and through D

    assert get_all_subclasses(A) == {B, C, D, E}
    assert get_all_subclasses(B) == {C, E}
    assert get_all_subclasses(cls=E) == set()

    class F(E): ...

    assert get_all_subclasses(A) == {B, C, D, E, F}


def test_not_a_class():
    with pytest.raises(AttributeError):
        get_all_subclasses(42)
