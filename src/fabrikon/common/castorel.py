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
    (an unreadable or truncated pickle, a refused global or operation, a wrong
    body type, a missing or mistyped field, a body that does not inflate). When
    the container came from a file or a named stream, ``source`` names it and
    the message starts with it.
    """

    source: str | None = None

    def __str__(self) -> str:
        text = super().__str__()
        return text if self.source is None else "Cannot load %s: %s" % (self.source, text)


#: The first byte of every pickle stream of protocol 2 or later, and so of every container file.
_PICKLE_START = b"\x80"


def _source_name(fp: Any) -> str:
    """How a message names where a container was read from."""
    if isinstance(fp, (str, os.PathLike)):
        return "the file %.300r" % os.fspath(fp)
    name = getattr(fp, "name", None)
    return "the file %.300r" % name if isinstance(name, str) else "the given stream"


BinaryTypeVar = TypeVar("BinaryTypeVar", bound="Binary")
ModelBinaryTypeVar = TypeVar("ModelBinaryTypeVar", bound="ModelBinary")


class _Now:
    """Default of a creation date: the local time at which the container is made."""

    def __repr__(self) -> str:
        return "<now>"


_NOW: Any = _Now()


# --------------------------------------------------------------------------- restricted unpickling


class _RefusedGlobal(pickle.UnpicklingError):
    """A pickle named a global, or asked for an operation, that the container format does not need."""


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


# Only what a container and a model dict hold: protocol 4 writes lists, dicts, tuples, sets, strings,
# bytes and numbers with opcodes of their own, so the globals are the date-time types, the two
# enumerations and numpy's reconstruction of arrays, scalars and dtypes.
_ALLOWED_GLOBALS: dict[tuple[str, str], Any] = {
    **{("builtins", kind.__name__): kind for kind in (set, frozenset)},
    **{
        ("datetime", kind.__name__): kind
        for kind in (datetime.datetime, datetime.date, datetime.time, datetime.timedelta, datetime.timezone)
    },
    (__name__, "BinaryType"): BinaryType,
    (__name__, "CompressionType"): CompressionType,
    **_numpy_reconstructors(),
}

# What a pickle may call with arguments of its own choosing. ``numpy.ndarray`` is a global only so
# that ``_reconstruct`` can be told which class to make: calling it would allocate any shape.
_CALLABLE: frozenset[int] = frozenset(id(obj) for obj in _ALLOWED_GLOBALS.values() if obj is not np.ndarray)

# ``_reconstruct`` makes the empty array that numpy's pickles then fill through their state; its
# shape argument is (0,) in every file numpy writes, so a larger one is refused before it allocates.
_RECONSTRUCT = _ALLOWED_GLOBALS[("numpy.core.multiarray", "_reconstruct")]


def _refuse(what: str) -> _RefusedGlobal:
    return _RefusedGlobal("Refusing to load %s: a container holds only plain values" % what)


class _RestrictedUnpickler(pickle._Unpickler):  # type: ignore[name-defined]
    """An unpickler that resolves only the globals of :data:`_ALLOWED_GLOBALS`.

    The globals come from a fixed table of objects; nothing named in the stream
    is imported or looked up. Beyond the globals, the operations that act on
    objects are narrowed to what the format needs: calls go only to the admitted
    callables (never to the array class itself, and ``_reconstruct`` only for
    the empty array it makes in numpy's own pickles), and setting state (the
    BUILD opcode) is admitted only on numpy arrays, dtypes and scalars, which
    rebuild that way. So a file can neither set attributes on an enumeration, a
    class or a type, nor ask for memory it does not carry. Persistent ids are
    refused by the base class. This is the pure-Python unpickler, whose opcode
    table can be narrowed; container files are small enough for it.
    """

    dispatch = dict(pickle._Unpickler.dispatch)  # type: ignore[attr-defined]

    def find_class(self, module: str, name: str) -> Any:
        try:
            return _ALLOWED_GLOBALS[(module, name)]
        except KeyError:
            raise _RefusedGlobal(
                "Refusing to load the global '%.200s.%.200s': a container holds only plain values" % (module, name)
            ) from None

    @staticmethod
    def _check_call(func: Any, args: Any) -> None:
        if id(func) not in _CALLABLE:
            raise _refuse("a call of %.200s" % getattr(func, "__name__", type(func).__name__))
        if func is _RECONSTRUCT:
            shape = args[1] if isinstance(args, tuple) and len(args) > 1 else None
            if not isinstance(shape, tuple) or any(type(size) is not int or not 0 <= size <= 1 for size in shape):
                raise _refuse("an array skeleton of shape %.200r" % (shape,))

    def load_reduce(self) -> None:
        args = self.stack[-1]
        self._check_call(self.stack[-2], args)
        super().load_reduce()

    def load_newobj(self) -> None:
        self._check_call(self.stack[-2], self.stack[-1])
        super().load_newobj()

    def load_newobj_ex(self) -> None:
        self._check_call(self.stack[-3], self.stack[-2])
        super().load_newobj_ex()

    def load_inst(self) -> None:
        raise _refuse("an INST instruction")

    def load_obj(self) -> None:
        raise _refuse("an OBJ instruction")

    def load_build(self) -> None:
        target = self.stack[-2]
        if not isinstance(target, np.ndarray | np.dtype | np.generic):
            raise _refuse("state set on a %.200s" % type(target).__name__)
        super().load_build()

    dispatch[pickle.REDUCE[0]] = load_reduce
    dispatch[pickle.NEWOBJ[0]] = load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = load_newobj_ex
    dispatch[pickle.INST[0]] = load_inst
    dispatch[pickle.OBJ[0]] = load_obj
    dispatch[pickle.BUILD[0]] = load_build


def _restricted_loads(data: bytes) -> Any:
    return _RestrictedUnpickler(io.BytesIO(data)).load()


def _unreadable(error: Exception, data: bytes, what: str) -> Exception:
    """What a failed unpickling of ``what`` means to the reader: a refusal as it is, else a truncated or damaged file.

    The unpickler's own errors ("pickle data was truncated", "Memo value not found at
    index 101", an empty ``EOFError``) say nothing of the file; these say what is wrong.
    Every complete pickle ends with its STOP instruction ("."): one that does not was cut off.
    """
    if isinstance(error, _RefusedGlobal):
        return error
    detail = "%s: %s" % (type(error).__name__, error) if str(error) else type(error).__name__
    if isinstance(error, EOFError) or not data.endswith(b"."):
        return ValueError(
            "the %s ends early: the file is truncated (cut off or not written whole) (%s)" % (what, detail)
        )
    return ValueError("the %s is damaged and cannot be read (%s)" % (what, detail))


# A body inflates to at most this much: a floor that no saved model reaches, or a multiple of the
# stored body for larger files. The zlib format cannot exceed about 1,032 times its input, lzma
# somewhat more on runs of one byte; real model bodies stay far below either bound.
_MIN_INFLATED_LIMIT = 1 << 30
_INFLATION_FACTOR = 200
_CHUNK = 1 << 20


def _inflated_limit(stored_size: int) -> int:
    return max(_MIN_INFLATED_LIMIT, _INFLATION_FACTOR * stored_size)


def _decompress(body: bytes, compression: CompressionType) -> bytes:
    """Undo the body's compression, stopping once it grows past :func:`_inflated_limit`."""
    if compression == CompressionType.ZLIB:
        decompressor: Any = zlib.decompressobj()
    elif compression == CompressionType.GZIP:
        decompressor = zlib.decompressobj(16 + zlib.MAX_WBITS)
    elif compression == CompressionType.LZMA:
        decompressor = lzma.LZMADecompressor()
    else:
        return body
    limit = _inflated_limit(len(body))
    parts: list[bytes] = []
    size = 0
    pending = body
    while True:
        chunk = decompressor.decompress(pending, _CHUNK)
        parts.append(chunk)
        size += len(chunk)
        if size > limit:
            raise ValueError(
                "The %s body of %d bytes inflates past %d bytes, more than any saved model holds"
                % (compression.value, len(body), limit)
            )
        if decompressor.eof:
            break
        if isinstance(decompressor, lzma.LZMADecompressor):
            stalled = decompressor.needs_input
            pending = b""
        else:
            pending = decompressor.unconsumed_tail
            stalled = not pending and not chunk
        if stalled:
            raise ValueError("The %s body of %d bytes is truncated" % (compression.value, len(body)))
    return b"".join(parts)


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
            BinaryDeserializeException: The bytes are not a readable container,
                hold a payload of another kind than this class's ``binary_type``,
                lack "body" or "body_compression", or the stored body is not bytes.
        """
        try:
            body, body_compression, meta_data = self._read_fields(fp.read(), body_optional=False)
        except BinaryDeserializeException as error:
            error.source = _source_name(fp)
            raise
        self.body = body
        self.body_compression = body_compression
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
            BinaryDeserializeException: ``fp`` is neither a path nor a readable
                stream; the bytes are not a readable container; they hold a
                payload of another kind than this class's ``binary_type``; or a
                field is missing or of the wrong type. The message names the file.
            OSError: The path cannot be opened or read.
        """
        source = _source_name(fp)
        if isinstance(fp, (str, os.PathLike)):
            with open(fp, "rb") as file:
                data = file.read()
        elif callable(getattr(fp, "read", None)):
            data = fp.read()
        else:
            error = BinaryDeserializeException(
                TypeError("Argument 'fp' must be a path or a readable byte stream, got %.200s" % type(fp).__name__)
            )
            raise error
        check_type(data, "b", bytes)
        try:
            body, body_compression, meta_data = cls._read_fields(data, body_optional=True)
            binary = cls(
                body=None,
                body_compression=body_compression,
                title=meta_data.get("title"),
                description=meta_data.get("description"),
                author=meta_data.get("author"),
                creation_date=meta_data.get("creation_date"),
            )
        except TypeError as error:
            wrapped = BinaryDeserializeException(error)
            wrapped.source = source
            raise wrapped from error
        except BinaryDeserializeException as error:
            if not data.startswith(_PICKLE_START):
                # Not a container at all (a table, a text): say so rather than how reading it failed.
                wrapped = BinaryDeserializeException(
                    ValueError(
                        "Argument 'fp' must be a model file written by export_model; this one is not (its bytes do "
                        "not start as a model file's do)"
                    )
                )
                wrapped.source = source
                raise wrapped from error
            error.source = source
            raise
        # The stored body is already compressed: it is installed as read.
        binary.body = body
        binary._source = source
        return binary

    def get_body(self) -> bytes:
        """Uncompress and retrieve body bytes of binary.

        Returns:
            The payload with its compression undone.

        Raises:
            AssertionError: The container holds no body.
            BinaryDeserializeException: The stored body is not valid data of its
                compression, is truncated, or inflates past the bound of a saved
                model (at least 1 GiB, or 200 times the stored body).
        """
        assert isinstance(self.body, bytes)
        try:
            body = _decompress(self.body, self.body_compression)
        except (ValueError, zlib.error, lzma.LZMAError) as error:
            raise self._load_error(error) from error
        check_result(body, bytes)
        return body

    def _load_error(self, error: Exception) -> BinaryDeserializeException:
        """A load error naming the file this container was read from, if any."""
        wrapped = BinaryDeserializeException(error)
        wrapped.source = getattr(self, "_source", None)
        return wrapped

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
    def _read_fields(cls, data: bytes, body_optional: bool) -> tuple[bytes | None, Any, dict]:
        """Decode container bytes into their body, compression and meta data, checked.

        Raises:
            BinaryDeserializeException: As :meth:`_unpickle_bytes`, or a field is
                missing or of the wrong type.
        """
        container = cls._unpickle_bytes(data)
        try:
            body = container["body"]
            body_compression = container["body_compression"]
            check_type(body, "body", bytes, optional=body_optional)
            meta_data = container.get("meta_data") or {}
            check_type(meta_data, "meta_data", dict)
        except (KeyError, TypeError) as error:
            if isinstance(error, KeyError):
                error = KeyError("The container has no field %s" % error)
            raise BinaryDeserializeException(error) from error
        return body, body_compression, meta_data

    @classmethod
    def _unpickle_bytes(cls, b: bytes) -> dict:
        """Decode container bytes with the restricted unpickler and check the body type.

        Raises:
            TypeError: ``b`` is not bytes.
            BinaryDeserializeException: The bytes are not a readable container
                (empty, truncated, not a pickle, naming a refused global, not a
                dict, without "body_type"), or its body type differs from the
                class's ``binary_type``.
        """
        check_type(b, "b", bytes)
        try:
            container = _restricted_loads(b)
        except Exception as error:
            raise BinaryDeserializeException(_unreadable(error, b, "model file")) from error
        if type(container) is not dict:
            raise BinaryDeserializeException(
                TypeError("A container file holds a dict, got %.200s" % type(container).__name__)
            )
        if "body_type" not in container:
            raise BinaryDeserializeException(KeyError("The container has no field 'body_type'"))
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
            BinaryDeserializeException: The payload names a global or asks for an
                operation that a model dict never needs (a function, a class,
                state set on an object); nothing of it is run. Or it is not a
                readable pickle, does not inflate within bounds, or is not a dict.
        """
        body = self.get_body()
        try:
            model_dict = _restricted_loads(body)
        except Exception as error:
            raise self._load_error(_unreadable(error, body, "saved model inside the file")) from error
        try:
            check_result(model_dict, dict)
        except Exception as error:
            raise self._load_error(error) from error
        return model_dict


class DatasetBinary(Binary):
    """A container whose payload is a data set."""

    binary_type = BinaryType.DATASET
