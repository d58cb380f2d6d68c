"""Debugging outputs the HTTP/3 examples can write: the TLS key log named by
the SSLKEYLOGFILE environment variable (NSS key log lines, which Wireshark
reads to decrypt a capture), shared by every connection of the process, and
one qlog file per connection in a directory (`--qlog-dir`), named after the
client's first destination connection ID as qlog tools expect.

    log = open_key_log()            # None when SSLKEYLOGFILE is not set
    qlog = QlogFile.in_dir(qlog_dir, odcid, "client")   # None without a directory
    conn = velk.H3Connection(..., secrets_log=log, qlog=qlog)
    ...
    for f in (log, qlog):
        if f is not None:
            f.close()
"""

from __future__ import annotations

import os
from typing import TextIO


def open_key_log() -> TextIO | None:
    """The file SSLKEYLOGFILE names, opened for appending (line by line, so
    a capture tool sees each secret at once), or None."""
    path = os.environ.get("SSLKEYLOGFILE")
    return open(path, "a", encoding="ascii", buffering=1) if path else None


class QlogFile:
    """A connection's qlog, written to `path`. The file is created by the
    first record, so a datagram that never became a connection leaves none;
    a record after close() is appended to it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._file: TextIO | None = None
        self._created = False

    @classmethod
    def in_dir(cls, directory: str | None, odcid: bytes, role: str) -> QlogFile | None:
        if directory is None:
            return None
        return cls(os.path.join(directory, f"{odcid.hex()}_{role}.sqlog"))

    def write(self, text: str) -> int:
        if self._file is None:
            self._file = open(self.path, "a" if self._created else "w", encoding="ascii")
            self._created = True
        return self._file.write(text)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
