// A Qt 5 GL window as Qt programs make one (QOpenGLWindow, Qt's own GL
// context on its EGL integration for X11): each frame cleared to a colour
// of its own, resized by itself halfway, closed after its last frame.  It
// prints the GL Qt got, and each size it drew at.
#include <QtGui/QGuiApplication>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtGui/QOpenGLWindow>

#include <cstdio>

namespace {

constexpr int kFrames = 10;

class Window : public QOpenGLWindow {
public:
    int frames = 0;

protected:
    void initializeGL() override {
        QOpenGLFunctions *gl = context()->functions();
        std::printf("qt gl: %s %s\n", context()->isOpenGLES() ? "GLES" : "desktop",
                    reinterpret_cast<const char *>(gl->glGetString(GL_VERSION)));
    }
    void paintGL() override {
        QOpenGLFunctions *gl = context()->functions();
        const float shade = float(frames % 5) / 5;
        gl->glClearColor(0.9f, shade, 1 - shade, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
    }
    void resizeGL(int width, int height) override { std::printf("qt size: %dx%d\n", width, height); }
};

}  // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    Window window;
    window.setTitle("orb qt window");
    window.resize(240, 160);
    QObject::connect(&window, &QOpenGLWindow::frameSwapped, [&] {
        if (++window.frames == kFrames / 2) window.resize(320, 200);
        if (window.frames == kFrames) {
            window.close();
        } else {
            window.update();
        }
    });
    window.show();
    const int status = app.exec();
    std::printf("qt frames: %d\n", window.frames);
    return status;
}
