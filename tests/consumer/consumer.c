/* A program of an integrator's: built against the installed libORB_egl
 * (its headers, and the library through pkg-config or find_package) and
 * run, it calls into the library and gets the statuses the reference gives
 * for calls without a display. */
#include <kw_os.h>
#include <stdio.h>

int main(void) {
    int context = 0;
    kweSTATUS created = kwoOS_CreateContext(NULL, &context);
    kweSTATUS valid = kwoOS_IsValidDisplay(NULL);
    if (created != kwvSTATUS_INVALID_ARGUMENT || valid != kwvSTATUS_INVALID_ARGUMENT) {
        fprintf(stderr, "consumer: kwoOS_CreateContext gave %d, kwoOS_IsValidDisplay gave %d; expected %d\n",
                (int)created, (int)valid, (int)kwvSTATUS_INVALID_ARGUMENT);
        return 1;
    }
    return 0;
}
