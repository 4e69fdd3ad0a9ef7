/* A stand-in for the driver's EGL library, which the backend loads by the
 * name "libEGL.so"; the demo needs nothing from it. */
int orb_demo_egl_stand_in(void) { return 0; }
