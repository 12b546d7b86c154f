// The files a call writes appear whole or not at all.
//
// Before the call every output name is checked (its directory exists and
// is writable, it is not a directory, not one of the inputs by name,
// symbolic link or hard link, not given twice; an existing sidecar is a
// VRT document): a refusal is one line and exit status 2, with nothing
// created. Then each output name is locked (flock on .NAME.lock beside it,
// removed afterwards), so that two runs writing one name take turns, and
// the library writes temporaries (.NAME.varnolt-XXXXXX beside each output,
// on its file system) in a child process. Only when the call succeeded are
// they renamed into place: each output, then its sidecar; the members of
// a set of files, then the set's manifest. A failure or an interrupting
// signal removes the temporaries and leaves every earlier file as it was.
// A replaced file keeps its permissions; an output name that is a symbolic
// link is written through to its target. Nothing is synced to the disk.
// A sidecar that varnolt wrote for a name in an earlier run and that this
// run does not write (--sidecar changed) is removed with the commit, since
// it would describe the old data.
//
// Sets of files (the bursts of extract_burst, the overlap files of
// mosaicsubswath) are written by the library under names of its own in its
// working directory, so the child runs in a private directory beside the
// set, and every path handed to the library is absolute there.
#pragma once

#include "child.hpp"
#include "sidecar.hpp"

#include <functional>
#include <string>
#include <vector>

namespace cli {

// The name with the symbolic links of its last component followed (the
// file that writing through the name replaces).
std::string follow_links(const std::string &name);

// Writes text to path through a temporary beside it and a rename (a
// replaced file keeps its mode). Returns false with errno set on failure.
bool write_file_atomically(const std::string &path, const std::string &text);

struct Common;

class Outputs {
  public:
    // The outputs of subcommand cmd, with the sidecars (and the quiet
    // relay) that its common options ask for.
    Outputs(std::string cmd, const Common &common);
    ~Outputs();
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;

    // An output file of the call, with the sidecars the common options
    // ask for (NAME.vrt, NAME.hdr) unless sidecar is false. Returns its
    // index.
    size_t add(const std::string &name, bool sidecar = true);

    // The manifest of a set of files: written last, it lists the set.
    struct Manifest {
        std::string name;
        // Whether a file of that name is such a manifest (any other file
        // of that name is not replaced).
        std::function<bool(const std::string &text)> recognise;
        // The members an earlier manifest lists, as names in its directory.
        std::function<std::vector<std::string>(const std::string &text)> members;
    };
    // The call writes a set of files named from anchor (a burst prefix,
    // the mosaic's name): its members go beside the anchor, and the
    // members of an earlier set that the new one lacks are removed. With
    // workdir the library runs in a private directory beside the anchor;
    // without, the set is empty.
    void set(const std::string &anchor, Manifest manifest, bool workdir);
    // A member of the set: its name, and the name the library gives it in
    // its working directory.
    size_t add_member(const std::string &name, const std::string &workdir_name, bool sidecar = true);

    // Checks every name against the others and the inputs; exit status 2
    // and one line on the first that fails.
    void check(const std::vector<std::string> &inputs);

    // Locks the names and creates the temporaries. From here on a failure
    // or an interrupting signal removes what the call created.
    void open();

    // The name to give the library for output i, and for an input.
    std::string for_library(size_t i) const;
    std::string input_for_library(const std::string &input);
    // The file the library wrote for output i, once it has been called.
    std::string written(size_t i) const;
    // The contents of a file the library wrote in its working directory.
    std::string read_workdir_file(const std::string &name) const;
    // Text replaced in what the child prints and in the manifest.
    const Renames &renames() const { return renames_; }
    void add_rename(const std::string &from, const std::string &to) { renames_.emplace_back(from, to); }

    // Runs the library call in a child; a failure or a signal cleans up
    // and ends the host (exit status 1, or the signal).
    void call(const std::function<void()> &fn);

    // After the call: what output i holds, for its sidecars. A plain
    // raster of width samples of type t, its length the whole lines the
    // library wrote, its VRT source the output's own name:
    void describe(size_t i, int64_t width, SampleType t, const Metadata &metadata);
    // Or any VRT document (an ENVI header is written only for one plain band).
    void describe(size_t i, const VrtDocument &doc);
    // The set's manifest.
    void manifest(const std::string &text);

    // Renames everything into place.
    void commit();

    // "varnolt CMD: error: MESSAGE", cleans up, exit status 1.
    [[noreturn]] void fail(const std::string &message);

  private:
    struct Sidecar {
        std::string name, target, text;
        bool envi = false; // an ENVI header; else a VRT
    };
    struct File {
        std::string name, target;      // the user's name; where it is written
        std::vector<Sidecar> sidecars; // NAME.vrt, NAME.hdr as asked
        std::string workdir_name;      // members: the library's own name for it
        std::string temp;              // the temporary the library writes (not members)
        bool member = false;
    };
    std::string cmd_;
    bool vrt_ = true, envi_ = false;
    std::vector<File> files_;
    bool has_set_ = false, workdir_wanted_ = false;
    std::string anchor_;
    Manifest manifest_;
    std::string manifest_target_, manifest_text_;
    std::string workdir_; // the private working directory, absolute
    Renames renames_;
    struct Lock {
        std::string path;
        int fd;
    };
    std::vector<Lock> locks_;
    std::vector<std::string> temporaries_;

    bool uses_workdir() const;
    void lock_all();
    void cleanup();
    void place(const std::string &from, const std::string &to);
    void place_text(const std::string &text, const std::string &to, const std::string &dir);
    void remove_stale_sidecars(const File &f);
};

} // namespace cli
