"""The network registry and the name-scope decorator."""

import inspect

import pytest
import tensorflow as tf

from fabrikon.common import module
from fabrikon.common.module import module_registry, tensorflow_name_scoped
from fabrikon.util.registry import Registry


@pytest.fixture
def scratch_registry(monkeypatch):
    """Registrations made by a test disappear afterwards."""
    scratch = Registry("network")
    for name, network in module_registry.items():
        scratch.register(network, name=name)
    monkeypatch.setattr(module, "module_registry", scratch)
    return module


def test_register_stores_the_class_itself_and_refuses_a_second_entry(scratch_registry):
    class First:
        pass

    class Second:
        pass

    scratch_registry.register("net-a", First)
    scratch_registry.register("net-b", First)
    assert scratch_registry.module_registry["net-a"] is First
    assert scratch_registry.module_registry["net-b"] is First

    with pytest.raises(ValueError, match="'net-a'"):
        scratch_registry.register("net-a", Second)
    assert scratch_registry.module_registry["net-a"] is First


def test_register_takes_exactly_two_arguments(scratch_registry):
    with pytest.raises(TypeError):
        scratch_registry.register("only-a-name")
    assert "only-a-name" not in scratch_registry.module_registry


class Scoped:
    def __init__(self, name):
        self._name = name

    @tensorflow_name_scoped
    def loss(self, x, *, scale=1.0):
        """Report the scope a call runs in."""
        return tf.get_current_name_scope(), x * scale

    @tensorflow_name_scoped
    def fail(self):
        raise KeyError("inside")


def test_decorated_method_keeps_its_identity():
    assert Scoped.loss.__name__ == "loss"
    assert Scoped.loss.__doc__ == "Report the scope a call runs in."
    assert list(inspect.signature(Scoped.loss).parameters) == ["self", "x", "scale"]


@pytest.mark.parametrize("name", ["age", "age group/x", "_id"])
def test_scope_follows_the_current_layer_name(name):
    layer = Scoped("before")
    assert layer.loss(2.0, scale=3.0) == ("before.loss", 6.0)
    layer._name = name
    scope, _ = layer.loss(1.0)
    assert scope == module.make_tf_compatible(f"{name}.loss")


def test_scope_is_used_inside_graphs():
    layer = Scoped("age group")

    @tf.function
    def run(x):
        return layer.loss(tf.identity(x, name="x"))[1]

    ops = [op.name for op in run.get_concrete_function(tf.constant(1.0)).graph.get_operations()]
    assert any(name.startswith(module.make_tf_compatible("age group.loss") + "/") for name in ops)


def test_exceptions_pass_and_leave_no_scope_open():
    with pytest.raises(KeyError, match="inside"):
        Scoped("age").fail()
    assert tf.get_current_name_scope() == ""


def test_object_without_name_fails_before_the_method_runs():
    calls = []

    class Nameless:
        @tensorflow_name_scoped
        def run(self):
            calls.append(1)

    with pytest.raises(AttributeError):
        Nameless().run()
    assert calls == []
