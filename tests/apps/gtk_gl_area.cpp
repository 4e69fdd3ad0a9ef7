// A GTK 4 GL area as GTK programs make one (GtkGLArea, GDK's GL context on
// its EGL support for X11, which picks desktop GL or GLES itself unless
// GDK_DEBUG=gl-gles says GLES; then `--es` asks the area for GLES too): each
// frame cleared to a colour of its own, the window resized by itself
// halfway and closed after its last frame.  It prints the GL GDK chose, and
// how many frames it drew.
#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFrames = 10;

struct Run {
    bool es = false;
    GtkWidget *window = nullptr;
    int frames = 0;
};

void Realised(GtkGLArea *area, gpointer) {
    gtk_gl_area_make_current(area);
    GdkGLContext *context = gtk_gl_area_get_context(area);
    if (!context) {
        std::printf("gtk gl: none (%s)\n", gtk_gl_area_get_error(area) ? gtk_gl_area_get_error(area)->message : "");
        return;
    }
    std::printf("gtk gl: %s %s\n", gdk_gl_context_get_use_es(context) ? "GLES" : "desktop",
                reinterpret_cast<const char *>(glGetString(GL_VERSION)));
}

gboolean Render(GtkGLArea *, GdkGLContext *, gpointer data) {
    auto *run = static_cast<Run *>(data);
    const float shade = float(run->frames++ % 5) / 5;
    glClearColor(shade, 0.8f, 1 - shade, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return TRUE;
}

// A frame of the area asked for at each tick of the window's clock.
gboolean Tick(GtkWidget *area, GdkFrameClock *, gpointer data) {
    auto *run = static_cast<Run *>(data);
    if (run->frames == kFrames / 2) gtk_window_set_default_size(GTK_WINDOW(run->window), 320, 200);
    if (run->frames >= kFrames) {
        gtk_window_close(GTK_WINDOW(run->window));
        return G_SOURCE_REMOVE;
    }
    gtk_gl_area_queue_render(GTK_GL_AREA(area));
    return G_SOURCE_CONTINUE;
}

void Activate(GtkApplication *app, gpointer data) {
    auto *run = static_cast<Run *>(data);
    run->window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(run->window), "orb gtk gl area");
    gtk_window_set_default_size(GTK_WINDOW(run->window), 240, 160);
    GtkWidget *area = gtk_gl_area_new();
    gtk_gl_area_set_use_es(GTK_GL_AREA(area), run->es);
    g_signal_connect(area, "realize", G_CALLBACK(Realised), nullptr);
    g_signal_connect(area, "render", G_CALLBACK(Render), run);
    gtk_widget_add_tick_callback(area, Tick, run, nullptr);
    gtk_window_set_child(GTK_WINDOW(run->window), area);
    gtk_window_present(GTK_WINDOW(run->window));
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    run.es = argc > 1 && std::strcmp(argv[1], "--es") == 0;
    GtkApplication *app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(Activate), &run);
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    std::printf("gtk frames: %d\n", run.frames);
    return status;
}
