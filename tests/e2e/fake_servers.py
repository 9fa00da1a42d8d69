"""Servers on 127.0.0.1 that speak just enough of the PostgreSQL (v3, trust
authentication) and MariaDB (handshake v10, text results) protocols for one
run of the program, and answer as a test tells them: a width row or data
rows of another shape than described, a refused COMMIT, rows that stop
before their end.

Each server takes connections in a thread of its own, answers each in
another, and is closed by the test.  A query is answered by the first
handler whose text it starts with (or contains, for a marker that may sit
inside it); a handler returns the answer's messages."""

import socket
import struct
import threading


class FakeServer:
    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.queries = []
        self.received = bytearray()  # every byte a client sent
        self.connections = []
        # Set by a cancel request, or when the server closes.
        self.cancelled = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self.serve_guarded, args=(connection,), daemon=True).start()

    def serve_guarded(self, connection):
        try:
            self.serve(connection)
        except (OSError, EOFError):
            pass
        finally:
            connection.close()

    def close(self):
        self.cancelled.set()
        self.listener.close()
        for c in self.connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def read_exactly(self, connection, n):
        data = b""
        while len(data) < n:
            chunk = connection.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        self.received += data
        return data


# PostgreSQL ---------------------------------------------------------------

TEXT, INT4 = 25, 23


def pg_message(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def pg_row_description(columns, relation=0):
    """columns: [(name, type oid)], each from the table of OID relation (0:
    none)."""
    body = struct.pack("!H", len(columns))
    for number, (name, oid) in enumerate(columns, 1):
        body += name.encode() + b"\0" + struct.pack("!IhIhih", relation, number if relation else 0, oid, -1, -1, 0)
    return pg_message(b"T", body)


def pg_data_row(values):
    body = struct.pack("!H", len(values))
    for v in values:
        body += struct.pack("!i", -1) if v is None else struct.pack("!I", len(v)) + v.encode()
    return pg_message(b"D", body)


def pg_complete(tag):
    return pg_message(b"C", tag.encode() + b"\0")


def pg_error(state, text):
    return pg_message(b"E", b"SERROR\0C" + state.encode() + b"\0M" + text.encode() + b"\0\0")


def pg_rows(columns, rows, relation=0):
    return pg_row_description(columns, relation) + b"".join(pg_data_row(r) for r in rows) + pg_complete("SELECT %d" % len(rows))


ABORTED = pg_error("25P02", "current transaction is aborted, commands ignored until end of transaction block")


class FakePostgres(FakeServer):
    """columns: the table as described at PREPARE; rows: the data rows.
    answers: {query text start: messages} put before the defaults, for
    simple and extended queries alike; executed: what the prepared
    statement's execution sends in place of the table's own description
    and rows; refused: text that makes a statement that holds it refused
    when it is prepared; relation: the OID of the table the columns come
    from (0: none); stalled: the execution sends the rows without their
    end and then runs until a cancel request ends it, as a server's does.
    As a server does, an error in the transaction aborts it: everything
    but a rollback is refused after it."""

    def __init__(self, columns, rows, answers=None, executed=None, version="13.0", refused=None, relation=0,
                 stalled=False):
        self.columns, self.rows, self.version, self.relation = columns, rows, version, relation
        self.stalled = stalled
        self.answers = answers or {}
        self.executed = executed
        self.refused = refused
        super().__init__()

    def answer(self, sql):
        self.queries.append(sql)
        for start, reply in self.answers.items():
            if sql.startswith(start) or start in sql:
                return reply
        if sql.startswith("SET "):
            return b"".join(pg_complete("SET") for _ in sql.split(";"))
        for start, tag in (("BEGIN", "BEGIN"), ("DECLARE", "DECLARE CURSOR"), ("CLOSE", "CLOSE CURSOR"),
                           ("COMMIT", "COMMIT"), ("ROLLBACK", "ROLLBACK"), ("SAVEPOINT", "SAVEPOINT"),
                           ("RELEASE", "RELEASE"), ("DEALLOCATE", "DEALLOCATE")):
            if sql.startswith(start):
                return pg_complete(tag)
        return pg_error("42601", "no answer for " + sql[:40])

    def serve(self, c):
        while True:
            length, code = struct.unpack("!II", self.read_exactly(c, 8))
            rest = self.read_exactly(c, length - 8)
            if code in (80877103, 80877104):  # TLS or GSS encryption: no
                c.sendall(b"N")
                continue
            if code == 80877102:  # a cancel request
                self.cancelled.set()
                return
            break
        parameters = {"server_version": self.version, "server_encoding": "UTF8", "client_encoding": "UTF8",
                      "DateStyle": "ISO, YMD", "integer_datetimes": "on", "standard_conforming_strings": "on"}
        c.sendall(pg_message(b"R", struct.pack("!I", 0))
                  + b"".join(pg_message(b"S", k.encode() + b"\0" + v.encode() + b"\0") for k, v in parameters.items())
                  + pg_message(b"K", struct.pack("!II", 1, 2)) + pg_message(b"Z", b"I"))
        pending = b""
        statements, bound = {}, ""
        aborted = failed = False  # the transaction; the extended query up to its Sync
        running = False  # a stalled execution, up to its Sync
        while True:
            kind = self.read_exactly(c, 1)
            (length,) = struct.unpack("!I", self.read_exactly(c, 4))
            body = self.read_exactly(c, length - 4)
            if kind == b"X":
                return
            if kind == b"Q":
                sql = body[:-1].decode()
                reply = ABORTED if aborted and not sql.startswith("ROLLBACK") else self.answer(sql)
                aborted = reply.startswith(b"E")
                c.sendall(reply + pg_message(b"Z", b"E" if aborted else b"T"))
            elif kind == b"S":
                if running:
                    c.sendall(pending)
                    self.cancelled.wait()
                    pending = pg_error("57014", "canceling statement due to user request")
                    running, aborted = False, True
                c.sendall(pending + pg_message(b"Z", b"E" if aborted else b"T"))
                pending, failed = b"", False
            elif failed:
                continue
            elif aborted:
                pending += ABORTED
                failed = True
            elif kind == b"P":
                name, query = body.split(b"\0")[:2]
                statements[name] = query.decode()
                self.queries.append(query.decode())
                if self.refused and self.refused in query.decode():
                    pending += pg_error("42501", "permission denied")
                    failed = aborted = True
                else:
                    pending += pg_message(b"1")
            elif kind == b"B":
                bound = statements.get(body.split(b"\0")[1], "")
                pending += pg_message(b"2")
            elif kind == b"D" and body[:1] == b"S":
                pending += pg_message(b"t", struct.pack("!H", 0)) + pg_row_description(self.columns, self.relation)
            elif kind == b"D":  # the portal: its rows follow at Execute
                pass
            elif kind == b"E":
                answer = [reply for start, reply in self.answers.items() if start in bound]
                if answer:
                    pending += answer[0]
                elif self.stalled:
                    self.cancelled.clear()
                    pending += pg_row_description(self.columns, self.relation) + b"".join(
                        pg_data_row(r) for r in self.rows)
                    running = True
                else:
                    pending += self.executed if self.executed is not None else pg_rows(
                        self.columns, self.rows, self.relation)
            elif kind == b"C":
                pending += pg_message(b"3")


# MariaDB ------------------------------------------------------------------

MYSQL_TYPE_LONG, MYSQL_TYPE_VAR_STRING, MYSQL_TYPE_BLOB = 3, 253, 252
UTF8MB4 = 45


def lenenc(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_text(s):
    s = s.encode() if isinstance(s, str) else s
    return lenenc(len(s)) + s


def maria_ok():
    return b"\x00\x00\x00" + struct.pack("<HH", 2, 0)


def maria_eof():
    return b"\xfe" + struct.pack("<HH", 0, 2)


def maria_error(number, state, text):
    return b"\xff" + struct.pack("<H", number) + b"#" + state.encode() + text.encode()


def maria_column(name, kind=MYSQL_TYPE_VAR_STRING, length=4):
    return (lenenc_text("def") + lenenc_text("kestrel_test") + lenenc_text("t") + lenenc_text("t")
            + lenenc_text(name) + lenenc_text(name) + b"\x0c" + struct.pack("<HIBHB", UTF8MB4, length, kind, 0, 0)
            + b"\0\0")


def maria_result(columns, rows, stalled=False):
    """The packets of a text result: columns [(name, type)], rows of text
    or None; stalled: without the end, after which the server says no
    more until the client goes."""
    packets = [lenenc(len(columns))] + [maria_column(name, kind) for name, kind in columns] + [maria_eof()]
    for row in rows:
        packets.append(b"".join(b"\xfb" if v is None else lenenc_text(v) for v in row))
    return packets + ([] if stalled else [maria_eof()])


class FakeMariadb(FakeServer):
    """answers: {query text start or marker: packets}; a query without one
    is answered OK (the session settings, the transaction)."""

    CAPABILITIES = (1 | 4 | 8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000)

    def __init__(self, answers):
        self.answers = answers
        super().__init__()

    def send(self, c, sequence, payloads):
        c.sendall(b"".join(struct.pack("<I", len(p))[:3] + bytes([(sequence + k) & 0xFF]) + p
                           for k, p in enumerate(payloads)))

    def read_packet(self, c):
        header = self.read_exactly(c, 4)
        return self.read_exactly(c, int.from_bytes(header[:3], "little"))

    def serve(self, c):
        scramble = b"abcdefgh" + b"ijklmnopqrst"
        greeting = (b"\x0a" + b"5.5.5-10.11.0-MariaDB\0" + struct.pack("<I", 7) + scramble[:8] + b"\0"
                    + struct.pack("<H", self.CAPABILITIES & 0xFFFF) + bytes([UTF8MB4]) + struct.pack("<H", 2)
                    + struct.pack("<H", self.CAPABILITIES >> 16) + bytes([21]) + b"\0" * 10 + scramble[8:] + b"\0"
                    + b"mysql_native_password\0")
        self.send(c, 0, [greeting])
        self.read_packet(c)  # the login: any password will do
        self.send(c, 2, [maria_ok()])
        while True:
            packet = self.read_packet(c)
            if packet[:1] == b"\x01":  # COM_QUIT
                return
            sql = packet[1:].decode(errors="replace")
            self.queries.append(sql)
            reply = [maria_ok()]
            for start, packets in self.answers.items():
                if sql.startswith(start) or start in sql:
                    reply = packets
                    break
            self.send(c, 1, reply)
