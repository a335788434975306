// What one install run gathers before anything is written, and the run that takes it through
// planning, the confirmation, staging, the renames into place and the record update. Every
// source kind (static servers, repositories found by topic, container files) ends up here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

// A configuration file of a repository container, written into ~/.qel once the install was
// agreed.
struct ConfigItem {
    std::string name;
    std::string dest;
    std::string sha256;  // of the section
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A container read for one run.
struct ContainerRead {
    std::shared_ptr<const ContainerBlob> blob;
    std::string origin;                 // "qel://" + its URL or absolute path
    std::string kind;                   // "plugin" or "repo"
    std::vector<std::string> provides;  // every plug-in name its manifest lists
    std::vector<ConfigItem> configs;
    size_t refused = 0;    // plug-ins refused while reading
    size_t installed = 0;  // set by the run: its plug-ins now installed and recorded
    size_t failed = 0;     // set by the run: plug-ins and configurations that failed
};

struct Gathered {
    std::vector<SourceManifest> agg;
    std::vector<int> containerOf;  // per record: its container, or -1
    std::vector<ContainerRead> containers;

    void add(std::vector<SourceManifest>& recs, int container) {
        for (SourceManifest& m : recs) {
            agg.push_back(std::move(m));
            containerOf.push_back(container);
        }
        recs.clear();
    }
};

// Reads a container into `g`: its plug-ins become package records (with `exactNames`, only
// those so named; the others print a skip line). Returns 0 when the container was read, 2
// when it is no repository or plug-in container, 1 when its manifest cannot be read or the
// container is refused as a whole (a configuration entry it may not write); nothing of a
// refused container is added. Plug-ins with bad file entries are refused one by one.
int readContainer(const std::shared_ptr<const ContainerBlob>& blob, const std::string& origin,
                  const std::vector<std::string>* exactNames, bool byNameOnly,
                  const std::string& installDir, Gathered& g, Reporter& r = stdioReporter());

// Fetches a container URL into the cache (announcing it, and with `listOnly` the line of the
// list mode) and reads it from the fetched bytes with readContainer; 1 after a message when it
// cannot be fetched or cached.
int gatherContainerUrl(const std::string& url, const std::string& installDir, bool listOnly,
                       Gathered& g, Reporter& r);

// The kind of run, for the steps that differ.
enum class RunKind {
    Sources,    // qel install / update: sources gathered, the plan must not be empty
    Container,  // one container: an empty selection is no error, its prune still applies
};

// Plans, confirms and installs what was gathered; returns the exit code. Prints the lines of
// the install command, and for every container its summary line.
int installGathered(const InstallOptions& opt, Gathered& g, RunKind kind, Reporter& r);

// Installs the plug-ins of one local container file with the options of a run (with `names`,
// only the plug-ins of those exact names; without `origin`, "qel://" and its absolute path).
int installContainerFile(const std::string& path, const InstallOptions& opt,
                         const std::vector<std::string>* names, const std::string* origin,
                         Reporter& r);

}  // namespace qor::pkg
