/* The browser of the benchmark: does nothing and ends, or, built with HOLD, waits until it is
 * killed, so that the launcher's memory can be read while its browser runs. Linked statically so
 * that its own start costs as little as possible. */
#include <unistd.h>

int main(void)
{
#ifdef HOLD
    for (;;) {
        pause();
    }
#endif
    return 0;
}
