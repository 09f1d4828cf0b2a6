// A shared object that loads but exports no `app`.
extern "C" __attribute__((visibility("default"))) int not_the_app() {
  return 1;
}
