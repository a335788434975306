// App containers: an app's files with a one-line JSON manifest in one file that shares the
// model container's header and section table (kind 6, sections AppManifest, AppPayload and
// AppIndex). pack writes them, read reads them back, collect gathers an app directory.
//
// Failures are a false result with one line of text in `err`; nothing is printed or thrown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::qelapp {

// One file of an app. Its content is `data`, or, when `source` names a file on disk, that
// file's bytes: pack streams them in fixed-size pieces and never holds them whole.
struct File {
    std::string path;           // relative to the app's root, "/" between components
    std::vector<uint8_t> data;  // the whole content, when there is no source
    uint32_t mode = 0644;       // permission bits (0777 mask), as stored in the index
    std::string source = {};    // the file the content is read from when packing
    uint64_t sourceSize = 0;    // its size when it was taken; pack refuses a file that changed

    uint64_t size() const { return source.empty() ? uint64_t(data.size()) : sourceSize; }
};

// Makes `f` stand for the regular file at `diskPath` (source and size, from the file's own
// status); false when it is no regular file that can be looked at.
bool takeFromDisk(const std::string& diskPath, File& f);

// What the manifest says about the app. Empty fields get the packer's defaults: name "app",
// version "0.1.0", platform "qelb", and an entry chosen from the files.
struct PackOptions {
    std::string name;
    std::string version;
    std::string desc;
    std::string platform;       // "qelb" for a bytecode app, else a native target
    std::string entry;          // the index path of the file that starts the app
    std::string platformsJson;  // extra manifest members, inserted verbatim (no braces)
};

// Appends one entry per regular file under `dir` (skipping .git, .dart_tool, node_modules and
// .gradle), each taken from disk (takeFromDisk), sorts the list by path and fills
// `opt.platform` and `opt.entry` where empty.
bool collect(const std::string& dir, std::vector<File>& files, PackOptions& opt, std::string& err);

// Writes an app container of `files` (in path order) to `outPath`. Every path must read back:
// relative, "/" between non-empty components, no "..", backslash or control byte. A file
// taken from disk is copied in pieces of 1 MiB.
bool pack(const std::string& outPath, const PackOptions& opt, const std::vector<File>& files,
          std::string& err);

// collect, then pack; an empty name becomes the directory's last component.
bool packDirectory(const std::string& dir, const std::string& outPath, PackOptions opt,
                   std::string& err);

// Reads the container at `path`: the stored manifest text (with its line feed) and one entry
// per index line whose path is safe to write below a directory. The paths of the lines refused
// for that go to `refused` when given (else they are skipped). An index that does not end with
// a line feed is cut short and fails. Every offset and size is checked against the file;
// entries are read straight into their buffers.
bool read(const std::string& path, std::string& manifest, std::vector<File>& files,
          std::string& err, std::vector<std::string>* refused = nullptr);

// Whether an index path stays inside the directory it is written below: not empty, not
// absolute, no drive letter, no "..", no backslash, no empty component, no control byte.
bool safeEntryPath(const std::string& path);

}  // namespace qor::qelapp
