// The shared library loaded at run time (as Python's ctypes loads it), used
// until its pool's workers run, and unloaded, twice over; then the process
// ends with the pool of the second load alive. Neither the unload nor the
// end may hang (the test's time limit turns a hang into a failure). Where
// the pool ends with the library (POSIX), the library is gone from memory
// after the unload; on Windows it stays, pinned, so that its workers' code
// cannot be unmapped under them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The shared library's path as the system's loader takes it: under Wine a
// path of the build machine lies on drive Z:.
std::string library_path()
{
    std::string path = PMEDIAN_SHARED_LIBRARY_PATH;
#if defined(_WIN32)
    if (!path.empty() && path.front() == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
#endif
    return path;
}

// The three calls this test makes, looked up by name.
using from_xy_call = int (*)(std::int32_t, std::int32_t, const float*, const float*, void**);
using nearest_call = int (*)(const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t*,
                             float*);
using free_call = void (*)(void*);
using local_count_call = int (*)(std::int32_t);

class loaded_library {
  public:
    loaded_library()
    {
#if defined(_WIN32)
        handle_ = ::LoadLibraryA(library_path().c_str());
#else
        handle_ = ::dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    loaded_library(const loaded_library&) = delete;
    loaded_library& operator=(const loaded_library&) = delete;
    ~loaded_library()
    {
        unload();
    }

    [[nodiscard]] bool loaded() const
    {
        return handle_ != nullptr;
    }

    template <typename Call> Call find(const char* name) const
    {
#if defined(_WIN32)
        return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(handle_, name)));
#else
        return reinterpret_cast<Call>(::dlsym(handle_, name));
#endif
    }

    void unload()
    {
        if (handle_ != nullptr) {
#if defined(_WIN32)
            ::FreeLibrary(handle_);
#else
            ::dlclose(handle_);
#endif
            handle_ = nullptr;
        }
    }

  private:
#if defined(_WIN32)
    HMODULE handle_ = nullptr;
#else
    void* handle_ = nullptr;
#endif
};

// Whether the library is in this process's memory now.
bool library_mapped()
{
#if defined(_WIN32)
    return ::GetModuleHandleA(library_path().c_str()) != nullptr;
#else
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library_path()) != std::string::npos) {
            return true;
        }
    }
    return false;
#endif
}

// Nearest neighbours of 20000 points on four threads (the pool starts three
// workers, whatever the processors), checked for one row.
void search_with_workers(const loaded_library& library)
{
    const auto from_xy = library.find<from_xy_call>("dm_points_from_xy");
    const auto nearest = library.find<nearest_call>("dm_nearest");
    const auto release = library.find<free_call>("dm_free_points");
    const auto local_count = library.find<local_count_call>("dm_set_local_thread_count");
    ASSERT_TRUE(from_xy != nullptr && nearest != nullptr && release != nullptr &&
                local_count != nullptr);
    constexpr std::int32_t n = 20000;
    std::vector<float> x(n);
    std::vector<float> y(n);
    for (std::int32_t i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = static_cast<float>(i % 200);
        const std::int32_t row = i / 200; // a grid of 200 columns
        y[static_cast<std::size_t>(i)] = static_cast<float>(row);
    }
    void* points = nullptr;
    ASSERT_EQ(from_xy(n, 0, x.data(), y.data(), &points), 0);
    ASSERT_EQ(local_count(4), 0);
    std::vector<std::int32_t> indices(static_cast<std::size_t>(n) * 2);
    EXPECT_EQ(nearest(points, 2, 0, n, indices.data(), nullptr), 0);
    EXPECT_EQ(indices[0], 1); // (1, 0) before (0, 1) = point 200
    EXPECT_EQ(indices[1], 200);
    release(points);
}

TEST(LibraryUnload, LoadSearchAndUnloadTwiceThenExitWithThePoolRunning)
{
    for (int round = 0; round < 2; ++round) {
        loaded_library library;
        ASSERT_TRUE(library.loaded()) << library_path();
        search_with_workers(library);
        library.unload();
#if defined(_WIN32)
        EXPECT_TRUE(library_mapped()) << "round " << round << ": the DLL is pinned";
#else
        EXPECT_FALSE(library_mapped()) << "round " << round << ": still mapped after dlclose";
#endif
    }
    // The third load stays, never unloaded: the process ends with its
    // workers waiting.
    const loaded_library& kept = *new loaded_library;
    ASSERT_TRUE(kept.loaded());
    search_with_workers(kept);
}

} // namespace
