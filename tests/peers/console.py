#!/usr/bin/env python3
"""The test console: an HTTP/1.1 peer on 127.0.0.1 with a port of the system's choice, answering
from a script and recording every request.

    console.py [--script JSON] [--cert PEM --key PEM]

Its output, its script and its answers are those of the shared core, scripted_peer.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402

if __name__ == "__main__":
    scripted_peer.main("console.py")
