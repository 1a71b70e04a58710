"""Stand-ins for the services around a feed, for tests and demos: brokers (loopback
TLS WebSocket servers with a throw-away CA) and a throw-away PostgreSQL cluster."""

from standin.broker import ConnectionRecord, Message, StandinBroker, compact_json
from standin.certs import TestCA
from standin.pg import PgCluster

__all__ = ["ConnectionRecord", "Message", "PgCluster", "StandinBroker", "TestCA", "compact_json"]
