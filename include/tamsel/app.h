/*
 * The Tamsel backend ABI: what a backend's `main.so` exports and what the
 * launcher gives it.
 *
 * A backend is a shared object that exports one data symbol, `app`, which
 * this header declares (exported, with C linkage). Define it, in C or C++,
 * after including this header:
 *
 *     const tamsel_app app = {TAMSEL_ABI_VERSION, "my backend", my_open, my_handle};
 *
 * The declaration gives the definition C linkage and default visibility, so
 * the symbol is exported even from a C++ file (where a namespace-scope const
 * would otherwise have internal linkage) and even with -fvisibility=hidden.
 * The launcher opens the backend with dlopen(RTLD_NOW | RTLD_LOCAL), checks
 * `app.abi` against the major version it speaks, calls `open` once, and then
 * serves HTTP requests by calling `handle` from its server threads.
 *
 * Rules that hold for the whole ABI:
 *  - It is plain C: a backend may be written in C, C++ or anything with a C FFI,
 *    and no C++ library has to match between launcher and backend.
 *  - Every struct begins with a version or size field and only ever grows at
 *    its end. A reader checks the size before touching a field added later
 *    (TAMSEL_STRUCT_HAS).
 *  - No exception may leave a backend function. (The launcher still catches
 *    whatever a C++ backend throws, and turns it into a failed `open` or a 500,
 *    but that is a safety net, not part of the contract.)
 *  - Strings are pointer-and-length pairs (`tamsel_str`), not necessarily
 *    NUL-terminated, valid only for the duration of the call that gave them.
 *  - A backend's GET and HEAD change nothing: a GET from any site is served.
 *
 * The server's request policy and limits, what it refuses before `handle`
 * and why: docs/backend-guide.md ("Who may talk to the server", "Limits").
 */
#ifndef TAMSEL_APP_H
#define TAMSEL_APP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI version this header describes. A launcher refuses an `app` whose
 * major version differs from its own; minor versions only add fields at the
 * end of structs and functions at the end of function tables. */
#define TAMSEL_ABI_MAJOR 1u
#define TAMSEL_ABI_MINOR 2u

/* The initialiser of `tamsel_app.abi`: the version this header describes. */
#define TAMSEL_ABI_VERSION \
  { TAMSEL_ABI_MAJOR, TAMSEL_ABI_MINOR }

/* Marks a symbol that the backend's shared object exports. */
#define TAMSEL_EXPORT __attribute__((visibility("default")))

/* Whether the struct at `ptr`, of type `type` and beginning with a
 * `struct_size`, reaches to the end of `member`. A peer built against an older
 * header gives a shorter struct; a field past its size is not there to read:
 *
 *     if (TAMSEL_STRUCT_HAS(tamsel_request, request, raw_path)) ...
 */
#define TAMSEL_STRUCT_HAS(type, ptr, member) \
  ((ptr)->struct_size >= offsetof(type, member) + sizeof((ptr)->member))

typedef struct tamsel_str {
  const char* data; /* may be NULL when size is 0 */
  size_t size;
} tamsel_str;

typedef struct tamsel_header {
  tamsel_str name; /* as the client sent it; compare case-insensitively */
  tamsel_str value;
} tamsel_header;

/* Severity of a log message. The launcher prints messages at or above its
 * threshold (warning) on standard error and drops the rest. */
typedef enum tamsel_log_level {
  TAMSEL_LOG_DEBUG = 0,
  TAMSEL_LOG_INFO = 1,
  TAMSEL_LOG_WARNING = 2,
  TAMSEL_LOG_ERROR = 3
} tamsel_log_level;

/* What the launcher gives the backend at `open`. Owned by the launcher; valid,
 * unchanged, for the life of the process, so the backend may keep the pointer. */
typedef struct tamsel_host {
  uint32_t struct_size; /* sizeof(tamsel_host) as the launcher knows it */
  /* Absolute path of the package directory `main.so` was loaded from. */
  tamsel_str package_dir;
  /* The backend search path, in order: absolute directories, the install root
   * first. A backend that loads further modules looks for them here. */
  const tamsel_str* search_path;
  size_t search_path_count;
  /* Writes one message through the launcher's log threshold. Thread-safe;
   * `message` is a NUL-terminated string without a trailing line break. */
  void (*log)(const struct tamsel_host* host, tamsel_log_level level, const char* message);
  /* Since 1.1 (TAMSEL_STRUCT_HAS). The origin the player is served on,
   * "http://127.0.0.1:PORT", without a trailing slash: for absolute URLs, and
   * for a backend that checks an Origin header itself. */
  tamsel_str origin;
  /* Since 1.2 (check struct_size). Brings the player's window to the front,
   * as a desktop's "raise" does (D-Bus MPRIS Raise). Returns 1 when a window
   * was there to raise, 0 when the player is not shown in a window of the
   * launcher's (the browser fallback, or not yet): then it does nothing. Any
   * thread; returns at once, the window comes forward on its own thread. */
  int (*present_window)(const struct tamsel_host* host);
  /* Since 1.2. 1 while the player is shown in a window of the launcher's,
   * else 0: what a backend tells desktop clients about raising it. Any
   * thread. */
  int (*has_window)(const struct tamsel_host* host);
} tamsel_host;

/* One HTTP request, read whole. Owned by the launcher; valid during `handle`. */
typedef struct tamsel_request {
  uint32_t struct_size;
  tamsel_str method; /* "GET", "HEAD", "POST", ... */
  /* Without the query, dot-segments removed ("/a/./b/../c" is "/c"; "%2E"
   * counts as a dot), then percent-decoded: "/covers/a b.jpg". Never holds a
   * NUL, CR, LF or a "." or ".." segment, never climbs above "/". "%2F" is
   * decoded to '/' like any other escape, so a backend that maps paths to
   * files sees the path it would walk; a "%2F" that would make a ".."
   * segment is refused with 400. A backend that must tell "a%2Fb" from "a/b"
   * reads `raw_path`. An absolute-form target ("http://127.0.0.1:PORT/x",
   * accepted for the player's own origin only) arrives as its path ("/x");
   * "OPTIONS *" arrives as the path "*". */
  tamsel_str path;
  tamsel_str query; /* raw, without the '?': "q=a%20b&page=2"; empty if none */
  const tamsel_header* headers;
  size_t header_count;
  tamsel_str body; /* the whole body; larger bodies get 413 before `handle` */
  tamsel_str peer; /* the client's address, "127.0.0.1:54321" */
  /* Since 1.1. The path as the client sent it, still percent-encoded, with
   * dot-segments removed and without the query: "/covers/a%20b.jpg". Check
   * that the struct has it (TAMSEL_STRUCT_HAS) before reading it. */
  tamsel_str raw_path;
} tamsel_request;

/* The response being built. Opaque; only the response API touches it. */
typedef struct tamsel_response tamsel_response;

/* Host functions that fill a response. Each returns 1 on success and 0 when it
 * refused the call (the response is then unchanged). Call them only on the
 * thread running `handle`, only during that call. */
typedef struct tamsel_response_api {
  uint32_t struct_size;
  /* Status code, 200 to 599 (an informational 1xx status is no reply and
   * is refused). A handler that sets a body but no status answers 200. */
  int (*set_status)(tamsel_response* response, int status);
  /* Adds a header. Refused when the name is empty or holds anything but
   * token characters, or when the value holds CR, LF or NUL. "Content-Length"
   * is the server's own and refused too. Every reply carries
   * "X-Content-Type-Options: nosniff" unless the handler adds that header.
   * Keep a reply's own headers well within 4 KiB: that is the room the
   * server keeps for the reply's head. */
  int (*add_header)(tamsel_response* response, tamsel_str name, tamsel_str value);
  /* A body copied from memory; `data` may be freed once this returns.
   * Exactly one Content-Type goes out: `content_type` when it is not empty
   * (a "Content-Type" added with add_header is then dropped), else the last
   * "Content-Type" added with add_header. The same holds for set_body_fd. */
  int (*set_body)(tamsel_response* response, tamsel_str content_type, tamsel_str data);
  /* A body read from an open regular file. The server takes ownership of `fd`
   * (it closes it, also when the call is refused) and sends the file's bytes
   * itself, zero-copy, after `handle` has returned; the backend must not
   * touch `fd` again. With status 200 (or none) the server answers for the
   * file: it sends ETag, Last-Modified and Accept-Ranges (replacing the
   * handler's own headers of those names and Content-Range), serves one byte
   * range with 206 (several ranges get the whole file), 416 for a range past
   * the end, 304 for If-None-Match / If-Modified-Since, 412 for If-Match /
   * If-Unmodified-Since, and honours If-Range. With any other status the
   * whole file is sent as it is. */
  int (*set_body_fd)(tamsel_response* response, tamsel_str content_type, int fd);
} tamsel_response_api;

typedef struct tamsel_version {
  uint32_t major;
  uint32_t minor;
} tamsel_version;

/* The backend's application: the data symbol `app` of `main.so`. */
typedef struct tamsel_app {
  tamsel_version abi; /* TAMSEL_ABI_VERSION */
  const char* name;   /* human-readable, for error messages */

  /* Called once, on the main thread, before any request. Sets `*state` to
   * whatever `handle` needs (may stay NULL). On failure returns 0 and writes a
   * NUL-terminated reason of at most `error_size` bytes into `error`.
   * The backend owns `*state`; the launcher never frees it. */
  int (*open)(const tamsel_host* host, void** state, char* error, size_t error_size);

  /* Called for each request on one of the server threads, concurrently with
   * other calls: it must be thread-safe. Fills `response` through `api` and
   * returns 1; returning 0 (or setting neither status nor body) answers 500.
   * The handler may block; other requests are served meanwhile. */
  int (*handle)(void* state, const tamsel_request* request, tamsel_response* response,
                const tamsel_response_api* api);
} tamsel_app;

/* The backend's one export; the backend defines it. */
TAMSEL_EXPORT extern const tamsel_app app;

#ifdef __cplusplus
}
#endif

#endif /* TAMSEL_APP_H */
