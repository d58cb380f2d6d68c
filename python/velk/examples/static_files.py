"""Files from a directory as HTTP responses, for the HTTP/3 example server.

`resolve(root, target)` maps a request target to a regular file under
`root`, or None: the target is percent-decoded, a ``..`` segment, a NUL
byte or a name that resolves (through symlinks) outside `root` gives None.
`FileApp(root)` is the server's application for `--www`: GET and HEAD of a
file answer 200 with its content-length, anything else 404 (405 for other
methods). A GET body is not read here: the app returns an `Upload`, which
the server feeds to the stream chunk by chunk as the stream takes it, so a
file is never held in memory whole.
"""

from __future__ import annotations

import os
from typing import BinaryIO
from urllib.parse import unquote_to_bytes

import velk

# What one call to `Upload.pump` may queue beyond the stream's flow-control
# credit, and the size of a read: enough to keep the congestion window full
# between two calls, small against a file.
CHUNK = 64 << 10
MAX_QUEUED = 4 << 20


def resolve(root: str, target: bytes) -> str | None:
    """The real path of the regular file `target` names under `root`, or None."""
    path = unquote_to_bytes(target.split(b"?", 1)[0].split(b"#", 1)[0])
    if b"\0" in path or b"\\" in path:
        return None
    parts = [p for p in path.split(b"/") if p not in (b"", b".")]
    if b".." in parts:
        return None
    base = os.path.realpath(root)
    try:
        name = os.path.realpath(os.path.join(base, *(os.fsdecode(p) for p in parts)))
    except ValueError:
        return None
    if os.path.commonpath([base, name]) != base or not os.path.isfile(name):
        return None
    return name


class Upload:
    """A file being sent on one stream."""

    def __init__(self, stream: velk.Stream, file: BinaryIO) -> None:
        self.stream = stream
        self.file = file

    def pump(self) -> bool:
        """Queues the next chunks as the stream's credit allows; True once
        the whole file is queued (the stream is ended and the file closed)
        or the stream is gone."""
        try:
            while True:
                pending, credit = self.stream.pending_bytes, self.stream.send_window
                if pending is None or credit is None:
                    break  # the stream was reset or stopped
                if pending >= min(max(credit, 0), MAX_QUEUED) + CHUNK:
                    return False
                chunk = self.file.read(CHUNK)
                if not chunk:
                    self.stream.end_message()
                    break
                self.stream.send_data(chunk)
        except velk.ProtocolError:
            pass  # the stream or the connection failed meanwhile
        self.close()
        return True

    def close(self) -> None:
        self.file.close()


class FileApp:
    """Serves the files under `root` (the example server's `--www`)."""

    def __init__(self, root: str) -> None:
        self.root = root

    def __call__(self, stream: velk.Stream, req: velk.Request, body: bytes,
                 trailers: list[tuple[bytes, bytes]]) -> Upload | None:
        head = req.method == b"HEAD"
        name = resolve(self.root, req.path) if req.method in (b"GET", b"HEAD") else None
        file = None
        if name is not None:
            try:
                file = open(name, "rb")
            except OSError:
                pass
        if file is None:
            status = 404 if req.method in (b"GET", b"HEAD") else 405
            payload = b"not found\n" if status == 404 else b"method not allowed\n"
            stream.send_response(status, [(b"content-length", str(len(payload)).encode())],
                                 end_stream=head)
            if not head:
                stream.send_data(payload)
                stream.end_message()
            return None
        size = os.fstat(file.fileno()).st_size
        stream.send_response(200, [(b"content-type", b"application/octet-stream"),
                                   (b"content-length", str(size).encode())], end_stream=head)
        if head:
            file.close()
            return None
        upload = Upload(stream, file)
        return None if upload.pump() else upload
