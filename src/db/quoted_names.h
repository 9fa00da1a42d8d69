// Statement text: the table name in a database's own quotes, and the name a
// query over the statement's rows gives them.
#pragma once

#include <string>
#include <string_view>

// "SELECT * FROM " and a checked table name, each identifier of the name put
// in `quote` characters (a quote inside a quoted one doubled).  For a database
// where quoting folds no case (MariaDB, MySQL): there it only keeps a '#' of a
// plain name from starting a comment, which would read another table.
std::string with_quoted_names(std::string_view statement, char quote);

// The name a width query gives the statement's rows (a common table's):
// kestrel_rows, with '_' added while that is the table's own, which the
// common table would hide from the statement inside it.
std::string rows_name(std::string_view statement);
