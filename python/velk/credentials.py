"""Credentials from the files users have: a PEM certificate chain and a PEM
private key (PKCS#8 or SEC1, P-256), for HTTP/3.

``velk.credentials.load_pem("cert.pem", "key.pem")`` returns the dict that
``H3Connection(credentials=...)`` takes: the chain as DER certificates, leaf
first, and the key's 32-byte private scalar. Every failure is a ValueError
naming the file. (TLS over TCP takes the same files directly:
``ssl.SSLContext.load_cert_chain``.)
"""

from __future__ import annotations

import base64
import binascii
import os
import re

import _velk

_BLOCK = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----\r?\n(.*?)-----END \1-----", re.S)


def pem_blocks(data: bytes) -> list[tuple[str, bytes, bool]]:
    """The PEM blocks in `data`: (label, DER, has an encryption header)."""
    blocks = []
    for m in _BLOCK.finditer(data):
        body = m.group(2)
        encrypted = b"Proc-Type:" in body and b"ENCRYPTED" in body
        if b":" in body:  # RFC 1421 headers before a blank line
            body = body.split(b"\n\n", 1)[-1].split(b"\r\n\r\n", 1)[-1]
        try:
            der = base64.b64decode(b"".join(body.split()), validate=True)
        except (binascii.Error, ValueError):
            der = b""
        blocks.append((m.group(1).decode(), der, encrypted))
    return blocks


def load_certificates(certfile: str | os.PathLike[str]) -> list[bytes]:
    """The DER certificates of a PEM chain file, in file order (leaf first)."""
    with open(certfile, "rb") as f:
        data = f.read()
    certs = [der for label, der, _ in pem_blocks(data) if label == "CERTIFICATE"]
    if not certs or not all(certs):
        raise ValueError(f"{os.fspath(certfile)}: no PEM certificate found"
                         if not certs else f"{os.fspath(certfile)}: damaged PEM certificate")
    return certs


def load_private_scalar(keyfile: str | os.PathLike[str]) -> bytes:
    """The 32-byte scalar of the P-256 private key in a PEM file."""
    name = os.fspath(keyfile)
    with open(keyfile, "rb") as f:
        data = f.read()
    for label, der, encrypted in pem_blocks(data):
        if label == "ENCRYPTED PRIVATE KEY" or (label.endswith("PRIVATE KEY") and encrypted):
            raise ValueError(f"{name}: the private key is encrypted; velk needs it unencrypted "
                             "(for example: openssl pkey -in KEY -out PLAIN)")
        if label == "PRIVATE KEY" or label == "EC PRIVATE KEY":
            try:
                return _velk._p256_scalar_from_der(der)
            except ValueError as e:
                raise ValueError(f"{name}: {e}") from None
        if label.endswith("PRIVATE KEY"):
            raise ValueError(f"{name}: the key is not a P-256 (prime256v1) EC key ({label})")
    raise ValueError(f"{name}: no PEM private key found")


def load_pem(certfile: str | os.PathLike[str], keyfile: str | os.PathLike[str] | None = None
             ) -> dict[str, object]:
    """HTTP/3 server credentials from a PEM chain and a PEM key (the key may
    sit in `certfile` when `keyfile` is None). Checks that the leaf
    certificate carries the key's public key."""
    keyfile = certfile if keyfile is None else keyfile
    credentials: dict[str, object] = {
        "certificates": load_certificates(certfile),
        "private_key_scalar": load_private_scalar(keyfile),
    }
    try:
        _velk.H3Connection(_velk.SERVER, credentials=credentials)  # type: ignore[arg-type]
    except ValueError as e:
        raise ValueError(f"{os.fspath(certfile)} and {os.fspath(keyfile)}: {e}") from None
    return credentials
