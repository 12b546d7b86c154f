// The measured transform plans of range sub-band filtering: kept in a
// per-user cache file, so that every process plans alike (processes
// started at once too); a file that cannot be used is ignored with one
// warning; VARNOLT_FFTW_WISDOM=off plans without the cache; the host's own
// FFTW wisdom is left as it was.
#include "test_rg_filter_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fftw3.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace rgtest;
namespace fs = std::filesystem;

namespace {

// Two sub-bands of 20 lines of 300 samples, 1024-point blocks.
Call small_call(const std::string &dir)
{
    Call c;
    c.dir = dir;
    c.nrg = 300;
    c.naz = 20;
    c.bands = {{0.3f, -0.2f}, {0.3f, 0.2f}};
    c.nfilter = 65;
    c.nfft = 1024;
    return c;
}

// The call in a child process with the cache under cache_home and the
// environment variable VARNOLT_FFTW_WISDOM set to wisdom ("" leaves it
// unset).
vtest::ChildResult run_with_cache(const Call &c, const std::string &cache_home, const std::string &wisdom = "")
{
    return vtest::run_child([&] {
        setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
        if (wisdom.empty())
            unsetenv("VARNOLT_FFTW_WISDOM");
        else
            setenv("VARNOLT_FFTW_WISDOM", wisdom.c_str(), 1);
        c.invoke();
    });
}

// The files in the cache directory, lock files aside.
std::vector<std::string> wisdom_files(const std::string &cache_home)
{
    std::vector<std::string> v;
    const fs::path dir = fs::path(cache_home) / "varnolt";
    if (fs::exists(dir))
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().extension() != ".lock")
                v.push_back(e.path().string());
    return v;
}

std::string outputs(const Call &c) { return vtest::read_file(c.out(0)) + vtest::read_file(c.out(1)); }

void expect_filtered(const Call &c, const std::vector<fcomplex> &in)
{
    for (size_t k = 0; k < 2; ++k) {
        auto got = vtest::read_raw<fcomplex>(c.out(k));
        ASSERT_EQ(got.size(), in.size());
        EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[k], c)), 2e-6) << k;
    }
}

// The process's wisdom, one entry a line, in order (FFTW lists the entries
// in the order of its hash table, which an import may change).
std::vector<std::string> wisdom_lines()
{
    char *w = fftwf_export_wisdom_to_string();
    std::istringstream in(w);
    std::free(w);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// In a fresh process: small_call in the working directory.
VTEST_CHILD_CALL(rg_filter_small) { small_call(".").invoke(); }

TEST(RgFilterPlanning, FirstCallMakesTheCacheFileLaterCallsUseItUnchanged)
{
    TempDir d, cache;
    const Call c = small_call(d.path());
    auto in = random_lines(c.nrg, c.naz, 3);
    vtest::write_raw(d / "in", in);

    auto first = run_with_cache(c, cache.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, last_progress(c.naz));
    expect_filtered(c, in);
    const auto files = wisdom_files(cache.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string wisdom = vtest::read_file(files[0]);
    // The key line names the library and FFTW versions, the host and the CPU.
    const std::string key = wisdom.substr(0, wisdom.find('\n'));
    EXPECT_EQ(key.rfind("varnolt ", 0), 0u) << key;
    EXPECT_NE(key.find(std::string(fftwf_version) + ", host "), std::string::npos) << key;
    EXPECT_NE(key.find(", cpu "), std::string::npos) << key;
    EXPECT_NE(wisdom.find("\n(fftw-"), std::string::npos);

    const std::string bytes = outputs(c);
    auto second = run_with_cache(c, cache.path());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, last_progress(c.naz));
    EXPECT_TRUE(outputs(c) == bytes);
    EXPECT_TRUE(vtest::read_file(files[0]) == wisdom);
}

// The first calls of two processes started at once: one measures while the
// other waits for it, and both write the same bytes.
TEST(RgFilterPlanning, TwoProcessesStartedAtOnceWriteTheSameBytes)
{
    TempDir d, cache;
    fs::create_directory(d / "a");
    fs::create_directory(d / "b");
    auto in = random_lines(300, 20, 4);
    vtest::write_raw(d / "a/in", in);
    vtest::write_raw(d / "b/in", in);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string script = "(cd '" + (d / "a") + "' && exec '" + self + "') & a=$!; (cd '" + (d / "b") +
                               "' && exec '" + self + "') & b=$!; wait $a && wait $b";
    vtest::ProgramRun how;
    how.threads = 0;
    how.env = {"VTEST_CHILD_CALL=rg_filter_small", "XDG_CACHE_HOME=" + cache.path()};
    auto r = vtest::run_program({"/bin/sh", "-c", script}, how);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    const Call a = small_call(d / "a"), b = small_call(d / "b");
    expect_filtered(a, in);
    EXPECT_TRUE(outputs(a) == outputs(b));
    EXPECT_EQ(wisdom_files(cache.path()).size(), 1u);
}

// A file that exists but cannot be used: one line on standard error, the
// call filters as ever, and the file is measured again and replaced when it
// can be.
TEST(RgFilterPlanning, UnusableCacheFileIsIgnoredWithOneWarning)
{
    TempDir d;
    const Call c = small_call(d.path());
    auto in = random_lines(c.nrg, c.naz, 5);
    vtest::write_raw(d / "in", in);
    struct Case {
        const char *what;
        void (*damage)(const std::string &path, const std::string &key);
        const char *reason;
        bool replaced;
    } cases[] = {
        {"another key", [](const std::string &p, const std::string &) { vtest::write_file(p, "garbage\n"); },
         "written for another machine or version", true},
        {"damaged wisdom",
         [](const std::string &p, const std::string &key) {
             vtest::write_file(p, key + "\n(fftw-3.3 fftwf_wisdom #x");
         },
         "not FFTW wisdom", true},
        {"a directory",
         [](const std::string &p, const std::string &) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "not a wisdom file", false},
    };
    for (const auto &k : cases) {
        TempDir cache;
        ASSERT_EQ(run_with_cache(c, cache.path()).status, 0);
        const std::string path = wisdom_files(cache.path()).at(0);
        const std::string text = vtest::read_file(path);
        k.damage(path, text.substr(0, text.find('\n')));

        auto r = run_with_cache(c, cache.path());
        EXPECT_EQ(r.status, 0) << k.what << r.err;
        EXPECT_EQ(r.err, "Warning: ignoring FFTW wisdom file " + path + ": " + k.reason + "\n" + last_progress(c.naz))
            << k.what;
        expect_filtered(c, in);
        if (k.replaced) {
            const std::string bytes = outputs(c);
            auto again = run_with_cache(c, cache.path());
            EXPECT_EQ(again.err, last_progress(c.naz)) << k.what;
            EXPECT_TRUE(outputs(c) == bytes) << k.what;
        }
    }
}

// VARNOLT_FFTW_WISDOM=off: no file is read or made, and every process
// plans alike without it.
TEST(RgFilterPlanning, WisdomOffLeavesTheCacheAlone)
{
    TempDir d, cache;
    const Call c = small_call(d.path());
    auto in = random_lines(c.nrg, c.naz, 6);
    vtest::write_raw(d / "in", in);
    auto r = run_with_cache(c, cache.path(), "off");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wisdom_files(cache.path()).empty());
    expect_filtered(c, in);
    const std::string bytes = outputs(c);

    fs::create_directories(cache / "varnolt");
    vtest::write_file(cache / "varnolt/fftw-wisdom-0000000000000000", "garbage\n");
    r = run_with_cache(c, cache.path(), "off");
    EXPECT_EQ(r.err, last_progress(c.naz));
    EXPECT_TRUE(outputs(c) == bytes);
    EXPECT_EQ(vtest::read_file(cache / "varnolt/fftw-wisdom-0000000000000000"), "garbage\n");
}

// A host that has planned with FFTW itself keeps its wisdom as it was.
TEST(RgFilterPlanning, HostWisdomIsLeftAsItWas)
{
    TempDir d, cache;
    const Call c = small_call(d.path());
    vtest::write_raw(d / "in", random_lines(c.nrg, c.naz, 7));
    auto r = vtest::run_child([&] {
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        fftwf_complex *buf = fftwf_alloc_complex(1024);
        fftwf_destroy_plan(fftwf_plan_dft_1d(1024, buf, buf, FFTW_FORWARD, FFTW_MEASURE));
        fftwf_free(buf);
        const auto before = wisdom_lines();
        c.invoke();
        std::exit(wisdom_lines() == before ? 0 : 3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}
