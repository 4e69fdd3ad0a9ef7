/* Stands in for the driver's EGL library in the loading tests: the tests
 * look this function up to tell the file apart from any other "libEGL.so". */
int orb_egl_stand_in(void) { return 0x0E61; }
