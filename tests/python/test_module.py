"""The module object: exceptions, types, constants, sentinels, constructors."""

import gc
import tracemalloc

import pytest

import _velk
import velk


def test_module_attributes_and_order():
    names = [n for n in vars(_velk) if not n.startswith("__")]
    expected = [
        "parse_datagram_header", "_build_version_negotiation", "_build_retry", "_p256_scalar_from_der",
        "ProtocolError", "RemoteProtocolError", "LocalProtocolError",
        "HeaderBlock", "Request", "Response", "Data", "EndOfMessage", "RstStream", "GoAway",
        "Settings", "Ping", "WindowUpdate", "NEED_DATA", "NeedData", "CONNECTION_CLOSED",
        "ConnectionClosed", "Connection", "H1Connection", "H2Connection", "H3Connection",
        "Stream", "SERVER", "CLIENT", "HTTP1", "HTTP2", "HTTP3",
    ]
    assert names == expected
    assert _velk.__doc__.startswith("velk: a sans-IO HTTP parser")
    assert (velk.SERVER, velk.CLIENT) == (1, 2)
    assert (velk.HTTP1, velk.HTTP2, velk.HTTP3) == (1, 2, 3)


def test_exception_hierarchy():
    assert issubclass(velk.ProtocolError, Exception)
    assert issubclass(velk.RemoteProtocolError, velk.ProtocolError)
    assert issubclass(velk.LocalProtocolError, velk.ProtocolError)
    assert velk.RemoteProtocolError.__module__ == "velk"
    assert velk.RemoteProtocolError.__qualname__ == "RemoteProtocolError"


@pytest.mark.parametrize(
    "name",
    ["Connection", "H1Connection", "H2Connection", "H3Connection", "Stream", "HeaderBlock",
     "Request", "Response", "Data", "EndOfMessage", "RstStream", "GoAway", "Settings", "Ping",
     "WindowUpdate", "NeedData", "ConnectionClosed"],
)
def test_qualified_type_names(name):
    tp = getattr(velk, name)
    assert tp.__module__ == "velk"
    assert tp.__name__ == name


@pytest.mark.parametrize(
    "name",
    ["H1Connection", "H2Connection", "H3Connection", "Stream", "HeaderBlock", "Request",
     "Response", "Data", "EndOfMessage", "RstStream", "GoAway", "Settings", "Ping",
     "WindowUpdate", "NeedData", "ConnectionClosed"],
)
def test_only_connection_is_subclassable(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(velk, name),), {})


def test_connection_subclass_cannot_be_instantiated():
    class Mine(velk.Connection):
        pass

    with pytest.raises(TypeError) as exc:
        Mine(velk.SERVER)
    assert str(exc.value) == (
        "velk.Connection is a factory and cannot be subclassed; call "
        "velk.Connection(role, protocol=...) to build an H1/H2/H3Connection"
    )


def test_connection_layout_is_shared():
    sizes = {tp.__basicsize__ for tp in
             (velk.Connection, velk.H1Connection, velk.H2Connection, velk.H3Connection)}
    assert len(sizes) == 1
    assert velk.H1Connection.__mro__[1] is velk.Connection


def test_factory_builds_h1():
    for conn in (velk.Connection(velk.SERVER), velk.Connection(velk.CLIENT, velk.HTTP1),
                 velk.Connection(role=velk.SERVER, protocol=velk.HTTP1),
                 velk.H1Connection(velk.SERVER), velk.H1Connection(velk.CLIENT, protocol=1)):
        assert type(conn) is velk.H1Connection
        assert isinstance(conn, velk.Connection)


ROLE = "role must be velk.SERVER or velk.CLIENT"
PROTO = "protocol must be velk.HTTP1, velk.HTTP2, or velk.HTTP3"
MISMATCH = ("protocol does not match this Connection subclass; "
            "construct velk.Connection to choose by protocol")


@pytest.mark.parametrize(
    "ctor, args, kwargs, exc, message",
    [
        (velk.Connection, (0,), {}, ValueError, ROLE),
        (velk.Connection, (3, 1), {}, ValueError, ROLE),
        (velk.Connection, (1, 0), {}, ValueError, PROTO),
        (velk.Connection, (1, 4), {}, ValueError, PROTO),
        (velk.Connection, (1,), {"protocol": -1}, ValueError, PROTO),
        (velk.H1Connection, (5,), {}, ValueError, ROLE),
        (velk.H1Connection, (5, 9), {}, ValueError, ROLE),  # role is checked first
        (velk.H1Connection, (velk.SERVER, 7), {}, ValueError, PROTO),
        (velk.H1Connection, (velk.SERVER, velk.HTTP2), {}, ValueError, MISMATCH),
        (velk.H1Connection, (velk.SERVER, velk.HTTP3), {}, ValueError, MISMATCH),
        (velk.H1Connection, (velk.SERVER,), {"protocol": 2}, ValueError, MISMATCH),
        (velk.H2Connection, (velk.SERVER, velk.HTTP1), {}, ValueError, MISMATCH),
    ],
)
def test_constructor_argument_errors(ctor, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        ctor(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "ctor, args, kwargs, exc",
    [
        (velk.Connection, (), {}, TypeError),                      # role missing
        (velk.Connection, (1, "x"), {}, TypeError),                # peek clears, fast path fails
        (velk.Connection, ("1",), {}, TypeError),
        (velk.Connection, (1,), {"bogus": 1}, TypeError),
        (velk.Connection, (1, 1, 1), {}, TypeError),
        (velk.H1Connection, (1,), {"alpn": None}, TypeError),
        (velk.H1Connection, (2**70,), {}, OverflowError),
        (velk.Connection, (1,), {"protocol": "2"}, TypeError),
        # HTTP/3 keywords reach the HTTP/1.1 parser when HTTP/3 is not chosen.
        (velk.Connection, (velk.CLIENT,), {"server_name": b"example"}, TypeError),
    ],
)
def test_constructor_argument_conversion_errors(ctor, args, kwargs, exc):
    with pytest.raises(exc):
        ctor(*args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [
    ((velk.CLIENT, velk.HTTP2), {}),
    ((velk.CLIENT,), {"protocol": velk.HTTP2}),
    ((), {"role": velk.SERVER, "protocol": velk.HTTP2}),
])
def test_factory_routes_http2(args, kwargs):
    conn = velk.Connection(*args, **kwargs)
    assert type(conn) is velk.H2Connection
    assert isinstance(conn, velk.Connection)


def test_sentinels():
    assert velk.NEED_DATA is _velk.NEED_DATA
    assert type(velk.NEED_DATA) is velk.NeedData
    assert type(velk.CONNECTION_CLOSED) is velk.ConnectionClosed
    assert velk.NEED_DATA != velk.CONNECTION_CLOSED
    assert velk.Connection(velk.SERVER).next_event() is velk.NEED_DATA


@pytest.mark.parametrize("name", ["Request", "Response", "Data", "EndOfMessage", "HeaderBlock",
                                  "Stream", "NeedData", "ConnectionClosed"])
def test_no_public_construction(name):
    with pytest.raises(TypeError):
        getattr(velk, name)()


def test_headerblock_constructor_message():
    with pytest.raises(TypeError) as info:
        velk.HeaderBlock([(b"a", b"b")])
    assert str(info.value) == "velk.HeaderBlock objects are created by HTTP/1 parsing"


def _h1_mid_message():
    conn = velk.H1Connection(velk.SERVER)
    conn.receive_data(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
    conn.next_event()
    return conn


def _h2_stream_handle():
    # The Stream handle holds the only reference to its connection.
    stream = velk.H2Connection(velk.CLIENT).send_request(b"POST", b"/", b"2", [(b"host", b"x")])
    stream.send_data(b"body")
    return stream


@pytest.mark.parametrize("build", [lambda: velk.H1Connection(velk.SERVER), _h1_mid_message,
                                   lambda: velk.H2Connection(velk.SERVER), _h2_stream_handle],
                         ids=["h1", "h1-mid-message", "h2", "h2-stream-handle"])
def test_connections_are_released(build):
    # Objects are freed when the last reference goes, without the cyclic GC.
    # Counted by the memory still allocated from this file: the connection
    # types support neither weak references nor GC tracking, and the type's
    # reference count does not follow its instances on the free-threaded build.
    def allocated_here():
        snapshot = tracemalloc.take_snapshot().filter_traces([tracemalloc.Filter(True, __file__)])
        return sum(stat.size for stat in snapshot.statistics("filename"))

    n = 100
    one = velk.Connection.__basicsize__
    gc.disable()
    tracemalloc.start()
    try:
        objs = [build() for _ in range(n)]
        assert allocated_here() >= n * one  # the measure sees them
        del objs
        assert allocated_here() < one  # not even one connection is left
    finally:
        tracemalloc.stop()
        gc.enable()


def test_results_module_records():
    from velk import results

    info = results.CloseInfo(1, b"bye", True)
    assert info == results.CloseInfo(1, b"bye", True)
    with pytest.raises(AttributeError):
        info.error_code = 2  # type: ignore[misc]
    ticket = results.SessionTicket(7200, 1, b"n", b"t" * 40, b"", None, b"k" * 32)
    assert "k" * 32 not in repr(ticket)
    dg = results.OutboundDatagram.__new__(results.OutboundDatagram)
    dg.data = b"x"
    dg.peer_address = None
    with pytest.raises(AttributeError):
        dg.data = b"y"
    assert repr(dg) == "OutboundDatagram(data=b'x', peer_address=None)"
    hdr = results.DatagramHeader(b"\x01", b"", 1, True, True, b"")
    assert hdr.version == 1 and hdr.is_initial


@pytest.mark.parametrize("args, kwargs", [
    ((velk.CLIENT, velk.HTTP3), {"server_name": b"example"}),
    ((velk.CLIENT,), {"protocol": velk.HTTP3, "alpn": None}),
    ((), {"role": velk.SERVER, "protocol": 3}),
])
def test_factory_forwards_http3_with_its_keywords(args, kwargs):
    # The protocol peek hands every argument to the HTTP/3 constructor
    # untouched: its keywords never reach the HTTP/1.1 argument parser (which
    # rejects them with TypeError).
    conn = velk.Connection(*args, **kwargs)
    assert type(conn) is velk.H3Connection
    # The role arrived too: a server has nothing to send before its first
    # datagram, a client has started its handshake.
    if kwargs.get("role") == velk.SERVER:
        assert conn.data_to_send() == []
    else:
        assert [len(d) for d in conn.data_to_send()] == [1200]


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((velk.CLIENT, velk.HTTP3), {"connection_id": b""}, ValueError,
     "connection_id must be 1..20 bytes"),
    ((velk.SERVER,), {"protocol": 3, "server_certificate": b"x"}, ValueError,
     "server_certificate is only valid for HTTP/3 clients"),
    ((7, 3), {}, ValueError, ROLE),
    ((velk.CLIENT, 3), {"bogus": 1}, TypeError,
     "H3Connection() got an unexpected keyword argument 'bogus'"),
])
def test_factory_reports_the_http3_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as routed:
        velk.Connection(*args, **kwargs)
    with pytest.raises(exc) as direct:
        velk.H3Connection(*args, **kwargs)
    assert str(routed.value) == str(direct.value) == message
