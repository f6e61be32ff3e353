#!/usr/bin/env python3
"""Writes crypto_vectors.json: mixed texts built the way the platform builds them, produced
without the C++ code (hashlib for PBKDF2-HMAC-SHA256, the `cryptography` package for AES-GCM).
Deterministic: rerunning it gives the same file. Needs the `cryptography` package
(Debian: python3-cryptography) only to regenerate; the tests read the committed output.

    python3 gen_crypto_vectors.py > crypto_vectors.json
"""
import base64
import hashlib
import json
import random
import string

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PHRASE = "TestPhrase+0123456789abcdefghijKLMNOPQ"  # 38 characters like the real one
OTHER = "OtherPhrase+0123456789abcdefghiKLMNOPQ"
ALNUM = (string.ascii_letters + string.digits).encode()
rng = random.Random(20240601)


def salt():
    return bytes(rng.choice(ALNUM) for _ in range(32))


def data_text(phrase, salt_bytes, plaintext, tamper=None):
    key = hashlib.pbkdf2_hmac("sha256", phrase.encode(), salt_bytes, 10, 32)
    nonce = bytes(rng.randrange(256) for _ in range(12))
    sealed = nonce + AESGCM(key).encrypt(nonce, plaintext, None)
    if tamper:
        sealed = tamper(sealed)
    return base64.b64encode(sealed).decode()


def mix(data, salt_bytes):
    s = salt_bytes.decode()
    if len(data) < 16:
        return data + s
    return data[:16] + s + data[16:]


cases = []


def ok(name, plaintext, phrase=PHRASE):
    s = salt()
    cases.append({"name": name, "pass_phrase": phrase,
                  "mixed": mix(data_text(phrase, s, plaintext.encode()), s),
                  "plaintext": plaintext})


def err(name, mixed, message, prefix=False, phrase=PHRASE):
    cases.append({"name": name, "pass_phrase": phrase, "mixed": mixed,
                  "message_prefix" if prefix else "message": message, "code": 500, "kind": 8})


ok("ascii key", "sk-test-0123456789abcdefABCDEF")
ok("utf-8 text", "cl\u00e9 secr\u00e8te \u2713 \U0001F511")
ok("empty plaintext", "")
ok("one byte, one '='", "x")
ok("two bytes, no padding", "xy")
ok("three bytes, two '='", "xyz")
ok("long plaintext", "".join(rng.choice(string.ascii_letters) for _ in range(6000)))
ok("explicit empty pass phrase", "made with the empty password", phrase="")

s = salt()
err("other pass phrase", mix(data_text(OTHER, s, b"secret"), s), "Decryption failed: Error")
s = salt()
err("last tag byte flipped",
    mix(data_text(PHRASE, s, b"secret", lambda b: b[:-1] + bytes([b[-1] ^ 1])), s),
    "Decryption failed: Error")
s = salt()
err("ciphertext byte flipped",
    mix(data_text(PHRASE, s, b"secret", lambda b: b[:12] + bytes([b[12] ^ 0x80]) + b[13:]), s),
    "Decryption failed: Error")
s = salt()
err("salt of another text", mix(data_text(PHRASE, s, b"secret"), salt()), "Decryption failed: Error")
s = salt()
err("data ends inside the tag",
    mix(data_text(PHRASE, s, b"", lambda b: b[:-1]), s), "Decryption failed: Error")
for name, raw in [("invalid byte 0xff", b"ok \xff"), ("overlong slash", b"\xc0\xaf"),
                  ("surrogate half", b"\xed\xa0\x80"), ("cut three-byte sequence", b"ab\xe2\x82"),
                  ("past U+10FFFF", b"\xf4\x90\x80\x80")]:
    s = salt()
    err("plaintext not UTF-8: " + name, mix(data_text(PHRASE, s, raw), s), "Invalid UTF-8: ", prefix=True)

s = salt()
padded = data_text(PHRASE, s, b"x")  # 29 bytes: one '='
assert padded.endswith("=") and not padded.endswith("==")
err("padding left out", mix(padded[:-1], s), "Decode data failed: ", prefix=True)
s = salt()
padded = data_text(PHRASE, s, b"")  # 28 bytes: "=="
last = padded[-3]
alphabet = string.ascii_uppercase + string.ascii_lowercase + string.digits + "+/"
nonzero = alphabet[alphabet.index(last) ^ 1]  # flips one of the four leftover bits
err("leftover bits not zero", mix(padded[:-3] + nonzero + "==", s), "Decode data failed: ", prefix=True)

print(json.dumps({"cases": cases}, indent=1, ensure_ascii=False))
