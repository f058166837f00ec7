#!/usr/bin/env python3
"""The fake relay server of cloud/tests/fakes/relay_fake.py, for the vault tests only, with the
server-side vault cleanup done for real on the objects of its store: "gcdownload" reads the
chunk named in the body and appends the byte runs of its repack instructions (lines of
"offset<TAB>length<TAB>destination chunk"; other lines skipped) to destination chunks held per
session; "gcupload" stores the destination chunk named by "chunkid" under the body's path and
forgets it; "gccomplete" drops what the session still holds. A run outside the source chunk, or
a chunk that is not stored, is answered 400 and changes nothing.

Arguments as for relay_fake.py: "--framework <folder of fake_service.py>" first.
"""

import os
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "cloud", "tests",
                                "fakes"))
import relay_fake  # noqa: E402  (reads the framework arguments itself)

SESSIONS = {}
SESSIONS_LOCK = threading.Lock()


def session_of(path):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    return query.get("sessionid", [""])[0]


class VaultRelayHandler(relay_fake.RelayHandler):
    def relay_gcdownload(self, route):
        body, record = self.take_request()
        document = ElementTree.fromstring(body.decode("utf-8"))
        source = relay_fake.read_file(relay_fake.store_file(relay_fake.object_key(document.findtext("path"))))
        if source is None:
            self.done(record, "missing chunk")
            self.answer(400, b"")
            return
        runs = []
        for line in (document.findtext("instructions") or "").split("\n"):
            fields = line.split("\t")
            if len(fields) != 3:
                continue
            offset, length, destination = int(fields[0]), int(fields[1]), int(fields[2])
            if offset < 0 or length < 0 or offset + length > len(source):
                self.done(record, "run outside chunk")
                self.answer(400, b"")
                return
            runs.append((destination, source[offset:offset + length]))
        with SESSIONS_LOCK:
            chunks = SESSIONS.setdefault(session_of(self.path), {})
            for destination, data in runs:
                chunks[destination] = chunks.get(destination, b"") + data
        self.done(record, "repacked %d runs" % len(runs))
        self.answer(200, b"")

    def relay_gcupload(self, route):
        body, record = self.take_request()
        document = ElementTree.fromstring(body.decode("utf-8"))
        chunk = int(document.findtext("chunkid"))
        with SESSIONS_LOCK:
            data = SESSIONS.get(session_of(self.path), {}).pop(chunk, None)
        if data is None:
            self.done(record, "unknown chunk")
            self.answer(400, b"")
            return
        relay_fake.write_file(relay_fake.store_file(relay_fake.object_key(document.findtext("path"))), data)
        self.done(record, "stored %d" % len(data))
        self.answer(200, b"")

    def relay_gccomplete(self, route):
        with SESSIONS_LOCK:
            SESSIONS.pop(session_of(self.path), None)
        super().relay_gccomplete(route)


relay_fake.fake_service.Handler = VaultRelayHandler

if __name__ == "__main__":
    relay_fake.fake_service.main()
