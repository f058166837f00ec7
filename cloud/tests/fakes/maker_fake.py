#!/usr/bin/env python3
"""The shared fake of the maker's services (tests/fakes/fake_service.py) with two services that a
route table alone cannot play, because their answers depend on what the request carries:

- a route with "kind": "signer" is the request-signing service: it answers a POST whose body is
  "<request URI>\\n<string to sign>" with the Base64 HMAC-SHA1 of the string to sign under the
  route's "secret" (the storage peer's secret key, so that the storage peer accepts what it
  signs). When the route names a "ticket", a request whose "loginticket" query value differs is
  refused with 403 and an XML error document (code "InvalidLoginTicket").
- a route with "kind": "notifex" is the push-notification service: it checks every request's
  "Authorization: HMAC-SHA1 <signature>" against the route's "key" (the signed text is the
  channel, the Date and the User-Agent, each followed by a line feed but the last) and refuses a
  wrong one with 403; it stores each posted message of a channel under the next sequence number
  (from 1) and answers a poll with the events after "lastKnownSequenceNumber".

Both record every request like the shared fake does, with one more field: "verified" is "1"
when the signature (or ticket) was right, "0" otherwise; the signer's records also carry
"string_to_sign". Everything else (routes, answers, the control commands, the certificates) is
the shared fake's. The first two arguments are "--framework <folder of fake_service.py>".
"""

import base64
import hashlib
import hmac
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

if len(sys.argv) < 3 or sys.argv[1] != "--framework":
    sys.stderr.write("usage: maker_fake.py --framework <folder of fake_service.py> [fake_service options]\n")
    sys.exit(2)
sys.path.insert(0, sys.argv[2])
del sys.argv[1:3]

import fake_service  # noqa: E402  (found through the folder given above)


def hmac_sha1_base64(key, text):
    return base64.b64encode(hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).digest()).decode()


class Channels:
    """The messages of every channel, numbered from 1 per fake."""

    def __init__(self):
        self.lock = threading.Lock()
        self.next_number = 1
        self.messages = {}

    def add(self, channel, message):
        with self.lock:
            number = self.next_number
            self.next_number += 1
            self.messages.setdefault(channel, []).append((number, message))
            return number

    def after(self, channel, known):
        with self.lock:
            return [(n, m) for (n, m) in self.messages.get(channel, []) if n > known]


class MakerHandler(fake_service.Handler):
    def serve(self):
        route = self.server.routes.first_match(self.command, self.path)
        kind = route.get("kind") if route else None
        if kind == "signer":
            self.serve_signer(route)
        elif kind == "notifex":
            self.serve_notifex(route)
        else:
            super().serve()

    # --- shared pieces --------------------------------------------------------------------

    def take_request(self):
        """Reads the body (answering Expect: 100-continue) and makes the request's record."""
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.raw(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if self.command in ("PUT", "POST") or self.headers.get("Content-Length") \
                or self.headers.get("Transfer-Encoding"):
            body = self.read_body()
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "peer": str(self.client_address[1]), "length": str(len(body)),
                  "md5": hashlib.md5(body).hexdigest(), "body": body}
        for name, value in self.headers.items():
            record["h." + name.lower()] = value
        return body, record

    def answer(self, status, text, content_type="text/plain"):
        payload = text.encode("utf-8")
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
            status, self.responses.get(status, ("OK",))[0], content_type, len(payload))
        self.raw(head.encode("latin-1") + payload)

    def error_document(self, status, code, message):
        self.answer(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
                    "</Error>" % (escape(code), escape(message)), "application/xml")

    # --- the signing service -----------------------------------------------------------------

    def serve_signer(self, route):
        body, record = self.take_request()
        text = body.decode("utf-8", "replace")
        request_uri, _, string_to_sign = text.partition("\n")
        record["string_to_sign"] = string_to_sign
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        ticket = query.get("loginticket", [""])[0]
        good = self.command == "POST" and ("ticket" not in route or ticket == route["ticket"])
        record["verified"] = "1" if good else "0"
        self.server.routes.record(record)
        if not good:
            self.error_document(403, "InvalidLoginTicket", "The login ticket is not valid.")
            return
        self.answer(200, hmac_sha1_base64(route["secret"], string_to_sign))

    # --- the push-notification service ----------------------------------------------------------

    def serve_notifex(self, route):
        body, record = self.take_request()
        split = urllib.parse.urlsplit(self.path)
        channel = split.path[1:]
        signed = "%s\n%s\n%s" % (channel, self.headers.get("Date", ""), self.headers.get("User-Agent", ""))
        expected = "HMAC-SHA1 " + hmac_sha1_base64(route["key"], signed)
        good = hmac.compare_digest(self.headers.get("Authorization", ""), expected) \
            and self.headers.get("X-API-Version") == "2010-08-02"
        record["verified"] = "1" if good else "0"
        self.server.routes.record(record)
        if not good:
            self.answer(403, "signature does not match")
            return
        channels = self.server.channels
        if self.command == "POST":
            try:
                event = ElementTree.fromstring(body)
                message = event.find("Message")
                if event.tag != "Event" or message is None:
                    raise ValueError("no Event/Message")
            except (ElementTree.ParseError, ValueError) as failure:
                self.answer(400, "not an event: %s" % failure)
                return
            channels.add(channel, message.text or "")
            self.answer(200, "")
            return
        query = urllib.parse.parse_qs(split.query)
        known = int(query.get("lastKnownSequenceNumber", ["0"])[0])
        events = "".join("<Event><SequenceNumber>%d</SequenceNumber><Message>%s</Message></Event>"
                         % (number, escape(message)) for number, message in channels.after(channel, known))
        self.answer(200, "<?xml version=\"1.0\" encoding=\"utf-8\"?><Events>%s</Events>" % events, "text/xml")


class MakerServer(fake_service.Server):
    def __init__(self, *arguments):
        self.channels = Channels()
        super().__init__(*arguments)


# The shared fake makes its server and handler by these names.
fake_service.Handler = MakerHandler
fake_service.Server = MakerServer

if __name__ == "__main__":
    fake_service.main()
