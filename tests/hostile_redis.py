#!/usr/bin/env python3
# A hostile Redis server for the bridge's tests: it speaks enough RESP to
# take a bridge's connection, then misbehaves as MODE says:
#   garbage   answers the first command with bytes that are no reply
#   refuses   loads the scripts, then answers every command with NOSCRIPT
#   garbles   loads the scripts, then answers the next command with garbage
#   endless   loads the scripts, tells the time, answers each SCAN or
#             SSCAN, after DELAY seconds, with a cursor that never ends and
#             no members, and every other command with an empty array
#   names     a Sentinel that answers SENTINEL get-master-addr-by-name
#             with ADDRESS, HOST:PORT as given (backslash escapes such as
#             \r\n taken), takes a subscription, and never answers a
#             PING (a Sentinel cut off unheard)
# It listens on a free loopback port, which it writes first on LOG as
# "SECONDS listening PORT"; then each connection and each command is a line
# "SECONDS conn N [COMMAND]", so that the test counts them.
#   hostile_redis.py MODE LOG [DELAY | ADDRESS]
import socket
import sys
import threading
import time

mode, log_path = sys.argv[1], sys.argv[2]
extra = sys.argv[3] if len(sys.argv) > 3 else ""
delay = float(extra) if mode == "endless" and extra else 0.0
named = extra.encode().decode("unicode_escape").encode("latin-1").rsplit(b":", 1) if mode == "names" else []
log = open(log_path, "a", buffering=1)
log_lock = threading.Lock()


def note(line):
    with log_lock:
        log.write("%.3f %s\n" % (time.time(), line))


def commands(connection):
    """Yields each command (a list of bytes) that the client sends."""
    buffered = b""

    def line():
        nonlocal buffered
        while b"\r\n" not in buffered:
            data = connection.recv(65536)
            if not data:
                raise EOFError
            buffered += data
        head, buffered = buffered.split(b"\r\n", 1)
        return head

    def exactly(count):
        nonlocal buffered
        while len(buffered) < count + 2:
            data = connection.recv(65536)
            if not data:
                raise EOFError
            buffered += data
        body, buffered = buffered[:count], buffered[count + 2 :]
        return body

    while True:
        count = int(line()[1:])
        yield [exactly(int(line()[1:])) for _ in range(count)]


def serve(connection, number):
    note("conn %d" % number)
    try:
        for command in commands(connection):
            name = command[0].decode().upper()
            if name == "SCRIPT":
                name += " " + command[1].decode().upper()
            note("conn %d %s" % (number, name))
            if mode == "garbage":
                reply = b"?this is no reply\r\n"
            elif mode == "names" and name == "PING":
                continue
            elif mode == "names" and name == "SENTINEL":
                reply = b"*2\r\n" + b"".join(b"$%d\r\n%s\r\n" % (len(part), part) for part in named)
            elif name == "SCRIPT LOAD":
                reply = b"$40\r\n" + b"0" * 40 + b"\r\n"
            elif name == "SUBSCRIBE":
                channel = command[1]
                reply = b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(channel), channel)
            elif mode == "refuses":
                reply = b"-NOSCRIPT No matching script\r\n"
            elif mode == "garbles":
                reply = b"?garbled\r\n"
            elif name == "TIME":
                seconds, micros = b"%d" % int(time.time()), b"%d" % (time.time() % 1 * 1000000)
                reply = b"*2\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(seconds), seconds, len(micros), micros)
            elif name == "EVALSHA":
                # The claim of the machine id taken; any other script's
                # reply of that shape is passed over by the bridge.
                reply = b"*1\r\n:1\r\n"
            elif name in ("SCAN", "SSCAN"):
                time.sleep(delay)
                reply = b"*2\r\n$1\r\n7\r\n*0\r\n"
            else:
                reply = b"*0\r\n"
            connection.sendall(reply)
    except (EOFError, OSError, ValueError):
        pass
    connection.close()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
note("listening %d" % listener.getsockname()[1])
number = 0
while True:
    connection, _ = listener.accept()
    number += 1
    threading.Thread(target=serve, args=(connection, number), daemon=True).start()
