"""A small variational model over a table value learns, samples faithful shares and reloads exactly."""

import numpy as np
import pytest
import tensorflow as tf

import fabrikon.common.transformations  # noqa: F401  (registers the networks)
from fabrikon.common.encodings import VariationalEncoding
from fabrikon.common.module import module_registry
from fabrikon.common.values import CategoricalValue, DataFrameValue, DecomposedContinuousValue
from fabrikon.metadata.rules import Association

N_ROWS = 300
LATENT = 6
# The pairs (a, b) seen in the data; every other pair of the 3 x 3 grid is forbidden.
ALLOWED_PAIRS = {(1, 1), (1, 2), (2, 2), (3, 1), (3, 3)}


def make_data(rng):
    """Class indices (0 = missing) of "colour" with a rare class, an associated pair and a two-part number."""
    colour = rng.choice([0, 1, 2, 3, 4], size=N_ROWS, p=[0.1, 0.5, 0.27, 0.1, 0.03])
    pairs = sorted(ALLOWED_PAIRS)
    chosen = rng.choice(len(pairs), size=N_ROWS, p=[0.3, 0.15, 0.25, 0.2, 0.1])
    a = np.array([pairs[i][0] for i in chosen])
    b = np.array([pairs[i][1] for i in chosen])
    low = np.where(colour == 1, 1.0, -0.5) + 0.1 * rng.normal(size=N_ROWS)
    high = 0.3 * rng.normal(size=N_ROWS)
    return {
        "colour": colour.reshape(-1, 1),
        "a": a.reshape(-1, 1),
        "b": b.reshape(-1, 1),
        "amount": (low.astype("float32").reshape(-1, 1), high.astype("float32").reshape(-1, 1)),
    }


def shares(indices, num_categories):
    """Shares of the classes 1 to n among the non-missing indices."""
    counts = np.bincount(np.asarray(indices).ravel(), minlength=num_categories + 1)[1:]
    return counts / counts.sum()


class Model:
    """Encoder (registry "mlp"), variational encoding and a dense decoder (registry "mlp", one layer)."""

    def __init__(self, df_value, encoder=None, encoding=None, decoder=None):
        self.df_value = df_value
        width = df_value.learned_input_size()
        self.encoder = encoder or module_registry["mlp"](
            name="encoder", input_size=width, layer_sizes=[32, 32], activation="relu", corrander=False
        )
        self.encoding = encoding or VariationalEncoding(32, LATENT, beta=1.0)
        self.decoder = decoder or module_registry["mlp"](
            name="decoder", input_size=LATENT, output_size=df_value.learned_output_size(), activation="none"
        )
        self.layers = [self.df_value, self.encoder, self.encoding, self.decoder]

    def get_config(self):
        return [layer.get_config() for layer in self.layers]

    def get_weights(self):
        return [layer.get_weights() for layer in self.layers]

    @classmethod
    def from_config(cls, configs, weights):
        df_value = DataFrameValue.from_config(configs[0])
        encoder = module_registry["mlp"](**configs[1])
        encoding = VariationalEncoding(**configs[2])
        decoder = module_registry["mlp"](**configs[3])
        model = cls(df_value, encoder, encoding, decoder)
        for layer, layer_weights in zip(model.layers, weights):
            layer.set_weights(layer_weights)
        return model

    @property
    def variables(self):
        return [v for layer in self.layers for v in layer.trainable_variables]

    def reconstruct(self, inputs, training=False):
        mean, stddev = self.encoding(self.encoder(self.df_value.unify_inputs(inputs), training=training))
        return mean, stddev, self.decoder(mean + stddev * tf.random.normal(tf.shape(mean)), training=training)

    def deterministic(self, inputs):
        mean, _ = self.encoding(self.encoder(self.df_value.unify_inputs(inputs)))
        return self.df_value.output_tensors(self.decoder(mean), sample=False)


def train(model, data, step, steps=200):
    optimizer = tf.keras.optimizers.Adam(0.02)

    @tf.function
    def train_step(batch):
        with tf.GradientTape() as tape:
            mean, stddev, y = model.reconstruct(batch, training=True)
            losses = model.df_value.loss(y=y, inputs=batch)
            reconstruction = tf.add_n([tf.reduce_mean(loss) for loss in losses.values()])
            kl = model.encoding.diagonal_normal_kl_divergence(mean, stddev)
            loss = reconstruction + model.encoding.beta * model.encoding.increase_beta_multiplier(0, 50) * kl
        variables = model.variables
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        step.assign_add(1)
        return reconstruction

    batches = tf.data.Dataset.from_tensor_slices(data).shuffle(N_ROWS, seed=0).repeat().batch(64)
    return [float(train_step(batch)) for batch, _ in zip(batches, range(steps))]


@pytest.fixture(scope="module")
def trained():
    tf.keras.utils.set_random_seed(5)
    previous = tf.summary.experimental.get_step()
    step = tf.Variable(0, dtype=tf.int64, trainable=False)
    tf.summary.experimental.set_step(step)
    try:
        data = make_data(np.random.default_rng(5))
        values = {
            "colour": CategoricalValue("colour", 4),
            "a": CategoricalValue("a", 3),
            "b": CategoricalValue("b", 3),
            "amount": DecomposedContinuousValue("amount"),
        }
        for name, value in values.items():
            if isinstance(value, CategoricalValue):
                counts = np.bincount(data[name].ravel(), minlength=value.num_categories_with_nan)
                value.frequencies.assign(counts / counts.sum())
        model = Model(DataFrameValue("df_value", values))
        losses = train(model, data, step)
    finally:
        tf.summary.experimental.set_step(previous)
    return model, data, losses


def test_loss_falls(trained):
    _, _, losses = trained
    assert np.mean(losses[-20:]) < 0.6 * np.mean(losses[:20])


def test_samples_keep_shares_and_associations(trained):
    model, data, _ = trained
    rule = Association(associations=["a", "b"], binding_mask=np.zeros((3, 3), dtype=np.int32))
    for a, b in ALLOWED_PAIRS:
        rule.binding_mask[a - 1, b - 1] = 1
    z = tf.random.normal((5000, 1, LATENT))
    outputs = model.df_value.output_tensors(model.decoder(z), association_rules=[rule])

    assert list(outputs) == ["a", "b", "colour", "amount"]
    for name, num_categories in [("colour", 4), ("a", 3), ("b", 3)]:
        sampled = outputs[name].numpy()
        assert sampled.shape == (5000,) and sampled.min() >= 1
        distance = 0.5 * np.abs(shares(sampled, num_categories) - shares(data[name], num_categories)).sum()
        assert distance < 0.05, (name, distance)
    assert set(zip(outputs["a"].numpy(), outputs["b"].numpy())) <= ALLOWED_PAIRS
    low, high = outputs["amount"]
    assert low.shape == high.shape == (5000,)


def test_rebuilt_model_gives_identical_deterministic_outputs(trained):
    model, data, _ = trained
    rebuilt = Model.from_config(model.get_config(), model.get_weights())
    assert rebuilt.df_value.get_config() == model.df_value.get_config()
    expected = model.deterministic(data)
    got = rebuilt.deterministic(data)
    assert list(got) == list(expected)
    for name in ["colour", "a", "b"]:
        np.testing.assert_array_equal(got[name].numpy(), expected[name].numpy())
    for part_got, part_expected in zip(got["amount"], expected["amount"]):
        np.testing.assert_array_equal(part_got.numpy(), part_expected.numpy())


def test_shapes_hold_for_sequences_of_any_length(trained):
    model, _, _ = trained
    spec = tf.TensorSpec(shape=(None, None), dtype=tf.int64)
    number = tf.TensorSpec(shape=(None, None), dtype=tf.float32)

    @tf.function(input_signature=[{"colour": spec, "a": spec, "b": spec, "amount": (number, number)}])
    def run(inputs):
        _, _, y = model.reconstruct(inputs)
        return y, model.df_value.output_tensors(y), model.df_value.loss(y=y, inputs=inputs)

    rng = np.random.default_rng(0)
    for batch, time in [(2, 5), (7, 1), (3, 11)]:
        shape = (batch, time)
        ints = {name: rng.integers(0, high, size=shape) for name, high in [("colour", 5), ("a", 4), ("b", 4)]}
        numbers = tuple(rng.normal(size=shape).astype("float32") for _ in range(2))
        inputs = {**ints, "amount": numbers}
        y, outputs, losses = run(inputs)
        assert y.shape == (batch, time, model.df_value.learned_output_size())
        assert outputs["colour"].shape == (batch * time,)
        assert [low.shape for low in outputs["amount"]] == [(batch * time,), (batch * time,)]
        assert {key: loss.shape for key, loss in losses.items()} == {
            key: (batch, time) for key in ["colour-loss", "a-loss", "b-loss", "amount-loss"]
        }
