"""Starts the example server, ``velk.examples.server``, which speaks HTTP/1.1,
HTTP/2 with prior knowledge and the h2c upgrade on one port:
``python -m velk.examples.http2_server --port 8080``."""

from velk.examples.server import main

if __name__ == "__main__":
    main()
