"""A PostgreSQL table read by several sessions takes its values from COPY's
text, one session from a query's results: every value class those two may
spell apart must come out the same in every format."""

import unittest

from kestrel_e2e import PostgresDir, psql, read_bytes, unique_name
from test_threads import ALL_CORES, run_on

# Each row takes one of these by its number, so every range holds every
# class; the filler makes the table large enough to be split eight ways.
VALUES = [
    # text, bytea, numeric, float8, float4, date, timestamptz, text[], bool
    "NULL::text, NULL::bytea, NULL::numeric, NULL::float8, NULL::float4, NULL::date, NULL::timestamptz, NULL::text[],"
    " NULL::boolean",
    "'', ''::bytea, 0, 0, 0, date '2000-02-29', timestamptz '2000-01-01 00:00:00+00', '{}', true",
    r"E'back\\slash \\N \\\\N', '\x5c4e0009'::bytea, -0.5, 'NaN', 'Infinity', date '0044-03-15 BC', 'infinity',"
    r" ARRAY['a\b', 'q\"uote', NULL, ''], false",
    r"E'\\N', '\x0a0d5c'::bytea, 12345678901234567890.0123456789, '-0', '-Infinity', date '9999-12-31',"
    r" '1999-12-31 23:59:59.999+05', ARRAY['{x}', 'tab' || chr(9), 'line' || chr(10)], NULL",
    "E'tab\\there\\nnew line\\r\\nend', '\\x00ff'::bytea, 1e-20, 1e-7, 3.4e38, date '1900-01-01',"
    " '1970-01-01 00:00:00+00', ARRAY[E'\\\\'], true",
    "chr(8) || chr(12) || chr(11) || chr(1) || chr(127), '\\x'::bytea, 'NaN'::numeric, 1.7976931348623157e308, 1.17549435e-38,"
    " NULL, NULL, ARRAY['NULL', 'null'], false",
    "'caf\u00e9 \u20ac \U0001F600', '\\x5c5c'::bytea, 1.000, 0.1, 0.1, date '2024-02-29',"
    " '2024-02-29 12:34:56.789+00', ARRAY[' lead', 'trail '], true",
]


@unittest.skipIf(len(ALL_CORES) < 2, "one core: one session")
class PartValues(PostgresDir):

    def rows_read_by_ranges(self, table):
        return int(psql(self.pg, "SELECT coalesce(sum(rows), 0) FROM pg_stat_statements"
                                 " WHERE query LIKE '%%.%s WHERE ctid >=%%'" % table).strip())

    def test_every_value_class_as_one_session_gives_it(self):
        # Braces doubled: the text goes through pg_table's format.
        rows = ", ".join("(%d, %s)" % (k, v.replace("{", "{{").replace("}", "}}")) for k, v in enumerate(VALUES))
        table = self.pg_table(unique_name("partvalues"), (
            "CREATE TABLE {name} AS SELECT g AS id, v, b, n, d, f, day, at, arr, flag, repeat('x', 200) AS filler"
            " FROM generate_series(1, 40000) g JOIN (VALUES %s) AS c(k, v, b, n, d, f, day, at, arr, flag)"
            " ON c.k = g %% %d ORDER BY g" % (rows, len(VALUES))))
        database = "postgresql:host=%s port=%s dbname=%s" % (self.pg["host"], self.pg["port"], self.pg["database"])
        userid = "%s/%s" % (self.pg["user"], self.pg["password"])
        for fmt in ("comma", "fixed", "dbase"):
            with self.subTest(format=fmt):
                one, many = self.path("one"), self.path("many")
                expected = run_on(ALL_CORES[:1], [userid, table, one, fmt], database)
                self.assertEqual(expected[0], 0, expected[1])
                before = self.rows_read_by_ranges(table)
                self.assertEqual(run_on(ALL_CORES, [userid, table, many, fmt], database), expected)
                self.assertGreater(self.rows_read_by_ranges(table), before, "the table was not read by ranges")
                self.assertEqual(read_bytes(many), read_bytes(one))


if __name__ == "__main__":
    unittest.main()
