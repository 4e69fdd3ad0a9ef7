/* The platform headers compile as C, with their layout checks, on every
 * target. */
#include "kw_display.h"
#include "kw_hal.h"
