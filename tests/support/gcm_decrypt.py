#!/usr/bin/env python3
"""Decrypts the tool's encrypted texts with Python's cryptography package, a
second implementation of AES-256-GCM, so tests can check what the tool wrote
without the tool's own service.

Usage: gcm_decrypt.py KEYFOLDER < texts
Each input line is one text "{AES256:NAME}base64"; the key is read from
KEYFOLDER/NAME.key. Each output line is the plain text in hex ("-" when
empty), or "!" when the text does not decrypt. Exit status 0 when every
line decrypted, 1 otherwise.
"""
import base64
import binascii
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def decrypt(folder, text):
    if not text.startswith("{AES256:") or len(text) < 16 or text[15] != "}":
        return None
    header = text[:16]
    name = text[8:15]
    try:
        with open(f"{folder}/{name}.key", encoding="ascii") as f:
            key = bytes.fromhex(f.read().strip())
        raw = base64.b64decode(text[16:], validate=True)
    except (OSError, ValueError, binascii.Error):
        return None
    if len(key) != 32 or len(raw) < 28:
        return None
    try:
        return AESGCM(key).decrypt(raw[:12], raw[12:], header.encode("ascii"))
    except InvalidTag:
        return None


def main():
    folder = sys.argv[1]
    ok = True
    for line in sys.stdin.read().splitlines():
        plain = decrypt(folder, line)
        if plain is None:
            ok = False
            print("!")
        else:
            print(plain.hex() if plain else "-")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
