/*
 * Publishes a run's output files by writing them elsewhere first and renaming them into place. A
 * caller names the files with add, add_member and set, then goes through check, open, call,
 * describe and commit in that order: check finds the real targets, open takes the locks and makes
 * temporaries beside them or a working directory for a set, call runs the library in a child, and
 * commit moves the results. Temporaries, working directory and locks are recorded as they are
 * made, so that cleanup can undo them from commit, a failure or the destructor.
 */
#include "outputs.hpp"

#include "common.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// make_temporary, place_text and open build their names with this and remove_stale finds leftovers
// by it, so the four must agree on its form.
constexpr const char *temp_marker = ".varnolt-";
constexpr const char *vrt_head = "<VRTDataset ";
// What marks the sidecars varnolt writes.
constexpr const char *vrt_mark = "<MDI key=\"PROCESSOR\">";
constexpr const char *envi_mark = "ENVI\ndescription = {varnolt ";

// The directory part of a name as written ("." when it has none).
std::string dir_of(const std::string &p)
{
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string &p) { return last_component(p); }

// The file NAME in the directory of p, written as p's directory is.
std::string beside(const std::string &p, const std::string &name)
{
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? name : p.substr(0, slash + 1) + name;
}

std::string absolute(const std::string &p)
{
    if (!p.empty() && p[0] == '/')
        return p;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr)
        return p;
    return std::string(buf) + "/" + p;
}

// Reads errno, so it must run before any other call that could change it.
std::string os_reason() { return std::strerror(errno); }

// What identifies the file a name writes: the existing file, else the
// canonical directory and the name in it.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    bool operator==(const Identity &o) const
    {
        // A name that exists never equals one that does not. Two existing names are compared by
        // device and inode, so hard links and symbolic links to one file count as the same.
        return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : path == o.path);
    }
};

Identity identity(const std::string &target)
{
    Identity id;
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // The file is not there yet, but its directory can be resolved: with out present, out/../a and
    // ./a get the same path and are found to be one output.
    char buf[PATH_MAX];
    std::string dir = dir_of(target);
    id.path = (realpath(dir.c_str(), buf) ? std::string(buf) : dir) + "/" + base_of(target);
    return id;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool is_vrt(const std::string &path) { return read_head(path, 12) == vrt_head; }

bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The mode a new file gets from open(..., 0666).
mode_t default_mode()
{
    // umask can only be read by setting it, so it is put back at once. With 022 a new file gets
    // 0644.
    mode_t m = umask(0);
    umask(m);
    return 0666 & ~m;
}

// The mode of the file a target names, or the mode of a new file.
mode_t mode_for(const std::string &target)
{
    struct stat st;
    if (stat(target.c_str(), &st) == 0)
        return st.st_mode & 07777;
    return default_mode();
}

// A new empty temporary beside target (.NAME.varnolt-XXXXXX) with the
// mode the target will have; "" with errno set on failure.
std::string make_temporary(const std::string &target)
{
    std::string t = beside(target, "." + base_of(target) + temp_marker + "XXXXXX");
    int fd = mkstemp(t.data());
    if (fd < 0)
        return "";
    // mkstemp creates with mode 0600, and the rename would carry that over to the output.
    fchmod(fd, mode_for(target));
    close(fd);
    return t;
}

// Removes what runs killed outright left beside target: temporaries and
// private directories named .NAME.varnolt-XXXXXX. The caller holds the
// lock of the name, so none of them belongs to a live run.
void remove_stale(const std::string &target)
{
    const std::string dir = dir_of(target), lead = "." + base_of(target) + temp_marker;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length must match too: for a target a the lead is .a.varnolt- and exactly six
        // characters must follow.
        if (n.size() == lead.size() + 6 && n.compare(0, lead.size(), lead) == 0)
            stale.push_back(dir + "/" + n);
    }
    closedir(d);
    for (const auto &s : stale) {
        std::error_code ec;
        std::filesystem::remove_all(s, ec);
    }
}

} // namespace

// Renaming onto a link would replace the link, so outputs go to the file it finally names. A
// relative link is read from the link's own directory, a dangling one gives the missing file, and
// a loop ends after 40 hops.
std::string follow_links(const std::string &name)
{
    std::string p = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        std::string link(PATH_MAX, '\0');
        ssize_t n = readlink(p.c_str(), link.data(), link.size());
        if (n <= 0)
            return p;
        link.resize(static_cast<size_t>(n));
        p = link[0] == '/' ? link : beside(p, link);
    }
    return p;
}

bool write_file_atomically(const std::string &path, const std::string &text)
{
    const std::string target = follow_links(path);
    std::string t = make_temporary(target);
    if (t.empty())
        return false;
    std::ofstream f(t, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f || rename(t.c_str(), target.c_str()) != 0) {
        // unlink may change errno, so it is saved first. A stream can fail without setting it; EIO
        // then gives the caller a reason to report.
        int e = errno;
        unlink(t.c_str());
        errno = e ? e : EIO;
        return false;
    }
    return true;
}

// ------------------------------------------------------------ Outputs

Outputs::Outputs(std::string cmd, const Common &common) : cmd_(std::move(cmd)), vrt_(common.vrt()), envi_(common.envi())
{
    set_relay_mode(cmd_, common.quiet);
}

// Serves scopes that are left normally: std::exit does not run the destructors of local objects,
// so fail and call clean up themselves.
Outputs::~Outputs() { cleanup(); }

// The index returned is the handle for for_library, written and describe. A sidecar's text starts
// empty, and commit writes only those that describe has filled.
size_t Outputs::add(const std::string &name, bool sidecar)
{
    File f;
    f.name = name;
    if (sidecar && vrt_)
        f.sidecars.push_back({name + ".vrt", "", "", false});
    if (sidecar && envi_)
        f.sidecars.push_back({name + ".hdr", "", "", true});
    files_.push_back(f);
    return files_.size() - 1;
}

void Outputs::set(const std::string &anchor, Manifest manifest, bool workdir)
{
    has_set_ = true;
    workdir_wanted_ = workdir;
    anchor_ = anchor;
    manifest_ = std::move(manifest);
}

// A member has no temporary or lock of its own: the library writes it under workdir_name in the
// working directory, and the anchor's lock covers it.
size_t Outputs::add_member(const std::string &name, const std::string &workdir_name, bool sidecar)
{
    size_t i = add(name, sidecar);
    files_[i].member = true;
    files_[i].workdir_name = workdir_name;
    return i;
}

bool Outputs::uses_workdir() const { return workdir_wanted_; }

// Must run before open, which works on the targets filled in here. A refusal at this point leaves
// nothing behind, as no file has been created yet.
void Outputs::check(const std::vector<std::string> &inputs)
{
    std::vector<std::pair<std::string, Identity>> taken; // names written so far
    auto check_name = [&](const std::string &name) {
        if (name.empty())
            usage_error(cmd_, "an output file name is empty");
        const std::string target = follow_links(name);
        struct stat st;
        if (base_of(target).empty())
            usage_error(cmd_, "output file " + name + ": Is a directory");
        if (stat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                usage_error(cmd_, "output file " + name + ": Is a directory");
            if (!S_ISREG(st.st_mode))
                usage_error(cmd_, "output file " + name + " is not a regular file");
        } else if (errno != ENOENT) {
            usage_error(cmd_, "output file " + name + ": " + os_reason());
        }
        const std::string dir = dir_of(target);
        if (stat(dir.c_str(), &st) != 0)
            usage_error(cmd_, "output file " + name + ": " + os_reason());
        if (!S_ISDIR(st.st_mode))
            usage_error(cmd_, "output file " + name + ": Not a directory");
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            usage_error(cmd_, "output file " + name + ": " + os_reason());
        const Identity id = identity(target);
        for (const auto &in : inputs)
            if (id.exists && identity(in) == id)
                usage_error(cmd_, "output file " + name + " is the input file " + in);
        // Sidecars go through here too, so an output named a.vrt clashes with the VRT sidecar of
        // an output a.
        for (const auto &t : taken)
            if (t.second == id)
                usage_error(cmd_, "output file " + name + " is given twice");
        taken.emplace_back(name, id);
        return target;
    };
    for (File &f : files_) {
        f.target = check_name(f.name);
        for (Sidecar &s : f.sidecars) {
            s.target = check_name(s.name);
            if (!is_regular(s.target))
                continue;
            if (!s.envi && !is_vrt(s.target))
                usage_error(cmd_, "output file " + s.name + " exists and is not a VRT sidecar");
            if (s.envi && !looks_like_envi(read_head(s.target, 16)))
                usage_error(cmd_, "output file " + s.name + " exists and is not an ENVI header");
        }
    }
    if (has_set_) {
        const bool written = uses_workdir();
        // Without a working directory no manifest is written; commit may only remove an old one,
        // so its name is not checked as an output.
        manifest_target_ = written ? check_name(manifest_.name) : follow_links(manifest_.name);
        if (written && is_regular(manifest_target_) && !manifest_.recognise(read_all(manifest_target_)))
            usage_error(cmd_, "output file " + manifest_.name + " exists and was not written by varnolt " + cmd_);
    }
}

void Outputs::lock_all()
{
    std::vector<std::string> paths;
    for (const File &f : files_)
        if (!f.member)
            paths.push_back(absolute(beside(f.target, "." + base_of(f.target) + ".lock")));
    if (has_set_)
        paths.push_back(absolute(beside(anchor_, "." + base_of(anchor_) + ".lock")));
    std::sort(paths.begin(), paths.end());
    // A second flock on the same file through another descriptor would wait for the first, which
    // this run holds, so duplicates must go.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // In one order for every run, so that two runs with names in common
    // cannot wait for each other.
    for (const auto &p : paths) {
        for (;;) {
            int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                fail("cannot create the lock file " + p + ": " + os_reason());
            if (flock(fd, LOCK_EX) != 0) {
                const int e = errno;
                close(fd);
                if (e == EINTR && !interrupted())
                    continue;
                if (interrupted()) {
                    cleanup();
                    die_of_interrupt();
                }
                errno = e;
                fail("cannot lock " + p + ": " + os_reason());
            }
            // The lock file may have been removed by the run that held it
            // (it removes it before letting go): then lock the new one.
            struct stat a, b;
            if (fstat(fd, &a) == 0 && stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
                locks_.push_back({p, fd});
                break;
            }
            close(fd);
        }
    }
}

void Outputs::open()
{
    // The order matters: interrupts are caught before the first lock file exists, and stale files
    // are removed only once the locks show that no live run owns them.
    catch_interrupts();
    lock_all();
    for (const File &f : files_) {
        if (f.member)
            continue;
        remove_stale(f.target);
        for (const Sidecar &s : f.sidecars)
            remove_stale(s.target);
    }
    if (has_set_)
        remove_stale(anchor_);
    for (File &f : files_) {
        if (f.member)
            continue;
        f.temp = make_temporary(f.target);
        if (f.temp.empty())
            fail("cannot create a temporary beside " + f.name + ": " + os_reason());
        temporaries_.push_back(f.temp);
        // Pairs the name the library gets with the user's; call passes the pairs on. workdir_ is
        // still empty here, so the name is not yet made absolute.
        renames_.emplace_back(for_library(static_cast<size_t>(&f - files_.data())), f.name);
    }
    if (uses_workdir()) {
        std::string t = beside(anchor_, "." + base_of(anchor_) + temp_marker + "XXXXXX");
        if (mkdtemp(t.data()) == nullptr)
            fail("cannot create a working directory beside " + anchor_ + ": " + os_reason());
        workdir_ = absolute(t);
        // The data outputs' temporaries were renamed relative to the
        // host's directory; the child sees them by absolute names.
        for (auto &r : renames_)
            r.first = absolute(r.first);
        for (const File &f : files_)
            if (f.member)
                renames_.emplace_back(f.workdir_name, f.name);
    }
    if (interrupted()) {
        cleanup();
        die_of_interrupt();
    }
}

std::string Outputs::for_library(size_t i) const
{
    const File &f = files_[i];
    if (f.member)
        return f.workdir_name;
    return workdir_.empty() ? f.temp : absolute(f.temp);
}

std::string Outputs::input_for_library(const std::string &input)
{
    if (!uses_workdir())
        return input;
    // Use this before call, so that renames_ has the pair when it is handed over.
    std::string a = absolute(input);
    renames_.emplace_back(a, input);
    return a;
}

std::string Outputs::written(size_t i) const
{
    const File &f = files_[i];
    return f.member ? workdir_ + "/" + f.workdir_name : f.temp;
}

std::string Outputs::read_workdir_file(const std::string &name) const { return read_all(workdir_ + "/" + name); }

void Outputs::call(const std::function<void()> &fn)
{
    ChildOutcome r = run_in_child(fn, renames_, workdir_);
    // An interrupt is looked at first, since it may also have ended the child by a signal.
    if (interrupted()) {
        cleanup();
        die_of_interrupt();
    }
    if (r.signal != 0)
        fail("the library call was ended by " + signal_name(r.signal));
    if (r.exit_status != 0) {
        cleanup();
        std::exit(1);
    }
}

void Outputs::describe(size_t i, int64_t width, SampleType t, const Metadata &metadata)
{
    const int64_t bytes = file_size(written(i));
    // Whole lines only: 80000 bytes at width 100 with 8-byte samples give 100 lines, and a partial
    // last line is not counted. A negative size or a width below 1 gives 0. The file is measured
    // where the library wrote it, so this must run after call and before commit.
    const int64_t length = bytes < 0 || width < 1 ? 0 : bytes / (sample_bytes(t) * width);
    describe(i, plain_vrt(last_component(files_[i].name), width, length, t, metadata));
}

void Outputs::describe(size_t i, const VrtDocument &doc)
{
    // Only a single little-endian band from offset 0 with no gap between lines gets an ENVI
    // header: at width 100 with 8-byte samples line_offset must be 0 or 800. Otherwise the text
    // stays empty and commit writes no header.
    const bool one_plain =
        doc.bands.size() == 1 && doc.bands[0].image_offset == 0 && !doc.bands[0].big_endian &&
        (doc.bands[0].line_offset == 0 || doc.bands[0].line_offset == doc.width * sample_bytes(doc.bands[0].type));
    for (Sidecar &s : files_[i].sidecars) {
        if (!s.envi)
            s.text = vrt_text(doc);
        else if (one_plain && envi_has_type(doc.bands[0].type))
            s.text = envi_text(doc.width, doc.length, doc.bands[0].type, doc.metadata);
    }
}

void Outputs::manifest(const std::string &text) { manifest_text_ = text; }

// Moves a file into place; across file systems (a member whose name links
// elsewhere) through a copy beside the target.
void Outputs::place(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0)
        return;
    // Only a move across file systems gets a second try; the copy is made beside the target, so
    // the last step is again a rename.
    if (errno != EXDEV)
        fail("cannot rename a temporary to " + to + ": " + os_reason());
    std::string t = make_temporary(to);
    if (t.empty())
        fail("cannot create a temporary beside " + to + ": " + os_reason());
    temporaries_.push_back(t);
    std::error_code ec;
    std::filesystem::copy_file(from, t, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || rename(t.c_str(), to.c_str()) != 0)
        fail("cannot write " + to + ": " + (ec ? ec.message() : os_reason()));
    unlink(from.c_str());
}

// Writes text to a new temporary in dir and moves it to to.
void Outputs::place_text(const std::string &text, const std::string &to, const std::string &dir)
{
    std::string t = dir + "/." + base_of(to) + temp_marker + "XXXXXX";
    int fd = mkstemp(t.data());
    if (fd < 0)
        fail("cannot create a temporary beside " + to + ": " + os_reason());
    temporaries_.push_back(t);
    fchmod(fd, mode_for(to));
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done; empty text makes an
    // empty file.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            fail("cannot write " + to + ": " + os_reason());
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so it is tested before the file takes
    // its place.
    if (close(fd) != 0)
        fail("cannot write " + to + ": " + os_reason());
    place(t, to);
}

// Publishes in order: each data file and then its sidecars, then the removal of old members, and
// the manifest last. Each rename is one step but the whole is not: a failure part-way leaves the
// files already placed.
void Outputs::commit()
{
    {
        // hold lasts until the end of this block; an interrupt noted meanwhile is acted on after
        // it, when the files are placed and the cleanup is done.
        InterruptsHeld hold;
        for (File &f : files_) {
            if (f.member) {
                // The library created it; a replaced file keeps its mode.
                chmod(written(static_cast<size_t>(&f - files_.data())).c_str(), mode_for(f.target));
                place(workdir_ + "/" + f.workdir_name, f.target);
            } else {
                place(f.temp, f.target);
            }
            for (const Sidecar &s : f.sidecars)
                if (!s.text.empty())
                    place_text(s.text, s.target, f.member ? workdir_ : dir_of(s.target));
            if (!f.member)
                remove_stale_sidecars(f);
        }
        if (has_set_) {
            // Members of the earlier set that the new one lacks: removed
            // only when its manifest lists them.
            if (is_regular(manifest_target_)) {
                // The old manifest is read before the new one takes its name below, as it is the
                // list of the earlier members.
                const std::string text = read_all(manifest_target_);
                if (manifest_.recognise(text))
                    for (const auto &m : manifest_.members(text)) {
                        const std::string old = beside(manifest_.name, m);
                        const Identity id = identity(follow_links(old));
                        // Compared by identity, not by name: the new members are in place by now,
                        // so one that the old manifest spells differently is not unlinked.
                        bool kept = std::any_of(files_.begin(), files_.end(),
                                                [&](const File &f) { return f.member && identity(f.target) == id; });
                        if (kept || !is_regular(old))
                            continue;
                        unlink(old.c_str());
                        if (is_regular(old + ".vrt") && is_vrt(old + ".vrt"))
                            unlink((old + ".vrt").c_str());
                        if (is_regular(old + ".hdr") && looks_like_envi(read_head(old + ".hdr", 16)))
                            unlink((old + ".hdr").c_str());
                    }
            }
            // With a working directory the manifest is replaced; without one, a recognised old
            // manifest is removed, since the members it lists were dealt with above.
            if (uses_workdir())
                place_text(manifest_text_, manifest_target_, workdir_);
            else if (is_regular(manifest_target_) && manifest_.recognise(read_all(manifest_target_)))
                unlink(manifest_target_.c_str());
        }
        temporaries_.clear();
        cleanup();
    }
    if (interrupted())
        die_of_interrupt();
}

// A sidecar of an earlier run that this one does not write would describe
// the old data (GDAL opens NAME through NAME.hdr): one that varnolt wrote
// for this name is removed, any other file is left alone.
void Outputs::remove_stale_sidecars(const File &f)
{
    for (const bool envi : {false, true}) {
        const std::string name = f.name + (envi ? ".hdr" : ".vrt");
        if (std::any_of(f.sidecars.begin(), f.sidecars.end(),
                        [&](const Sidecar &s) { return s.envi == envi && !s.text.empty(); }) ||
            !is_regular(name))
            continue;
        const std::string text = read_head(name, 1 << 20);
        bool ours = false;
        if (envi) {
            ours = text.rfind(envi_mark, 0) == 0;
        } else if (looks_like_vrt(text) && text.find(vrt_mark) != std::string::npos) {
            const SidecarGeometry g = read_vrt(name, text);
            // The mark alone is not enough for a VRT: its source must be the file just placed, so
            // one that describes another raster stays.
            ours = !g.source.empty() && identity(g.source) == identity(f.target);
        }
        if (ours)
            unlink(name.c_str());
    }
}

void Outputs::fail(const std::string &message)
{
    std::fprintf(stderr, "varnolt %s: error: %s\n", cmd_.c_str(), message.c_str());
    cleanup();
    std::exit(1);
}

// Can run more than once: the lists and workdir_ are emptied, so the destructor finds nothing left
// to do after a commit.
void Outputs::cleanup()
{
    for (const auto &t : temporaries_)
        unlink(t.c_str());
    temporaries_.clear();
    if (!workdir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(workdir_, ec);
        workdir_.clear();
    }
    // Removed while still held: a run waiting for the old file notices
    // and locks the new one.
    for (const auto &l : locks_) {
        unlink(l.path.c_str());
        close(l.fd);
    }
    locks_.clear();
}

} // namespace cli
