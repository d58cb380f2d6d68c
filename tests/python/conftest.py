import pytest

import velk

HAS_H1 = hasattr(velk.H1Connection, "receive_data")

needs_h1 = pytest.mark.skipif(not HAS_H1, reason="HTTP/1.1 engine not built")


def parse_request(raw: bytes, eager: bool = False):
    conn = velk.H1Connection(velk.SERVER)
    conn.receive_data(raw)
    return conn._next_event_eager_for_benchmark() if eager else conn.next_event()


def parse_response(raw: bytes, method: bytes = b"GET"):
    conn = velk.H1Connection(velk.CLIENT)
    conn.send_request(method, b"/", b"1.1", [(b"Host", b"x")])
    conn.data_to_send()
    conn.receive_data(raw)
    return conn.next_event()
