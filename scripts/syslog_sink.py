#!/usr/bin/env python3
"""Stands in for syslogd inside a sandbox: appends every datagram on SOCKET to FILE, one per line."""
import os
import socket
import sys

sock_path, out_path = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sock_path)
os.chmod(sock_path, 0o666)
with open(out_path, "ab", buffering=0) as out:
    while True:
        data = s.recv(65536)
        out.write(data.rstrip(b"\0").rstrip(b"\n") + b"\n")
