"""Set-up of the whole test session: TensorFlow's native log shows errors only; fixtures live beside their tests."""

from __future__ import annotations

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
