// Statement text: the table name in a database's own quotes, and the name a
// query over the statement's rows gives them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// "SELECT * FROM " and a checked table name, each identifier of the name put
// in `quote` characters (a quote inside a quoted one doubled).  For a database
// where quoting folds no case (MariaDB, MySQL): there it only keeps a '#' of a
// plain name from starting a comment, which would read another table.
std::string with_quoted_names(std::string_view statement, char quote);

// The name a width query gives the statement's rows (a common table's):
// kestrel_rows, with '_' added while that is the table's own, which the
// common table would hide from the statement inside it.
std::string rows_name(std::string_view statement);

// "WITH rows(c0,c1,...) AS (statement) SELECT ": a query over the
// statement's rows whose `columns` columns are renamed by position, so that
// no name taken from the table goes into SQL text; what it selects from
// `rows` follows.  `rows` is rows_name of the statement.
std::string select_over_rows(std::string_view statement, std::string_view rows, size_t columns);

// The statement's rows, its columns renamed by position (no name taken from
// the table goes into SQL text) and those marked in `widened` read as
// doubles.  For MariaDB and MySQL, which send a FLOAT as text of six digits
// (16777216 as 16777200) and a double exactly: widened, then narrowed back
// on delivery, each float is its own.  `rows` is rows_name of the statement.
std::string with_floats_widened(std::string_view statement, std::string_view rows, const std::vector<bool>& widened);

// `text` as a hexadecimal string literal (X'...'), for a name that goes into a
// query as a value: nothing in it is read as SQL.  MariaDB and MySQL.
std::string hex_literal(std::string_view text);
