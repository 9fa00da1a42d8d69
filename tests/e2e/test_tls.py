"""TLS to MariaDB and PostgreSQL, natively and through both ODBC drivers: a
server verified by a CA of the test's own unloads the same rows as a run in
the clear, and a server that cannot be verified (another CA, a certificate
for another name) or offers no TLS where the target requires it is refused
with the client library's reason and a failure status."""

import os
import subprocess
import tempfile
import unittest

from kestrel_e2e import (MARIA_SERVER, PG_SERVER, SEVERE, maria_odbc_env, maria_settings, maria_sql, pg_settings,
                         psql, read_bytes, read_env_file, run)

ROWS_SQL = ("CREATE TABLE tls_rows (id int, name varchar(10));"
            " INSERT INTO tls_rows VALUES (1, 'north'), (2, 'é'), (3, NULL)")
ROWS_CSV = b'id,name\n1,"north"\n2,"\xc3\xa9"\n3,\n'


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def signed(folder, name, subject, extensions):
    """folder/name.key and name.crt, signed by folder/ca.crt."""
    key, request, cert = (os.path.join(folder, name + suffix) for suffix in (".key", ".csr", ".crt"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", subject)
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write(extensions)
    openssl("x509", "-req", "-in", request, "-CA", os.path.join(folder, "ca.crt"), "-CAkey",
            os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", f.name)


def make_certificates(folder):
    """A CA, a server certificate it signs for 127.0.0.1 alone (so that
    localhost is another name), a client certificate it signs, and another
    CA that signs nothing here."""
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kestrel test " + ca,
                "-keyout", os.path.join(folder, ca + ".key"), "-out", os.path.join(folder, ca + ".crt"))
    signed(folder, "server", "/CN=kestrel test server", "subjectAltName=IP:127.0.0.1\n")
    signed(folder, "client", "/CN=kestrel test client", "extendedKeyUsage=clientAuth\n")
    for file in os.listdir(folder):
        os.chmod(os.path.join(folder, file), 0o644)  # the program may run as another user than the server


class TlsServer(unittest.TestCase):
    """One throwaway server of SCRIPT started with a certificate for the
    class, its settings in cls.env; cls.certs holds the certificates."""

    SCRIPT = None

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="kestrel-tls-")
        cls.addClassCleanup(cls._tmp.cleanup)
        os.chmod(cls._tmp.name, 0o755)  # the server's own user must reach it
        cls.certs = os.path.join(cls._tmp.name, "certs")
        os.mkdir(cls.certs)
        make_certificates(cls.certs)
        given = os.path.join(cls._tmp.name, "given")
        os.mkdir(given)
        for name in ("server.crt", "server.key", "ca.crt"):
            os.link(os.path.join(cls.certs, name), os.path.join(given, name))
        server = os.path.join(cls._tmp.name, "server")
        proc = subprocess.run([cls.SCRIPT, "start", server, "--tls", given], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if proc.returncode != 0:
            raise RuntimeError("%s start failed:\n%s" % (cls.SCRIPT, proc.stderr.decode(errors="replace")))
        cls.addClassCleanup(subprocess.run, [cls.SCRIPT, "stop", server], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
        cls.env = read_env_file(os.path.join(server, "env"))

    def cert(self, name):
        return os.path.join(self.certs, name)

    def unload(self, userid, database, env=None):
        """(status, stdout, the file's bytes or None)."""
        out = os.path.join(self._tmp.name, "out.csv")
        if os.path.exists(out):
            os.remove(out)
        status, stdout = run(["userid=" + userid, "table=tls_rows", "file=" + out], database, env=env)
        return status, stdout, read_bytes(out) if os.path.exists(out) else None

    def assert_unloads(self, userid, database, env=None):
        status, stdout, rows = self.unload(userid, database, env)
        self.assertEqual(status, 0, stdout)
        self.assertEqual(rows, ROWS_CSV)

    def assert_refused(self, userid, database, reason, env=None):
        """A logon refused with reason in the message line, no file made."""
        status, stdout, rows = self.unload(userid, database, env)
        self.assertEqual(status, 255, stdout)
        self.assertIn("Oracle error occurred: ", stdout)
        self.assertIn(reason, stdout)
        self.assertTrue(stdout.endswith(SEVERE), stdout)
        self.assertIsNone(rows)

    def plain_server(self, settings, require):
        """The suite's test server started without TLS, or a skip."""
        if settings is None:
            if os.environ.get(require) == "1":
                self.fail(require + "=1, but no test server is set")
            self.skipTest("no test server without TLS")
        return settings


@unittest.skipUnless(os.path.exists("/usr/sbin/mariadbd"), "no MariaDB server installed")
class MariaTls(TlsServer):
    SCRIPT = MARIA_SERVER

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.maria = maria_settings(cls.env)
        # A user that logs on over TLS only, by TCP and by the socket, and
        # one that must show a certificate of the test's CA.
        maria_sql(cls.maria, ROWS_SQL + ";"
                  "CREATE USER tls_only@'127.0.0.1' IDENTIFIED BY 'tls-pw' REQUIRE SSL;"
                  "CREATE USER tls_only@localhost IDENTIFIED BY 'tls-pw' REQUIRE SSL;"
                  "CREATE USER tls_cert@'127.0.0.1' IDENTIFIED BY 'cert-pw' REQUIRE X509;"
                  "GRANT SELECT ON kestrel_test.* TO tls_only@'127.0.0.1', tls_only@localhost, tls_cert@'127.0.0.1';")

    def native(self, *words, host=None):
        host = host or "host=127.0.0.1 port=" + self.maria["port"]
        return "mariadb:%s database=kestrel_test %s" % (host, " ".join(words))

    def odbc(self, settings):
        return "odbc:Driver=MariaDB Unicode;Server=127.0.0.1;Port=%s;Database=kestrel_test;%s" % (
            self.maria["port"], settings)

    def test_verified_unload_has_the_rows_of_one_in_the_clear(self):
        self.assert_unloads("kestrel/" + self.maria["password"], self.native())
        verified = "ssl-ca=%s ssl-verify-server-cert" % self.cert("ca.crt")
        for database in (self.native(verified), self.native("ssl"), self.native("ssl=on", verified),
                         self.odbc("SSLCA=%s;SSLVERIFY=1" % self.cert("ca.crt"))):
            with self.subTest(database=database):
                self.assert_unloads("tls_only/tls-pw", database, maria_odbc_env(self.maria))
        # The user that needs TLS is refused in the clear: the runs above
        # were over TLS.
        self.assert_refused("tls_only/tls-pw", self.native(), "28000 Access denied")

    def test_client_certificate(self):
        key = "ssl-cert=%s ssl-key=%s" % (self.cert("client.crt"), self.cert("client.key"))
        self.assert_unloads("tls_cert/cert-pw", self.native(key, "ssl-ca=" + self.cert("ca.crt")))
        self.assert_refused("tls_cert/cert-pw", self.native("ssl"), "28000 Access denied")

    def test_server_that_cannot_be_verified_is_refused(self):
        other = self.cert("other-ca.crt")
        ca = self.cert("ca.crt")
        # The certificate is for 127.0.0.1: by the socket the name is localhost.
        by_socket = "host=localhost socket=" + self.maria["socket"]
        cases = [
            (self.native("ssl-ca=" + other), "self-signed certificate in certificate chain"),
            (self.native("ssl-ca=" + other, "ssl-verify-server-cert"), "self-signed certificate in certificate"),
            # Verification without a CA trusts the system's, which know no
            # test CA.
            (self.native("ssl-verify-server-cert"), "self-signed certificate in certificate chain"),
            (self.native("ssl-ca=" + ca, "ssl-verify-server-cert", host=by_socket),
             "Validation of SSL server certificate failed"),
            (self.native("ssl-ca=" + self.cert("none.crt")), "TLS/SSL error: No such file or directory"),
            (self.odbc("SSLCA=%s;SSLVERIFY=1" % other), "self-signed certificate in certificate chain"),
            ("odbc:Driver=MariaDB Unicode;Server=localhost;Socket=%s;Database=kestrel_test;SSLCA=%s;SSLVERIFY=1" % (
                self.maria["socket"], ca), "Validation of SSL server certificate failed"),
        ]
        for database, reason in cases:
            with self.subTest(database=database):
                self.assert_refused("tls_only/tls-pw", database, reason, maria_odbc_env(self.maria))

    def test_tls_required_of_a_server_without_it(self):
        plain = self.plain_server(maria_settings(), "KESTREL_REQUIRE_MARIA")
        userid = "%s/%s" % (plain["user"], plain["password"])
        ca = self.cert("ca.crt")
        native = "mariadb:host=%s port=%s " % (plain["host"], plain["port"])
        for database in (native + "ssl", native + "ssl-ca=" + ca, native + "ssl-ca=%s ssl-verify-server-cert" % ca,
                         "odbc:Driver=MariaDB Unicode;Server=%s;Port=%s;SSLCA=%s;SSLVERIFY=1" % (
                             plain["host"], plain["port"], ca)):
            with self.subTest(database=database):
                self.assert_refused(userid, database, "TLS/SSL error: SSL is required, but the server does not support",
                                    maria_odbc_env(plain))

    def test_option_files_do_not_undo_the_targets_words(self):
        ca, other = self.cert("ca.crt"), self.cert("other-ca.crt")
        verified = ("ssl-ca=" + ca, "ssl-verify-server-cert")
        # The certificate is for 127.0.0.1: by the socket only an unverified
        # name logs on.
        by_socket = "host=localhost socket=" + self.maria["socket"]
        client_key = ("ssl-cert=" + self.cert("client.crt"), "ssl-key=" + self.cert("client.key"), "ssl-ca=" + ca)
        changes = "HY000 an option file changes the target's "
        cases = [
            # (user, target words, host or None, option file, None to unload or the reason of the refusal)
            ("tls_only", verified, by_socket, "ssl-verify-server-cert=0", changes + "ssl-verify-server-cert"),
            # The library reads a file's "on" as off.
            ("tls_only", verified, by_socket, "ssl-verify-server-cert=on", changes + "ssl-verify-server-cert"),
            ("tls_only", verified, by_socket, "skip-ssl-verify-server-cert", "Validation of SSL server certificate"),
            ("tls_only", ("ssl-ca=" + other,), None, "ssl-ca=" + ca, changes + "ssl-ca"),
            # A logon that fails is refused for the change, not for what it led to.
            ("tls_only", verified, None, "ssl-ca=" + other, changes + "ssl-ca"),
            # The CAs the target names are all it trusts.
            ("tls_only", ("ssl-capath=" + self.certs,), None, "ssl-ca=" + ca, changes + "ssl-ca"),
            ("tls_cert", client_key, None, "ssl-cert=%s\nssl-key=%s" % (self.cert("server.crt"), self.cert("server.key")),
             changes + "ssl-cert"),
            ("tls_only", ("ssl",), None, "ssl-enforce=0", changes + "ssl"),
            ("tls_only", ("ssl",), None, "ssl=0\nskip-ssl", None),
            ("tls_only", verified + ("connect_timeout=5",), None, "connect-timeout=7", changes + "connect_timeout"),
            ("tls_only", verified + ("connect_timeout=5",), None, "connect-timeout=5\nssl-ca=%s\nssl-verify-server-cert=1"
             % ca, None),
            # What the target leaves out the files give: TLS, its checks and the time waited.
            ("tls_only", (), None, "ssl-ca=%s\nssl-verify-server-cert=1\nconnect-timeout=7" % ca, None),
            ("tls_only", ("ssl",), by_socket, "ssl-ca=%s\nssl-verify-server-cert=1" % ca,
             "Validation of SSL server certificate"),
        ]
        home = os.path.join(self._tmp.name, "home")
        os.makedirs(home, mode=0o700, exist_ok=True)
        env = dict(HOME=home, MYSQL_HOME=home, MARIADB_HOME=home)
        passwords = {"tls_only": "tls-pw", "tls_cert": "cert-pw"}
        for user, words, host, option_file, reason in cases:
            with self.subTest(words=words, host=host, option_file=option_file):
                with open(os.path.join(home, ".my.cnf"), "w") as f:
                    f.write("[client]\n%s\n" % option_file)
                database = self.native(*words, host=host)
                userid = "%s/%s" % (user, passwords[user])
                if reason is None:
                    self.assert_unloads(userid, database, env)
                else:
                    self.assert_refused(userid, database, reason, env)


@unittest.skipUnless(os.path.exists("/usr/lib/postgresql"), "no PostgreSQL server installed")
class PostgresTls(TlsServer):
    SCRIPT = PG_SERVER

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pg = pg_settings(cls.env)
        # A view of the session's own TLS state: what a run reads shows
        # whether it was read over TLS.
        psql(cls.pg, ROWS_SQL + "; CREATE VIEW tls_state AS SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
        # psqlODBC from the server's own driver list.
        cls.odbc_env = {"ODBCSYSINI": cls.env["ODBCSYSINI"], "ODBCINI": cls.env["ODBCINI"]}

    def native(self, settings, host="127.0.0.1"):
        return "postgresql:host=%s port=%s dbname=kestrel_test %s" % (host, self.pg["port"], settings)

    def odbc(self, settings):
        return "odbc:Driver=PostgreSQL Unicode;Servername=127.0.0.1;Port=%s;Database=kestrel_test;%s" % (
            self.pg["port"], settings)

    def tls_state(self, database):
        out = os.path.join(self._tmp.name, "state.csv")
        status, stdout = run(["userid=kestrel/" + self.pg["password"], "table=tls_state", "file=" + out,
                              "header=no"], database, env=self.odbc_env)
        self.assertEqual(status, 0, stdout)
        return read_bytes(out)

    def test_verified_unload_has_the_rows_of_one_in_the_clear(self):
        userid = "kestrel/" + self.pg["password"]
        self.assert_unloads(userid, self.native("sslmode=disable"), self.odbc_env)
        self.assertEqual(self.tls_state(self.native("sslmode=disable")), b"0\n")
        for database in (self.native("sslmode=verify-full sslrootcert=" + self.cert("ca.crt")),
                         self.odbc("SSLmode=verify-full;pqopt={sslrootcert=%s}" % self.cert("ca.crt"))):
            with self.subTest(database=database):
                self.assert_unloads(userid, database, self.odbc_env)
                self.assertEqual(self.tls_state(database), b"1\n")

    def test_server_that_cannot_be_verified_is_refused(self):
        ca, other = self.cert("ca.crt"), self.cert("other-ca.crt")
        cases = [
            (self.native("sslmode=verify-full sslrootcert=" + other), "certificate verify failed"),
            # The name in the message is cut at the message line's width.  The
            # name is checked, the address given: localhost may come as ::1
            # first, where the server does not listen.
            (self.native("sslmode=verify-full sslrootcert=%s hostaddr=127.0.0.1" % ca, host="localhost"),
             'server certificate for "127.0.0.1" (and 1 other name) does not m'),
            (self.odbc("SSLmode=verify-full;pqopt={sslrootcert=%s}" % other), "certificate verify failed"),
            (self.odbc("SSLmode=verify-full;pqopt={sslrootcert=%s hostaddr=127.0.0.1}" % ca).replace(
                "Servername=127.0.0.1", "Servername=localhost"), 'server certificate for "127.0.0.1"'),
        ]
        for database, reason in cases:
            with self.subTest(database=database):
                self.assert_refused("kestrel/" + self.pg["password"], database, reason, self.odbc_env)

    def test_tls_required_of_a_server_without_it(self):
        plain = self.plain_server(pg_settings(), "KESTREL_REQUIRE_PG")
        ca = self.cert("ca.crt")
        for database in ("postgresql:host=%s port=%s dbname=%s sslmode=require" % (
                             plain["host"], plain["port"], plain["database"]),
                         "postgresql:host=%s port=%s dbname=%s sslmode=verify-full sslrootcert=%s" % (
                             plain["host"], plain["port"], plain["database"], ca),
                         "odbc:Driver=PostgreSQL Unicode;Servername=%s;Port=%s;Database=%s;SSLmode=verify-full;"
                         "pqopt={sslrootcert=%s}" % (plain["host"], plain["port"], plain["database"], ca)):
            with self.subTest(database=database):
                self.assert_refused("%s/%s" % (plain["user"], plain["password"]), database,
                                    "server does not support SSL, but SSL was required", self.odbc_env)


if __name__ == "__main__":
    unittest.main()
