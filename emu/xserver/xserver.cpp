// The emulated X server: Xvfb, the control connection, the emulated X
// driver, the DRM device's set-up and the proxy, started and stopped
// together.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "driver.h"
#include "emu_drm.h"
#include "emu_xserver.h"
#include "orb_emu.h"
#include "proxy.h"
#include "xvfb.h"

namespace emux {
namespace {

// Each server creates a shared area of its own, under a handle no other
// live server has (by its Xvfb's display number, unique on the machine).
constexpr std::uint32_t kFirstSharedAreaHandle = 0x00e00000u, kSharedAreaSpacing = 0x2000u;
// Reset gives the same string to the device and to each screen's description, which keeps the two
// in agreement.
constexpr char kBusId[] = "PCI:1:0:0";
// Physical addresses of the screens' framebuffers, clear of the GPU heap
// once the default GPU base address is subtracted.
constexpr std::uint32_t kFramebufferBase = 0x80000000u, kFramebufferSpacing = 0x04000000u;

// Puts the value together byte by byte, so the host's own byte order does not matter. Each cast
// comes before its shift, which keeps a top byte of 0x80 or more out of an int's sign bit.
std::uint32_t BigEndian32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// One screen of Xvfb as a file: an XWD header, its colour map, the pixels.
struct ScreenMemory {
    int fd = -1;  // Xvfb's
    std::uint8_t *file = nullptr;
    // fileBytes is the length of the whole mapping, which munmap needs again; offset is where the
    // pixels begin in the file, and size counts the pixel bytes alone.
    std::size_t fileBytes = 0, offset = 0;
    std::uint32_t size = 0, stride = 0;

    explicit ScreenMemory(int screenFd) : fd(screenFd) {
        struct stat st {};
        // The header fields read below reach up to byte 79, so a shorter file has to be refused
        // before they are touched.
        if (fstat(fd, &st) != 0 || st.st_size < 100) throw std::runtime_error("unexpected Xvfb screen file");
        fileBytes = std::size_t(st.st_size);
        // Shared, not private: what Xvfb draws shows up here, and what is written through this
        // mapping lands in Xvfb's screen.
        void *p = mmap(nullptr, fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map an Xvfb screen file");
        file = static_cast<std::uint8_t *>(p);
        // Held in 64 bits so that a product of two 32-bit header fields keeps its upper bits for
        // the size check. With a 160-byte header, 256 colours, 5120 bytes per line and 1024 lines,
        // the pixels start at 160 + 3072 = 3232 and take 5242880 bytes.
        std::uint64_t headerSize = BigEndian32(file), height = BigEndian32(file + 20);
        std::uint64_t bytesPerLine = BigEndian32(file + 48), colours = BigEndian32(file + 76);
        std::uint64_t start = headerSize + colours * 12, bytes = bytesPerLine * height;
        if (start + bytes > fileBytes) throw std::runtime_error("unexpected layout of an Xvfb screen file");
        offset = std::size_t(start), size = std::uint32_t(bytes), stride = std::uint32_t(bytesPerLine);
    }
    // Only the mapping is given up; the descriptor stays open for the Xvfb object, which closes
    // it.
    ~ScreenMemory() {
        if (file) munmap(file, fileBytes);
    }
};

// The inverse of PhysicalOf in zel_requests.cpp; the two must change together. With a base address
// of 0x10000000, physical 0x84000000 becomes 0x74000000, while on VG hardware the address passes
// through as it is.
std::uint32_t GpuAddressOf(std::uint32_t physical) {
    auto s = orbemu::GetSettings();
    return s.hardwareType == kwvHARDWARE_VG ? physical : physical - s.baseAddress;
}

}  // namespace

const char *ExtensionName(Extension e) { return e == Extension::Dri ? "XFree86-DRI" : "zelext"; }

// The order of the members matters, as each initializer uses earlier ones: the name needs Xvfb's
// display number, the control connection needs the name, and the driver needs the connection.
// Destruction runs backwards, so Xvfb is stopped after everything that talks to it or maps its
// files.
struct XServer::Impl {
    Config config;
    Xvfb xvfb;
    std::string xvfbName = ":" + std::to_string(xvfb.Display());
    Control control{xvfbName};
    Driver driver{control, config.screens, XServer::kServerContext};
    std::vector<std::unique_ptr<ScreenMemory>> screens;
    // Holds just the ranges whose mapping succeeded, so that nothing else is unmapped later.
    std::vector<std::uint32_t> gpuMapped;
    std::unique_ptr<Proxy> proxy;
    // For display 3 this gives 0x00e00000 + 3 * 0x2000 = 0x00e06000.
    std::uint32_t sharedAreaHandle = kFirstSharedAreaHandle + std::uint32_t(xvfb.Display()) * kSharedAreaSpacing;
    std::string displayName, tcpDisplayName;

    explicit Impl(Config c) : config(std::move(c)), xvfb(config.screens, config.mitShm) {
        for (std::size_t i = 0; i < config.screens.size(); ++i)
            screens.push_back(std::make_unique<ScreenMemory>(xvfb.ScreenFd(int(i))));
        driver.SetPixmapsInVideoMemory(config.pixmapsInVideoMemory);
    }

    // Runs at construction and again on request. It rebuilds the device, the GPU ranges and the
    // screen descriptions, but keeps Xvfb, the screen mappings and the proxy, so display names
    // stay valid across it.
    void Reset() {
        driver.Reset();  // before the shared area it writes is replaced
        for (auto gpu : gpuMapped) orbemu::UnmapGpuRange(gpu);
        gpuMapped.clear();
        emudrm::Reset();
        emudrm::SetBusId(kBusId);
        emudrm::CreateSharedArea(sharedAreaHandle);
        std::vector<DriScreen> dri;
        for (std::size_t i = 0; i < screens.size(); ++i) {
            const ScreenMemory &m = *screens[i];
            DriScreen d;
            d.sareaHandle = sharedAreaHandle;
            d.busId = kBusId;
            // Screen 1 lands at 0x84000000. The spacing is 64 MiB, so a framebuffer must not
            // exceed that if it is to stay clear of the next screen's.
            d.framebufferHandle = kFramebufferBase + std::uint32_t(i) * kFramebufferSpacing;
            d.framebufferSize = m.size;
            d.framebufferStride = m.stride;
            d.devPrivate = {0x6f, 0x72, 0x62, 0x00, 0x01, 0x00, 0x00, 0x00};
            std::uint32_t gpu = GpuAddressOf(d.framebufferHandle);
            if (orbemu::MapGpuRange(gpu, m.file + m.offset, m.size)) gpuMapped.push_back(gpu);
            // Names by descriptor and offset the same part of the file that the GPU range reaches
            // through the pointer, so both lead to the same pixels. The map is added even when the
            // GPU range could not be.
            emudrm::AddMap(d.framebufferHandle, m.fd, m.offset, m.size, gpu);
            dri.push_back(std::move(d));
        }
        // Handed over last, once the shared area and the maps that the descriptions refer to have
        // been set up.
        driver.SetScreens(std::move(dri));
    }
};

// The device and the driver are set up before the proxy exists, so no client can come through it
// to a half-prepared server. The names carry the proxy's display number, not Xvfb's, as in ":5.0"
// for display 5 and default screen 0.
XServer::XServer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->Reset();
    impl_->proxy = std::make_unique<Proxy>(impl_->xvfb.SocketPath(), impl_->driver);
    const std::string number =
        std::to_string(impl_->proxy->Display()) + "." + std::to_string(impl_->config.defaultScreen);
    impl_->displayName = ":" + number;
    impl_->tcpDisplayName = "127.0.0.1:" + number;
}

// The proxy goes first, so that it no longer uses the driver while the rest is taken down. The GPU
// ranges are unmapped here because they point into screen mappings that end only with impl_.
XServer::~XServer() {
    impl_->proxy.reset();
    impl_->driver.Reset();
    for (auto gpu : impl_->gpuMapped) orbemu::UnmapGpuRange(gpu);
    emudrm::Reset();
}

const std::string &XServer::DisplayName() const { return impl_->displayName; }
const std::string &XServer::TcpDisplayName() const { return impl_->tcpDisplayName; }
const std::string &XServer::XvfbDisplayName() const { return impl_->xvfbName; }
void XServer::Reset() { impl_->Reset(); }
void XServer::SetExtensionAvailable(Extension e, bool available) { impl_->driver.SetAvailable(e, available); }
std::vector<LoggedRequest> XServer::Requests() const { return impl_->driver.Log(); }

std::vector<LoggedRequest> XServer::Requests(Extension e) const {
    auto all = impl_->driver.Log();
    std::vector<LoggedRequest> out;
    // The entries are moved out of a local copy, so the driver's own log stays whole.
    for (auto &r : all)
        if (r.extension == e) out.push_back(std::move(r));
    return out;
}

void XServer::ClearRequests() { impl_->driver.ClearLog(); }
void XServer::Script(Extension e, int minor, ScriptedAnswer answer) { impl_->driver.Script(e, minor, std::move(answer)); }
DriScreen XServer::Screen(int screen) const { return impl_->driver.Screen(screen); }
void XServer::SetScreen(int screen, const DriScreen &description) { impl_->driver.SetScreen(screen, description); }
std::vector<DriContext> XServer::Contexts() const { return impl_->driver.Contexts(); }
std::vector<DriDrawable> XServer::Drawables() const { return impl_->driver.Drawables(); }
void XServer::BumpStamp(std::uint32_t drawable) { impl_->driver.BumpStamp(drawable); }

void XServer::SetClipRects(std::uint32_t drawable, std::optional<std::vector<drm_clip_rect_t>> rects) {
    impl_->driver.SetClipRects(drawable, std::move(rects));
}

std::optional<ZelDrawable> XServer::Zel(std::uint32_t drawable) const { return impl_->driver.Zel(drawable); }
std::size_t XServer::LivePixmaps() const { return impl_->driver.LivePixmaps(); }
std::size_t XServer::LiveGCs() const { return impl_->driver.LiveGCs(); }
void XServer::SetComposited(bool composited) { impl_->driver.SetComposited(composited); }
void XServer::BumpStampDuring(Extension e, int minor, std::uint32_t drawable) {
    impl_->driver.BumpStampDuring(e, minor, drawable);
}
// The three counters are read one after another, so under running traffic they need not belong to
// the same instant.
XServer::Traffic XServer::TrafficCounts() const {
    return {impl_->proxy->Requests(), impl_->proxy->Replies(), impl_->proxy->RequestBytes()};
}
void XServer::SetFullScreenCovered(std::uint32_t drawable, bool covered) {
    impl_->driver.SetFullScreenCovered(drawable, covered);
}

}  // namespace emux
