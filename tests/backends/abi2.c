/* A backend of a later, unknown ABI major version, 2: the launcher must
 * refuse it by its version alone, before calling anything of it. Written in
 * C, as a backend may be. */
#include "tamsel/app.h"

static int never_open(const tamsel_host* host, void** state, char* error, size_t error_size) {
  (void)host;
  (void)state;
  (void)error;
  (void)error_size;
  return 0;
}

static int never_handle(void* state, const tamsel_request* request, tamsel_response* response,
                        const tamsel_response_api* api) {
  (void)state;
  (void)request;
  (void)response;
  (void)api;
  return 0;
}

const tamsel_app app = {
    {2, TAMSEL_ABI_MINOR}, "Tamsel test backend of ABI 2", never_open, never_handle};
