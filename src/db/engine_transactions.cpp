/*
 * Builds one lookup that joins the table's catalogue entry to its engine's; the caller runs it and
 * reads the answer.
 */
#include "db/engine_transactions.h"

#include "db/quoted_names.h"

std::string engine_transactions_query(std::string_view schema, std::string_view table) {
  return "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e"
         " ON e.ENGINE = t.ENGINE WHERE t.TABLE_TYPE = 'BASE TABLE' AND t.TABLE_SCHEMA = " +
         std::string(schema) + " AND t.TABLE_NAME = " + hex_literal(table);
}
