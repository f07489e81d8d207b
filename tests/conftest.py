"""Shared fixtures for the test suite: small frames that show behaviour quickly."""

from __future__ import annotations

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
