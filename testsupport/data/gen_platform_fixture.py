#!/usr/bin/env python3
"""Writes catalog.json and account.json: a small platform catalog and account catalog whose
secrets are encrypted the way the platform encrypts them (PBKDF2-HMAC-SHA256 with 10
iterations and a per-text salt, AES-256-GCM, the salt mixed into the base64 text), made
without the C++ code: hashlib for the key, the `cryptography` package for AES-GCM.
Deterministic: rerunning it gives the same files. The plain secrets are restated in
testsupport/include/movra_test/platform_fixture.hpp.

    python3 testsupport/data/gen_platform_fixture.py
"""
import base64
import hashlib
import json
import pathlib
import random
import string

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# The test builds' default pass phrase (scripts/test).
PHRASE = "TestOnlyPhrase+0123456789abcdefghijklm"
HERE = pathlib.Path(__file__).resolve().parent
ALNUM = (string.ascii_letters + string.digits).encode()
rng = random.Random(20240611)


def encrypt(plaintext):
    salt = bytes(rng.choice(ALNUM) for _ in range(32))
    key = hashlib.pbkdf2_hmac("sha256", PHRASE.encode(), salt, 10, 32)
    nonce = bytes(rng.randrange(256) for _ in range(12))
    data = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plaintext.encode(), None)).decode()
    return data[:16] + salt.decode() + data[16:]


catalog = {
    "providers": [
        {"id": 3, "name": "Own Three", "format": "openai", "base_url": "https://three.invalid/v1",
         "headers": {"Authorization": "Bearer {api_secret}"}, "is_unified_billing": 0},
        {"id": 5, "name": "Partner Five", "format": "openai", "base_url": "https://five.invalid/v1",
         "headers": {"Authorization": "Bearer {api_secret}"}, "abilities": ["chat", "image"],
         "is_unified_billing": 2},
        {"id": 7, "name": "Partner Seven", "base_url": "https://seven.invalid",
         "is_unified_billing": 2},
    ],
    "models": [
        {"id": 300001001, "provider_id": 3, "category": "chat", "fee_converter_id": 1,
         "code": "m-a", "level": "Deep", "input_price": "0.000002", "output_price": "0.000008"},
        {"id": 300001002, "provider_id": 3, "category": "embedding", "code": "m-b",
         "matches": "m-b-.*", "input_price": "0.0000001"},
        {"id": 500000001, "provider_id": 5, "category": "chat", "code": "u-chat",
         "matches": "u-chat-\\d+", "level": "Basic"},
        {"id": 500000002, "provider_id": 5, "category": "image", "code": "u-img"},
        {"id": 700000001, "provider_id": 7, "code": "seven", "level": "Ultimate"},
    ],
    "fee_converters": [{"id": 1, "fee_spec": None}],
    "categories": ["chat", "embedding", "image"],
    "data_formats": ["openai", "anthropic"],
}

account = {
    "ai_keys": [
        # The worked example: one own-billing binding.
        {"id": 11, "name": "eleven", "access_key": "ak-11", "access_secret": encrypt("sk-real-eleven"),
         "month_used": "1.2e3", "maximum": 5000, "month_at": 202406},
        # No bindings of its own: it may use every binding of the account.
        {"id": 12, "name": "twelve", "access_secret": encrypt("sk-real-twelve"), "month_used": "none"},
        # No secret: left out of the snapshot.
        {"id": 13, "name": "thirteen"},
        # Two partner bindings.
        {"id": 14, "name": "fourteen", "access_secret": encrypt("sk-real-fourteen"),
         "month_used": "12.50", "month_at": 202406},
    ],
    "ai_key_engines": [
        {"id": 101, "ai_key_id": 11, "engine_id": 31, "models": [1001, 1002],
         "engine": {"id": 31, "provider_id": 3, "name": "own three", "api_key": "ek-31",
                    "api_secret": encrypt(encrypt("engine-secret-31")), "extra": {"region": "eu"}}},
        {"id": 102, "ai_key_id": 14, "engine_id": 51, "models": [1, 2],
         "engine": {"id": 51, "provider_id": 5, "api_secret": encrypt("engine-secret-51")}},
        {"id": 103, "ai_key_id": 14, "engine_id": 71, "models": None,
         "engine": {"id": 71, "provider_id": 7}},
    ],
    "balance": {"account_id": 1, "amount": "100.50", "redeemed": "0", "monthly_used": "12.50",
                "total_used": "40.00", "gate_used": 3, "updated_at": 1718000000, "month_at": 202406},
}

for name, value in (("catalog.json", catalog), ("account.json", account)):
    (HERE / name).write_text(json.dumps(value, indent=1, ensure_ascii=False) + "\n")
