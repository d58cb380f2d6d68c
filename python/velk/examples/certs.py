"""A self-signed certificate for examples, tests and benchmarks.

``SelfSigned()`` makes an ECDSA P-256 key and a certificate for "localhost"
(and 127.0.0.1) with the `cryptography` package: as DER and scalar for
``H3Connection(credentials=...)``, as PEM files for ``ssl`` and
``python -m velk.asgi --certfile --keyfile``, and the key's SPKI hash that
browsers take to trust it (``--ignore-certificate-errors-spki-list``).
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import ipaddress
import os
from typing import Any


class SelfSigned:
    """A fresh key and a self-signed certificate for `name`."""

    def __init__(self, name: str = "localhost", curve: Any = None, days: int = 1) -> None:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        self.key = ec.generate_private_key(curve or ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        alt = x509.SubjectAlternativeName([x509.DNSName(name),
                                           x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
        self.cert = (x509.CertificateBuilder()
                     .subject_name(subject).issuer_name(subject)
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=days))
                     .add_extension(alt, critical=False)
                     .sign(self.key, hashes.SHA256()))

    @property
    def der(self) -> bytes:
        from cryptography.hazmat.primitives import serialization
        return self.cert.public_bytes(serialization.Encoding.DER)

    @property
    def scalar(self) -> bytes:
        return self.key.private_numbers().private_value.to_bytes(32, "big")

    @property
    def credentials(self) -> dict[str, bytes]:
        """For ``H3Connection(velk.SERVER, credentials=...)``."""
        return {"private_key_scalar": self.scalar, "certificate": self.der}

    def cert_pem(self) -> bytes:
        from cryptography.hazmat.primitives import serialization
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self, form: str = "pkcs8") -> bytes:
        """The key as PEM: "pkcs8" (PRIVATE KEY) or "sec1" (EC PRIVATE KEY)."""
        from cryptography.hazmat.primitives import serialization
        fmt = {"pkcs8": serialization.PrivateFormat.PKCS8,
               "sec1": serialization.PrivateFormat.TraditionalOpenSSL}[form]
        return self.key.private_bytes(serialization.Encoding.PEM, fmt,
                                      serialization.NoEncryption())

    def write_pem(self, directory: str | os.PathLike[str], key_form: str = "pkcs8"
                  ) -> tuple[str, str]:
        """Writes key.pem and cert.pem into `directory`; (key path, cert path)."""
        key_path = os.path.join(directory, "key.pem")
        cert_path = os.path.join(directory, "cert.pem")
        with open(key_path, "wb") as f:
            f.write(self.key_pem(key_form))
        with open(cert_path, "wb") as f:
            f.write(self.cert_pem())
        return key_path, cert_path

    def spki_sha256(self) -> str:
        """base64 SHA-256 of the SubjectPublicKeyInfo (what Chromium's
        --ignore-certificate-errors-spki-list takes)."""
        from cryptography.hazmat.primitives import serialization
        spki = self.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        return base64.b64encode(hashlib.sha256(spki).digest()).decode()
