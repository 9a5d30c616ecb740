"""Tests of the kavlo._core module frame: contents, class properties and refusals, re-import."""

import copy
import copyreg
import gc
import pickle
import sys
import weakref

import pytest

import kavlo
from kavlo import _core

FRAME = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"
CLASSES = ["Garble", "MessageStream", "RawMessage", "Tokenizer"]


def test_all_lists_the_contents_in_order():
    assert _core.__all__ == ["version", "Garble", "MessageStream", "RawMessage", "Tokenizer", "MALFORMED_TAG"]
    assert type(_core.__all__) is list
    for name in _core.__all__:
        assert hasattr(_core, name)


def test_module_doc_and_name():
    assert _core.__doc__ == ""
    assert _core.__name__ == "kavlo._core"


def test_version():
    assert _core.version() == kavlo.__version__
    assert _core.version.__self__ is None
    assert _core.version.__module__ == "kavlo._core"
    assert _core.version.__text_signature__ == "()"
    with pytest.raises(TypeError):
        _core.version(1)


def test_malformed_tag_is_int_zero():
    assert type(_core.MALFORMED_TAG) is int and _core.MALFORMED_TAG == 0


def test_internal_error_class_is_not_exposed():
    assert not any(isinstance(value, type) and issubclass(value, BaseException) for value in vars(_core).values())


def test_reimport_gives_the_same_classes(run_python):
    run_python(
        """
import copy
import copyreg
import gc
import pickle
import sys
import kavlo._core as first
old = {name: getattr(first, name) for name in ("Garble", "MessageStream", "RawMessage", "Tokenizer")}
message = first.Tokenizer().tokenize(%r)
del sys.modules["kavlo._core"]
import kavlo._core as second
assert second is not first
for name, cls in old.items():
    assert getattr(second, name) is cls, name
assert type(second.Tokenizer().tokenize(%r)) is type(message)
assert second.__all__ == first.__all__ and second.__all__ is not first.__all__
assert second.version is not first.version
"""
        % (FRAME, FRAME)
    )


def test_import_without_kavlo_errors(run_python):
    run_python(
        """
import copy
import copyreg
import gc
import pickle
import sys
sys.modules["kavlo.errors"] = None
import kavlo._core
assert kavlo._core.version() == kavlo.__version__
assert "kavlo.errors" in sys.modules and sys.modules["kavlo.errors"] is None
"""
    )


def test_import_does_not_import_kavlo_errors(run_python):
    run_python(
        """
import copy
import copyreg
import gc
import pickle
import sys
import kavlo._core
assert "kavlo.errors" not in sys.modules
"""
    )


@pytest.mark.parametrize("name", CLASSES)
def test_class_names(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "kavlo._core"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize(
    "name, doc, signature",
    [
        ("Tokenizer", "", "(*, extra_length_tags=...)"),
        ("MessageStream", "", "(*, extra_length_tags=...)"),
        ("RawMessage", None, None),
        ("Garble", "Bytes between messages that cannot begin one.", None),
    ],
)
def test_class_docs(name, doc, signature):
    cls = getattr(_core, name)
    assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature


@pytest.mark.parametrize(
    "owner, method, signature",
    [
        ("RawMessage", "get", "($self, tag)"),
        ("RawMessage", "entries", "($self)"),
        ("Tokenizer", "tokenize", "($self, data)"),
        ("MessageStream", "feed", "($self, data)"),
        ("MessageStream", "next_message", "($self)"),
    ],
)
def test_method_signatures(owner, method, signature):
    function = getattr(getattr(_core, owner), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None  # nothing follows the signature


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_core, name),), {})


@pytest.mark.parametrize("name", ["RawMessage", "Garble"])
def test_classes_without_constructor_refuse_instances(name):
    cls = getattr(_core, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize(
    "name, attribute, value",
    [
        ("RawMessage", "__new__", lambda cls: object.__new__(cls)),
        ("RawMessage", "get", None),
        ("Tokenizer", "tokenize", None),
        ("Tokenizer", "anything", 1),
        ("MessageStream", "__new__", None),
        ("Garble", "bytes", None),
    ],
)
def test_classes_are_immutable(name, attribute, value):
    cls = getattr(_core, name)
    with pytest.raises(TypeError):
        setattr(cls, attribute, value)
    with pytest.raises((TypeError, AttributeError)):
        delattr(cls, attribute)


def test_object_new_refuses_raw_message():
    with pytest.raises(TypeError):
        object.__new__(_core.RawMessage)


def _garble():
    stream = _core.MessageStream()
    stream.feed(b"abc")
    return stream.next_message()


MAKERS = {
    "Tokenizer": lambda: _core.Tokenizer(),
    "RawMessage": lambda: _core.Tokenizer().tokenize(FRAME),
    "MessageStream": lambda: _core.MessageStream(),
    "Garble": _garble,
}


@pytest.mark.parametrize("name", CLASSES)
def test_instances_refuse_weakrefs_and_attributes(name):
    instance = MAKERS[name]()
    assert type(instance) is getattr(_core, name)
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.x = 1
    assert not hasattr(instance, "__dict__")


@pytest.mark.parametrize("name", CLASSES)
def test_instances_are_not_gc_tracked(name):
    assert not gc.is_tracked(MAKERS[name]())


@pytest.mark.parametrize("name, getter", [("RawMessage", "bytes"), ("Garble", "bytes"), ("Garble", "reason")])
def test_getters_are_read_only_without_docs(name, getter):
    descriptor = vars(getattr(_core, name))[getter]
    assert descriptor.__doc__ is None
    with pytest.raises(AttributeError):
        setattr(MAKERS[name](), getter, b"")



@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_no_copy_or_pickle_builds_an_unconstructed_instance(name, protocol, monkeypatch):
    """The classes themselves refuse it; a RawMessage pickles only through the package's copyreg
    entry (kavlo/_pickle.py, tests/test_pickle.py), which makes it again with a Tokenizer."""
    instance = MAKERS[name]()
    monkeypatch.delitem(copyreg.dispatch_table, type(instance), raising=False)
    with pytest.raises(TypeError):
        pickle.loads(pickle.dumps(instance, protocol))
    with pytest.raises(TypeError):
        copy.copy(instance)
    with pytest.raises(TypeError):
        copyreg._reconstructor(type(instance), object, None)
