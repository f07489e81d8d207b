"""The linkage attack: whether a table held by an attacker reveals the sensitive values of small original groups."""

from fabrikon.privacy.harrowin.harrowin import LinkageAttack

__all__ = ["LinkageAttack"]
