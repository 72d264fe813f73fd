/* Preloaded into the application by the attack test on web data of earlier
 * runs: the web engine starts its removal of stored web data only after
 * GLIMWADE_TEST_CLEAR_AFTER_MS milliseconds of the main loop, as on a machine
 * so busy that the removal ends long after the first page could load. A page
 * that loads before the removal has ended then meets what an earlier run
 * left. */
/* The web engine and GLib are the application module's own libraries
 * (loaded local to it), so their functions are looked up in them by name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

typedef void (*clear_fn)(void*, int, int64_t, void*, void*, void*);
typedef unsigned (*timeout_add_fn)(unsigned, int (*)(void*), void*);

struct Clear {
  void* manager;
  int types;
  int64_t span;
  void* cancellable;
  void* callback;
  void* data;
};

static int start_clear(void* arg) {
  struct Clear* c = arg;
  void* webkit = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_NOLOAD);
  clear_fn real = webkit ? (clear_fn)dlsym(webkit, "webkit_website_data_manager_clear") : NULL;
  if (!real) abort();
  real(c->manager, c->types, c->span, c->cancellable, c->callback, c->data);
  free(c);
  return 0; /* G_SOURCE_REMOVE */
}

void webkit_website_data_manager_clear(void* manager, int types, int64_t span, void* cancellable, void* callback,
                                       void* data) {
  const char* after = getenv("GLIMWADE_TEST_CLEAR_AFTER_MS");
  struct Clear* c = malloc(sizeof *c);
  c->manager = manager;
  c->types = types;
  c->span = span;
  c->cancellable = cancellable;
  c->callback = callback;
  c->data = data;
  void* glib = dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
  timeout_add_fn timeout_add = glib ? (timeout_add_fn)dlsym(glib, "g_timeout_add") : NULL;
  if (!timeout_add) abort();
  timeout_add(after ? (unsigned)atoi(after) : 0, start_clear, c);
}
