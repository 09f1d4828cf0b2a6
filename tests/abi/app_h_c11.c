/* The backend ABI as a C backend sees it: include/tamsel/app.h compiled as
 * strict C11 (-std=c11 -pedantic -Werror), every struct of it used, and
 * TAMSEL_STRUCT_HAS checked on structs as an older launcher gives them. */
#include <stdio.h>
#include <string.h>

#include "tamsel/app.h"

/* Count of failed checks, which decides the exit status; its address is also the non-null starting
   value of state, so the check after open proves that open wrote NULL through the pointer. */
static int failures = 0;

/* Records a failure and carries on, so every check runs and each failure is reported. */
static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

static void log_nothing(const tamsel_host* host, tamsel_log_level level, const char* message) {
  (void)host;
  (void)level;
  (void)message;
}

static int open_nothing(const tamsel_host* host, void** state, char* error, size_t error_size) {
  (void)host;
  (void)error;
  (void)error_size;
  *state = NULL;
  return 1;
}

static int answer_nothing(void* state, const tamsel_request* request, tamsel_response* response,
                          const tamsel_response_api* api) {
  (void)state;
  (void)request;
  /* Returns what the API's set_status returns; with the stub below, 204 is accepted, so handle
     yields 1. */
  return api->set_status(response, 204);
}

static int set_status(tamsel_response* response, int status) {
  (void)response;
  /* The stub accepts only statuses from 200 to 599. */
  return status >= 200 && status <= 599;
}

static int add_header(tamsel_response* response, tamsel_str name, tamsel_str value) {
  (void)response;
  /* The stub accepts a header only with a non-empty name and non-null value data. */
  return name.size > 0 && value.data != NULL;
}

static int set_body(tamsel_response* response, tamsel_str content_type, tamsel_str data) {
  (void)response;
  (void)content_type;
  (void)data;
  return 1;
}

static int set_body_fd(tamsel_response* response, tamsel_str content_type, int fd) {
  (void)response;
  (void)content_type;
  return fd >= 0;
}

int main(void) {
  /* The fields are initialised by position, so the order abi, name, open, handle must match
     tamsel_app. */
  static const tamsel_app backend = {TAMSEL_ABI_VERSION, "C11 backend", open_nothing,
                                     answer_nothing};
  const tamsel_version version = backend.abi;
  const tamsel_str dir = {"/pkg", 4};
  const tamsel_header header = {{"Host", 4}, {"127.0.0.1:8080", 14}};
  /* The first member is the table's own size, which TAMSEL_STRUCT_HAS compares against. */
  const tamsel_response_api api = {sizeof(tamsel_response_api), set_status, add_header, set_body,
                                   set_body_fd};
  tamsel_host host;
  tamsel_request request;
  void* state = &failures;

  expect(version.major == TAMSEL_ABI_MAJOR && version.minor == TAMSEL_ABI_MINOR,
         "TAMSEL_ABI_VERSION initialises a tamsel_version");

  /* Zeroing first leaves every field not set below at zero, origin included. */
  memset(&host, 0, sizeof host);
  host.struct_size = sizeof host;
  host.package_dir = dir;
  host.search_path = &dir;
  host.search_path_count = 1;
  host.log = log_nothing;
  host.log(&host, TAMSEL_LOG_ERROR, "nothing");
  expect(TAMSEL_STRUCT_HAS(tamsel_host, &host, origin), "a whole host has the origin");
  /* A 1.0 launcher's host ends before the origin. */
  host.struct_size = (uint32_t)offsetof(tamsel_host, origin);
  expect(TAMSEL_STRUCT_HAS(tamsel_host, &host, log), "a 1.0 host has the log function");
  expect(!TAMSEL_STRUCT_HAS(tamsel_host, &host, origin), "a 1.0 host has no origin");

  memset(&request, 0, sizeof request);
  request.struct_size = sizeof request;
  request.method = dir;
  request.headers = &header;
  request.header_count = 1;
  expect(TAMSEL_STRUCT_HAS(tamsel_request, &request, raw_path), "a whole request has raw_path");
  /* A size equal to raw_path's offset still covers every field before it, such as peer. */
  request.struct_size = (uint32_t)offsetof(tamsel_request, raw_path);
  expect(TAMSEL_STRUCT_HAS(tamsel_request, &request, peer), "a 1.0 request has the peer");
  expect(!TAMSEL_STRUCT_HAS(tamsel_request, &request, raw_path), "a 1.0 request has no raw_path");
  /* A size that cuts a field in two does not cover it. */
  request.struct_size =
      (uint32_t)(offsetof(tamsel_request, raw_path) + sizeof request.raw_path - 1);
  /* One byte short of raw_path's end, so the macro must check the field's whole extent, not only
     where it starts. */
  expect(!TAMSEL_STRUCT_HAS(tamsel_request, &request, raw_path), "half a raw_path is none");

  /* A NULL error buffer of size 0 works here only because open_nothing never writes to it. */
  expect(backend.open(&host, &state, NULL, 0) == 1 && state == NULL, "open is callable");
  /* The NULL response reaches only the stub set_status, which ignores it. */
  expect(backend.handle(state, &request, NULL, &api) == 1, "handle is callable");
  expect(TAMSEL_STRUCT_HAS(tamsel_response_api, &api, set_body_fd), "the API has set_body_fd");
  return failures == 0 ? 0 : 1;
}
