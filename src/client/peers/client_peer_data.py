"""The files the client tests download, made the same way by every peer.

The bytes come from a fixed linear congruential sequence so that the tests
(in C++) can rebuild the source and compare digests without a shared file:
x = (x * 1103515245 + 12345) mod 2^31, byte = (x >> 16) & 0xff, x0 = seed.
"""
import gzip
import os

BIG_NAME = "big.bin"
BIG_SIZE = 1024 * 1024 + 123
BIG_SEED = 1
SAMPLE_NAME = "sample.txt"
SAMPLE_TEXT = b"first line\r\nsecond line\r\n\x00 after a NUL\r\n"


def make_bytes(size, seed):
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def populate(folder, gz_folder=None):
    """Writes the shared files into folder, and big.bin.gz alone into
    gz_folder when one is given."""
    os.makedirs(folder, exist_ok=True)
    big = make_bytes(BIG_SIZE, BIG_SEED)
    if gz_folder:
        os.makedirs(gz_folder, exist_ok=True)
        with gzip.open(os.path.join(gz_folder, BIG_NAME + ".gz"), "wb", compresslevel=1) as f:
            f.write(big)
    with open(os.path.join(folder, BIG_NAME), "wb") as f:
        f.write(big)
    with open(os.path.join(folder, SAMPLE_NAME), "wb") as f:
        f.write(SAMPLE_TEXT)


def free_ports(count):
    """Loopback TCP ports free right now, all different."""
    import socket
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


if __name__ == "__main__":
    # client_peer_data.py <folder> <gz folder> <port count>: makes the files
    # and prints that many free ports, one Python start for both.
    import sys
    populate(sys.argv[1], sys.argv[2])
    print(" ".join(str(p) for p in free_ports(int(sys.argv[3]))))
