import socket
import subprocess
import sys
import time

import pytest

import velk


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


def start_example_server(module: str):
    """Runs ``python -m module --port N`` on a free port; (process, port) once
    it accepts connections."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([sys.executable, "-m", module, "--port", str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    pytest.fail(f"{module} did not start")
