/*
 * Wraps SQLite in RAII types: sqlite_db owns a connection, and sqlite_stmt prepares against that
 * connection's raw handle to bind, step and read columns. Every failing result becomes an
 * sqlite_error; errors from open, exec, prepare and step carry the extended code.
 * sqlite_instruction_budget installs a progress handler that counts down and interrupts, and
 * sqlite_transaction wraps BEGIN IMMEDIATE with a rollback in its destructor unless commit
 * succeeded. A statement keeps the raw handle, so its connection must outlive it.
 */
#include "index/sqlite.h"

namespace tamsel::player {

sqlite_db::sqlite_db(const std::string& path, bool read_only) {
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle holding the message, which must be closed; without a
    // handle only the result code's generic text is available.
    std::string message = path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw sqlite_error(message, rc);
  }
  // Readers never wait for the scanner in WAL mode, but checkpoints and a
  // second writer (another player on the same index) can hold a lock briefly.
  sqlite3_busy_timeout(db_, 5000);
  // Extended codes let sqlite_error::code carry the detailed result, whose low byte interrupted()
  // and damaged() test.
  sqlite3_extended_result_codes(db_, 1);
}

sqlite_db::~sqlite_db() {
  sqlite3_close_v2(db_);
}

void sqlite_db::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw sqlite_error(text, sqlite3_extended_errcode(db_));
  }
}

sqlite_stmt::sqlite_stmt(const sqlite_db& db, std::string_view sql) : db_(db.get()) {
  // PERSISTENT tells SQLite the statement will be run many times, as the writer's cached
  // statements are.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt_, nullptr) != SQLITE_OK) {
    throw sqlite_error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  }
}

sqlite_stmt::~sqlite_stmt() {
  sqlite3_finalize(stmt_);
}

sqlite_stmt& sqlite_stmt::bind(int index, int64_t value) {
  // Bind failures carry the default SQLITE_ERROR code, not the connection's extended one.
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw sqlite_error(sqlite3_errmsg(db_));
  return *this;
}

sqlite_stmt& sqlite_stmt::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
    throw sqlite_error(sqlite3_errmsg(db_));
  }
  return *this;
}

sqlite_stmt& sqlite_stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may point into a temporary.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    throw sqlite_error(sqlite3_errmsg(db_));
  }
  return *this;
}

sqlite_stmt& sqlite_stmt::bind_blob(int index, std::string_view bytes) {
  static const char kEmpty = 0;  // a NULL pointer would bind NULL
  if (sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    throw sqlite_error(sqlite3_errmsg(db_));
  }
  return *this;
}

sqlite_stmt& sqlite_stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw sqlite_error(sqlite3_errmsg(db_));
  return *this;
}

sqlite_stmt& sqlite_stmt::bind(const char* name, const std::optional<std::string>& text) {
  return text ? bind(parameter(name), std::string_view(*text)) : bind_null(parameter(name));
}

sqlite_stmt& sqlite_stmt::bind(const char* name, const std::optional<double>& value) {
  return value ? bind(parameter(name), *value) : bind_null(parameter(name));
}

int sqlite_stmt::parameter(const char* name) const {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  // SQLite returns 0 for a name the statement does not contain.
  if (index == 0)
    throw sqlite_error(std::string("no parameter ") + name + " in " + sqlite3_sql(stmt_));
  return index;
}

bool sqlite_stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Message and code are read before the reset, which may set the connection's error state anew.
  std::string message = sqlite3_errmsg(db_);
  const int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw sqlite_error(message, code);
}

void sqlite_stmt::reset() {
  sqlite3_reset(stmt_);
  // Clearing sets every parameter back to NULL, so a run that binds fewer parameters does not
  // reuse the previous run's values.
  sqlite3_clear_bindings(stmt_);
}

std::string sqlite_stmt::text_at(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column reads as "".
  if (text == nullptr) return "";
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

namespace {
// The progress handler runs every this many instructions.
constexpr int kInstructionsPerCall = 1000;
}  // namespace

sqlite_instruction_budget::sqlite_instruction_budget(sqlite_db& db, int64_t instructions)
    : db_(db), calls_left_(instructions / kInstructionsPerCall + 1) {
  sqlite3_progress_handler(db_.get(), kInstructionsPerCall, &on_progress, this);
}

sqlite_instruction_budget::~sqlite_instruction_budget() {
  // A connection has one progress handler, so this removes whatever handler is set; one budget per
  // connection at a time.
  sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr);
}

int sqlite_instruction_budget::on_progress(void* self) {
  auto* budget = static_cast<sqlite_instruction_budget*>(self);
  // A nonzero return makes SQLite stop the running statement with SQLITE_INTERRUPT.
  return --budget->calls_left_ < 0 ? 1 : 0;
}

sqlite_transaction::sqlite_transaction(sqlite_db& db) : db_(db) {
  // IMMEDIATE takes the write lock at BEGIN, so a second writer waits here under the busy timeout
  // instead of failing later while upgrading a read lock.
  db_.exec("BEGIN IMMEDIATE");
}

sqlite_transaction::~sqlite_transaction() {
  // A destructor must not throw, so the result of ROLLBACK is ignored.
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void sqlite_transaction::commit() {
  db_.exec("COMMIT");
  // Cleared only after COMMIT succeeded: if COMMIT throws, the destructor still rolls back.
  open_ = false;
}

}  // namespace tamsel::player
