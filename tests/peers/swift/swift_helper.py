"""Runs pieces of Debian's Swift for the test peer, with the interpreter of the Swift package.

  swift_helper.py rings <swift_dir> <account port> <container port> <object port>
      Builds the three one-device rings in <swift_dir> with swift-ring-builder's own commands
      (create 10 1 1, add r1z1-127.0.0.1:PORT/d1 100, rebalance), all in this one process: each
      swift-ring-builder run costs more than a second of imports, nine of them would dominate
      the peer's start-up.

  swift_helper.py serve <swift.conf> [--after <file>] <server program> <server conf> [-v]
      Runs /usr/bin/swift-<...>-server as it stands, but with the cluster settings (hash prefix
      and suffix, storage policies, constraints) read from the peer's own swift.conf instead of
      /etc/swift/swift.conf, so that the peer does not depend on that machine-wide file. The
      servers read it when their modules are first imported, hence the override comes first.
      With --after, the server's modules are imported first and the server starts once <file>
      exists: a proxy needs the rings and certificates, which are made meanwhile.

Not a general tool: only the start script calls it.
"""

import os
import runpy
import sys
import time


def rings(swift_dir, ports):
    from swift.cli.ringbuilder import main

    for kind, port in zip(("account", "container", "object"), ports):
        builder = "%s/%s.builder" % (swift_dir, kind)
        for args in (["create", "10", "1", "1"], ["add", "r1z1-127.0.0.1:%s/d1" % port, "100"], ["rebalance"]):
            try:
                main(["swift-ring-builder", builder] + args)
                code = 0
            except SystemExit as e:
                code = e.code or 0
            if code != 0:
                sys.exit("swift-ring-builder %s %s failed with exit code %s" % (builder, " ".join(args), code))


def survive_vanished_clients():
    """A client that vanishes mid-request (a killed test process) must cost only its own request.

    Over TLS, eventlet re-raises the closed connection's error (an SSL error, or "Read on closed
    or unwrapped SSL socket") out of the request's green thread. Its hub then prints the error
    through Swift's logger, whose lock may not be waited for from the hub, and the whole worker
    dies with every other client's request in it. Such an error is the client's end: the
    connection is closed and the worker goes on.
    """
    import ssl

    from eventlet import wsgi

    handle = wsgi.Server.process_request

    def process_request(self, conn_state):
        try:
            handle(self, conn_state)
        except (ssl.SSLError, ConnectionError, ValueError) as error:
            try:
                conn_state[1].close()
            except OSError:
                pass
            self.log.debug("(%s) client %r went away: %s" % (self.pid, conn_state[0], error))

    wsgi.Server.process_request = process_request


def serve(swift_conf, args):
    from swift.common import utils

    utils.SWIFT_CONF_FILE = swift_conf
    survive_vanished_clients()
    if args[0] == "--after":
        after, args = args[1], args[2:]
        import importlib

        for module in ("swift.common.wsgi", "swift.proxy.server", "swift.common.middleware.s3api.s3api",
                       "swift.common.middleware.tempauth", "swift.common.middleware.slo",
                       "swift.common.middleware.memcache", "swift.common.middleware.proxy_logging"):
            importlib.import_module(module)
        deadline = time.monotonic() + 60
        while not os.path.exists(after):
            if time.monotonic() > deadline:
                sys.exit("%s did not appear within 60 s" % after)
            time.sleep(0.02)
    program, args = args[0], args[1:]
    sys.argv = [program] + args
    runpy.run_path(program, run_name="__main__")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "rings":
        rings(sys.argv[2], sys.argv[3:6])
    elif len(sys.argv) >= 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
