// Download jobs: a fetch is started and gets a handle, the owner pumps the fetcher, then reads
// the job's state, body or error by handle. Everything runs on the caller's thread.
//
// Only fetches of text into memory (startText) run: the transfer happens in the first pump after
// the start, through the package manager's HTTP client (https through curl, where an
// "Authorization:" header travels in a private file; over plain http no extra header is sent,
// so a token never leaves in the clear). Downloads to a file, external transfers and command
// jobs are not offered: their start answers handle 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::fetch {

// Job states as state() answers them.
constexpr int32_t kRunning = 0;
constexpr int32_t kDone = 1;
constexpr int32_t kFailed = 3;
constexpr int32_t kNoJob = 4;

// One started fetch.
struct Job {
    int32_t state = kRunning;
    std::string url;
    std::string label;   // what is fetched, for the error text
    std::string header;  // one extra request header line, or empty
    std::string dest;
    std::string body;
    std::string error;
    std::string commandOutput;
    uint64_t got = 0;
    uint64_t total = 0;
};

class Fetcher {
  public:
    Fetcher() = default;
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // A download to a file: not offered, always 0.
    int32_t start(const std::string& url, const std::string& dest);
    // A fetch of `url` into memory, with `header` ("Name: value", or empty) as one extra request
    // header; `label` names what is fetched in the error text. The handle, from 1.
    int32_t startText(const std::string& url, const std::string& label, const std::string& header);
    // External transfers and command jobs: not offered, always 0.
    int32_t startExternal(const std::string&, const std::string&, bool, const std::string&,
                          const std::string&);
    int32_t startCommand(const std::vector<std::string>& args);

    // Runs every fetch that is still waiting, one after another, each to its end.
    void pump();
    // Adds `amount` received bytes to a job.
    void step(Job& job, uint64_t amount);
    // Ends a running job: done with `text` as its body, or failed with `text` as its reason.
    void finish(Job& job, bool ok, const std::string& text);

    // kRunning, kDone, kFailed, or kNoJob for a handle that names no job.
    int32_t state(int32_t h) const;
    uint64_t got(int32_t h) const;
    uint64_t total(int32_t h) const;
    // These stay valid until the next call that changes the fetcher; an unknown handle gets an
    // empty text that lives as long as the process.
    const std::string& error(int32_t h) const;
    const std::string& body(int32_t h) const;
    const std::string& dest(int32_t h) const;
    const std::string& commandOutput(int32_t h) const;
    // Ends a running job as failed ("cancelled"); false when it names no running job.
    bool cancel(int32_t h);
    Job* find(int32_t h);
    const Job* find(int32_t h) const;
    // Whether a running or finished job writes `path`: never, as no download is offered.
    bool owns(const std::string& path) const;
    std::string cacheDir();
    std::string cacheName(const std::string& url);

  private:
    std::vector<std::unique_ptr<Job>> jobs_;  // handle = position + 1
};

}  // namespace qor::fetch
