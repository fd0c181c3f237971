#!/usr/bin/python3
"""Independent implementations from Debian's packages, for the credential tests.

Secrets and values travel on standard input and output (hex where they are bytes).
  fernet-encrypt KEY | fernet-decrypt KEY             python3-cryptography's Fernet
  plain-set FILE SERVICE USER | plain-get FILE SERVICE USER   python3-keyrings.alt plain-text backend
  plain-rewrite FILE                                  configparser read + write of the file
  crypt-set FILE IVHEX SERVICE USER | crypt-get ...   the encrypted-file backend with the two appliance steps
                                                      (stdin: file password line, then the value)
  storage-decrypt ENCKEYHEX AUTHKEYHEX / storage-encrypt ...  the secure-storage layout (AES-CTR + HMAC-SHA-512)
  shortuuid-decode TEXT                               python3-shortuuid: the UUID and its version
"""
import configparser
import crypt
import sys
import warnings

warnings.simplefilter("ignore")


def stdin_text():
    return sys.stdin.read()


def fernet(op, key):
    from cryptography.fernet import Fernet
    f = Fernet(key.encode())
    data = sys.stdin.buffer.read()
    sys.stdout.write((f.encrypt(data) if op == "encrypt" else f.decrypt(data)).decode())


def plain(op, path, service, user):
    from keyrings.alt.file import PlaintextKeyring
    k = PlaintextKeyring()
    k.file_path = path
    if op == "set":
        k.set_password(service, user, stdin_text())
    else:
        v = k.get_password(service, user)
        sys.stdout.write("<none>" if v is None else v)


def crypt_keyring(path, password, iv):
    from Cryptodome.Cipher import AES
    from keyrings.alt.file import EncryptedKeyring

    class ApplianceCryptFileKeyring(EncryptedKeyring):
        """The encrypted-file backend with the appliance's file initialisation and cipher."""

        def _init_file(self):
            self.keyring_key = crypt.crypt(password, password)
            config = configparser.RawConfigParser()
            config.read(self.file_path)  # other entries of an existing file stay
            if not config.has_section("keyring-setting"):
                config.add_section("keyring-setting")
            config.set("keyring-setting", "crypted-password", self.keyring_key)
            with open(self.file_path, "w") as f:
                config.write(f)

        def _create_cipher(self, _password, _salt, _iv):
            if not self._check_file():
                self._init_file()
            key = password + "0" * (32 - len(password) % 32)
            return AES.new(key.encode(), AES.MODE_CFB, iv)

    k = ApplianceCryptFileKeyring()
    k.file_path = path
    return k


def crypt_op(op, path, iv_hex, service, user):
    password = sys.stdin.readline().rstrip("\n")
    k = crypt_keyring(path, password, bytes.fromhex(iv_hex))
    if op == "set":
        k.set_password(service, user, sys.stdin.read())
    else:
        v = k.get_password(service, user)
        sys.stdout.write("<none>" if v is None else v)


def storage(op, enc_hex, auth_hex):
    import os
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    enc, auth = bytes.fromhex(enc_hex), bytes.fromhex(auth_hex)
    data = bytes.fromhex(sys.stdin.read().strip())

    def tag(b):
        h = hmac.HMAC(auth, hashes.SHA512())
        h.update(b)
        return h.finalize()

    def ctr(prefix, b):
        c = Cipher(algorithms.AES(enc), modes.CTR(prefix)).encryptor()
        return c.update(b) + c.finalize()

    if op == "encrypt":
        prefix = os.urandom(16)
        body = prefix + ctr(prefix, data)
        sys.stdout.write((body + tag(body)).hex())
    else:
        body, t = data[:-64], data[-64:]
        if tag(body) != t:
            sys.stdout.write("TAMPERED")
            return
        sys.stdout.write(ctr(body[:16], body[16:]).hex())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd.startswith("fernet-"):
        fernet(cmd[7:], *args)
    elif cmd == "plain-rewrite":
        config = configparser.RawConfigParser()
        config.read(args[0])
        with open(args[0], "w") as f:
            config.write(f)
    elif cmd.startswith("plain-"):
        plain(cmd[6:], *args)
    elif cmd.startswith("crypt-"):
        crypt_op(cmd[6:], *args)
    elif cmd.startswith("storage-"):
        storage(cmd[8:], *args)
    elif cmd == "shortuuid-decode":
        import shortuuid
        u = shortuuid.decode(args[0])
        sys.stdout.write("%s %d %s" % (u, u.version, shortuuid.encode(u)))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
