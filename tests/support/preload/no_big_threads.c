/* Preloaded into the application by a start-up test: refuses every thread
 * asked for with a stack of 8 MiB or more, as the system does when it has no
 * room left, so the start's answer to that can be seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  size_t size = 0;
  if (attr && pthread_attr_getstacksize(attr, &size) == 0 && size >= 8u * 1024 * 1024) return EAGAIN;
  create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
