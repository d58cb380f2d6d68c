"""Debugging outputs the HTTP/3 examples can write: the TLS key log named by
the SSLKEYLOGFILE environment variable (NSS key log lines, which Wireshark
reads to decrypt a capture), shared by every connection of the process.

    log = open_key_log()            # None when SSLKEYLOGFILE is not set
    conn = velk.H3Connection(..., secrets_log=log)
    ...
    if log is not None:
        log.close()
"""

from __future__ import annotations

import os
from typing import TextIO


def open_key_log() -> TextIO | None:
    """The file SSLKEYLOGFILE names, opened for appending (line by line, so
    a capture tool sees each secret at once), or None."""
    path = os.environ.get("SSLKEYLOGFILE")
    return open(path, "a", encoding="ascii", buffering=1) if path else None
