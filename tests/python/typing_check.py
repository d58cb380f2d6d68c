"""Checked by mypy in the test run: the stubs describe the public surface."""

import velk
from velk.results import CloseInfo, DatagramHeader

conn = velk.Connection(velk.SERVER)
ev = conn.next_event()
if isinstance(ev, velk.Request):
    method: bytes = ev.method
    host = ev.headers[0]
if ev is velk.NEED_DATA:
    pass
h1 = velk.H1Connection(velk.CLIENT)
h1.send_request(b"GET", b"/", b"1.1", [(b"Host", b"example")])
out: bytes = h1.data_to_send()
info = CloseInfo(0, b"", False)
hdr = DatagramHeader(b"", b"", 0, False, False, b"")
