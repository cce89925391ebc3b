#!/usr/bin/env python3
# A TLS listener on a free loopback port for check_bridge_tls.sh, standing
# where a Redis server would, with the certificate CERT and its key KEY: it
# answers nothing, and keeps every byte that its clients send after the
# handshake, decrypted, so that the test can tell whether a password
# reached it.
#   tls_listener.py LOG CERT KEY
# It writes "listening PORT" first on LOG, then "conn N" for each connection,
# "handshake N" when one's handshake ended, "refused N REASON" when it
# failed; the bytes go to LOG.bytes.
import socket
import ssl
import sys
import threading

log_path = sys.argv[1]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
log = open(log_path, "a", buffering=1)
kept = open(log_path + ".bytes", "ab", buffering=0)
lock = threading.Lock()


def note(line):
    with lock:
        log.write(line + "\n")


def serve(connection, number):
    note("conn %d" % number)
    try:
        connection = context.wrap_socket(connection, server_side=True)
        note("handshake %d" % number)
        while True:
            data = connection.recv(65536)
            if not data:
                break
            with lock:
                kept.write(data)
    except (OSError, ssl.SSLError) as error:
        note("refused %d %s" % (number, error))
    finally:
        connection.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
note("listening %d" % listener.getsockname()[1])
number = 0
while True:
    connection, _ = listener.accept()
    number += 1
    threading.Thread(target=serve, args=(connection, number), daemon=True).start()
