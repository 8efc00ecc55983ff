#!/usr/bin/env python3
"""A radio stream server on 127.0.0.1 for the measurements (measure_relay.sh,
measure_burst.sh, StationIDReload): it answers every GET with "HTTP/1.0 200 OK" and an
endless MP3 body, the given file over and over, sent like a station's server
sends it: a burst at once, then in real time at the given byte rate.

Usage: paced_stream_server.py --file stream.mp3 --port-file PATH
                              [--events PATH] [--byte-rate 16000] [--burst 64000]

--byte-rate 0 sends as fast as the listener takes it, like a plain file
server.

The port it listens on is written to --port-file once it listens. Each
accepted connection appends "connect <unix time in seconds>" to --events.
Needs only the Python standard library.
"""
import argparse
import os
import socket
import threading
import time

PACE_SECONDS = 0.05
MAX_REQUEST_BYTES = 16384


def read_request(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk or len(request) > MAX_REQUEST_BYTES:
            return None
        request += chunk
    return request


def serve(conn, data, byte_rate, burst):
    with conn:
        try:
            conn.settimeout(30)
            if read_request(conn) is None:
                return
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"
                         b"icy-name: Measurement\r\n\r\n")
            if byte_rate == 0:
                while True:
                    conn.sendall(data)
            start = time.monotonic()
            sent = 0
            at = 0
            while True:
                due = burst + int((time.monotonic() - start) * byte_rate)
                while sent < due:
                    piece = data[at:at + min(due - sent, len(data) - at)]
                    conn.sendall(piece)
                    sent += len(piece)
                    at = (at + len(piece)) % len(data)
                time.sleep(PACE_SECONDS)
        except OSError:
            return  # the listener went away


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--events")
    parser.add_argument("--byte-rate", type=int, default=16000)
    parser.add_argument("--burst", type=int, default=64000)
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    if not data:
        raise SystemExit("empty stream file")

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    # Written whole and then renamed, so that a reader never sees half of it.
    with open(args.port_file + ".new", "w") as f:
        f.write(f"{server.getsockname()[1]}\n")
    os.replace(args.port_file + ".new", args.port_file)

    while True:
        conn, _ = server.accept()
        if args.events:
            with open(args.events, "a") as f:
                f.write(f"connect {time.time():.6f}\n")
        threading.Thread(target=serve, args=(conn, data, args.byte_rate, args.burst),
                         daemon=True).start()


if __name__ == "__main__":
    main()
