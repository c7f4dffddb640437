#!/usr/bin/env python3
"""A user agent's end of the local socket, for tests: it speaks keyed archives built and read with
plistlib alone, so that the daemon's codec meets an independent one.

    ua_client.py connect SOCKET     connects, prints "ready", then follows its standard input
    ua_client.py listen SOCKET      listens, prints "ready", accepts one connection
    ua_client.py many SOCKET N keep|close
                                    makes N connections one after another

Values are JSON, with tagged objects for the kinds JSON lacks: {"$url": TEXT}, {"$date": SECONDS
since 2001-01-01}, {"$data": BASE64}, {"$null": null}, {"$real": NUMBER}; any other object is a
dictionary, a list an array, true/false a boolean, a whole number an integer.

connect: one JSON command per line on standard input:
    {"send": [PART, ...], "split": [OFFSET, ...], "pause_ms": N, "repeat": R}
        PART is {"archive": VALUE} or {"raw": BASE64}; the parts are joined, R times over (once when
        "repeat" is absent), and written in pieces cut at the offsets, N ms apart (one write when
        "split" is absent); then {"event": "sent"}
Standard output: {"event": "closed"} once the other end has closed the connection; bytes it sends
are printed as {"event": "received", "base64": ...}. The program ends at the end of its input.

listen: {"event": "accepted"} for the connection, {"message": VALUE} for each archive it reads
whole, {"event": "closed"} at its end; the command {"close": true} closes the connection.

many: {"event": "started"} after the first connection, "ready" after the last. With "close" each
connection is closed as soon as it is made; with "keep" they stay open until the end of the input,
and {"event": "closed", "index": I} reports each one that the other end closes.
"""
import base64
import json
import os
import plistlib
import socket
import sys
import threading
import time

print_lock = threading.Lock()


def report(obj):
    with print_lock:
        print(json.dumps(obj), flush=True)


def archive(value):
    objects = ["$null"]
    classes = {}

    def class_uid(name):
        if name not in classes:
            objects.append({"$classname": name, "$classes": [name, "NSObject"]})
            classes[name] = plistlib.UID(len(objects) - 1)
        return classes[name]

    def reserve():
        objects.append(None)
        return len(objects) - 1

    def encode(v):
        if isinstance(v, dict) and len(v) == 1 and next(iter(v)).startswith("$"):
            tag, x = next(iter(v.items()))
            if tag == "$real":
                objects.append(float(x))
                return plistlib.UID(len(objects) - 1)
            if tag == "$data":
                objects.append(base64.b64decode(x))
                return plistlib.UID(len(objects) - 1)
            index = reserve()
            if tag == "$url":
                objects[index] = {"NS.base": plistlib.UID(0), "NS.relative": encode(x), "$class": class_uid("NSURL")}
            elif tag == "$date":
                objects[index] = {"NS.time": float(x), "$class": class_uid("NSDate")}
            elif tag == "$null":
                objects[index] = {"$class": class_uid("NSNull")}
            else:
                raise ValueError("unknown tag " + tag)
            return plistlib.UID(index)
        if isinstance(v, (bool, int, float, str)):
            objects.append(v)
            return plistlib.UID(len(objects) - 1)
        index = reserve()
        if isinstance(v, list):
            objects[index] = {"NS.objects": [encode(x) for x in v], "$class": class_uid("NSArray")}
        elif isinstance(v, dict):
            keys = [encode(k) for k in v.keys()]
            values = [encode(x) for x in v.values()]
            objects[index] = {"NS.keys": keys, "NS.objects": values, "$class": class_uid("NSDictionary")}
        else:
            raise ValueError("cannot archive %r" % (v,))
        return plistlib.UID(index)

    top = encode(value)
    return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": top},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY)


def unarchive(data):
    plist = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
    objects = plist["$objects"]

    def decode(uid):
        if uid.data == 0:
            return None
        o = objects[uid.data]
        if isinstance(o, dict) and "$class" in o:
            name = objects[o["$class"].data]["$classname"]
            if name in ("NSDictionary", "NSMutableDictionary"):
                return {decode(k): decode(v) for k, v in zip(o["NS.keys"], o["NS.objects"])}
            if name in ("NSArray", "NSMutableArray"):
                return [decode(x) for x in o["NS.objects"]]
            if name == "NSURL":
                return {"$url": decode(o["NS.relative"])}
            if name == "NSDate":
                return {"$date": o["NS.time"]}
            if name == "NSNull":
                return {"$null": None}
            if name in ("NSString", "NSMutableString"):
                return o["NS.string"]
            return {"$class": name}
        if isinstance(o, bytes):
            return {"$data": base64.b64encode(o).decode()}
        if isinstance(o, float):
            return {"$real": o}
        return o

    return decode(plist["$top"]["root"])


def part_bytes(part):
    if "archive" in part:
        return archive(part["archive"])
    return base64.b64decode(part["raw"])


def run_connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    print("ready", flush=True)

    def read():
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                report({"event": "closed"})
                return
            report({"event": "received", "base64": base64.b64encode(data).decode()})

    threading.Thread(target=read, daemon=True).start()
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        data = b"".join(part_bytes(p) for p in command["send"]) * command.get("repeat", 1)
        cuts = [0] + list(command.get("split", [])) + [len(data)]
        for i in range(len(cuts) - 1):
            if i > 0:
                time.sleep(command.get("pause_ms", 0) / 1000.0)
            try:
                sock.sendall(data[cuts[i]:cuts[i + 1]])
            except OSError as error:
                report({"event": "send-failed", "error": str(error)})
                break
        report({"event": "sent"})
    sock.close()


def run_listen(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    server.bind(path)
    server.listen(1)
    print("ready", flush=True)
    conn, _ = server.accept()
    report({"event": "accepted"})

    def read():
        buffer = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                report({"event": "closed"})
                return
            buffer += data
            try:
                value = unarchive(buffer)
            except Exception:
                continue  # not whole yet
            buffer = b""
            report({"message": value})

    threading.Thread(target=read, daemon=True).start()
    for line in sys.stdin:
        if line.strip() and json.loads(line).get("close"):
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
    server.close()


def run_many(path, count, keep):
    kept = []
    for index in range(count):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        if index == 0:
            report({"event": "started"})
        if keep:
            kept.append(sock)
        else:
            sock.close()
    print("ready", flush=True)

    def watch(index, sock):
        try:
            data = sock.recv(1)
        except OSError:
            data = b""
        if not data:
            report({"event": "closed", "index": index})

    for index, sock in enumerate(kept):
        threading.Thread(target=watch, args=(index, sock), daemon=True).start()
    for _ in sys.stdin:
        pass


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "many" and sys.argv[4] in ("keep", "close"):
        run_many(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "keep")
        return 0
    if len(sys.argv) != 3 or sys.argv[1] not in ("connect", "listen"):
        sys.stderr.write("usage: ua_client.py connect|listen SOCKET | many SOCKET N keep|close\n")
        return 2
    (run_connect if sys.argv[1] == "connect" else run_listen)(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
