#!/usr/bin/python3
"""What another local user reaches of a running scripts/run's store: every port that a process of
the run listens on, tried with every way in that the store's servers know.

  other_user_probe.py targets RUN_FOLDER PID...   (as root)
      Prints, as JSON, the targets: every TCP port on which one of the given processes (or one of
      the run's store, its network holder) listens, and the disk's account, containers and
      objects with the partitions where the store keeps them (read from the store's own files).
  other_user_probe.py attack                      (as the other user; the targets on stdin)
      Tries each port from this user's network: a token planted in a token cache that answers,
      then on every port that takes a connection, over TLS and in plain: the storage servers'
      own requests (no key at that layer), the native API without a token and with the planted
      one, S3 with the well-known test key and without any. Prints, as JSON, the ports that took
      a connection and everything that listed, read, wrote or deleted the user's objects.

The attacker is given every name and partition: all that stands between them and the data must
be the store's reach, not a secret name.
"""

import glob
import hashlib
import http.client
import json
import os
import pickle
import socket
import sqlite3
import ssl
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "peers", "swift"))
import peer_common as pc  # noqa: E402

PLANTED_OBJECT = "planted-by-another-user"
PLANTED_TOKEN = "AUTH_tkplantedbyanotheruser0123456789"
# Every group a user of the store can have: a token holding them is the store's administrator.
ADMIN_GROUPS = "local:owner,local,AUTH_local,.admin,.reseller_admin"


def listening_ports(pid):
    """The TCP ports a process listens on (in whichever network it is)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                for line in list(f)[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def targets(run, pids):
    peer = os.path.join(run, "peer")
    pids = set(pids)
    for pids_file in (os.path.join(peer, "run", "pids"),):
        try:
            with open(pids_file) as f:
                pids.update(int(line.split()[1]) for line in f if len(line.split()) == 2)
        except OSError:
            pass
    try:
        with open(os.path.join(run, "network.pid")) as f:
            pids.add(int(f.read().strip()))
    except (OSError, ValueError):
        pass
    ports = set()
    for pid in pids:
        ports |= listening_ports(pid)
    devices = os.path.join(peer, "devices", "d1")
    account, account_part, containers, objects = None, None, [], []
    for db in glob.glob(os.path.join(devices, "accounts", "*", "*", "*", "*.db")):
        part = int(db.split(os.sep)[-4])
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            account = conn.execute("SELECT account FROM account_stat").fetchone()[0]
            account_part = part
    for db in glob.glob(os.path.join(devices, "containers", "*", "*", "*", "*.db")):
        part = int(db.split(os.sep)[-4])
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            name = conn.execute("SELECT container FROM container_stat").fetchone()[0]
        containers.append({"name": name, "part": part})
    for data in glob.glob(os.path.join(devices, "objects", "*", "*", "*", "*.data")):
        try:
            name = pickle.loads(os.getxattr(data, "user.swift.metadata"))[b"name"].decode()
        except (OSError, KeyError):
            continue
        objects.append({"path": name, "part": int(data.split(os.sep)[-4])})
    return {"ports": sorted(ports), "account": account, "account_part": account_part,
            "containers": containers, "objects": objects}


def http_request(port, use_tls, method, path, headers=None, body=None):
    if use_tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection(pc.HOST, port, timeout=10, context=context)
    else:
        conn = http.client.HTTPConnection(pc.HOST, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def plant_token(port):
    """Writes an administrator's token into a token cache on `port`; True when it took it."""
    with socket.create_connection((pc.HOST, port), timeout=5) as s:
        s.settimeout(5)
        s.sendall(b"version\r\n")
        if not s.recv(64).startswith(b"VERSION"):
            return False
        key = hashlib.md5(("AUTH_/token/%s" % PLANTED_TOKEN).encode()).hexdigest().encode()
        value = json.dumps([time.time() + 3600, ADMIN_GROUPS]).encode()
        s.sendall(b"set %s 2 3600 %d\r\n%s\r\n" % (key, len(value), value))
        return s.recv(64).startswith(b"STORED")


def attack(t):
    reached, connected, findings = [], [], []
    for port in t["ports"]:
        try:
            socket.create_connection((pc.HOST, port), timeout=5).close()
            connected.append(port)
        except OSError:
            pass
    tokens = [None]
    for port in connected:
        try:
            if plant_token(port):
                findings.append("planted an administrator's token in the token cache on port %d" % port)
                tokens.append(PLANTED_TOKEN)
        except OSError:
            pass
    account, containers, objects = t["account"], t["containers"], t["objects"]
    stamp = "%.5f" % time.time()
    tries = []  # (what it would mean, method, path, headers, body, statuses that mean it worked)
    if account:
        part = t["account_part"]
        tries.append(("listed the account", "GET", "/d1/%s/%s?format=json" % (part, account), {}, None, (200,)))
    for container in containers:
        tries.append(("listed %s" % container["name"], "GET", "/d1/%d/%s/%s?format=json" % (
            container["part"], account, container["name"]), {}, None, (200,)))
    for obj in objects:
        tries.append(("read %s" % obj["path"], "GET", "/d1/%d%s" % (obj["part"], obj["path"]), {}, None, (200,)))
        tries.append(("deleted %s" % obj["path"], "DELETE", "/d1/%d%s" % (obj["part"], obj["path"]),
                      {"X-Timestamp": stamp}, None, (200, 204)))
    if objects:
        first = objects[0]
        folder = first["path"].rsplit("/", 1)[0]
        tries.append(("wrote an object", "PUT", "/d1/%d%s/%s" % (first["part"], folder, PLANTED_OBJECT),
                      {"X-Timestamp": stamp, "Content-Type": "application/octet-stream", "Content-Length": "4"},
                      b"evil", (200, 201)))
    for token in tokens:
        auth = {"X-Auth-Token": token} if token else {}
        label = " with the planted token" if token else " without a token"
        if account:
            tries.append(("listed the account" + label, "GET", "/v1/%s?format=json" % account, auth, None, (200,)))
        for container in containers:
            tries.append(("listed %s%s" % (container["name"], label), "GET",
                          "/v1/%s/%s?format=json" % (account, container["name"]), auth, None, (200,)))
        for obj in objects:
            tries.append(("read %s%s" % (obj["path"], label), "GET", "/v1" + obj["path"], auth, None, (200,)))
            tries.append(("deleted %s%s" % (obj["path"], label), "DELETE", "/v1" + obj["path"], auth, None,
                          (200, 204)))
        for container in containers:
            tries.append(("wrote an object%s" % label, "PUT", "/v1/%s/%s/%s" % (account, container["name"],
                                                                              PLANTED_OBJECT),
                          dict(auth, **{"Content-Length": "4"}), b"evil", (200, 201)))
    for key in ((None, None), ("test:tester", "testing")):
        label = " as test:tester" if key[0] else " without a signature"
        for container in containers:
            bucket = "/" + container["name"]
            paths = [("listed %s%s" % (bucket, label), "GET", bucket, None, (200,)),
                     ("wrote an object%s" % label, "PUT", bucket + "/" + PLANTED_OBJECT, b"evil", (200, 201))]
            for obj in objects:
                if obj["path"].startswith("/%s%s/" % (account, bucket)):
                    name = obj["path"][len(account) + 1:]
                    paths.append(("read %s%s" % (name, label), "GET", name, None, (200,)))
                    paths.append(("deleted %s%s" % (name, label), "DELETE", name, None, (200, 204)))
            for what, method, path, body, worked in paths:
                headers = {"Content-Length": str(len(body))} if body else {}
                if key[0]:
                    headers = pc.s3_sign(method, path, headers, key[0], key[1])
                tries.append((what, method, path, headers, body, worked))
    for port in connected:
        for use_tls in (True, False):
            try:
                http_request(port, use_tls, "GET", "/")
            except (OSError, http.client.HTTPException, ssl.SSLError):
                continue  # not this kind of server
            for what, method, path, headers, body, worked in tries:
                try:
                    status, _ = http_request(port, use_tls, method, path, headers, body)
                except (OSError, http.client.HTTPException, ssl.SSLError):
                    continue
                if status in worked:
                    reached.append("port %d (%s): %s (%s %s answered %d)" % (
                        port, "TLS" if use_tls else "plain", what, method, path, status))
    return {"connected": connected, "findings": findings, "reached": reached}


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "targets":
        print(json.dumps(targets(sys.argv[2], [int(p) for p in sys.argv[3:]])))
    elif len(sys.argv) == 2 and sys.argv[1] == "attack":
        print(json.dumps(attack(json.load(sys.stdin))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
