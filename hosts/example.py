# Prints what another process left under a name, stores a text of its own
# there and holds it until Enter is pressed. kestrum.py is in hosts/.
import sys

import kestrum

name = sys.argv[1] if len(sys.argv) > 1 else "greeting"
try:
    print("found:", kestrum.read(name).decode())  # of a region made with size 4096 or less
except kestrum.Error:
    pass
kestrum.write(name, "hello")  # makes the region with size 4096, or joins it
print("holding:", kestrum.read(name).decode(), flush=True)
input()
kestrum.release()
