/* A dynamically linked C hello world: what starting any program costs here,
   for scale beside the endpoint's start (tools/start-cost). */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
