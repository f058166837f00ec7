#!/usr/bin/python3
"""Checks that the Swift test peer behaves as the storage clients' tests rely on.

Reads the peer's settings from the file named by CORVANE_SWIFT_PEER_ENV (ctest's swift_peer
fixture sets it) and proves, over TLS trusting only the peer's test authority: S3 signature
version 2 with the Date header signed (a wrong signature, a changed Date and a stale Date are
refused), Content-MD5 checked (a wrong or malformed digest refused), multipart uploads, and the
native API with tempauth's tokens on the same server; and that the plain port answers too.
Every case uses its own bucket or container, removed at the end: tests share the peer.
"""

import hashlib
import http.client
import json
import os
import re
import secrets
import socket
import ssl
import sys
import time
import unittest
import xml.etree.ElementTree as ET
from email.utils import formatdate

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import peer_common as pc  # noqa: E402

S3_NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"
ENV = None


def setUpModule():
    global ENV
    path = os.environ.get("CORVANE_SWIFT_PEER_ENV")
    if not path:
        raise unittest.SkipTest("CORVANE_SWIFT_PEER_ENV is not set: run under ctest, or start the peer with "
                                "tests/peers/swift/start <folder> and set it to <folder>/peer.env")
    ENV = pc.read_env(path)


def s3(method, path, body=None, headers=None, secret=None, tls=True):
    """A V2-signed S3 request; returns (status, headers, body)."""
    signed = pc.s3_sign(method, path, headers or {}, ENV["SWIFT_S3_ACCESS_KEY"],
                        secret or ENV["SWIFT_S3_SECRET_KEY"])
    return raw(method, path, body, signed, tls)


def raw(method, path, body=None, headers=None, tls=True):
    if tls:
        return pc.request(int(ENV["SWIFT_TLS_PORT"]), method, path, headers, body, ca_file=ENV["SWIFT_CA_CERT"])
    return pc.request(int(ENV["SWIFT_PROXY_PORT"]), method, path, headers, body)


def s3_error_code(body):
    return ET.fromstring(body).findtext("Code")


class S3Case(unittest.TestCase):
    def make_bucket(self):
        bucket = "/selftest-%s" % secrets.token_hex(6)
        status, _, body = s3("PUT", bucket)
        self.assertEqual(status, 200, body)
        self.addCleanup(self.remove_bucket, bucket)
        return bucket

    def remove_bucket(self, bucket):
        status, _, body = s3("GET", bucket)
        for key in ET.fromstring(body).iter(S3_NS + "Key"):
            s3("DELETE", "%s/%s" % (bucket, key.text))
        s3("DELETE", bucket)


class S3SignatureV2(S3Case):
    def test_signed_round_trip_with_content_md5(self):
        bucket = self.make_bucket()
        data = b"the peer keeps what it is given\n" * 100
        status, headers, body = s3("PUT", bucket + "/a/b.txt", data,
                                   {"Content-MD5": pc.content_md5(data), "Content-Type": "text/plain",
                                    "x-amz-meta-origin": "selftest"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["etag"].strip('"'), hashlib.md5(data).hexdigest())

        status, headers, body = s3("GET", bucket + "/a/b.txt")
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        self.assertEqual(headers["x-amz-meta-origin"], "selftest")

        status, _, body = s3("GET", bucket + "?prefix=a/")
        self.assertEqual(status, 200)
        self.assertEqual([k.text for k in ET.fromstring(body).iter(S3_NS + "Key")], ["a/b.txt"])

    def test_refused_requests(self):
        bucket = self.make_bucket()
        data = b"payload"
        wrong_md5 = pc.content_md5(b"something else")
        old_date = "Mon, 01 Jan 2001 00:00:00 GMT"
        cases = [
            # (what, request headers, secret, expected status, expected S3 error code)
            ("wrong Content-MD5", {"Content-MD5": wrong_md5}, None, 400, "BadDigest"),
            ("malformed Content-MD5", {"Content-MD5": "not-a-digest"}, None, 400, "InvalidDigest"),
            ("wrong secret", {}, "not-the-secret", 403, "SignatureDoesNotMatch"),
            ("stale Date", {"Date": old_date}, None, 403, "RequestTimeTooSkewed"),
        ]
        for what, headers, secret, want_status, want_code in cases:
            with self.subTest(what):
                status, _, body = s3("PUT", bucket + "/refused", data, headers, secret=secret)
                self.assertEqual(status, want_status, body)
                self.assertEqual(s3_error_code(body), want_code)

        with self.subTest("Date changed after signing"):
            headers = pc.s3_sign("PUT", bucket + "/refused", {}, ENV["SWIFT_S3_ACCESS_KEY"],
                                 ENV["SWIFT_S3_SECRET_KEY"])
            headers["Date"] = formatdate(usegmt=True, timeval=time.time() + 60)
            status, _, body = raw("PUT", bucket + "/refused", data, headers)
            self.assertEqual(status, 403, body)
            self.assertEqual(s3_error_code(body), "SignatureDoesNotMatch")

        with self.subTest("unsigned"):
            # Without an Authorization header the request is not S3's and Swift refuses the path.
            status, _, body = raw("PUT", bucket + "/refused", data, {"Date": formatdate(usegmt=True)})
            self.assertTrue(400 <= status < 500, (status, body))

        # Nothing of the refused uploads was stored.
        status, _, _ = s3("HEAD", bucket + "/refused")
        self.assertEqual(status, 404)

    def test_multipart_upload(self):
        bucket = self.make_bucket()
        key = bucket + "/big.bin"
        parts = [secrets.token_bytes(5 * 1024 * 1024), secrets.token_bytes(1000)]  # all but the last >= 5 MiB
        status, _, body = s3("POST", key + "?uploads")
        self.assertEqual(status, 200, body)
        upload_id = ET.fromstring(body).findtext(S3_NS + "UploadId")
        self.assertTrue(upload_id)

        etags = []
        for number, part in enumerate(parts, 1):
            status, headers, body = s3("PUT", "%s?partNumber=%d&uploadId=%s" % (key, number, upload_id), part,
                                       {"Content-MD5": pc.content_md5(part)})
            self.assertEqual(status, 200, body)
            etags.append(headers["etag"])

        complete = "<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, e) for n, e in enumerate(etags, 1))
        status, _, body = s3("POST", "%s?uploadId=%s" % (key, upload_id), complete.encode(),
                             {"Content-Type": "application/xml"})
        self.assertEqual(status, 200, body)
        self.assertIsNone(ET.fromstring(body).find("Code"))

        status, headers, body = s3("GET", key)
        self.assertEqual(status, 200)
        self.assertEqual(body, b"".join(parts))
        self.assertTrue(headers["etag"].strip('"').endswith("-2"), headers["etag"])

    def test_plain_port_speaks_s3(self):
        status, _, body = raw("GET", "/healthcheck", tls=False)
        self.assertEqual((status, body), (200, b"OK"))
        status, _, body = s3("GET", "/", tls=False)
        self.assertEqual(status, 200, body)
        self.assertEqual(ET.fromstring(body).tag, S3_NS + "ListAllMyBucketsResult")


class Tls(unittest.TestCase):
    def test_certificate_is_trusted_only_through_the_test_authority(self):
        port = int(ENV["SWIFT_TLS_PORT"])
        conn = http.client.HTTPSConnection(pc.HOST, port, timeout=10, context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/healthcheck")
        conn.close()
        status, _, body = raw("GET", "/healthcheck")
        self.assertEqual((status, body), (200, b"OK"))


class NativeSwift(unittest.TestCase):
    def login(self, key=None):
        return raw("GET", "/auth/v1.0", headers={"X-Storage-User": ENV["SWIFT_USER"],
                                                  "X-Storage-Pass": key or ENV["SWIFT_KEY"]})

    def test_token_log_in_and_object_round_trip(self):
        self.assertEqual(ENV["SWIFT_AUTH_URL"], "https://%s:%s/auth/v1.0" % (pc.HOST, ENV["SWIFT_TLS_PORT"]))
        status, headers, body = self.login()
        self.assertEqual(status, 200, body)
        url, token = headers["x-storage-url"], headers["x-storage-token"]
        self.assertEqual(headers["x-auth-token"], token)
        prefix = "https://%s:%s" % (pc.HOST, ENV["SWIFT_TLS_PORT"])
        self.assertTrue(url.startswith(prefix + "/v1/"), url)
        account = url[len(prefix):]

        container = "%s/selftest-%s" % (account, secrets.token_hex(6))
        auth = {"X-Auth-Token": token}
        data = b"native object\n"
        status, _, body = raw("PUT", container, headers=auth)
        self.assertIn(status, (201, 202), body)
        self.addCleanup(raw, "DELETE", container, headers=auth)
        status, _, body = raw("PUT", container + "/dir/obj", data,
                              dict(auth, ETag=hashlib.md5(data).hexdigest()))
        self.assertEqual(status, 201, body)
        self.addCleanup(raw, "DELETE", container + "/dir/obj", headers=auth)

        status, _, body = raw("GET", container + "/dir/obj", headers=auth)
        self.assertEqual((status, body), (200, data))

        status, _, body = raw("GET", container + "?format=json", headers=auth)
        self.assertEqual(status, 200)
        (entry,) = json.loads(body)
        self.assertEqual((entry["name"], entry["bytes"]), ("dir/obj", len(data)))
        # Listing times carry microseconds and no zone letter.
        self.assertRegex(entry["last_modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$")

        status, _, _ = raw("GET", container + "/dir/obj", headers={"X-Auth-Token": "AUTH_tk" + "0" * 32})
        self.assertEqual(status, 401)

    def test_wrong_key_is_refused(self):
        status, headers, _ = self.login("not-the-key")
        self.assertEqual(status, 401)
        self.assertNotIn("x-storage-token", headers)

    def test_s3_and_native_share_the_account(self):
        status, headers, _ = self.login()
        self.assertEqual(status, 200)
        account = re.sub(r"^https://[^/]+", "", headers["x-storage-url"])
        bucket = "selftest-%s" % secrets.token_hex(6)
        status, _, body = s3("PUT", "/" + bucket)
        self.assertEqual(status, 200, body)
        self.addCleanup(s3, "DELETE", "/" + bucket)
        status, _, _ = raw("HEAD", "%s/%s" % (account, bucket), headers={"X-Auth-Token": headers["x-storage-token"]})
        self.assertEqual(status, 204)


class VanishingClients(unittest.TestCase):
    """Clients killed in the middle of their uploads cost only their own requests."""

    def workers(self):
        pid = ENV["SWIFT_TLS_PROXY_PID"]
        with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
            return sorted(f.read().split())

    def test_killed_clients_leave_the_tls_proxys_workers_running(self):
        status, headers, body = raw("GET", "/auth/v1.0", headers={"X-Storage-User": ENV["SWIFT_USER"],
                                                                   "X-Storage-Pass": ENV["SWIFT_KEY"]})
        self.assertEqual(status, 200, body)
        account = re.sub(r"^https://[^/]+", "", headers["x-storage-url"])
        auth = {"X-Auth-Token": headers["x-storage-token"]}
        container = "%s/selftest-%s" % (account, secrets.token_hex(6))
        status, _, body = raw("PUT", container, headers=auth)
        self.assertIn(status, (201, 202), body)
        self.addCleanup(raw, "DELETE", container, headers=auth)
        before = self.workers()
        context = ssl.create_default_context(cafile=ENV["SWIFT_CA_CERT"])
        for _ in range(6):
            ready_read, ready_write = os.pipe()
            child = os.fork()
            if child == 0:
                # Several uploads whose bodies stop part-way, then the process is killed: the
                # kernel ends their connections without a TLS close.
                try:
                    connections = []
                    for i in range(8):
                        connection = context.wrap_socket(
                            socket.create_connection((pc.HOST, int(ENV["SWIFT_TLS_PORT"]))),
                            server_hostname=pc.HOST)
                        connection.sendall(("PUT %s/vanished%d HTTP/1.1\r\nHost: %s\r\nX-Auth-Token: %s\r\n"
                                            "Content-Length: 1000000\r\n\r\n" %
                                            (container, i, pc.HOST, auth["X-Auth-Token"])).encode() + b"v" * 100000)
                        connections.append(connection)
                    os.write(ready_write, b"r")
                    time.sleep(60)
                finally:
                    os._exit(1)
            os.close(ready_write)
            os.read(ready_read, 1)
            os.close(ready_read)
            time.sleep(0.2)  # the proxy is inside the bodies
            os.kill(child, 9)
            os.waitpid(child, 0)
        data = b"after the killed clients\n"
        status, _, body = raw("PUT", container + "/kept", data, auth)
        self.assertEqual(status, 201, body)
        self.addCleanup(raw, "DELETE", container + "/kept", headers=auth)
        self.assertEqual(raw("GET", container + "/kept", headers=auth)[::2], (200, data))
        self.assertEqual(before, self.workers(), "a worker of the TLS proxy died and was replaced")


if __name__ == "__main__":
    unittest.main(verbosity=2)
