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
h2c = velk.H2Connection(velk.CLIENT)
stream = h2c.send_request(b"GET", b"/", b"2", [(b"host", b"example")])
stream.send_data(b"body")
stream.end_message([(b"x-trailer", b"1")])
window: int | None = stream.send_window
h2c.close(error_code=0, last_stream_id=None)
h2s = velk.H2Connection(velk.SERVER)
s1 = h2s.initiate_upgrade_connection(b"GET", b"/", [(b"host", b"h")], settings_header=None)
s1.send_response(200, headers=[], end_stream=True)
h2c.stream(1).reset(8)
# The factory takes role and protocol only; with warn_unused_ignores (strict)
# these ignores fail the check if the stub ever accepts more.
velk.Connection(velk.SERVER, velk.HTTP1, max_streams=1)  # type: ignore[call-arg]
velk.H1Connection(velk.SERVER, protocol=velk.HTTP1, max_streams=1)  # type: ignore[call-arg]
