import datetime
import gzip
import io
import lzma
import os
import pickle
import re
import zlib
from collections import OrderedDict

import numpy as np
import pytest

from fabrikon.common.castorel import (
    Binary,
    BinaryDeserializeException,
    BinarySerializeException,
    BinaryType,
    CompressionType,
    DatasetBinary,
    ModelBinary,
)
from saved_forms import assert_plain_form

CREATED = datetime.datetime(2024, 3, 5, 14, 7, 9, 123456)


def _model_dict():
    """A model dict with every kind of plain value the package's saved forms hold."""
    return {
        "name": "synthesizer",
        "global_step": np.int64(120),
        "version": "2.9.0",
        "flags": [True, False, None],
        "pair": (1, 2.5),
        "raw": b"\x00\x01",
        "when": {"at": datetime.datetime(2020, 1, 2, 3, 4, 5), "day": datetime.date(2020, 1, 2)},
        "span": datetime.timedelta(days=3),
        "utc": datetime.datetime(2020, 1, 1, tzinfo=datetime.UTC),
        "weights": [np.arange(6, dtype=np.float32).reshape(2, 3), np.array([1, 2], dtype=np.int64)],
        "categories": np.array(["a", None, 3], dtype=object),
        "labels": np.array(["x", "yz"]),
        "times": np.array(["2020-01-01", "NaT"], dtype="datetime64[ns]"),
        "scalars": [np.float64(0.5), np.bool_(True), np.str_("s"), np.float32(1.5)],
    }


def _assert_same(left, right):
    assert type(left) is type(right), (left, right)
    if isinstance(left, dict):
        assert list(left) == list(right)
        for key in left:
            _assert_same(left[key], right[key])
    elif isinstance(left, (list, tuple)):
        assert len(left) == len(right)
        for a, b in zip(left, right):
            _assert_same(a, b)
    elif isinstance(left, np.ndarray):
        assert left.dtype == right.dtype
        np.testing.assert_array_equal(left, right)
    else:
        assert left == right


def _save(binary):
    stream = io.BytesIO()
    binary.serialize(stream)
    return stream.getvalue()


@pytest.mark.parametrize(
    "compression, decompress",
    [
        (CompressionType.NONE, lambda b: b),
        (CompressionType.GZIP, gzip.decompress),
        (CompressionType.ZLIB, zlib.decompress),
        (CompressionType.LZMA, lzma.decompress),
        ("gzip", lambda b: b),  # not a member: stored as given, body left uncompressed
    ],
)
def test_model_dict_round_trips_from_stream_and_paths(tmp_path, compression, decompress):
    d = _model_dict()
    assert_plain_form(d)
    binary = ModelBinary.from_model_dict(d, body_compression=compression, title="t", creation_date=CREATED)
    assert decompress(binary.body) == pickle.dumps(d, protocol=4)
    data = _save(binary)
    path = tmp_path / "model.bin"
    path.write_bytes(data)

    stream = io.BytesIO(b"prefix" + data)
    stream.seek(6)
    for source in (stream, str(path), path):
        loaded = ModelBinary.from_file_or_path(source)
        assert type(loaded) is ModelBinary
        _assert_same(loaded.get_model_dict(), d)
        assert loaded.body == binary.body
        assert loaded.body_compression == compression
        assert (loaded.title, loaded.description, loaded.author) == ("t", None, None)
        assert loaded.creation_date == CREATED
    assert not stream.closed


def test_container_layout():
    binary = ModelBinary.from_model_dict({"a": 1}, title="t", author="me", creation_date=CREATED)
    data = _save(binary)
    assert data[:2] == b"\x80\x04"
    stream = io.BytesIO(data)
    container = pickle.load(stream)  # our own bytes: the standard unpickler is fine here
    assert stream.tell() == len(data)
    assert list(container) == ["meta_data", "body_type", "body_compression", "body"]
    assert container["meta_data"] == {"title": "t", "description": None, "author": "me", "creation_date": CREATED}
    assert list(container["meta_data"]) == ["title", "description", "author", "creation_date"]
    assert container["body_type"] is BinaryType.MODEL
    assert container["body_compression"] is CompressionType.NONE
    assert container["body"] == pickle.dumps({"a": 1}, protocol=4)

    empty = pickle.loads(_save(Binary(creation_date=CREATED)))
    assert empty["body"] is None and empty["body_type"] is None
    with pytest.raises(AssertionError):
        Binary().get_body()


def test_enumerations():
    assert [m.value for m in BinaryType] == ["model", "dataset"]
    assert [m.value for m in CompressionType] == ["zlib", "gzip", "lzma", "none"]
    assert CompressionType.GZIP != "gzip"
    assert str(BinaryType.MODEL) == format(BinaryType.MODEL) == "BinaryType.MODEL"
    assert f"{CompressionType.LZMA}" == "CompressionType.LZMA"


def test_creation_date_is_the_time_the_container_is_made():
    before = datetime.datetime.now()
    first = ModelBinary.from_model_dict({}, author="modeller")
    plain = Binary()
    after = datetime.datetime.now()
    for binary in (first, plain):
        assert before <= binary.creation_date <= after
        assert binary.creation_date.tzinfo is None

    assert ModelBinary(author="modeller", creation_date=CREATED).get_id() == "modeller_03-05-2024-14-07-09"
    assert Binary(creation_date=datetime.datetime(2025, 1, 1)).get_id() == "None_01-01-2025-00-00-00"


def test_deserialize_refreshes_in_place():
    source = ModelBinary.from_model_dict({"a": [1]}, body_compression=CompressionType.ZLIB, title="new")
    target = ModelBinary(title="old", author="kept", creation_date=CREATED)
    target.deserialize(io.BytesIO(_save(source)))
    assert target.get_model_dict() == {"a": [1]}
    assert target.body_compression is CompressionType.ZLIB
    assert (target.title, target.author, target.creation_date) == ("new", None, source.creation_date)


def test_container_without_meta_data():
    data = pickle.dumps({"body_type": BinaryType.MODEL, "body_compression": CompressionType.NONE, "body": b"x"})
    loaded = ModelBinary.from_file_or_path(io.BytesIO(data))
    assert (loaded.title, loaded.description, loaded.author, loaded.creation_date) == (None, None, None, None)
    kept = ModelBinary(title="t", creation_date=CREATED)
    kept.deserialize(io.BytesIO(data))
    assert (kept.body, kept.title, kept.creation_date) == (b"x", "t", CREATED)


class _Call:
    """Pickles as a call of ``func`` with ``args``: what a hostile file holds."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def _hostile_payloads(command):
    run = _Call(os.system, command)
    return {
        "os.system": run,
        "nested in a dict": {"weights": [1, {"x": run}]},
        "inside an object array": np.array([run], dtype=object),
        "eval": _Call(eval, f"__import__('os').system({command!r})"),
        "getattr of an import": _Call(getattr, _Call(__import__, "os"), "system"),
        "a class of this module": _Call(ModelBinary, b"x"),
        "a numpy function": _Call(np.load, "whatever.npy"),
    }


@pytest.fixture
def marker(tmp_path):
    path = tmp_path / "ran"
    yield path
    assert not path.exists(), "a hostile pickle ran code"


def test_hostile_container_is_refused_without_running(marker):
    for label, payload in _hostile_payloads(f"touch {marker}").items():
        data = pickle.dumps({"meta_data": {}, "body_type": BinaryType.MODEL, "body": payload}, protocol=4)
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary.from_file_or_path(io.BytesIO(data))
        assert isinstance(info.value.args[0], pickle.UnpicklingError), label
        assert "Refusing to load the global" in str(info.value.args[0])


def test_hostile_body_is_refused_without_running(marker):
    for label, payload in _hostile_payloads(f"touch {marker}").items():
        binary = ModelBinary(body=pickle.dumps(payload), body_compression=CompressionType.GZIP)
        loaded = ModelBinary.from_file_or_path(io.BytesIO(_save(binary)))
        with pytest.raises(BinaryDeserializeException, match="Refusing to load the global"):
            loaded.get_model_dict()
        assert not marker.exists(), label


def test_unreadable_files_are_refused(tmp_path):
    good = _save(ModelBinary.from_model_dict(_model_dict()))
    cases = {
        "empty": b"",
        "text": b"name,value\na,1\n",
        "truncated": good[: len(good) // 2],
        "cut at the end": good[:-1],
        "not a dict": pickle.dumps(["body_type", "body"]),
    }
    for label, data in cases.items():
        path = tmp_path / f"{label}.bin"
        path.write_bytes(data)
        for source in (io.BytesIO(data), path):
            with pytest.raises(BinaryDeserializeException) as info:
                ModelBinary.from_file_or_path(source)
            assert len(info.value.args) == 1 and isinstance(info.value.args[0], Exception), label


def test_wrong_body_type_is_refused():
    data = _save(DatasetBinary(body=b"rows"))
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(data))
    (error,) = info.value.args
    assert type(error) is ValueError
    assert str(error) == (
        "Attempted to deserialize a binary file of type BinaryType.DATASET. Expected type BinaryType.MODEL."
    )
    with pytest.raises(BinaryDeserializeException):
        Binary.from_file_or_path(io.BytesIO(data))
    assert DatasetBinary.from_file_or_path(io.BytesIO(data)).get_body() == b"rows"
    with pytest.raises(BinaryDeserializeException):
        ModelBinary().deserialize(io.BytesIO(data))


def test_serialize_failure_writes_nothing():
    binary = ModelBinary(title="t")
    binary.creation_date = lambda: None  # not picklable
    stream = io.BytesIO()
    with pytest.raises(BinarySerializeException) as info:
        binary.serialize(stream)
    assert isinstance(info.value.args[0], Exception)
    assert stream.getvalue() == b""


@pytest.mark.parametrize(
    "call, argument, expected, got",
    [
        (lambda: ModelBinary.from_model_dict([]), "d", "dict", "list"),
        (lambda: ModelBinary.from_model_dict(OrderedDict()), "d", "dict", "OrderedDict"),
        (lambda: ModelBinary.from_model_dict(None), "d", "dict", "NoneType"),
        (lambda: ModelBinary.from_model_dict({}, title=1), "title", "str", "int"),
        (lambda: Binary(body="text"), "body", "bytes", "str"),
        (lambda: Binary(body=bytearray(b"x")), "body", "bytes", "bytearray"),
        (lambda: Binary(author=b"me"), "author", "str", "bytes"),
        (lambda: Binary(description=["d"]), "description", "str", "list"),
        (lambda: Binary()._set_body(None), "body", "bytes", "NoneType"),
        (lambda: ModelBinary._unpickle_bytes("text"), "b", "bytes", "str"),
        (lambda: ModelBinary.from_file_or_path(io.StringIO("text")), "b", "bytes", "str"),
    ],
)
def test_argument_types(call, argument, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


def test_stored_fields_of_wrong_type():
    base = {"meta_data": {}, "body_type": BinaryType.MODEL, "body_compression": CompressionType.NONE}
    cases = [
        (
            lambda: ModelBinary.from_file_or_path(io.BytesIO(pickle.dumps({**base, "body": "text"}))),
            TypeError,
            "'body'",
        ),
        (
            lambda: ModelBinary.from_file_or_path(
                io.BytesIO(pickle.dumps({**base, "meta_data": {"title": 1}, "body": None}))
            ),
            TypeError,
            "'title'",
        ),
        (lambda: ModelBinary(body=pickle.dumps([1])).get_model_dict(), TypeError, "^Expected dict, got list$"),
        (lambda: ModelBinary().deserialize(io.BytesIO(pickle.dumps({**base, "body": None}))), TypeError, "'body'"),
        (
            lambda: ModelBinary.from_file_or_path(io.BytesIO(pickle.dumps({"body_type": BinaryType.MODEL}))),
            KeyError,
            "no field 'body'",
        ),
        (lambda: ModelBinary.from_file_or_path(io.BytesIO(pickle.dumps({"body": b""}))), KeyError, "'body_type'"),
    ]
    for call, kind, pattern in cases:
        with pytest.raises(BinaryDeserializeException) as info:
            call()
        (error,) = info.value.args
        assert isinstance(error, kind) and re.search(pattern, str(error)), pattern


# --------------------------------------------------------------------------- hostile and malformed files

_ENUM_STATE_ATTACK = b"cfabrikon.common.castorel\nCompressionType\n(S'none'\ntR}S'_value_'\nS'evil'\nsb0"


def _hostile_streams():
    """Pickles that name only admitted globals but misuse them: state set on an enumeration, memory asked for."""
    good = _save(ModelBinary.from_model_dict(_model_dict()))
    streams = {
        "state set on an enumeration member": _ENUM_STATE_ATTACK + good,
        "state set on a class": b"cfabrikon.common.castorel\nBinaryType\n}S'x'\nS'y'\nsb0" + good,
        "a bytearray of 10 GB": b"cbuiltins\nbytearray\n(I10000000000\ntR.",
        "an array of any shape": b"cnumpy\nndarray\n((I100000\nI100000\nttR.",
        "an array skeleton of any shape": (
            b"cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I100000\nI100000\ntS'b'\ntR."
        ),
        "an old-style instance": b"(cfabrikon.common.castorel\nBinaryType\no.",
    }
    # Each stream opens as a pickle of protocol 2 does, so it is the unpickler that must refuse it.
    return {label: b"\x80\x02" + data for label, data in streams.items()}


def test_hostile_streams_change_nothing_and_allocate_nothing(marker):
    for label, data in _hostile_streams().items():
        for load in (
            lambda data=data: ModelBinary.from_file_or_path(io.BytesIO(data)),
            lambda data=data: ModelBinary(body=data).get_model_dict(),
        ):
            with pytest.raises(BinaryDeserializeException) as info:
                load()
            assert isinstance(info.value.args[0], pickle.UnpicklingError), label
            assert "Refusing to load" in str(info.value), label
    assert CompressionType.NONE.value == "none" and BinaryType.MODEL.value == "model"
    assert not hasattr(BinaryType, "x")
    # A second save and load in the same process still works.
    for compression in CompressionType:
        data = _save(ModelBinary.from_model_dict(_model_dict(), body_compression=compression))
        loaded = ModelBinary.from_file_or_path(io.BytesIO(data))
        assert loaded.get_model_dict()["name"] == "synthesizer", compression


@pytest.mark.parametrize(
    "compression, compress",
    [
        (CompressionType.ZLIB, zlib.compress),
        (CompressionType.GZIP, gzip.compress),
        (CompressionType.LZMA, lzma.compress),
    ],
)
def test_inflation_is_bounded(monkeypatch, compression, compress):
    monkeypatch.setattr("fabrikon.common.castorel._MIN_INFLATED_LIMIT", 1 << 20)
    bomb = ModelBinary(body=None, body_compression=compression)
    bomb.body = compress(b"\0" * (20 << 20))
    with pytest.raises(BinaryDeserializeException, match="inflates past"):
        bomb.get_model_dict()
    # A body within the bound, and one cut short.
    fine = ModelBinary.from_model_dict(_model_dict(), body_compression=compression)
    assert fine.get_model_dict()["name"] == "synthesizer"
    fine.body = fine.body[: len(fine.body) // 2]
    with pytest.raises(BinaryDeserializeException):
        fine.get_model_dict()


def test_load_failures_name_the_file(tmp_path):
    body = pickle.dumps(_model_dict())
    cases = {
        "truncated body": ModelBinary(body=body[: len(body) // 2]),
        "not a pickle": ModelBinary(body=b"name,value\na,1\n"),
        "not a dict": ModelBinary(body=pickle.dumps([1])),
        "corrupt zlib": ModelBinary(body=b"\x78\x9cnot zlib at all", body_compression=CompressionType.NONE),
    }
    cases["corrupt zlib"].body_compression = CompressionType.ZLIB
    for label, binary in cases.items():
        path = tmp_path / "model.bin"
        path.write_bytes(_save(binary))
        with pytest.raises(BinaryDeserializeException) as info:
            ModelBinary.from_file_or_path(path).get_model_dict()
        assert str(info.value).startswith(f"Cannot load the file {str(path)!r}: "), label
    with pytest.raises(BinaryDeserializeException, match="'fp' must be a path or a readable byte stream, got NoneType"):
        ModelBinary.from_file_or_path(None)
