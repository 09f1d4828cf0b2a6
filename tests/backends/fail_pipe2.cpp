// Not a backend: a library the end-to-end tests preload (LD_PRELOAD) into
// the launcher so that pipe2 fails as it does when the process is out of
// descriptors, to show what the launcher does without its wake-up pipe.
#include <unistd.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) int pipe2(int*, int) {
  errno = EMFILE;
  return -1;
}
