"""Passwords from where users keep them: the file KESTREL_PASSWORD_FILE
names, for every backend, in place of the prompt where the user id holds no
password; and natively on MariaDB the user's option files, under every part
the target and the user id give."""

import os
import secrets
import unittest

from kestrel_e2e import (BANNER, SEVERE, TITLE_LINE, MariaDir, PostgresDir, WorkDir, maria_odbc_env, maria_sql,
                         oracle_line, progress, psql, read_bytes, run, unique_name)

EMP = "CREATE TABLE EMP (ENAME CHAR(4)); INSERT INTO EMP VALUES ('emp1');"
UNLOADED = "Unloading data\n" + progress(1)


def refused(message):
    return BANNER + TITLE_LINE + oracle_line(message) + "Error connecting to Oracle\n" + SEVERE


def write_private(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


# Passwords a password manager makes: no user id has room for them.
LONG_PASSWORDS = ("P" + secrets.token_hex(32)[:63], "L" + secrets.token_hex(600))


class PasswordFile(WorkDir):
    """SQLite takes any password: what shows here is which file is read,
    which is refused, and that no prompt comes."""

    def setUp(self):
        super().setUp()
        self.db = self.sqlite(EMP)

    def unload(self, args, stdin=b"", password_file="pw"):
        env = {} if password_file is None else {"KESTREL_PASSWORD_FILE": password_file}
        return run(args + ["TABLE=EMP", "FILE=out", "FORMAT=FIXED"], database=self.db, stdin=stdin, env=env,
                   cwd=self.dir)

    def test_read_in_place_of_the_prompt(self):
        write_private(self.path("secret"), b"Tiger9\n")
        cases = [
            # (arguments, what the file setting names, typed, prompts shown)
            (["USERID=scott"], "secret", b"", ""),
            ([], "secret", b"scott\n", "User name: "),
            (["USERID=scott"], self.path("secret"), b"", ""),
            # Where the user id holds a password, even an empty one, the
            # file is not read.
            (["USERID=scott/tiger"], "gone", b"", ""),
            (["USERID=scott/"], "gone", b"", ""),
            ([], "gone", b"scott/tiger\n", "User name: "),
            # Set to nothing, it names no file.
            (["USERID=scott"], "", b"tiger\n", "Password: "),
        ]
        for args, password_file, stdin, prompts in cases:
            with self.subTest(args=args, password_file=password_file, stdin=stdin):
                status, out = self.unload(args, stdin, password_file)
                self.assertEqual((status, out), (0, BANNER + prompts + UNLOADED))
                self.assertEqual(read_bytes(self.path("out")), b"emp1\n")
                os.remove(self.path("out"))

    def test_files_that_serve(self):
        os.symlink("secret", self.path("link"))
        for name, data in [("secret", b"Tiger9"), ("secret", b"Tiger9\r\n"), ("secret", b"Tiger9\nsecond line\n"),
                           ("secret", ("x" * 32767 + "\n").encode()), ("link", b"Tiger9\n")]:
            with self.subTest(name=name, data=data[:20]):
                write_private(self.path("secret"), data)
                status, out = self.unload(["USERID=scott"], password_file=name)
                self.assertEqual((status, out), (0, BANNER + UNLOADED))
                os.remove(self.path("out"))

    def test_files_refused(self):
        os.mkfifo(self.path("fifo"), 0o600)
        os.mkdir(self.path("folder"), 0o700)
        cases = [
            # (name, contents and mode, or None when the test made it; message)
            ("pw", (b"Tiger9\n", 0o644), "is open to group or others (chmod 600)"),
            ("pw", (b"Tiger9\n", 0o640), "is open to group or others (chmod 600)"),
            ("pw", (b"Tiger9\n", 0o604), "is open to group or others (chmod 600)"),
            ("pw", (b"Tiger9\n", 0o620), "is open to group or others (chmod 600)"),
            ("gone", None, "not found"),
            ("pw", (b"", 0o600), "is empty"),
            ("pw", (b"\nTiger9\n", 0o600), "has an empty first line"),
            ("pw", (b"\r\n", 0o600), "has an empty first line"),
            ("pw", (b"Tig\0er9\n", 0o600), "has a zero byte in its first line"),
            ("pw", (b"x" * 32768 + b"\n", 0o600), "holds a line longer than 32767 bytes"),
            ("pw", (b"x" * 40000, 0o600), "holds a line longer than 32767 bytes"),
            # A FIFO is refused, not waited on for a writer.
            ("fifo", None, "is no regular file"),
            ("folder", None, "is no regular file"),
            ("/dev/null", None, "is no regular file"),
        ]
        for name, contents, message in cases:
            with self.subTest(name=name, contents=contents and (contents[0][:20], oct(contents[1]))):
                if contents is not None:
                    write_private(self.path(name), *contents)
                status, out = self.unload(["USERID=scott"], password_file=name)
                self.assertEqual((status, out), (255, refused("KESTREL_PASSWORD_FILE %s: %s" % (message, name))))
                self.assertFalse(os.path.exists(self.path("out")))

    def test_file_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give a file away")
        write_private(self.path("pw"), b"Tiger9\n")
        os.chown(self.path("pw"), 65534, 65534)
        status, out = self.unload(["USERID=scott"])
        self.assertEqual((status, out), (255, refused("KESTREL_PASSWORD_FILE is not the user's own: pw")))

    def test_unreadable_file(self):
        if os.geteuid() == 0:
            self.skipTest("root reads any file")
        write_private(self.path("pw"), b"Tiger9\n", 0o200)
        status, out = self.unload(["USERID=scott"])
        self.assertEqual((status, out), (255, refused("KESTREL_PASSWORD_FILE cannot be opened (Permission denied): pw")))


class PasswordFileOnPostgres(PostgresDir):
    """A role whose password no user id holds logs on natively and through
    psqlODBC with the password in a file; a wrong one is refused."""

    def test_long_passwords(self):
        role = "k" + secrets.token_hex(3)
        psql(self.pg, "CREATE ROLE %s LOGIN" % role)
        self.addCleanup(psql, self.pg, "DROP ROLE %s" % role)
        table = self.pg_table(unique_name("pwf"), "CREATE TABLE {name} (e char(4)); INSERT INTO {name} VALUES ('emp1');"
                                                  " GRANT SELECT ON {name} TO %s" % role)
        targets = [
            ("native", "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])),
        ]
        if os.environ.get("ODBCSYSINI"):
            targets.append(("psqlODBC", "odbc:kestrel_test"))
        for password in LONG_PASSWORDS:
            psql(self.pg, "ALTER ROLE %s PASSWORD $$%s$$" % (role, password))
            for name, target in targets:
                for data, status in ((password + "\n", 0), (password[:-1] + "\n", 255)):
                    with self.subTest(target=name, length=len(password), right=status == 0):
                        write_private(self.path("pw"), data.encode())
                        got_status, out = run(["USERID=" + role, "TABLE=" + table, "FILE=out", "FORMAT=FIXED"],
                                              database=target, env={"KESTREL_PASSWORD_FILE": "pw",
                                                                    "PGPASSWORD": "", "PGPASSFILE": "/nonexistent"},
                                              cwd=self.dir)
                        self.assertEqual(got_status, status, out)
                        self.assertNotIn(password[:-1], out)
                        if status == 0:
                            self.assertEqual(out, BANNER + UNLOADED)
                            self.assertEqual(read_bytes(self.path("out")), b"emp1\n")
                            os.remove(self.path("out"))
                        else:
                            self.assertIn("Error connecting to Oracle", out)


class MariaPasswordSources(MariaDir):
    """A user whose password no user id holds, natively and through
    MariaDB's ODBC driver; and the option files the native client reads,
    from a home of the test's own."""

    def setUp(self):
        super().setUp()
        self.home = self.path("home")
        os.mkdir(self.home, 0o700)
        self.user = "k" + secrets.token_hex(3)
        self.table = unique_name("pwf")
        self.maria_table(self.table, "CREATE TABLE {name} (e char(4)); INSERT INTO {name} VALUES ('emp1')")
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'p'; GRANT SELECT ON %s TO '%s'@'127.0.0.1'"
                  % (self.user, self.table, self.user))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % self.user)
        self.native = "mariadb:host=%s port=%s database=%s" % (self.maria["host"], self.maria["port"],
                                                              self.maria["database"])

    def unload(self, userid, database, env=None):
        env = dict(env or {}, HOME=self.home, MYSQL_HOME=self.home, MARIADB_HOME=self.home)
        return run(["USERID=" + userid, "TABLE=" + self.table, "FILE=out", "FORMAT=FIXED"], database=database,
                   env=env, cwd=self.dir)

    def assert_unloaded(self, result):
        self.assertEqual(result, (0, BANNER + UNLOADED))
        self.assertEqual(read_bytes(self.path("out")), b"emp1\n")
        os.remove(self.path("out"))

    def test_long_passwords_from_a_file(self):
        targets = [("native", self.native, {}), ("MariaDB ODBC", "odbc:kestrel_maria", maria_odbc_env(self.maria))]
        for password in LONG_PASSWORDS:
            maria_sql(self.maria, "ALTER USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'" % (self.user, password))
            for name, target, env in targets:
                for data, status in ((password + "\n", 0), (password[:-1] + "\n", 255)):
                    with self.subTest(target=name, length=len(password), right=status == 0):
                        write_private(self.path("pw"), data.encode())
                        got = self.unload(self.user, target, dict(env, KESTREL_PASSWORD_FILE="pw"))
                        self.assertNotIn(password[:-1], got[1])
                        if status == 0:
                            self.assert_unloaded(got)
                        else:
                            self.assertEqual(got[0], 255, got[1])
                            self.assertIn("Access denied", got[1])

    def test_option_files(self):
        password = LONG_PASSWORDS[0]
        maria_sql(self.maria, "ALTER USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'" % (self.user, password))
        right = "[client]\nuser=%s\npassword=%s\nhost=%s\nport=%s\ndatabase=%s\n" % (
            self.user, password, self.maria["host"], self.maria["port"], self.maria["database"])
        # Every part of the address wrong: the target's own parts win.
        wrong_address = "[client]\npassword=%s\nhost=192.0.2.1\nport=1\nsocket=/nonexistent\ndatabase=kestrel_other\n" \
                        % password
        short = self.user + "s"  # a password short enough for the user id
        maria_sql(self.maria, "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY 'x'; GRANT SELECT ON %s TO '%s'@'127.0.0.1'"
                  % (short, self.table, short))
        self.addCleanup(maria_sql, self.maria, "DROP USER '%s'@'127.0.0.1'" % short)
        cases = [
            # (option file, user id, target)
            ("[client]\npassword=%s\n" % password, self.user + "/", self.native),
            (wrong_address, self.user + "/", self.native),
            # Everything from the option file.
            (right, "/", "mariadb:"),
            # The user id's password wins over the option file's.
            ("[client]\npassword=wrong\n", short + "/x", self.native),
        ]
        for option_file, userid, target in cases:
            with self.subTest(option_file=option_file.replace(password, "PASSWORD"), userid=userid):
                write_private(os.path.join(self.home, ".my.cnf"), option_file.encode())
                got = self.unload(userid, target)
                self.assertNotIn(password, got[1])
                self.assert_unloaded(got)


if __name__ == "__main__":
    unittest.main()
