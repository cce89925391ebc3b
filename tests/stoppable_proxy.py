#!/usr/bin/env python3
# A TCP proxy from a free loopback port to 127.0.0.1:PORT, for the bridge's
# tests: stopped with SIGSTOP, it cuts its clients off from the server
# without closing anything, as a network that drops every packet would.
# Writes the port it listens on to LOG.
#   stoppable_proxy.py PORT LOG
import socket
import sys
import threading

target = int(sys.argv[1])


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(sys.argv[2], "w") as log:
    log.write("%d\n" % listener.getsockname()[1])
while True:
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    threading.Thread(target=pump, args=(server, client), daemon=True).start()
