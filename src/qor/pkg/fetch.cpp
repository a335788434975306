// Download jobs: fetches of text into memory, run by pump() through the HTTP client.
#include "qor/pkg/fetch.h"

#include <string>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::fetch {

namespace {

// GitHub's contents endpoint answers with the file itself when asked for its raw form; other
// servers ignore the media type.
constexpr const char* kAcceptRaw = "Accept: application/vnd.github.raw";

}  // namespace

Fetcher::~Fetcher() = default;

int32_t Fetcher::start(const std::string&, const std::string&) {
    return 0;
}

// Adds a job and returns its handle, which is its place in jobs_ counted from 1: the first job
// gets 1, the second 2. Nothing is fetched until pump() runs. Handle 0 never names a job, and the
// other start methods return it.
int32_t Fetcher::startText(const std::string& url, const std::string& label,
                           const std::string& header) {
    auto job = std::make_unique<Job>();
    job->url = url;
    job->label = label;
    job->header = header;
    jobs_.push_back(std::move(job));
    return int32_t(jobs_.size());
}

int32_t Fetcher::startExternal(const std::string&, const std::string&, bool, const std::string&,
                               const std::string&) {
    return 0;
}

int32_t Fetcher::startCommand(const std::vector<std::string>&) {
    return 0;
}

// Fetches one job after another, each blocking until httpGetAnyH2 returns. Jobs already done,
// failed or cancelled are passed over, so a second call does not fetch them again.
void Fetcher::pump() {
    for (const std::unique_ptr<Job>& job : jobs_) {
        if (!job || job->state != kRunning) continue;
        std::string body;
        if (pkg::httpGetAnyH2(job->url, kAcceptRaw, job->header, body)) {
            // step() has to come before finish(): it counts bytes only while the job is running,
            // so in the other order got would miss this body.
            step(*job, body.size());
            job->total = body.size();
            finish(*job, true, body);
        } else {
            finish(*job, false, "cannot fetch " + job->label + " from " + job->url);
        }
    }
}

void Fetcher::step(Job& job, uint64_t amount) {
    if (job.state == kRunning) job.got += amount;
}

// The first outcome stays: once a job has left kRunning, a later call changes neither its state
// nor its text.
void Fetcher::finish(Job& job, bool ok, const std::string& text) {
    if (job.state != kRunning) return;
    job.state = ok ? kDone : kFailed;
    (ok ? job.body : job.error) = text;
}

// Handle 1 is jobs_[0]. Zero, negative handles and handles past the end give null, which the
// accessors turn into kNoJob, 0 or an empty string.
Job* Fetcher::find(int32_t h) {
    if (h < 1 || size_t(h) > jobs_.size()) return nullptr;
    return jobs_[size_t(h) - 1].get();
}

const Job* Fetcher::find(int32_t h) const {
    if (h < 1 || size_t(h) > jobs_.size()) return nullptr;
    return jobs_[size_t(h) - 1].get();
}

int32_t Fetcher::state(int32_t h) const {
    const Job* j = find(h);
    return j ? j->state : kNoJob;
}

uint64_t Fetcher::got(int32_t h) const {
    const Job* j = find(h);
    return j ? j->got : 0;
}

uint64_t Fetcher::total(int32_t h) const {
    const Job* j = find(h);
    return j ? j->total : 0;
}

// The reference points into the job itself or, for an unknown handle, to a static string, because
// a local one would be gone on return.
const std::string& Fetcher::error(int32_t h) const {
    static const std::string kNone;
    const Job* j = find(h);
    return j ? j->error : kNone;
}

const std::string& Fetcher::body(int32_t h) const {
    static const std::string kNone;
    const Job* j = find(h);
    return j ? j->body : kNone;
}

const std::string& Fetcher::dest(int32_t h) const {
    static const std::string kNone;
    const Job* j = find(h);
    return j ? j->dest : kNone;
}

const std::string& Fetcher::commandOutput(int32_t h) const {
    static const std::string kNone;
    const Job* j = find(h);
    return j ? j->commandOutput : kNone;
}

// A cancelled job counts as failed, with "cancelled" as its error text.
bool Fetcher::cancel(int32_t h) {
    Job* j = find(h);
    if (!j || j->state != kRunning) return false;
    finish(*j, false, "cancelled");
    return true;
}

bool Fetcher::owns(const std::string&) const {
    return false;
}

std::string Fetcher::cacheDir() {
    return std::string();
}

std::string Fetcher::cacheName(const std::string&) {
    return std::string();
}

}  // namespace qor::fetch
