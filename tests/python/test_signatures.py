"""Every callable of _velk carries a signature (stubtest can only compare the
stub with the ones that do), and the docstring text after it is unchanged."""

import inspect
import types

import _velk

CONSTRUCTIBLE = ("Connection", "H1Connection", "H2Connection", "H3Connection")


def surface():
    """(qualified name, object) of every module function and method."""
    for name, obj in vars(_velk).items():
        if isinstance(obj, types.BuiltinFunctionType):
            yield name, obj
        elif isinstance(obj, type):
            for attr, member in vars(obj).items():
                if isinstance(member, types.MethodDescriptorType):
                    yield f"{name}.{attr}", member


def test_every_function_and_method_has_a_signature():
    missing = []
    for name, obj in surface():
        try:
            inspect.signature(obj)
        except ValueError:
            missing.append(name)
    assert missing == []
    found = dict(surface())  # the walk reaches every kind of callable
    for name in ("parse_datagram_header", "Connection.next_event", "H1Connection.send_data",
                 "H2Connection.close", "Stream.reset", "HeaderBlock.to_list"):
        assert name in found


def test_constructors_state_their_arguments():
    for name in CONSTRUCTIBLE:
        params = inspect.signature(getattr(_velk, name)).parameters
        assert list(params)[:2] == ["role", "protocol"], name


def test_docstrings_do_not_start_with_the_signature():
    for name, obj in [*surface(), *((n, getattr(_velk, n)) for n in CONSTRUCTIBLE)]:
        doc = obj.__doc__
        assert doc and "\n--\n\n" not in doc and not doc.startswith("("), name
