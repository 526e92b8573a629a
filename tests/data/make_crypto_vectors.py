#!/usr/bin/python3
"""Writes crypto_vectors.json: the session cryptography computed by an independent implementation
(Debian's python3-cryptography, hashlib and hmac), so the C++ tests can check byte-identical results.

Run from anywhere with Debian's own interpreter:  /usr/bin/python3 tests/data/make_crypto_vectors.py
Every input is fixed, so the output only changes when this script does. All byte strings are hex.
"""

import hashlib
import hmac
import json
import os
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def hx(b: bytes) -> str:
    return b.hex()


def pattern(start: int, n: int) -> bytes:
    return bytes((start + i) & 0xFF for i in range(n))


# --- Ed25519 identities -------------------------------------------------------------------------

def ed25519_public(seed: bytes) -> bytes:
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, RAW_PUB)


def ed25519_cases():
    seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    key = Ed25519PrivateKey.from_private_bytes(seed)
    cases = []
    for message in [b"", b"Pelix Remote", pattern(0x40, 93)]:
        cases.append({
            "seed": hx(seed),
            "public_key": hx(ed25519_public(seed)),
            "message": hx(message),
            "signature": hx(key.sign(message)),
        })
    return cases


# A 32-byte string that is no point of the curve: a y whose x^2 = (y^2 - 1) / (d y^2 + 1) is not a
# square modulo p. Such bytes must never verify anything.
def ed25519_not_a_point() -> bytes:
    p = 2**255 - 19
    d = (-121665 * pow(121666, p - 2, p)) % p
    y = 2
    while True:
        u = (y * y - 1) % p
        v = (d * y * y + 1) % p
        x2 = u * pow(v, p - 2, p) % p
        if x2 != 0 and pow(x2, (p - 1) // 2, p) == p - 1:
            encoded = y.to_bytes(32, "little")
            # Confirm with the library: a signature of anything must fail under it.
            some_sig = Ed25519PrivateKey.from_private_bytes(bytes(32)).sign(b"x")
            try:
                Ed25519PublicKey.from_public_bytes(encoded).verify(some_sig, b"x")
                raise SystemExit("not-a-point key verified a signature")
            except InvalidSignature:
                pass
            except ValueError:
                pass
            return encoded
        y += 1


# --- X25519 -------------------------------------------------------------------------------------

VIEWER_EPH_PRIVATE = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
HOST_EPH_PRIVATE = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")


def x25519_public(private: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(RAW, RAW_PUB)


def x25519_shared(private: bytes, peer_public: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(peer_public))


# Points of small order (RFC 7748 section 7 and the usual list): agreement with them gives the
# all-zero secret, which an implementation must refuse.
LOW_ORDER_POINTS = [
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
]


def low_order_points():
    for point in LOW_ORDER_POINTS:
        try:
            x25519_shared(VIEWER_EPH_PRIVATE, bytes.fromhex(point))
        except ValueError:
            continue
        raise SystemExit("library accepted low-order point " + point)
    return LOW_ORDER_POINTS


# --- transcript and session keys ----------------------------------------------------------------

TRANSCRIPT_LABEL = b"Pelix-Remote-v1"


def transcript(token, viewer_id, viewer_pub, viewer_eph, host_id, host_pub, host_eph, salt, iterations) -> bytes:
    data = (TRANSCRIPT_LABEL + token + struct.pack(">I", viewer_id) + viewer_pub + viewer_eph
            + struct.pack(">I", host_id) + host_pub + host_eph + salt + struct.pack(">I", iterations))
    return hashlib.sha256(data).digest()


def hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def session_keys(shared: bytes, password_key: bytes, transcript_digest: bytes) -> dict:
    ikm = shared + password_key
    return {
        "v2h": hx(hkdf(ikm, transcript_digest, b"plxr v2h")),
        "h2v": hx(hkdf(ikm, transcript_digest, b"plxr h2v")),
        "auth_v": hx(hkdf(ikm, transcript_digest, b"plxr auth-v")),
        "auth_h": hx(hkdf(ikm, transcript_digest, b"plxr auth-h")),
    }


def pbkdf2(password: str, salt: bytes, iterations: int) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations, 32)


def handshake_case():
    viewer_seed = pattern(0x11, 32)
    host_seed = pattern(0xA0, 32)
    token = pattern(0x00, 16)
    salt = pattern(0xC0, 16)
    viewer_id, host_id, iterations = 123456789, 987654321, 120000
    password = "mật khẩu"
    t = transcript(token, viewer_id, ed25519_public(viewer_seed), x25519_public(VIEWER_EPH_PRIVATE),
                   host_id, ed25519_public(host_seed), x25519_public(HOST_EPH_PRIVATE), salt, iterations)
    shared = x25519_shared(VIEWER_EPH_PRIVATE, x25519_public(HOST_EPH_PRIVATE))
    assert shared == x25519_shared(HOST_EPH_PRIVATE, x25519_public(VIEWER_EPH_PRIVATE))
    password_key = pbkdf2(password, salt, iterations)
    keys = session_keys(shared, password_key, t)
    return {
        "token": hx(token),
        "viewer_id": viewer_id,
        "viewer_identity_seed": hx(viewer_seed),
        "viewer_identity_public_key": hx(ed25519_public(viewer_seed)),
        "viewer_ephemeral_private_key": hx(VIEWER_EPH_PRIVATE),
        "viewer_ephemeral_public_key": hx(x25519_public(VIEWER_EPH_PRIVATE)),
        "host_id": host_id,
        "host_identity_seed": hx(host_seed),
        "host_identity_public_key": hx(ed25519_public(host_seed)),
        "host_ephemeral_private_key": hx(HOST_EPH_PRIVATE),
        "host_ephemeral_public_key": hx(x25519_public(HOST_EPH_PRIVATE)),
        "salt": hx(salt),
        "iterations": iterations,
        "password_utf8": hx(password.encode("utf-8")),
        "password_key": hx(password_key),
        "shared_secret": hx(shared),
        "transcript": hx(t),
        "session_keys": keys,
        "viewer_proof": hx(hmac.new(bytes.fromhex(keys["auth_v"]), t, hashlib.sha256).digest()),
        "host_proof": hx(hmac.new(bytes.fromhex(keys["auth_h"]), t, hashlib.sha256).digest()),
    }


def pbkdf2_cases():
    cases = []
    for password, salt, iterations in [
        ("", pattern(0x30, 16), 1),
        ("", bytes(16), 1000),
        ("password", b"salt", 1),
        ("x7k2m9pq", pattern(0x30, 16), 1000),
        ("mật khẩu Việt Nam — đúng", pattern(0x55, 16), 50000),
        ("abcdefgh", b"", 2),
    ]:
        cases.append({
            "password_utf8": hx(password.encode("utf-8")),
            "salt": hx(salt),
            "iterations": iterations,
            "key": hx(pbkdf2(password, salt, iterations)),
        })
    return cases


# --- data packets -------------------------------------------------------------------------------

def seal(key: bytes, sid: int, direction: int, counter: int, plaintext: bytes) -> bytes:
    header = b"P" + struct.pack(">IBQ", sid, direction, counter)
    nonce = bytes([direction, 0, 0, 0]) + struct.pack(">Q", counter)
    return header + AESGCM(key).encrypt(nonce, plaintext, header)


def packet_cases():
    v2h = pattern(0x01, 32)
    h2v = pattern(0x81, 32)
    cases = []
    for sender, sid, counter, plaintext in [
        ("viewer", 0x01020304, 1, b""),
        ("viewer", 0x01020304, 2, bytes([6]) + pattern(0, 8)),
        ("host", 0x01020304, 1, bytes([1]) + b"frame"),
        ("host", 0xFFFFFFFF, 0x0102030405060708, pattern(0x20, 1200)),
        ("viewer", 0, 0xFFFFFFFFFFFFFFFF, bytes([126])),
    ]:
        direction = 0 if sender == "viewer" else 1
        key = v2h if sender == "viewer" else h2v
        cases.append({
            "sender": sender,
            "sid": sid,
            "counter": counter,
            "plaintext": hx(plaintext),
            "packet": hx(seal(key, sid, direction, counter, plaintext)),
        })
    # Well sealed under the viewer's key, but counters start at 1: the host must refuse it.
    counter_zero = seal(v2h, 0x01020304, 0, 0, bytes([6]))
    return {"v2h": hx(v2h), "h2v": hx(h2v), "cases": cases, "viewer_packet_with_counter_zero": hx(counter_zero)}


# --- digests ------------------------------------------------------------------------------------

def digest_cases():
    inputs = [b"", b"abc", pattern(0, 200)]
    return {
        "sha256": [{"data": hx(d), "digest": hx(hashlib.sha256(d).digest())} for d in inputs],
        "hmac_sha256": [
            {"key": hx(k), "data": hx(d), "mac": hx(hmac.new(k, d, hashlib.sha256).digest())}
            for k, d in [(b"", b""), (pattern(0x0B, 20), b"Hi There"), (pattern(0, 100), pattern(7, 64))]
        ],
    }


def main():
    vectors = {
        "generator": "tests/data/make_crypto_vectors.py (python3-cryptography, hashlib, hmac)",
        "handshake": handshake_case(),
        "pbkdf2_hmac_sha256": pbkdf2_cases(),
        "ed25519": ed25519_cases(),
        "ed25519_not_a_point_public_key": hx(ed25519_not_a_point()),
        "x25519": {
            "private_key_a": hx(VIEWER_EPH_PRIVATE),
            "public_key_a": hx(x25519_public(VIEWER_EPH_PRIVATE)),
            "private_key_b": hx(HOST_EPH_PRIVATE),
            "public_key_b": hx(x25519_public(HOST_EPH_PRIVATE)),
            "shared_secret": hx(x25519_shared(VIEWER_EPH_PRIVATE, x25519_public(HOST_EPH_PRIVATE))),
            "low_order_public_keys": low_order_points(),
        },
        "data_packets": packet_cases(),
        **digest_cases(),
    }
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crypto_vectors.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
