#!/usr/bin/python3
"""Independent implementation of the token layout with python3-cryptography.

usage: token_layout_ref.py encrypt|decrypt|mix KEYHEX ENC_LABEL AUTH_LABEL COUNTERHEX DATAHEX
Prints the result as hexadecimal (decrypt: the plain text, or TAMPERED).
"""
import hashlib
import hmac as pyhmac
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def mix(label, key):
    h = hashlib.sha512(key).digest()
    return hashlib.sha512(h + label.encode("ascii") * 13).digest()[:16]


def ctr(key, counter, data):
    c = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    return c.update(data) + c.finalize()


def main():
    op, key, enc, auth, counter, data = sys.argv[1:7]
    key, counter, data = bytes.fromhex(key), bytes.fromhex(counter), bytes.fromhex(data)
    if op == "mix":
        print(mix(enc, key).hex() + " " + mix(auth, key).hex())
    elif op == "encrypt":
        ct = ctr(mix(enc, key), counter, data)
        print((ct + pyhmac.new(mix(auth, key), ct, hashlib.sha512).digest()).hex())
    elif op == "decrypt":
        ct, tag = data[:-64], data[-64:]
        if len(data) < 64 or not pyhmac.compare_digest(tag, pyhmac.new(mix(auth, key), ct, hashlib.sha512).digest()):
            print("TAMPERED")
        else:
            print(ctr(mix(enc, key), counter, ct).hex())


main()
