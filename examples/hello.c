/* A first program against libORB_egl, calling it in the order the EGL
 * library does: open the X display, bring its DRI connection up, make a
 * window, register a context and the window's drawable, and bind them; then
 * tear everything down in the reverse order.  It says what the display is
 * and whether direct rendering works, and exits 0 when it does. */
#include <kw_os.h>
#include <stdio.h>

static int failed(const char *call, kweSTATUS status) {
    fprintf(stderr, "hello: %s answered %d\n", call, (int)status);
    return 1;
}

int main(void) {
    HALNativeDisplayType display = NULL;
    kweSTATUS status = kwoOS_GetDisplay(&display, NULL);
    if (kwmIS_ERROR(status)) return failed("kwoOS_GetDisplay (is DISPLAY set?)", status);

    halDISPLAY_INFO info = {0};
    status = kwoOS_GetDisplayInfoEx(display, 0, sizeof info, &info);
    if (kwmIS_ERROR(status)) return failed("kwoOS_GetDisplayInfoEx", status);
    printf("display %dx%d, %d bits per pixel\n", info.width, info.height, info.bitsPerPixel);

    kwtPOINTER local = NULL;
    status = kwoOS_InitLocalDisplayInfo(display, &local);
    if (kwmIS_ERROR(status)) return failed("kwoOS_InitLocalDisplayInfo", status);

    HALNativeWindowType window = 0;
    int context = 0; /* the EGL library's own record: its address is the key */
    int result = 0;
    if (kwmIS_ERROR(status = kwoOS_CreateWindow(display, -1, -1, 320, 240, &window))) {
        result = failed("kwoOS_CreateWindow", status);
    } else {
        kwoOS_ShowWindow(display, window);
        status = kwoOS_CreateContext(local, &context);
        if (kwmIS_ERROR(status)) {
            /* The library's log (ORB_EGL_LOG=info) says which step failed. */
            printf("no direct rendering: kwoOS_CreateContext answered %d\n", (int)status);
            result = 1;
        } else if (kwmIS_ERROR(status = kwoOS_CreateDrawable(local, window)) ||
                   kwmIS_ERROR(status = kwoOS_MakeCurrent(local, window, window, &context, NULL))) {
            result = failed("binding the window", status);
        } else {
            printf("window 0x%lx bound to a context: direct rendering works\n", (unsigned long)window);
        }
        kwoOS_DestroyDrawable(local, window);
        kwoOS_DestroyContext(local, &context);
        kwoOS_DestroyWindow(display, window);
    }
    kwoOS_DeinitLocalDisplayInfo(display, &local);
    kwoOS_DestroyDisplay(display);
    return result;
}
