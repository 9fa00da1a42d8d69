// MariaDB and MySQL: whether a table's engine keeps transactions, which
// decides whether its rows have a snapshot or must be read under a lock.
// Asked the same way through the native library and through ODBC.
#pragma once

#include <string>
#include <string_view>

// The query whose one value is the engine's TRANSACTIONS ("NO" for MyISAM
// and the like), no row for a view or a table the server does not list.
// `schema` is SQL that gives the table's database (a hex_literal of its
// name, or DATABASE()); the table's name goes in as a hexadecimal literal,
// so nothing in it is read as SQL.
std::string engine_transactions_query(std::string_view schema, std::string_view table);
