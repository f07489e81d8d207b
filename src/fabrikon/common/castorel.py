"""The model container: the file a trained synthesizer is saved to and loaded from.

A container carries one payload (its "body"), a few meta data fields (title,
description, author, creation date), the kind of payload and the compression
applied to it. A container file is one pickle stream (protocol 4) of a dict::

    {"meta_data": {"title", "description", "author", "creation_date"},
     "body_type": BinaryType member, "body_compression": CompressionType member,
     "body": bytes or None}

For a model container the body is the pickle of the model dict (the nested dict
of plain values a synthesizer exports), compressed as "body_compression" says.

Files are read with a restricted unpickler, for the container and the body
alike: it rebuilds only built-in containers and scalars, ``datetime`` values, the
two container enumerations and numpy arrays, scalars and dtypes. Any other
global a pickle names (a function, a class, a module attribute) is refused with
:class:`BinaryDeserializeException` before it is looked up, so opening a hostile
file runs none of its code. The enumerations are pickled by reference to this
module, so it must keep its import path and class names.
"""

from __future__ import annotations

import datetime
import enum
import gzip
import io
import lzma
import os
import pickle
import zlib
from typing import Any, BinaryIO, TypeVar

import numpy as np

from fabrikon.util.typecheck import check_result, check_type

__all__ = [
    "BinaryType",
    "CompressionType",
    "BinarySerializeException",
    "BinaryDeserializeException",
    "BinaryTypeVar",
    "ModelBinaryTypeVar",
    "Binary",
    "ModelBinary",
    "DatasetBinary",
]

_PROTOCOL = 4


class BinaryType(enum.Enum):
    """The kind of payload a container carries."""

    MODEL = "model"
    DATASET = "dataset"


class CompressionType(enum.Enum):
    """The compression applied to a container's body."""

    ZLIB = "zlib"
    GZIP = "gzip"
    LZMA = "lzma"
    NONE = "none"


class BinarySerializeException(Exception):
    """Base exception class for binary serializing errors.

    Raised with one argument: the exception that made writing the container fail.
    """


class BinaryDeserializeException(Exception):
    """Base exception class for binary deserializing errors.

    Raised with one argument: the exception that made reading the container fail
    (an unreadable or truncated pickle, a refused global, a wrong body type).
    """


BinaryTypeVar = TypeVar("BinaryTypeVar", bound="Binary")
ModelBinaryTypeVar = TypeVar("ModelBinaryTypeVar", bound="ModelBinary")


class _Now:
    """Default of a creation date: the local time at which the container is made."""

    def __repr__(self) -> str:
        return "<now>"


_NOW: Any = _Now()


# --------------------------------------------------------------------------- restricted unpickling


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle named a global that the container format does not need."""


def _numpy_reconstructors() -> dict[tuple[str, str], Any]:
    from numpy.core import multiarray, numeric

    objects = {
        "multiarray._reconstruct": multiarray._reconstruct,
        "multiarray.scalar": multiarray.scalar,
        "numeric._frombuffer": numeric._frombuffer,
    }
    allowed: dict[tuple[str, str], Any] = {("numpy", "ndarray"): np.ndarray, ("numpy", "dtype"): np.dtype}
    # numpy 1 writes numpy.core.*, numpy 2 writes numpy._core.*; both name the same functions.
    for package in ("numpy.core", "numpy._core"):
        for qualified, obj in objects.items():
            module, name = qualified.split(".")
            allowed[(f"{package}.{module}", name)] = obj
    return allowed


_ALLOWED_GLOBALS: dict[tuple[str, str], Any] = {
    **{("builtins", kind.__name__): kind for kind in (complex, bytearray, set, frozenset)},
    **{
        ("datetime", kind.__name__): kind
        for kind in (datetime.datetime, datetime.date, datetime.time, datetime.timedelta, datetime.timezone)
    },
    (__name__, "BinaryType"): BinaryType,
    (__name__, "CompressionType"): CompressionType,
    **_numpy_reconstructors(),
}


class _RestrictedUnpickler(pickle.Unpickler):
    """An unpickler that resolves only the globals of :data:`_ALLOWED_GLOBALS`.

    The globals come from a fixed table of objects; nothing named in the stream
    is imported or looked up. Persistent ids are refused by the base class.
    """

    def find_class(self, module: str, name: str) -> Any:
        try:
            return _ALLOWED_GLOBALS[(module, name)]
        except KeyError:
            raise _RefusedGlobal(
                "Refusing to load the global '%.200s.%.200s': a container holds only plain values" % (module, name)
            ) from None


def _restricted_loads(data: bytes) -> Any:
    return _RestrictedUnpickler(io.BytesIO(data)).load()


# --------------------------------------------------------------------------- containers


class Binary:
    """Initializes an instance of the Binary with passed params.

    A container of one payload with its meta data.

    Args:
        body: The payload as bytes, or None for a container without payload. It is
            compressed according to ``body_compression`` and stored in ``body``.
        body_compression: The :class:`CompressionType` to apply to the body. Any
            other value is stored unchanged and leaves the body uncompressed.
        title: Title of the saved model or data set, or None.
        description: Its description, or None.
        author: Its author, or None.
        creation_date: When the container was made; by default the local time
            (naive ``datetime``) at which this constructor runs.

    Attributes:
        binary_type: Class attribute, the kind of payload the class writes and the
            only kind it accepts when loading (None on ``Binary`` itself).

    Raises:
        TypeError: ``body`` is neither bytes nor None, or ``title``,
            ``description`` or ``author`` is neither a string nor None.
    """

    binary_type: BinaryType | None = None

    def __init__(
        self,
        body: bytes | None = None,
        body_compression: CompressionType = CompressionType.NONE,
        title: str | None = None,
        description: str | None = None,
        author: str | None = None,
        creation_date: datetime.datetime = _NOW,
    ):
        check_type(body, "body", bytes, optional=True)
        check_type(title, "title", str, optional=True)
        check_type(description, "description", str, optional=True)
        check_type(author, "author", str, optional=True)
        if creation_date is _NOW:
            creation_date = datetime.datetime.now()

        self.body_compression = body_compression
        self.body = body
        self.title = title
        self.description = description
        self.author = author
        self.creation_date = creation_date

        if body is not None:
            self._set_body(body)

    def serialize(self, fp: BinaryIO) -> None:
        """Pickle body and metadata then store in binary file.

        The container is pickled in memory first and written with one ``fp.write``
        call, so a failure leaves nothing written. The stream is neither flushed
        nor closed.

        Args:
            fp: A writable byte stream.

        Raises:
            BinarySerializeException: The container could not be pickled; its
                argument is the pickling error.
        """
        container = {
            "meta_data": {
                "title": self.title,
                "description": self.description,
                "author": self.author,
                "creation_date": self.creation_date,
            },
            "body_type": self.binary_type,
            "body_compression": self.body_compression,
            "body": self.body,
        }
        try:
            data = pickle.dumps(container, protocol=_PROTOCOL)
        except Exception as error:
            raise BinarySerializeException(error) from error
        fp.write(data)

    def deserialize(self, fp: BinaryIO) -> None:
        """Populate binary object from binary file.

        Replaces this instance's body, compression and, when the container has
        non-empty meta data, its title, description, author and creation date.

        Args:
            fp: A readable byte stream, read from its position to the end.

        Raises:
            BinaryDeserializeException: The bytes are not a readable container, or
                hold a payload of another kind than this class's ``binary_type``.
            KeyError: The container lacks "body" or "body_compression".
            TypeError: The stored body is not bytes.
        """
        container = self._unpickle_bytes(fp.read())
        body = container["body"]
        check_type(body, "body", bytes)
        self.body = body
        self.body_compression = container["body_compression"]
        meta_data = container.get("meta_data")
        if meta_data:
            self.title = meta_data.get("title")
            self.description = meta_data.get("description")
            self.author = meta_data.get("author")
            self.creation_date = meta_data.get("creation_date")

    @classmethod
    def from_file_or_path(cls: type[BinaryTypeVar], fp: str | os.PathLike | BinaryIO) -> BinaryTypeVar:
        """Load a container from a file path or a byte stream.

        Args:
            fp: A path (a string or an ``os.PathLike``), which is opened, read whole
                and closed; or a readable byte stream, read once from its position
                to the end and left open.

        Returns:
            A new instance of the calling class holding the stored body (still in
            its stored, compressed form), compression and meta data.

        Raises:
            BinaryDeserializeException: The bytes are not a readable container, or
                hold a payload of another kind than this class's ``binary_type``.
            KeyError: The container lacks "body" or "body_compression".
            TypeError: A stored field has the wrong type.
            OSError: The path cannot be opened or read.
        """
        if isinstance(fp, (str, os.PathLike)):
            with open(fp, "rb") as file:
                data = file.read()
        else:
            data = fp.read()
        container = cls._unpickle_bytes(data)
        meta_data = container.get("meta_data", {})

        body = container["body"]
        body_compression = container["body_compression"]
        title = meta_data.get("title")
        description = meta_data.get("description")
        author = meta_data.get("author")
        creation_date = meta_data.get("creation_date")

        # The stored body is already compressed: it is checked here and installed as read.
        check_type(body, "body", bytes, optional=True)
        binary = cls(
            body=None,
            body_compression=body_compression,
            title=title,
            description=description,
            author=author,
            creation_date=creation_date,
        )
        binary.body = body
        return binary

    def get_body(self) -> bytes:
        """Uncompress and retrieve body bytes of binary.

        Returns:
            The payload with its compression undone.

        Raises:
            AssertionError: The container holds no body.
            zlib.error, OSError, lzma.LZMAError: The stored body is not valid data
                of its compression.
        """
        assert isinstance(self.body, bytes)
        if self.body_compression == CompressionType.GZIP:
            body = gzip.decompress(self.body)
        elif self.body_compression == CompressionType.ZLIB:
            body = zlib.decompress(self.body)
        elif self.body_compression == CompressionType.LZMA:
            body = lzma.decompress(self.body)
        else:
            body = self.body
        check_result(body, bytes)
        return body

    def _set_body(self, body: bytes) -> None:
        """Compress body of binary, and set in binary.

        Args:
            body: The payload; compressed according to ``body_compression``.

        Raises:
            TypeError: ``body`` is not bytes.
        """
        check_type(body, "body", bytes)
        if self.body_compression == CompressionType.GZIP:
            body = gzip.compress(body)
        elif self.body_compression == CompressionType.ZLIB:
            body = zlib.compress(body)
        elif self.body_compression == CompressionType.LZMA:
            body = lzma.compress(body)
        self.body = body

    def get_id(self) -> str:
        """An identifier made of the author and the creation date, e.g. "modeller_03-05-2024-14-07-09".

        Raises:
            AttributeError: The creation date has no ``strftime`` (for example None).
        """
        return format(self.author) + "_" + self.creation_date.strftime("%m-%d-%Y-%H-%M-%S")

    @classmethod
    def _unpickle_bytes(cls, b: bytes) -> dict:
        """Decode container bytes with the restricted unpickler and check the body type.

        Raises:
            TypeError: ``b`` is not bytes.
            BinaryDeserializeException: The bytes are not a readable container
                (empty, truncated, not a pickle, naming a refused global, not a
                dict), or its body type differs from the class's ``binary_type``.
            KeyError: The container has no "body_type".
        """
        check_type(b, "b", bytes)
        try:
            container = _restricted_loads(b)
        except Exception as error:
            raise BinaryDeserializeException(error) from error
        if type(container) is not dict:
            raise BinaryDeserializeException(
                TypeError("A container file holds a dict, got %.200s" % type(container).__name__)
            )
        if cls.binary_type != container["body_type"]:
            raise BinaryDeserializeException(
                ValueError(
                    "Attempted to deserialize a binary file of type "
                    + str(container["body_type"])
                    + ". Expected type "
                    + str(cls.binary_type)
                    + "."
                )
            )
        return container


class ModelBinary(Binary):
    """A container whose payload is a model dict (the saved state of a synthesizer)."""

    binary_type = BinaryType.MODEL

    @classmethod
    def from_model_dict(
        cls: type[ModelBinaryTypeVar],
        d: dict,
        body_compression: CompressionType = CompressionType.NONE,
        title: str | None = None,
        description: str | None = None,
        author: str | None = None,
        creation_date: datetime.datetime = _NOW,
    ) -> ModelBinaryTypeVar:
        """Make a model container whose payload is the pickle of ``d``.

        Args:
            d: The model dict. It should hold plain values only (dicts, lists,
                tuples, strings, bytes, numbers, None, numpy arrays and scalars,
                ``datetime`` values): only those can be loaded again.
            body_compression, title, description, author, creation_date: As for
                the constructor.

        Returns:
            A new instance of the calling class.

        Raises:
            TypeError: ``d`` is not exactly a dict, or ``title``, ``description``
                or ``author`` is neither a string nor None.
        """
        check_type(d, "d", dict)
        check_type(title, "title", str, optional=True)
        check_type(description, "description", str, optional=True)
        check_type(author, "author", str, optional=True)
        return cls(
            body=pickle.dumps(d, protocol=_PROTOCOL),
            body_compression=body_compression,
            title=title,
            description=description,
            author=author,
            creation_date=creation_date,
        )

    def get_model_dict(self) -> dict:
        """Return the model dict decoded from the payload.

        Raises:
            BinaryDeserializeException: The payload names a global that a model
                dict never holds (a function, a class); nothing of it is run.
            pickle.UnpicklingError, EOFError, ...: The payload is not a readable
                pickle; the unpickler's error passes unchanged.
            TypeError: The payload is not a dict.
        """
        try:
            model_dict = _restricted_loads(self.get_body())
        except _RefusedGlobal as error:
            raise BinaryDeserializeException(error) from error
        check_result(model_dict, dict)
        return model_dict


class DatasetBinary(Binary):
    """A container whose payload is a data set."""

    binary_type = BinaryType.DATASET
