"""HeaderBlock: the lazy header view of parsed HTTP/1.1 heads."""

import pytest

import velk
from conftest import parse_request


def block(*fields):
    version = b"1.1" if fields else b"1.0"  # HTTP/1.1 requires Host
    raw = b"GET / HTTP/" + version + b"\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n"
    return parse_request(raw).headers


def test_sequence_protocol():
    hb = block((b"Host", b"x"), (b"accept", b"*/*"))
    assert type(hb) is velk.HeaderBlock
    assert len(hb) == 2
    name, value = hb[-1]
    assert (name, value) == (b"accept", b"*/*")
    other = block((b"Host", b"y"), (b"accept", b"*/*"))
    assert other[-1][0] is name and other[-1][1] is value  # shared objects
    assert hb[0][0] is other[0][0]
    with pytest.raises(IndexError) as info:
        hb[2]
    assert str(info.value) == "header index out of range"
    with pytest.raises(IndexError):
        hb[-3]
    with pytest.raises(TypeError) as info:
        hb["a"]
    assert str(info.value) == "header indices must be integers or slices"
    assert hb[::-1] == [(b"accept", b"*/*"), (b"Host", b"x")]
    assert hb[5:] == []
    assert list(hb) == [(b"Host", b"x"), (b"accept", b"*/*")]
    assert hb[True] == (b"accept", b"*/*")  # any index object


def test_lookup():
    hb = block((b"Host", b"x"), (b"Set-Cookie", b"a=1"), (b"set-cookie", b"b=2"))
    assert hb.get(b"HOST") == b"x"
    assert hb.get(b"X-Missing") is None
    assert hb.get(b"X-Missing", 5) == 5
    with pytest.raises(TypeError):
        hb.get("host")
    assert hb.getall(b"SET-COOKIE") == [b"a=1", b"b=2"]
    assert hb.getall(b"nothing") == []
    with pytest.raises(TypeError):
        hb.getall("x")
    # A different name with the same hash and length must not match.
    assert hb.get(b"Hpst") is None


def test_to_list():
    hb = block((b"Host", b"x"), (b"X-Custom", b"v"))
    low = hb.to_list(lowercase_names=True)
    assert low == [(b"host", b"x"), (b"x-custom", b"v")]
    other = block((b"HOST", b"y")).to_list(lowercase_names=True)
    assert low[0][0] is other[0][0]
    assert hb.to_list() == [(b"Host", b"x"), (b"X-Custom", b"v")]
    with pytest.raises(TypeError):
        hb.to_list(True)
    with pytest.raises(TypeError):
        hb.to_list(lower=True)


def test_equality_and_repr():
    hb = block((b"Host", b"x"), (b"accept", b"*/*"))
    assert hb == [(b"Host", b"x"), (b"accept", b"*/*")]
    assert hb != [(b"host", b"x"), (b"accept", b"*/*")]
    assert hb == block((b"Host", b"x"), (b"accept", b"*/*"))
    assert hb != block((b"Host", b"x"))
    assert (hb == 3) is False
    with pytest.raises(TypeError):
        hash(hb)
    assert repr(hb) == "[(b'Host', b'x'), (b'accept', b'*/*')]"
    assert repr(block()) == "[]"
    assert len(block()) == 0


def test_fields_of_every_length_near_the_head_end():
    # The copy into the block moves 16-byte blocks and hashes names from them;
    # names and values of every length, first or last in the head, with an
    # HTAB and a high byte inside, must read back and be found.
    for n in range(1, 40):
        name = (b"Ab-" * 14)[:n]
        for v in (0, 1, 7, 15, 16, 17, 31, 33):
            value = (b"v\t\xe9" * 12)[:v].strip(b"\t")
            hb = block((name, value), (b"Host", b"h"), (name.lower(), value + b"x"))
            assert list(hb) == [(name, value), (b"Host", b"h"), (name.lower(), value + b"x")]
            assert hb.get(name.upper()) == value
            assert hb.getall(name.swapcase()) == [value, value + b"x"]
            assert hb.get(b"HOST") == b"h"
