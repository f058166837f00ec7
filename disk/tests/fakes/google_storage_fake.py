#!/usr/bin/env python3
"""A small in-memory store that speaks Google storage's S3-compatible XML interface, built on the
shared fake (tests/fakes/fake_service.py), for the tests of the 2.0 layout's Google binding. It
answers in Google's XML namespace ("http://doc.s3.amazonaws.com/2006-03-01"), which is what sets
the Google request apart from the Amazon one, and holds only what the 2.0 layout uses:

- buckets in path style: "GET /" lists them, "PUT /<bucket>" makes one, "GET /<bucket>?location"
  says "US", "GET /<bucket>?prefix=&marker=&delimiter=&max-keys=" lists keys (1,000 a page);
- objects: PUT (with "x-amz-meta-" headers and Content-Type kept), server-side copy
  ("x-amz-copy-source", metadata replaced), GET with "Range: bytes=a-b", HEAD, DELETE.

Every request must carry a version 2 signature (HMAC-SHA1 under the secret given with --secret,
access key --access) over the request as sent; a wrong one is refused with 403
"SignatureDoesNotMatch", like the real service. Every request is recorded as the shared fake
records it. A route of the shared route table that matches a request answers it instead of the
store (to put faults in). The first two arguments are "--framework <folder of fake_service.py>".
"""

import base64
import email.utils
import hashlib
import hmac
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

if len(sys.argv) < 3 or sys.argv[1] != "--framework":
    sys.stderr.write("usage: google_storage_fake.py --framework <folder> [--access K --secret S] [options]\n")
    sys.exit(2)
sys.path.insert(0, sys.argv[2])
del sys.argv[1:3]


def take_option(name, default):
    if name in sys.argv:
        index = sys.argv.index(name)
        value = sys.argv[index + 1]
        del sys.argv[index:index + 2]
        return value
    return default


ACCESS_KEY = take_option("--access", "GOOGACCESS")
SECRET_KEY = take_option("--secret", "google-secret")

import fake_service  # noqa: E402  (found through the folder given above)

NAMESPACE = "http://doc.s3.amazonaws.com/2006-03-01"
PAGE_SIZE = 1000


class StoredObject:
    def __init__(self, data, metadata, content_type):
        self.data = data
        self.metadata = metadata  # [(name as sent, value)]
        self.content_type = content_type
        self.etag = hashlib.md5(data).hexdigest()
        self.modified = time.time()


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.buckets = {}  # name -> {key: StoredObject}


def http_date(moment):
    return email.utils.formatdate(moment, usegmt=True)


def iso_date(moment):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(moment))


class GoogleHandler(fake_service.Handler):
    def serve(self):
        if self.server.routes.first_match(self.command, self.path) is not None:
            super().serve()
            return
        body = b""
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
        if self.command in ("PUT", "POST") or self.headers.get("Content-Length") \
                or self.headers.get("Transfer-Encoding"):
            body = self.read_body()
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "peer": str(self.client_address[1]), "length": str(len(body)),
                  "md5": hashlib.md5(body).hexdigest()}
        for name, value in self.headers.items():
            record["h." + name.lower()] = value
        self.server.routes.record(record)

        split = urllib.parse.urlsplit(self.path)
        if not self.signature_ok(split):
            self.error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match.")
            return
        parts = split.path.split("/", 2)
        bucket = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        key = urllib.parse.unquote(parts[2]) if len(parts) > 2 else ""
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        store = self.server.store
        with store.lock:
            if not bucket:
                self.list_buckets(store)
            elif not key:
                self.serve_bucket(store, bucket, split.query, query)
            else:
                self.serve_object(store, bucket, key, body)

    # --- signatures ---------------------------------------------------------------------------

    def signature_ok(self, split):
        authorization = self.headers.get("Authorization", "")
        if not authorization.startswith("AWS ") or ":" not in authorization:
            return False
        access, _, signature = authorization[4:].partition(":")
        amz = sorted((name.lower(), value.strip()) for name, value in self.headers.items()
                     if name.lower().startswith("x-amz-"))
        resource = split.path
        if split.query in ("location",):
            resource += "?" + split.query
        text = "%s\n%s\n%s\n%s\n%s%s" % (self.command, self.headers.get("Content-MD5", ""),
                                         self.headers.get("Content-Type", ""), self.headers.get("Date", ""),
                                         "".join("%s:%s\n" % pair for pair in amz), resource)
        expected = base64.b64encode(hmac.new(SECRET_KEY.encode(), text.encode("utf-8"), hashlib.sha1).digest())
        return access == ACCESS_KEY and hmac.compare_digest(expected.decode(), signature.strip())

    # --- answers ------------------------------------------------------------------------------

    def answer(self, status, payload=b"", headers=(), content_type="application/xml"):
        lines = ["HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("OK",))[0])]
        if payload or self.command != "HEAD":
            lines.append("Content-Type: %s\r\n" % content_type)
        for name, value in headers:
            lines.append("%s: %s\r\n" % (name, value))
        if not any(name.lower() == "content-length" for name, _ in headers):
            lines.append("Content-Length: %d\r\n" % len(payload))
        lines.append("Date: %s\r\n" % http_date(time.time()))
        self.raw(("".join(lines) + "\r\n").encode("latin-1"))
        if self.command != "HEAD" and status not in (204, 304):
            self.raw(payload)

    def xml(self, status, text):
        self.answer(status, ('<?xml version="1.0" encoding="UTF-8"?>' + text).encode("utf-8"))

    def error(self, status, code, message):
        self.xml(status, "<Error><Code>%s</Code><Message>%s</Message></Error>" % (escape(code), escape(message)))

    # --- buckets ------------------------------------------------------------------------------

    def list_buckets(self, store):
        if self.command != "GET":
            self.error(405, "MethodNotAllowed", "")
            return
        names = "".join("<Bucket><Name>%s</Name><CreationDate>%s</CreationDate></Bucket>"
                        % (escape(name), iso_date(0)) for name in sorted(store.buckets))
        self.xml(200, '<ListAllMyBucketsResult xmlns="%s"><Owner><ID>owner</ID></Owner><Buckets>%s</Buckets>'
                 "</ListAllMyBucketsResult>" % (NAMESPACE, names))

    def serve_bucket(self, store, bucket, raw_query, query):
        if self.command == "PUT":
            store.buckets.setdefault(bucket, {})
            self.answer(200)
            return
        objects = store.buckets.get(bucket)
        if objects is None:
            self.error(404, "NoSuchBucket", "The specified bucket does not exist.")
            return
        if self.command == "DELETE":
            if objects:
                self.error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.")
            else:
                del store.buckets[bucket]
                self.answer(204)
            return
        if raw_query == "location":
            self.xml(200, '<LocationConstraint xmlns="%s">US</LocationConstraint>' % NAMESPACE)
            return
        prefix = query.get("prefix", [""])[0]
        marker = query.get("marker", [""])[0]
        delimiter = query.get("delimiter", [""])[0]
        limit = min(int(query.get("max-keys", [str(PAGE_SIZE)])[0]), PAGE_SIZE)
        entries = []
        seen_prefixes = set()
        truncated = False
        for key in sorted(objects):
            if key <= marker or not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[:rest.index(delimiter) + len(delimiter)]
                if common in seen_prefixes or common <= marker:
                    continue
                if len(entries) == limit:
                    truncated = True
                    break
                seen_prefixes.add(common)
                entries.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(common))
                continue
            if len(entries) == limit:
                truncated = True
                break
            stored = objects[key]
            entries.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>\"%s\"</ETag>"
                           "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
                           % (escape(key), iso_date(stored.modified), stored.etag, len(stored.data)))
        self.xml(200, '<ListBucketResult xmlns="%s"><Name>%s</Name><Prefix>%s</Prefix><Marker>%s</Marker>'
                 "<IsTruncated>%s</IsTruncated>%s</ListBucketResult>"
                 % (NAMESPACE, escape(bucket), escape(prefix), escape(marker), "true" if truncated else "false",
                    "".join(entries)))

    # --- objects ------------------------------------------------------------------------------

    def object_headers(self, stored):
        headers = [("ETag", '"%s"' % stored.etag), ("Last-Modified", http_date(stored.modified))]
        headers.extend(stored.metadata)
        return headers

    def request_metadata(self):
        return [(name, value.strip()) for name, value in self.headers.items()
                if name.lower().startswith("x-amz-meta-")]

    def serve_object(self, store, bucket, key, body):
        objects = store.buckets.get(bucket)
        if objects is None:
            self.error(404, "NoSuchBucket", "The specified bucket does not exist.")
            return
        if self.command == "PUT":
            source = self.headers.get("x-amz-copy-source")
            content_type = self.headers.get("Content-Type", "application/octet-stream")
            if source is None:
                objects[key] = StoredObject(body, self.request_metadata(), content_type)
                self.answer(200, headers=[("ETag", '"%s"' % objects[key].etag)])
                return
            source_bucket, _, source_key = urllib.parse.unquote(source.lstrip("/")).partition("/")
            original = store.buckets.get(source_bucket, {}).get(source_key)
            if original is None:
                self.error(404, "NoSuchKey", "The specified key does not exist.")
                return
            objects[key] = StoredObject(original.data, self.request_metadata(), content_type)
            self.xml(200, '<CopyObjectResult xmlns="%s"><LastModified>%s</LastModified><ETag>"%s"</ETag>'
                     "</CopyObjectResult>" % (NAMESPACE, iso_date(objects[key].modified), objects[key].etag))
            return
        stored = objects.get(key)
        if self.command == "DELETE":
            objects.pop(key, None)
            self.answer(204)
            return
        if stored is None:
            self.error(404, "NoSuchKey", "The specified key does not exist.")
            return
        if self.command == "HEAD":
            self.answer(200, headers=self.object_headers(stored) + [("Content-Length", str(len(stored.data)))],
                        content_type=stored.content_type)
            return
        data = stored.data
        wanted = self.headers.get("Range")
        if wanted is None:
            self.answer(200, data, self.object_headers(stored), stored.content_type)
            return
        first, _, last = wanted.strip().split("=", 1)[1].partition("-")
        start = int(first)
        end = min(int(last) if last else len(data) - 1, len(data) - 1)
        if start >= len(data):
            self.answer(416, b"", [("Content-Range", "bytes */%d" % len(data))])
            return
        self.answer(206, data[start:end + 1],
                    self.object_headers(stored) + [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))],
                    stored.content_type)


class GoogleServer(fake_service.Server):
    def __init__(self, *arguments):
        self.store = Store()
        super().__init__(*arguments)
        self.RequestHandlerClass = GoogleHandler


fake_service.Handler = GoogleHandler
fake_service.Server = GoogleServer

if __name__ == "__main__":
    fake_service.main()
