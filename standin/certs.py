"""Throw-away TLS certificates for the stand-in brokers.

One `TestCA` signs a server certificate for the loopback names (the one the
stand-ins normally present) and one for an unrelated host name (for host-name
verification failures). The feed trusts the CA through its ordinary trust store:
`trust_in_environment` points SSL_CERT_FILE at the CA's bundle file.
"""

import os
import shutil
import ssl
import tempfile
import weakref

import trustme

from standin.cleanup import to_the_end

# The names a stand-in may be reached by on this machine.
LOOPBACK_NAMES = ("localhost", "*.korvane.test", "127.0.0.1", "::1")
OTHER_HOST_NAME = "wrong-host.invalid"


class TestCA:
    """A certificate authority that exists for one process (or one test session).

    Its files live in a private temporary folder until `close()`, or until the
    interpreter exits when it is never closed.
    """

    __test__ = False  # not a pytest test class, despite its name

    def __init__(self):
        self._ca = trustme.CA(organization_name="korvane stand-in CA")
        self._loopback = self._ca.issue_cert(*LOOPBACK_NAMES)
        self._other_host = self._ca.issue_cert(OTHER_HOST_NAME)
        self.directory = tempfile.mkdtemp(prefix="korvane-ca-")
        # Removed by close(), or at the latest when the interpreter exits: a
        # script that makes a CA for its whole life need not close it.
        self._remove = weakref.finalize(self, shutil.rmtree, self.directory, ignore_errors=True)
        # The bundle a client trusts: the CA certificate alone.
        self.ca_file = os.path.join(self.directory, "ca.pem")
        self._ca.cert_pem.write_to_path(self.ca_file)

    def server_context(self, other_host=False):
        """A server-side TLS context presenting the loopback certificate, or the
        wrong-host one when `other_host` is true."""
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        (self._other_host if other_host else self._loopback).configure_cert(context)
        return context

    def client_context(self):
        """A client-side TLS context that trusts this CA only (for plain
        `websockets` clients in tests)."""
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH)
        self._ca.configure_trust(context)
        return context

    def trust_in_environment(self):
        """Points SSL_CERT_FILE at this CA and returns the previous value (None
        when it was unset).

        A feed reads the variable when it builds each broker connection, which
        happens in `MergedFeed.start()`: call this before `start()`. The CA then
        replaces the system's default bundle for this process.
        """
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = self.ca_file
        return previous

    def close(self):
        # Done whatever interrupts it (a Ctrl-C, a signal a program turns into
        # an exception), which is raised again once the folder is gone.
        def remove():
            self._remove()  # the first call only; it is then spent
            shutil.rmtree(self.directory, ignore_errors=True)  # what an interrupted first call left

        to_the_end(remove)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
