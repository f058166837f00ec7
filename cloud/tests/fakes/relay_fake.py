#!/usr/bin/env python3
"""A fake relay ("plus") server on the shared fake of the maker's services
(tests/fakes/fake_service.py), for tests only. Routes with "kind": "relay" are served here from
a store of objects in a folder; every other route is the shared fake's (scripted answers).

The store folder is the environment variable RELAY_FAKE_STORE (a new temporary folder when it
is not set). An object is stored under its key, the path of its object URL with every "%" and
"/" percent-encoded ("%25", "%2f"), so that a test can put and read objects as plain files.
Partial uploads live beside them as ".resume-" + the MD5 of the resume key. The header lines
that an update or a resumed upload hands on for the stored object (everything after the object
URL in the header text or block) are kept beside the object as ".meta-" + its file name, and
beside a partial upload as its file name + ".meta", the way a storage service keeps an object's
metadata.

What it does with each endpoint under "/velmortools/":
- startupdate: the body's first line is the object URL. A missing object gets 404; otherwise an
  update info with a real block table: 4-byte big-endian header length, the "updateinfo" XML,
  then per block the big-endian weak checksum (bytes taken as signed) and the MD5 of the seed's
  four big-endian bytes followed by the block. The route may set "blocksize" (default 4096),
  "hashseed", "crypttype" and "cryptsalt"; without them the crypt values are the object's kept
  "...-meta-crypt" and "...-meta-crypt-salt" header values (empty when it has none).
- updatefile: applies the stream (records 2 header, 0 literal, 1 match run; a deflated body is
  inflated first) to the object of the update key and stores the result under the object named
  in the header (the same object or a new one). The result must have the announced size (else
  400). The same content as the update key's object gets 304 and stores nothing; otherwise it
  is stored with the header's header lines and answered 200 with its MD5 as ETag.
- startresume: answers "resumeinfo" with the size and MD5 of the partial upload of the resume
  key and its crypt values (the route's "crypttype" and "cryptsalt", else the partial upload's
  kept headers), or an empty body when there is none.
- resumeupload2: reads the header block, keeps the partial upload's first offset bytes (an
  offset beyond them is 400), appends the data, and when the announced size is reached stores the
  object (ETag: the MD5 of the whole file). With "cut_after" in the route it reads only that many
  body bytes (of a deflated body: reads it whole and keeps that many inflated bytes), keeps them
  as the partial upload and resets the connection.
- clearresumeupload: removes the partial upload and its kept headers.
- gcstart (answers the route's "sessionid"), gcdownload, gcupload, gccomplete: recorded, 200.
- copy: copies the object of the first URL to the second and streams one "." per 64 KiB; with
  "fail_copy" it streams ".X" instead and copies nothing.

Each request is recorded as by the shared fake, plus "relay": a summary of what was done (for
updatefile the records, e.g. "H M0-0 L4096 M2-2"). The first two arguments are
"--framework <folder of fake_service.py>".
"""

import hashlib
import os
import random
import struct
import sys
import tempfile
import threading
import urllib.parse
import zlib

if len(sys.argv) < 3 or sys.argv[1] != "--framework":
    sys.stderr.write("usage: relay_fake.py --framework <folder of fake_service.py> [fake_service options]\n")
    sys.exit(2)
sys.path.insert(0, sys.argv[2])
del sys.argv[1:3]

import fake_service  # noqa: E402  (found through the folder given above)

STORE = os.environ.get("RELAY_FAKE_STORE") or tempfile.mkdtemp(prefix="relay-fake-")
STORE_LOCK = threading.Lock()
# Update keys handed out: key -> (object key, block size, old content's block boundaries).
UPDATES = {}


def object_key(url):
    path = urllib.parse.urlsplit(url).path if "://" in url else url.split("?", 1)[0]
    return urllib.parse.unquote(path)


def store_file(key):
    return os.path.join(STORE, key.replace("%", "%25").replace("/", "%2f"))


def resume_file(resume_key):
    return os.path.join(STORE, ".resume-" + hashlib.md5(resume_key.encode("utf-8")).hexdigest())


def meta_file(path):
    """The kept header lines of the object or partial upload stored at `path`."""
    folder, name = os.path.split(path)
    if name.startswith(".resume-"):
        return path + ".meta"
    return os.path.join(folder, ".meta-" + name)


def header_lines(text):
    """The header lines of a header text, each ending in CR LF."""
    return "".join(line + "\r\n" for line in text.replace("\r\n", "\n").split("\n") if line.strip())


def kept_crypt(path, route):
    """The crypt type and salt to report for the object or partial upload at `path`."""
    crypt = salt = ""
    for line in (read_file(meta_file(path)) or b"").decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name.endswith("-meta-crypt"):
            crypt = value.strip()
        elif name.endswith("-meta-crypt-salt"):
            salt = value.strip()
    return route.get("crypttype", crypt), route.get("cryptsalt", salt)


def remove_file(path):
    try:
        os.remove(path)
        return True
    except OSError:
        return False


def read_file(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def write_file(path, data):
    with open(path + ".tmp", "wb") as handle:
        handle.write(data)
    os.replace(path + ".tmp", path)


def signed(byte):
    return byte - 256 if byte > 127 else byte


def weak_checksum(block):
    s1 = s2 = 0
    for byte in block:
        s1 += signed(byte)
        s2 += s1
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF)


class RelayHandler(fake_service.Handler):
    def serve(self):
        route = self.server.routes.first_match(self.command, self.path)
        if route is None or route.get("kind") != "relay":
            super().serve()
            return
        endpoint = self.path.split("?", 1)[0].rsplit("/", 1)[-1]
        handler = getattr(self, "relay_" + endpoint, None)
        if handler is None:
            body, record = self.take_request()
            self.server.routes.record(record)
            self.answer(404, "unknown relay endpoint")
            return
        handler(route)

    # --- shared pieces --------------------------------------------------------------------

    def take_request(self, limit=None):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if self.command in ("PUT", "POST") or self.headers.get("Content-Length") \
                or self.headers.get("Transfer-Encoding"):
            body = self.read_body(limit)
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "peer": str(self.client_address[1]), "length": str(len(body)),
                  "md5": hashlib.md5(body).hexdigest()}
        if len(body) <= 65536:
            record["body"] = body
        for name, value in self.headers.items():
            record["h." + name.lower()] = value
        if self.headers.get("Content-Encoding", "").lower() == "deflate":
            body = zlib.decompress(body)
            record["decoded_length"] = str(len(body))
            record["decoded_md5"] = hashlib.md5(body).hexdigest()
        return body, record

    def answer(self, status, payload, headers=None):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("OK",))[0])
        for name, value in (headers or {}).items():
            head += "%s: %s\r\n" % (name, value)
        if status == 304:
            self.raw((head + "\r\n").encode("latin-1"))
            return
        head += "Content-Length: %d\r\n\r\n" % len(payload)
        self.raw(head.encode("latin-1") + payload)

    def done(self, record, summary):
        record["relay"] = summary
        self.server.routes.record(record)

    # --- block-level update ---------------------------------------------------------------

    def relay_startupdate(self, route):
        body, record = self.take_request()
        url = body.decode("latin-1").split("\r\n", 1)[0]
        key = object_key(url)
        data = read_file(store_file(key))
        if data is None:
            self.done(record, "missing " + key)
            self.answer(404, "no such object")
            return
        block_size = int(route.get("blocksize", 4096))
        seed = int(route.get("hashseed", random.getrandbits(32)))
        seed_bytes = struct.pack(">I", seed)
        table = b""
        count = (len(data) + block_size - 1) // block_size
        for index in range(count):
            block = data[index * block_size:(index + 1) * block_size]
            table += struct.pack(">I", weak_checksum(block)) + hashlib.md5(seed_bytes + block).digest()
        update_key = "uk%08x" % random.getrandbits(32)
        with STORE_LOCK:
            UPDATES[update_key] = (key, block_size)
        crypt, salt = kept_crypt(store_file(key), route)
        xml = ("<updateinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt><filesize>%d</filesize>"
               "<blocksize>%d</blocksize><numblocks>%d</numblocks><hashsize>16</hashsize>"
               "<hashseed>%d</hashseed><updatekey>%s</updatekey></updateinfo>"
               % (crypt, salt, len(data), block_size, count, seed, update_key)).encode("utf-8")
        self.done(record, "blocks %d" % count)
        self.answer(200, struct.pack(">I", len(xml) + 4) + xml + table)

    def relay_updatefile(self, route):
        body, record = self.take_request()
        position = 0
        summary = []
        header = None
        result = b""
        old = b""
        block_size = 1
        try:
            while position < len(body):
                kind = body[position]
                if kind == 2:
                    (length,) = struct.unpack(">I", body[position + 1:position + 5])
                    if header is not None or position != 0:
                        raise ValueError("header record not first or repeated")
                    header = body[position + 5:position + 5 + length].decode("latin-1")
                    position += 5 + length
                    update_key, size_text, url, headers = (header.split("\n", 3) + [""])[:4]
                    with STORE_LOCK:
                        key, block_size = UPDATES[update_key]
                    destination = object_key(url)
                    old = read_file(store_file(key)) or b""
                    summary.append("H")
                elif kind == 0:
                    (length,) = struct.unpack(">I", body[position + 1:position + 5])
                    literal = body[position + 5:position + 5 + length]
                    if len(literal) != length:
                        raise ValueError("short literal")
                    result += literal
                    position += 5 + length
                    summary.append("L%d" % length)
                elif kind == 1:
                    first, last = struct.unpack(">II", body[position + 1:position + 9])
                    if position + 9 > len(body) or last < first or last * block_size >= max(len(old), 1):
                        raise ValueError("bad match run %d-%d" % (first, last))
                    result += old[first * block_size:(last + 1) * block_size]
                    position += 9
                    summary.append("M%d-%d" % (first, last))
                else:
                    raise ValueError("unknown record type %d" % kind)
                if header is None:
                    raise ValueError("no header record")
            if header is None:
                raise ValueError("empty stream")
            if len(result) != int(size_text):
                raise ValueError("content of %d bytes, announced %s" % (len(result), size_text))
        except (ValueError, KeyError, struct.error, IndexError) as failure:
            self.done(record, "refused: %s (%s)" % (failure, " ".join(summary)))
            self.answer(400, str(failure))
            return
        self.done(record, " ".join(summary))
        if result == old:
            self.answer(304, b"")
            return
        write_file(meta_file(store_file(destination)), header_lines(headers).encode("latin-1"))
        write_file(store_file(destination), result)
        self.answer(200, b"", {"ETag": '"%s"' % hashlib.md5(result).hexdigest()})

    # --- resumable upload -----------------------------------------------------------------

    def relay_startresume(self, route):
        body, record = self.take_request()
        resume_key = body.decode("latin-1").split("\n", 1)[0]
        partial = read_file(resume_file(resume_key))
        if partial is None:
            self.done(record, "none")
            self.answer(200, b"")
            return
        self.done(record, "offset %d" % len(partial))
        crypt, salt = kept_crypt(resume_file(resume_key), route)
        self.answer(200, "<resumeinfo><crypttype>%s</crypttype><cryptsalt>%s</cryptsalt>"
                    "<resumeoffset>%d</resumeoffset><currenthash>%s</currenthash></resumeinfo>"
                    % (crypt, salt, len(partial), hashlib.md5(partial).hexdigest()))

    def relay_resumeupload2(self, route):
        cut = route.get("cut_after")
        deflated = self.headers.get("Content-Encoding", "").lower() == "deflate"
        body, record = self.take_request(int(cut) if cut is not None and not deflated else None)
        if cut is not None and deflated:
            body = body[:int(cut)]
        try:
            (block_length,) = struct.unpack(">I", body[:4])
            lines = body[4:block_length].decode("latin-1").split("\n", 4)
            offset, size, resume_key, url = int(lines[0]), int(lines[1]), lines[2], lines[3]
            headers = header_lines(lines[4] if len(lines) > 4 else "").encode("latin-1")
        except (struct.error, ValueError, IndexError) as failure:
            self.done(record, "refused: %s" % failure)
            self.answer(400, "bad header block")
            return
        partial = read_file(resume_file(resume_key)) or b""
        if offset > len(partial):
            self.done(record, "refused: offset %d beyond %d" % (offset, len(partial)))
            self.answer(400, "offset beyond the partial upload")
            return
        content = partial[:offset] + body[block_length:]
        if cut is not None or len(content) != size:
            write_file(meta_file(resume_file(resume_key)), headers)
            write_file(resume_file(resume_key), content)
            if cut is not None:
                self.done(record, "cut at %d" % len(content))
                self.reset_connection()
                return
            self.done(record, "partial %d of %d" % (len(content), size))
            self.answer(400, "incomplete upload")
            return
        write_file(meta_file(store_file(object_key(url))), headers)
        write_file(store_file(object_key(url)), content)
        remove_file(resume_file(resume_key))
        remove_file(meta_file(resume_file(resume_key)))
        self.done(record, "stored %d from %d" % (len(content), offset))
        self.answer(200, b"", {"ETag": '"%s"' % hashlib.md5(content).hexdigest()})

    def relay_clearresumeupload(self, route):
        body, record = self.take_request()
        resume_key = body.decode("latin-1")
        remove_file(meta_file(resume_file(resume_key)))
        self.done(record, "cleared" if remove_file(resume_file(resume_key)) else "nothing to clear")
        self.answer(200, b"")

    # --- vault cleanup and copies ---------------------------------------------------------

    def relay_gcstart(self, route):
        body, record = self.take_request()
        self.done(record, "gcstart")
        self.answer(200, "<gcstart><sessionid>%s</sessionid></gcstart>" % route.get("sessionid", "S-1"))

    def relay_gcdownload(self, route):
        body, record = self.take_request()
        self.done(record, "gcdownload")
        self.answer(int(route.get("status", 200)), b"")

    def relay_gcupload(self, route):
        body, record = self.take_request()
        self.done(record, "gcupload")
        self.answer(int(route.get("status", 200)), b"")

    def relay_gccomplete(self, route):
        body, record = self.take_request()
        self.done(record, "gccomplete")
        self.answer(200, b"")

    def relay_copy(self, route):
        body, record = self.take_request()
        lines = body.decode("latin-1").split("\r\n")
        try:
            source = lines[0]
            second = lines.index("", 1)
            destination = lines[second + 1]
        except (ValueError, IndexError):
            self.done(record, "refused")
            self.answer(400, "bad copy description")
            return
        if route.get("fail_copy"):
            self.done(record, "failed")
            self.answer(200, ".X")
            return
        data = read_file(store_file(object_key(source)))
        if data is None:
            self.done(record, "missing source")
            self.answer(404, "no such object")
            return
        write_file(store_file(object_key(destination)), data)
        self.done(record, "copied %d" % len(data))
        self.answer(200, "." * (len(data) // 65536 + 1))


# The shared fake makes its handler by this name.
fake_service.Handler = RelayHandler

if __name__ == "__main__":
    fake_service.main()
