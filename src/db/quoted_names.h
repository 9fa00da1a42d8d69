// The statement text with its table name in a database's own quotes.
#pragma once

#include <string>
#include <string_view>

// "SELECT * FROM " and a checked table name, each identifier of the name put
// in `quote` characters (a quote inside a quoted one doubled).  For a database
// where quoting folds no case (MariaDB, MySQL): there it only keeps a '#' of a
// plain name from starting a comment, which would read another table.
std::string with_quoted_names(std::string_view statement, char quote);
