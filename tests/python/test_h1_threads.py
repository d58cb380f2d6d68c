"""Thread stress: many connections in parallel, and one connection shared by threads."""

import threading

import velk

REQUEST = (b"POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789")


def run_threads(target, n):
    errors = []

    def wrap(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_own_connection_per_thread():
    def work(i):
        conn = velk.H1Connection(velk.SERVER)
        for _ in range(300):
            conn.receive_data(REQUEST)
            req = conn.next_event()
            assert isinstance(req, velk.Request) and req.target == b"/t"
            data = conn.next_event()
            assert data.data == b"0123456789"
            assert isinstance(conn.next_event(), velk.EndOfMessage)
            conn.send_response(200, [(b"Content-Length", b"2")])
            conn.send_data(b"ok")
            conn.end_message()
            assert conn.data_to_send().endswith(b"\r\n\r\nok")
            conn.start_next_cycle()

    run_threads(work, 8)


def test_shared_connection_calls_are_serialised():
    conn = velk.H1Connection(velk.SERVER)
    stop = threading.Event()
    seen = []
    sent = []
    lock = threading.Lock()

    def feeder(i):
        for _ in range(200):
            try:
                conn.receive_data(REQUEST)
            except velk.RemoteProtocolError:
                pass
        stop.set()

    def reader(i):
        while True:
            try:
                ev = conn.next_event()
            except velk.ProtocolError:
                return
            if ev is velk.NEED_DATA:
                if stop.is_set():
                    return
                continue
            with lock:
                seen.append(ev)
            if isinstance(ev, velk.EndOfMessage):
                try:
                    conn.start_next_cycle()
                except velk.LocalProtocolError:
                    pass

    def sender(i):
        for _ in range(200):
            try:
                conn.send_response(200, [(b"Content-Length", b"0")])
                conn.end_message()
            except velk.LocalProtocolError:
                pass
            out = conn.data_to_send()
            with lock:
                sent.append(out)

    run_threads(lambda i: [feeder, reader, reader, sender, sender][i](i), 5)
    # Every event is well formed and every drained chunk is whole responses.
    for ev in seen:
        assert isinstance(ev, (velk.Request, velk.Data, velk.EndOfMessage))
        if isinstance(ev, velk.Request):
            assert ev.target == b"/t" and ev.headers.get(b"host") == b"x"
        if isinstance(ev, velk.Data):
            assert ev.data in b"0123456789"
    out = b"".join(sent) + conn.data_to_send()
    assert out == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" * (out.count(b"HTTP/1.1"))


def test_header_list_resized_by_another_thread_during_sends():
    # The list is read under its current size on every step; a concurrent
    # resize may change what is sent but never reads past the end.
    fields = [(b"X-A", b"1")] * 8
    stop = threading.Event()

    def mutator(i):
        for n in range(20000):
            if n % 2:
                fields.append((b"X-B", b"2"))
            elif len(fields) > 1:
                fields.pop()
        stop.set()

    def sender(i):
        conn = velk.H1Connection(velk.SERVER)
        while not stop.is_set():
            conn.send_response(200, fields + [(b"Content-Length", b"0")])
            conn.end_message()
            conn.send_response(200, fields)
            conn.end_message()
            out = conn.data_to_send()
            assert out.startswith(b"HTTP/1.1 200 OK\r\nX-A: 1\r\n")

    run_threads(lambda i: (mutator if i == 0 else sender)(i), 3)


def response_head(fields):
    return b"HTTP/1.1 200 OK\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n"


def sends_carry_whole_contents(contents, swaps, fresh):
    """One thread replaces a header list's contents back and forth (with
    newly made pairs when `fresh`, so the replaced ones are freed at once)
    while two others send responses with it: every response must carry one
    of the contents exactly, never a mix or a cut."""
    allowed = {response_head(c) for c in contents}
    fields = list(contents[0])
    stop = threading.Event()

    def swapper():
        for n in range(swaps):
            c = contents[n % 2]
            fields[:] = [(bytes(bytearray(k)), bytes(bytearray(v))) for k, v in c] if fresh else c
        stop.set()

    def sender():
        conn = velk.H1Connection(velk.SERVER)
        while not stop.is_set():
            conn.send_response(200, fields)
            conn.end_message()
            out = conn.data_to_send()
            assert out in allowed, out[:80]

    run_threads(lambda i: swapper() if i == 0 else sender(), 3)


def test_header_list_is_sent_as_it_was_at_one_instant():
    a = [(b"X-A", b"%d" % i) for i in range(6)] + [(b"Content-Length", b"0")]
    b = [(b"X-B", b"%d" % i) for i in range(9)] + [(b"Content-Length", b"0")]
    sends_carry_whole_contents([a, b], 20000, fresh=False)


def test_header_list_changed_by_an_item_during_conversion():
    # Converting an item that is not a plain tuple runs Python code; here it
    # empties the list being converted. The send still uses every field the
    # list held when the call began.
    class Pair:
        def __init__(self, lst):
            self.lst = lst

        def __len__(self):
            return 2

        def __getitem__(self, i):
            self.lst.clear()
            return (b"X-Odd", b"2")[i]

    fields = [(b"X-A", b"1")]
    fields += [Pair(fields), (b"X-Z", b"3"), (b"Content-Length", b"5")]
    conn = velk.H1Connection(velk.SERVER)
    conn.send_response(200, fields)
    assert conn.data_to_send() == (
        b"HTTP/1.1 200 OK\r\nX-A: 1\r\nX-Odd: 2\r\nX-Z: 3\r\nContent-Length: 5\r\n\r\n")


def test_large_header_list_replaced_with_new_objects_while_sent():
    # The bytes of pairs replaced (and freed) during a send are not read
    # after they are gone; the fields are larger than any inline buffer.
    contents = [[(b"X-%d" % i, bytes([65 + k]) * 200) for i in range(8)] + [(b"Content-Length", b"0")]
                for k in range(2)]
    sends_carry_whole_contents(contents, 5000, fresh=True)
