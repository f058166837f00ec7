#!/usr/bin/env python3
"""A fake of the maker's messaging gateway, on the shared fake (fake_service.py beside it), for
tests only. Routes with "kind": "gateway" (usually {"prefix": "/gateway/", "kind": "gateway"})
are served here; every other route is the shared fake's (e.g. "/options.txt").

What it plays:
- GET /gateway/receive?ticket=T&token=K is a party's long poll: a chunked answer that streams the
  packets queued for the party with the token K (made on first sight, with a fresh 16-byte
  address), a space every "keepalive_seconds" (default 5) while nothing is queued, and ends after
  "poll_seconds" (default 25). A newer poll of the same token ends the older one. When the route
  names a "ticket", a poll with another ticket gets 403.
- POST /gateway/send?token=K carries one packet (36-byte header and payload; CVGatewayMessage.h).
  The fake checks the header and forwards the packet at once, renumbered for the receiver, with
  the sender's address in place of the destination: to the party of that address, or to every
  other member of the channel of that address. The all-zero address is the postmaster: "join\\n"
  and a channel name answers "<32 upper-case hex digits of the channel's address>\\n<members>"
  (members counted with the joiner) and tells the other members ">someone"; "leave\\n" and a name
  answers "ok" and tells the remaining members ">someone", or "<no one" when one is left. A
  packet for an unknown address is dropped. A bad packet gets 400; "send_status" in the route
  answers every send with that status instead.

Each packet sent is recorded like any request (its body byte for byte), with its header fields
added: frame_to (hex), frame_number, frame_protocol, frame_type, frame_request, frame_composed,
frame_packet.

Control commands added to the shared fake's:
  {"cmd": "party", "token": K}               -> {"ok": true, "address": H, "polls": N} (made when new)
  {"cmd": "channel", "name": N, "address": H, "members": M}
                                              presets a channel's address (hex) and M members that
                                              are not parties (they only count)
  {"cmd": "push", "token": K, "packets": [B64, ...]}
                                              queues whole packets for a party, renumbered
  {"cmd": "push", "token": K, "raw": B64}    queues bytes exactly as given
  {"cmd": "notice", "name": N, "text": T}    a postmaster notice on a channel to its members
  {"cmd": "hold", "prefix": P, "count": C, "seconds": S}
                                              the next C packets sent to a channel whose name
                                              begins with P are forwarded S seconds late, or
                                              dropped when S is not given (recorded with the
                                              outcome "held" or "dropped by the test")
The first two arguments are "--framework <folder of fake_service.py>".
"""

import base64
import collections
import hashlib
import os
import struct
import sys
import threading
import time
import urllib.parse

if len(sys.argv) < 3 or sys.argv[1] != "--framework":
    sys.stderr.write("usage: gateway_fake.py --framework <folder of fake_service.py> [fake_service options]\n")
    sys.exit(2)
sys.path.insert(0, sys.argv[2])
del sys.argv[1:3]

import fake_service  # noqa: E402  (found through the folder given above)

MAGIC = 0xBEEF0000
HEADER = struct.Struct(">IHHI16sBBHI")
POSTMASTER = bytes(16)


def pack(address, number, protocol, message_type, request_id, composed, payload):
    return HEADER.pack(MAGIC, 36, len(payload), composed, address, number & 0xFF, protocol, message_type,
                       request_id) + payload


class Party:
    def __init__(self, token):
        self.token = token
        self.address = os.urandom(16)
        self.queue = collections.deque()
        self.next_number = 0
        self.generation = 0
        self.polls = 0


class Channel:
    def __init__(self, name, address):
        self.name = name
        self.address = address
        self.members = []  # tokens, in joining order
        self.phantoms = 0


class Gateway:
    def __init__(self):
        self.lock = threading.Condition()
        self.parties = {}
        self.channels = {}
        self.assembling = {}  # (token, request id) -> bytes of a postmaster message
        self.holds = []  # [channel name prefix, packets left, seconds or None]

    def party(self, token):
        with self.lock:
            if token not in self.parties:
                self.parties[token] = Party(token)
            return self.parties[token]

    def channel(self, name):
        with self.lock:
            if name not in self.channels:
                self.channels[name] = Channel(name, os.urandom(16))
            return self.channels[name]

    def enqueue(self, party, packet, renumber=True):
        with self.lock:
            if renumber:
                packet = packet[:28] + bytes([party.next_number & 0xFF]) + packet[29:]
                party.next_number += 1
            party.queue.append(packet)
            self.lock.notify_all()

    def send_message(self, party, address, protocol, message_type, request_id, payload):
        self.enqueue(party, pack(address, 0, protocol, message_type, request_id, len(payload), payload))

    def notify(self, channel, text, skip=None):
        for token in list(channel.members):
            if token != skip:
                self.send_message(self.parties[token], channel.address, 1, 2, 0, text.encode())

    def postmaster(self, sender, request_id, text):
        command, _, name = text.partition("\n")
        if command == "join":
            channel = self.channel(name)
            with self.lock:
                if sender.token not in channel.members:
                    channel.members.append(sender.token)
                members = len(channel.members) + channel.phantoms
            self.notify(channel, ">someone", skip=sender.token)
            answer = "%s\n%d" % (channel.address.hex().upper(), members)
        elif command == "leave":
            channel = self.channel(name)
            with self.lock:
                if sender.token in channel.members:
                    channel.members.remove(sender.token)
                left = len(channel.members) + channel.phantoms
            self.notify(channel, ">someone" if left > 1 else "<no one")
            answer = "ok"
        else:
            answer = "unknown command"
        self.send_message(sender, POSTMASTER, 1, 3, request_id, answer.encode())

    def route(self, sender, fields, payload):
        """Forwards one packet; returns what became of it."""
        to, protocol, message_type, request_id, composed = fields
        if to == POSTMASTER:
            key = (sender.token, request_id)
            with self.lock:
                gathered = self.assembling.pop(key, b"") + payload
                if len(gathered) < composed:
                    self.assembling[key] = gathered
                    return "partial"
            self.postmaster(sender, request_id, gathered.decode("utf-8", "replace"))
            return "postmaster"
        with self.lock:
            targets = [p for p in self.parties.values() if p.address == to]
            channels = [c for c in self.channels.values() if c.address == to]
            for channel in channels:
                targets += [self.parties[t] for t in channel.members if t != sender.token]
            hold = next((h for h in self.holds if h[1] > 0 and any(c.name.startswith(h[0]) for c in channels)), None)
            if hold:
                hold[1] -= 1
        packet = pack(sender.address, 0, protocol, message_type, request_id, composed, payload)
        if hold and hold[2] is None:
            return "dropped by the test"
        if hold:
            def forward_late():
                for target in targets:
                    self.enqueue(target, packet)
            timer = threading.Timer(hold[2], forward_late)
            timer.daemon = True
            timer.start()
            return "held"
        for target in targets:
            self.enqueue(target, packet)
        return "forwarded" if targets else "dropped"


class GatewayHandler(fake_service.Handler):
    def serve(self):
        route = self.server.routes.first_match(self.command, self.path)
        if route and route.get("kind") == "gateway":
            split = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
            if split.path == "/gateway/receive":
                self.serve_receive(route, query)
                return
            if split.path == "/gateway/send":
                self.serve_send(route, query)
                return
        super().serve()

    def record_request(self, body):
        record = {"method": self.command, "path": self.path, "version": self.request_version,
                  "peer": str(self.client_address[1]), "length": str(len(body)),
                  "md5": hashlib.md5(body).hexdigest(), "body": body}
        for name, value in self.headers.items():
            record["h." + name.lower()] = value
        return record

    def answer(self, status, text):
        payload = text.encode()
        self.raw(("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                  % (status, self.responses.get(status, ("OK",))[0], len(payload))).encode() + payload)

    def serve_receive(self, route, query):
        self.server.routes.record(self.record_request(b""))
        token = query.get("token", [""])[0]
        if "ticket" in route and query.get("ticket", [""])[0] != route["ticket"]:
            self.answer(403, "invalid ticket")
            return
        if not token:
            self.answer(400, "no token")
            return
        gateway = self.server.gateway
        party = gateway.party(token)
        with gateway.lock:
            party.generation += 1
            party.polls += 1
            generation = party.generation
            gateway.lock.notify_all()
        self.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        keepalive = float(route.get("keepalive_seconds", 5))
        deadline = time.monotonic() + float(route.get("poll_seconds", 25))
        while True:
            with gateway.lock:
                if not party.queue and party.generation == generation:
                    gateway.lock.wait(min(keepalive, max(0.0, deadline - time.monotonic())))
                if party.generation != generation:
                    break
                items = list(party.queue)
                party.queue.clear()
            try:
                if items:
                    for item in items:
                        self.raw(b"%x\r\n" % len(item) + item + b"\r\n")
                else:
                    self.raw(b"1\r\n \r\n")
            except OSError:
                with gateway.lock:
                    party.queue.extendleft(reversed(items))
                self.close_connection = True
                return
            if time.monotonic() >= deadline:
                break
        try:
            self.raw(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True

    def serve_send(self, route, query):
        body = self.read_body()
        record = self.record_request(body)
        token = query.get("token", [""])[0]
        if len(body) < 36:
            self.server.routes.record(record)
            self.answer(400, "short packet")
            return
        magic, header_length, packet_length, composed, to, number, protocol, message_type, request_id = \
            HEADER.unpack(body[:36])
        record.update({"frame_to": to.hex(), "frame_number": str(number), "frame_protocol": str(protocol),
                       "frame_type": str(message_type), "frame_request": str(request_id),
                       "frame_composed": str(composed), "frame_packet": str(packet_length)})
        if magic != MAGIC or header_length != 36 or packet_length != len(body) - 36 or not token:
            self.server.routes.record(record)
            self.answer(400, "bad packet")
            return
        if "send_status" in route:
            self.server.routes.record(record)
            self.answer(int(route["send_status"]), "refused by the test")
            return
        sender = self.server.gateway.party(token)
        record["outcome"] = self.server.gateway.route(sender, (to, protocol, message_type, request_id, composed),
                                                      body[36:])
        self.server.routes.record(record)
        self.answer(200, "")


class GatewayServer(fake_service.Server):
    def __init__(self, *arguments):
        self.gateway = Gateway()
        super().__init__(*arguments)


def command_party(server, command):
    party = server.gateway.party(command["token"])
    with server.gateway.lock:
        return {"ok": True, "address": party.address.hex(), "polls": party.polls}


def command_channel(server, command):
    channel = server.gateway.channel(command["name"])
    with server.gateway.lock:
        if "address" in command:
            channel.address = bytes.fromhex(command["address"])
        channel.phantoms = int(command.get("members", 0))
    return {"ok": True, "address": channel.address.hex()}


def command_push(server, command):
    gateway = server.gateway
    party = gateway.party(command["token"])
    if "raw" in command:
        gateway.enqueue(party, base64.b64decode(command["raw"]), renumber=False)
    for packet in command.get("packets", []):
        gateway.enqueue(party, base64.b64decode(packet))
    return {"ok": True}


def command_notice(server, command):
    server.gateway.notify(server.gateway.channel(command["name"]), command["text"])
    return {"ok": True}


def command_hold(server, command):
    seconds = command.get("seconds")
    with server.gateway.lock:
        server.gateway.holds.append([command["prefix"], int(command.get("count", 1)),
                                     None if seconds is None else float(seconds)])
    return {"ok": True}


# The shared fake makes its server and handler by these names.
fake_service.Handler = GatewayHandler
fake_service.Server = GatewayServer
fake_service.EXTRA_COMMANDS.update({"party": command_party, "channel": command_channel,
                                    "push": command_push, "notice": command_notice, "hold": command_hold})

if __name__ == "__main__":
    fake_service.main()
