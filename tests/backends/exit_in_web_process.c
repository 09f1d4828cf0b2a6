/* Not a backend: a library the window tests preload (LD_PRELOAD) into the
 * launcher, whose children inherit it. A process of WebKit's web process
 * program ends 300 ms after it started, as a web process that crashes once it
 * is up; every other program runs as usual. (One that ends at once is no
 * crash WebKit survives: the program that started it aborts.) */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* end_later(void* unused) {
  (void)unused;
  const struct timespec lifetime = {0, 300 * 1000 * 1000};
  nanosleep(&lifetime, NULL);
  _exit(70);
}

__attribute__((constructor)) static void end_a_web_process(void) {
  if (strcmp(program_invocation_short_name, "WebKitWebProcess") != 0) return;
  pthread_t thread;
  if (pthread_create(&thread, NULL, end_later, NULL) == 0) pthread_detach(thread);
}
