// A thin RAII layer over SQLite: a connection and its prepared statements.
// Failures throw sqlite_error with SQLite's message; values are always bound
// as parameters, never spliced into SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsel::player {

struct sqlite_error : std::runtime_error {
  explicit sqlite_error(const std::string& message, int code = SQLITE_ERROR)
      : std::runtime_error(message), code(code) {}
  int code;  // SQLite's (extended) result code
  bool interrupted() const { return (code & 0xff) == SQLITE_INTERRUPT; }
  // The file is damaged or no database at all: what only rebuilding mends.
  bool damaged() const { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }
};

class sqlite_db {
 public:
  // Opens (creating) the database file; `read_only` opens without creating.
  sqlite_db(const std::string& path, bool read_only);
  ~sqlite_db();
  sqlite_db(const sqlite_db&) = delete;
  sqlite_db& operator=(const sqlite_db&) = delete;

  sqlite3* get() const { return db_; }
  // Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT).
  void exec(const char* sql);
  int64_t last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_ = nullptr;
};

class sqlite_stmt {
 public:
  sqlite_stmt(const sqlite_db& db, std::string_view sql);
  ~sqlite_stmt();
  sqlite_stmt(const sqlite_stmt&) = delete;
  sqlite_stmt& operator=(const sqlite_stmt&) = delete;

  // Parameters count from 1, as in SQLite.
  sqlite_stmt& bind(int index, int64_t value);
  sqlite_stmt& bind(int index, double value);
  sqlite_stmt& bind(int index, std::string_view text);
  sqlite_stmt& bind_blob(int index, std::string_view bytes);  // never NULL, even when empty
  sqlite_stmt& bind_null(int index);
  // By name (":path"): a name the statement does not have is an error, so a
  // statement and its binder cannot drift apart unnoticed.
  template <class Value>
  sqlite_stmt& bind(const char* name, const Value& value) {
    return bind(parameter(name), value);
  }
  sqlite_stmt& bind(const char* name, const std::optional<std::string>& text);
  sqlite_stmt& bind(const char* name, const std::optional<double>& value);  // NULL when empty
  sqlite_stmt& bind_blob(const char* name, std::string_view bytes) {
    return bind_blob(parameter(name), bytes);
  }

  // One step: true while a row is there.
  bool step();
  // Resets for the next run and clears the bindings.
  void reset();

  int64_t int_at(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real_at(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text_at(int column) const;
  bool null_at(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  int parameter(const char* name) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Interrupts what runs on `db` (its step then throws an interrupted()
// sqlite_error) once it has run about `instructions` virtual machine
// instructions, until this ends: a bound on a query plan that may be slow.
class sqlite_instruction_budget {
 public:
  sqlite_instruction_budget(sqlite_db& db, int64_t instructions);
  ~sqlite_instruction_budget();
  sqlite_instruction_budget(const sqlite_instruction_budget&) = delete;
  sqlite_instruction_budget& operator=(const sqlite_instruction_budget&) = delete;

 private:
  static int on_progress(void* self);
  sqlite_db& db_;
  int64_t calls_left_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class sqlite_transaction {
 public:
  explicit sqlite_transaction(sqlite_db& db);
  ~sqlite_transaction();
  sqlite_transaction(const sqlite_transaction&) = delete;
  sqlite_transaction& operator=(const sqlite_transaction&) = delete;
  void commit();

 private:
  sqlite_db& db_;
  bool open_ = true;
};

}  // namespace tamsel::player
