"""HTTP/3 credentials from PEM files (velk.credentials.load_pem): PKCS#8 and
SEC1 keys, chains, the key inside the certificate file, and each refusal
naming the file at fault."""

from __future__ import annotations

from pathlib import Path

import pytest

import velk
from velk.credentials import load_pem
from peers import require_module

require_module("cryptography")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402

from velk.examples.certs import SelfSigned  # noqa: E402


@pytest.fixture(scope="module")
def identity() -> SelfSigned:
    return SelfSigned()


@pytest.mark.parametrize("form", ["pkcs8", "sec1"])
def test_key_forms_give_the_scalar_and_a_working_server(identity, tmp_path, form):
    key, cert = identity.write_pem(tmp_path, key_form=form)
    creds = load_pem(cert, key)
    assert creds["private_key_scalar"] == identity.scalar
    assert creds["certificates"] == [identity.der]
    velk.H3Connection(velk.SERVER, credentials=creds)  # type: ignore[arg-type]


def test_chain_order_and_key_in_the_certificate_file(identity, tmp_path):
    other = SelfSigned("issuer")
    both = tmp_path / "both.pem"
    both.write_bytes(identity.cert_pem() + other.cert_pem() + identity.key_pem("sec1"))
    creds = load_pem(both)
    assert creds["certificates"] == [identity.der, other.der]
    assert creds["private_key_scalar"] == identity.scalar


def pem_key(key, fmt=serialization.PrivateFormat.PKCS8,
            enc=serialization.NoEncryption()) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, fmt, enc)


REFUSED = [
    ("P-384", lambda: pem_key(ec.generate_private_key(ec.SECP384R1())), "not a P-256"),
    ("P-384 SEC1", lambda: pem_key(ec.generate_private_key(ec.SECP384R1()),
                                   serialization.PrivateFormat.TraditionalOpenSSL), "not a P-256"),
    ("RSA", lambda: pem_key(rsa.generate_private_key(65537, 1024)), "not a P-256"),
    ("RSA PKCS#1", lambda: pem_key(rsa.generate_private_key(65537, 1024),
                                   serialization.PrivateFormat.TraditionalOpenSSL), "not a P-256"),
    ("encrypted", lambda: pem_key(ec.generate_private_key(ec.SECP256R1()),
                                  enc=serialization.BestAvailableEncryption(b"pw")), "encrypted"),
    ("encrypted SEC1", lambda: pem_key(ec.generate_private_key(ec.SECP256R1()),
                                       serialization.PrivateFormat.TraditionalOpenSSL,
                                       serialization.BestAvailableEncryption(b"pw")), "encrypted"),
    ("damaged", lambda: b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
     "not an unencrypted PKCS#8 or SEC1"),
    ("no key", lambda: b"nothing here\n", "no PEM private key"),
]


@pytest.mark.parametrize("make,expected", [(m, e) for _, m, e in REFUSED],
                         ids=[n for n, _, _ in REFUSED])
def test_refused_keys_name_the_file(identity, tmp_path, make, expected):
    _, cert = identity.write_pem(tmp_path)
    key = tmp_path / "bad-key.pem"
    key.write_bytes(make())
    with pytest.raises(ValueError, match=expected) as info:
        load_pem(cert, key)
    assert str(key) in str(info.value)


def test_chain_not_matching_the_key_names_both_files(identity, tmp_path):
    _, cert = identity.write_pem(tmp_path)
    key = tmp_path / "other-key.pem"
    key.write_bytes(SelfSigned().key_pem())
    with pytest.raises(ValueError, match="does not match") as info:
        load_pem(cert, key)
    assert cert in str(info.value) and str(key) in str(info.value)


def test_certificate_file_without_certificates(identity, tmp_path):
    key, _ = identity.write_pem(tmp_path)
    with pytest.raises(ValueError, match="no PEM certificate") as info:
        load_pem(key, key)
    assert key in str(info.value)
