"""Helpers shared by the Swift test peer's start, stop and self-test scripts.

Python 3 standard library only: these scripts run with the system's python3, while the Swift
servers themselves run with the interpreter of Debian's Swift package (see swift_helper.py).
Nothing here talks to anything but 127.0.0.1.
"""

import base64
import hashlib
import hmac
import http.client
import os
import signal
import ssl
import time
import urllib.parse
from email.utils import formatdate

HOST = "127.0.0.1"

# The records a peer folder holds. start writes them, stop reads them.
PIDS_FILE = os.path.join("run", "pids")
ENV_FILE = "peer.env"

# The query parameters S3 signs as part of the resource (signature version 2).
S3_SUBRESOURCES = {
    "acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber",
    "policy", "requestPayment", "tagging", "torrent", "uploadId", "uploads", "versionId",
    "versioning", "versions", "website",
}


# ---- processes -----------------------------------------------------------------------------

def read_pids(folder):
    """Returns [(name, pid)] of the processes a start in this folder recorded."""
    path = os.path.join(folder, PIDS_FILE)
    result = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit():
                    result.append((parts[0], int(parts[1])))
    except FileNotFoundError:
        pass
    return result


def record_pid(folder, name, pid):
    with open(os.path.join(folder, PIDS_FILE), "a") as f:
        f.write("%s %d\n" % (name, pid))
        f.flush()
        os.fsync(f.fileno())


def is_ours(pid, folder):
    """True when pid is a live process whose command line names this peer folder.

    The folder check keeps a recycled pid (after a reboot or a long pause) from being taken for
    one of ours: every process the peer starts has a path inside the folder in its arguments.
    """
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state in ("Z", "X"):
            return False
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    prefix = os.fsencode(folder.rstrip("/") + "/")
    return any(a.startswith(prefix) or (b"=" + prefix) in a for a in args)


def stop_processes(folder, pids, term_wait=10.0, kill_wait=5.0):
    """Ends the given processes (those still ours) with SIGTERM, then SIGKILL; bounded waits."""
    live = [pid for _, pid in pids if is_ours(pid, folder)]
    for pid in live:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for sig, wait in ((None, term_wait), (signal.SIGKILL, kill_wait)):
        if sig is not None:
            for pid in live:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + wait
        while live and time.monotonic() < deadline:
            live = [pid for pid in live if is_ours(pid, folder)]
            if live:
                time.sleep(0.05)
        if not live:
            return []
    return live


# ---- peer.env -------------------------------------------------------------------------------

def read_env(path):
    """Reads the KEY=VALUE lines of a peer.env file (values optionally in single quotes)."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            if len(value) >= 2 and value[0] == "'" and value[-1] == "'":
                value = value[1:-1]
            values[key] = value
    return values


def env_line(key, value):
    value = str(value)
    if "'" in value or "\n" in value:
        raise ValueError("%s cannot be written to peer.env: %r" % (key, value))
    safe = all(c.isalnum() or c in "/._-:+,@%" for c in value) and value
    return "%s=%s\n" % (key, value if safe else "'%s'" % value)


# ---- HTTP -----------------------------------------------------------------------------------

def connection(port, ca_file=None, timeout=10.0):
    """A connection to the peer: TLS trusting only the test authority when ca_file is given."""
    if ca_file:
        context = ssl.create_default_context(cafile=ca_file)
        return http.client.HTTPSConnection(HOST, port, timeout=timeout, context=context)
    return http.client.HTTPConnection(HOST, port, timeout=timeout)


def request(port, method, path, headers=None, body=None, ca_file=None, timeout=10.0):
    """Sends one request on a fresh connection; returns (status, headers dict lower-case, body)."""
    conn = connection(port, ca_file, timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


# ---- S3 signature version 2 ---------------------------------------------------------------

def s3_string_to_sign(method, path, headers):
    """The text S3 signature version 2 signs: the Date header is part of it (no x-amz-date)."""
    lower = {k.lower(): v.strip() for k, v in headers.items()}
    amz = "".join("%s:%s\n" % (k, lower[k]) for k in sorted(lower) if k.startswith("x-amz-"))
    parsed = urllib.parse.urlsplit(path)
    resource = parsed.path
    query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
    signed = sorted((k, v) for k, v in query if k in S3_SUBRESOURCES)
    if signed:
        resource += "?" + "&".join(k if v == "" else "%s=%s" % (k, v) for k, v in signed)
    return "%s\n%s\n%s\n%s\n%s%s" % (method, lower.get("content-md5", ""), lower.get("content-type", ""),
                                     lower.get("date", ""), amz, resource)


def s3_sign(method, path, headers, access_key, secret_key):
    """Adds Date (when missing) and the V2 Authorization header to headers; returns them."""
    headers = dict(headers or {})
    if not any(k.lower() == "date" for k in headers):
        headers["Date"] = formatdate(usegmt=True)
    text = s3_string_to_sign(method, path, headers)
    digest = hmac.new(secret_key.encode(), text.encode(), hashlib.sha1).digest()
    headers["Authorization"] = "AWS %s:%s" % (access_key, base64.b64encode(digest).decode())
    return headers


def content_md5(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()
