/* Starts a Python stand-in inside a root that holds no shared library where a program would look for
 * one: the interpreter and its libraries are bind-mounted read-only under /.standin, and this launcher,
 * linked statically, runs them through the dynamic loader by path. The stand-in is the script
 * /.standin/scripts/NAME, NAME being the name this launcher was started as (syft, falco, taskset...).
 * LOADER, LIBRARY_PATH, PYTHON and PYTHON_HOME are given when it is compiled. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  char script[4096];
  snprintf(script, sizeof script, "/.standin/scripts/%s", name);
  char** args = calloc((size_t)argc + 6, sizeof *args);
  if (args == NULL) return 127;
  int n = 0;
  args[n++] = (char*)LOADER;
  args[n++] = (char*)"--library-path";
  args[n++] = (char*)LIBRARY_PATH;
  args[n++] = (char*)PYTHON;
  args[n++] = script;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  setenv("PYTHONHOME", PYTHON_HOME, 1);
  execv(LOADER, args);
  perror(LOADER);
  return 127;
}
