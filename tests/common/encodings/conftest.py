"""Fixtures of the encoding tests: fixed seeds (the training step comes from the shared conftest)."""

import pytest
import tensorflow as tf


@pytest.fixture(autouse=True)
def seeded():
    tf.keras.utils.set_random_seed(3)
