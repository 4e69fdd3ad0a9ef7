// Loading the EGL library: the process is prepared (Xlib thread support,
// SIGINT and SIGQUIT caught) and the test's "libEGL.so" is loaded and
// unloaded through the software HAL, whose statuses come back unchanged.
#include <dlfcn.h>
#include <signal.h>

#include <sys/wait.h>

#include <atomic>

#include "child_process.h"
#include "emulated_platform.h"

#include <X11/Xlibint.h>

#include "egl_stand_in.h"
#include "kw_hal_user_dri.h"

// Xlib from 1.8 on makes itself thread-safe when it is loaded, so what a
// connection looks like afterwards cannot tell whether the backend asked for
// it.  The program's own definition comes first for the backend, which is
// linked into it; it counts the requests and hands them on to Xlib.
static std::atomic<int> initThreadsRequests{0};
extern "C" Status XInitThreads() {
    ++initThreadsRequests;
    static const auto xlib = reinterpret_cast<Status (*)()>(dlsym(RTLD_NEXT, "XInitThreads"));
    return xlib ? xlib() : 0;
}

namespace {

using orbemu::Calls;
using orbemu::Op;

// The handler of signal `number`.
void (*HandlerOf(int number))(int) {
    struct sigaction action {};
    EXPECT_EQ(sigaction(number, nullptr, &action), 0);
    return action.sa_handler;
}

void DefaultHandlers() {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
}

void ExpectHandlersInstalled() {
    EXPECT_NE(HandlerOf(SIGINT), SIG_DFL);
    EXPECT_NE(HandlerOf(SIGINT), SIG_IGN);
    EXPECT_EQ(HandlerOf(SIGQUIT), HandlerOf(SIGINT));
}

// Whether the process holds a library of this name (without loading one).
bool Loaded(const char *name) {
    void *h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

class LoadingTest : public EmulatedPlatformTest<LoadingTest> {
public:
    static emux::Config Platform() { return {}; }

protected:
    void SetUp() override {
        EmulatedPlatformTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StandInFirstOnLibraryPath()) << "run through ctest, which puts the test's libEGL.so first";
        DefaultHandlers();
    }
};

TEST_F(LoadingTest, PreparesTheProcessAndLoadsTheLibraryThroughTheHal) {
    const auto loads = Calls(Op::LoadLibrary), frees = Calls(Op::FreeLibrary);
    const int initThreads = initThreadsRequests.load();
    kwtHANDLE handle = nullptr;
    ASSERT_EQ(kwoOS_LoadEGLLibrary(&handle), kwvSTATUS_OK);
    ASSERT_TRUE(handle);
    EXPECT_EQ(Calls(Op::LoadLibrary), loads + 1);
    EXPECT_EQ(initThreadsRequests, initThreads + 1);
    auto standIn = reinterpret_cast<int (*)()>(dlsym(handle, kStandInSymbol));
    ASSERT_TRUE(standIn) << "the handle is not the test's libEGL.so";
    EXPECT_EQ(standIn(), kStandInValue);
    EXPECT_TRUE(Loaded("libEGL.so"));

    ExpectHandlersInstalled();
    // A connection opened now is one Xlib locks for its threads.
    Display *later = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->lock_fns);
    EXPECT_TRUE(later->lock);
    XCloseDisplay(later);

    EXPECT_EQ(kwoOS_FreeEGLLibrary(handle), kwvSTATUS_OK);
    EXPECT_EQ(Calls(Op::FreeLibrary), frees + 1);
    EXPECT_FALSE(Loaded("libEGL.so"));
}

TEST_F(LoadingTest, EveryLoadRepeatsTheSetUp) {
    kwtHANDLE first = nullptr, second = nullptr;
    const int initThreads = initThreadsRequests.load();
    ASSERT_EQ(kwoOS_LoadEGLLibrary(&first), kwvSTATUS_OK);
    DefaultHandlers();
    ASSERT_EQ(kwoOS_LoadEGLLibrary(&second), kwvSTATUS_OK);
    ExpectHandlersInstalled();
    EXPECT_EQ(initThreadsRequests, initThreads + 2);
    EXPECT_EQ(first, second) << "one library, loaded twice";
    EXPECT_EQ(kwoOS_FreeEGLLibrary(first), kwvSTATUS_OK);
    EXPECT_TRUE(Loaded("libEGL.so"));
    EXPECT_EQ(kwoOS_FreeEGLLibrary(second), kwvSTATUS_OK);
    EXPECT_FALSE(Loaded("libEGL.so"));
}

TEST_F(LoadingTest, TheHalsStatusesComeBackUnchanged) {
    for (kweSTATUS status : {kwvSTATUS_NOT_FOUND, kwvSTATUS_OUT_OF_RESOURCES, kwvSTATUS_INVALID_OBJECT, kwvSTATUS_SKIP}) {
        SCOPED_TRACE(status);
        DefaultHandlers();
        orbemu::FailNext(Op::LoadLibrary, status);
        int marker = 0;
        kwtHANDLE handle = &marker;
        EXPECT_EQ(kwoOS_LoadEGLLibrary(&handle), status);
        EXPECT_EQ(handle, &marker);
        EXPECT_FALSE(Loaded("libEGL.so"));
        if (kwmIS_ERROR(status)) {
            // Nothing loaded will be freed: the program's handlers are back.
            EXPECT_EQ(HandlerOf(SIGINT), SIG_DFL);
            EXPECT_EQ(HandlerOf(SIGQUIT), SIG_DFL);
        } else {
            ExpectHandlersInstalled();  // a success, which the caller frees
        }
    }

    kwtHANDLE handle = nullptr;
    ASSERT_EQ(kwoOS_LoadEGLLibrary(&handle), kwvSTATUS_OK);
    for (kweSTATUS status : {kwvSTATUS_INVALID_OBJECT, kwvSTATUS_SKIP}) {
        orbemu::FailNext(Op::FreeLibrary, status);
        EXPECT_EQ(kwoOS_FreeEGLLibrary(handle), status);
        EXPECT_TRUE(Loaded("libEGL.so"));
        ExpectHandlersInstalled();  // still loaded
    }
    EXPECT_EQ(kwoOS_FreeEGLLibrary(handle), kwvSTATUS_OK);
    EXPECT_FALSE(Loaded("libEGL.so"));
}

std::atomic<int> programSignals{0};
void ProgramHandler(int) { ++programSignals; }

// The program's own handlers, or an inherited "ignore", come back when the
// last EGL library loaded is freed; a handler the program put in place of
// the library's meanwhile stays.
TEST_F(LoadingTest, FreeingTheLastLibraryGivesTheProgramsHandlersBack) {
    struct Case {
        const char *name;
        void (*previous)(int);
        int loads;
        bool replacedMeanwhile;
    } cases[] = {
        {"the program's handler", ProgramHandler, 1, false},
        {"an inherited ignore", SIG_IGN, 1, false},
        {"the default", SIG_DFL, 1, false},
        {"the program's handler, loaded twice", ProgramHandler, 2, false},
        {"a handler put in place of the library's", SIG_IGN, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signal(SIGINT, c.previous);
        signal(SIGQUIT, c.previous);
        std::vector<kwtHANDLE> handles(std::size_t(c.loads));
        for (kwtHANDLE &h : handles) ASSERT_EQ(kwoOS_LoadEGLLibrary(&h), kwvSTATUS_OK);
        ExpectHandlersInstalled();
        if (c.replacedMeanwhile) signal(SIGINT, ProgramHandler);
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (i + 1 < handles.size()) {
                EXPECT_EQ(kwoOS_FreeEGLLibrary(handles[i]), kwvSTATUS_OK);
                ExpectHandlersInstalled();  // one library still loaded
            }
        }
        EXPECT_EQ(kwoOS_FreeEGLLibrary(handles.back()), kwvSTATUS_OK);
        EXPECT_EQ(HandlerOf(SIGINT), c.replacedMeanwhile ? ProgramHandler : c.previous);
        EXPECT_EQ(HandlerOf(SIGQUIT), c.previous);
        if (HandlerOf(SIGINT) == ProgramHandler) {
            const int before = programSignals;
            ASSERT_EQ(raise(SIGINT), 0);
            EXPECT_EQ(programSignals, before + 1);
        }
        DefaultHandlers();
    }
}

// The EGL library loads this one by name and may unload it: the process
// goes on taking signals and closing connections the library used, which
// must not call into an unloaded copy (a child, which would die of it).
TEST_F(LoadingTest, AProgramGoesOnAfterUnloadingTheLibrary) {
    Child child;
    Spawn(child, {ORB_UNLOAD_CLIENT, ORB_EGL_LIBRARY_PATH},
          {"DISPLAY=" + server->DisplayName(), emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()}, false,
          ORB_TEST_EMULATOR, true);
    ASSERT_GT(child.pid, 0);
    const std::string output = child.ReadAll();
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << output;
    EXPECT_EQ(output, "unloaded\nstill loaded\nSIGINT reached the program's handler\nclosed\n");
}

TEST_F(LoadingTest, NullHandlesAreRefusedBeforeAnything) {
    const auto loads = Calls(Op::LoadLibrary), frees = Calls(Op::FreeLibrary);
    const int initThreads = initThreadsRequests.load();
    EXPECT_EQ(kwoOS_LoadEGLLibrary(nullptr), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_FreeEGLLibrary(nullptr), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(initThreadsRequests, initThreads);
    EXPECT_EQ(Calls(Op::LoadLibrary), loads);
    EXPECT_EQ(Calls(Op::FreeLibrary), frees);
    EXPECT_EQ(HandlerOf(SIGINT), SIG_DFL);
    EXPECT_EQ(HandlerOf(SIGQUIT), SIG_DFL);
}

TEST(NotOffered, AnswerNotSupportedAndWriteNothing) {
    int marker = 0;
    kwtINT bpp = -7, width = -7, height = -7, stride = -7;
    kwtPOINTER bits = &marker, buffer = &marker;
    EXPECT_EQ(kwoOS_GetImage(1, 0, 0, 16, 16, &bpp, &bits), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_CreateClientBuffer(64, 64, kwvSURF_A8R8G8B8, kwvSURF_BITMAP, &buffer), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_GetClientBufferInfo(buffer, &width, &height, &stride, &bits), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_DestroyClientBuffer(buffer), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(bpp, -7);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
    EXPECT_EQ(stride, -7);
    EXPECT_EQ(bits, &marker);
    EXPECT_EQ(buffer, &marker);

    EXPECT_EQ(kwoOS_GetImage(0, 0, 0, 0, 0, nullptr, nullptr), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_CreateClientBuffer(0, 0, 0, 0, nullptr), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_GetClientBufferInfo(nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_DestroyClientBuffer(nullptr), kwvSTATUS_NOT_SUPPORTED);
}

}  // namespace
