#!/usr/bin/env python3
"""Decrypts the tool's encrypted texts with Python's cryptography package, a
second implementation of AES-256-GCM, so tests can check what the tool wrote
without the tool's own service.

Usage: gcm_decrypt.py [--any-key] KEYFOLDER < texts
Each input line is one text "{AES256:NAME}base64"; the key is read from
KEYFOLDER/NAME.key. With --any-key every key file of that name in the folder
is tried (NAME.key, the pending NAME.key.next, the retired
NAME.key.retired-*). Each output line is the plain text in hex ("-" when
empty), or "!" when the text does not decrypt. Exit status 0 when every
line decrypted, 1 otherwise.
"""
import base64
import binascii
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key_files(folder, name, any_key):
    if not any_key:
        return [f"{folder}/{name}.key"]
    return sorted(f"{folder}/{f}" for f in os.listdir(folder)
                  if f == f"{name}.key" or f == f"{name}.key.next"
                  or f.startswith(f"{name}.key.retired-"))


def decrypt(folder, text, any_key=False):
    if not text.startswith("{AES256:") or len(text) < 16 or text[15] != "}":
        return None
    header = text[:16]
    name = text[8:15]
    try:
        raw = base64.b64decode(text[16:], validate=True)
    except (ValueError, binascii.Error):
        return None
    if len(raw) < 28:
        return None
    for path in key_files(folder, name, any_key):
        try:
            with open(path, encoding="ascii") as f:
                key = bytes.fromhex(f.read().strip())
        except (OSError, ValueError):
            continue
        if len(key) != 32:
            continue
        try:
            return AESGCM(key).decrypt(raw[:12], raw[12:], header.encode("ascii"))
        except InvalidTag:
            continue
    return None


def main():
    any_key = sys.argv[1] == "--any-key"
    folder = sys.argv[2] if any_key else sys.argv[1]
    ok = True
    for line in sys.stdin.read().splitlines():
        plain = decrypt(folder, line, any_key)
        if plain is None:
            ok = False
            print("!")
        else:
            print(plain.hex() if plain else "-")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
