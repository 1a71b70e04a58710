/* A name table for feeds run under LD_PRELOAD: getaddrinfo answers names ending
 * in ".korvane.test" from the file named by KORVANE_FAKE_HOSTS and passes every
 * other name to the system.
 *
 * Each line of the file is "name address,address,...". The n-th lookup of a
 * name (counted in this process, from 0) takes the n-th line of that name, and
 * the last line once they run out, so a test can script what successive
 * lookups find, as a round-robin DNS would. Addresses of another family than
 * the lookup asks for are left out.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int lookups;

static getaddrinfo_fn real_getaddrinfo(void) {
  static getaddrinfo_fn fn;
  if (fn == NULL) fn = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return fn;
}

static int is_table_name(const char* node) {
  static const char suffix[] = ".korvane.test";
  size_t n = strlen(node), s = sizeof suffix - 1;
  return n >= s && strcmp(node + n - s, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  const char* path = getenv("KORVANE_FAKE_HOSTS");
  if (node == NULL || path == NULL || !is_table_name(node)) return real_getaddrinfo()(node, service, hints, res);

  pthread_mutex_lock(&lock);
  int turn = lookups++;
  pthread_mutex_unlock(&lock);

  char line[1024], name[256], addresses[768], answer[768] = "";
  FILE* file = fopen(path, "r");
  if (file == NULL) return EAI_FAIL;
  for (int seen = 0; fgets(line, sizeof line, file) != NULL;) {
    if (sscanf(line, "%255s %767s", name, addresses) == 2 && strcmp(name, node) == 0) {
      strcpy(answer, addresses);
      if (seen++ == turn) break;
    }
  }
  fclose(file);
  if (answer[0] == '\0') return EAI_NONAME;

  *res = NULL;
  struct addrinfo** tail = res;
  char* save = NULL;
  for (char* address = strtok_r(answer, ",", &save); address != NULL; address = strtok_r(NULL, ",", &save)) {
    struct addrinfo numeric;
    memset(&numeric, 0, sizeof numeric);
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = hints != NULL ? hints->ai_family : AF_UNSPEC;
    numeric.ai_socktype = hints != NULL ? hints->ai_socktype : 0;
    numeric.ai_protocol = hints != NULL ? hints->ai_protocol : 0;
    struct addrinfo* entry = NULL;
    int rc = real_getaddrinfo()(address, service, &numeric, &entry);
    if (rc == EAI_FAMILY || rc == EAI_ADDRFAMILY || rc == EAI_NONAME) continue;  /* the other family */
    if (rc != 0) {
      if (*res != NULL) freeaddrinfo(*res);
      *res = NULL;
      return rc;
    }
    *tail = entry;
    while (*tail != NULL) tail = &(*tail)->ai_next;
  }
  return 0;
}
