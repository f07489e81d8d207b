"""Recursive subclass discovery.

Used where a class is found again by the name a saved form records, among all the
classes that derive from a family's base.
"""

from typing import TypeVar

__all__ = ["get_all_subclasses"]

C = TypeVar("C")


def get_all_subclasses(cls: type[C]) -> set[type[C]]:
    """Recursively get all subclasses

    Args:
        cls: the class whose subclasses are wanted.

    Returns:
        A new set of every class that derives from ``cls`` directly or through other
        classes, each once, ``cls`` itself excluded. The class tree is walked anew on
        every call, so classes defined since an earlier call are found.

    Raises:
        AttributeError: ``cls`` is not a class.
    """
    direct = set(cls.__subclasses__())
    result = set(direct)
    for subclass in direct:
        result = result | get_all_subclasses(subclass)
    return result
