// Programs started with an argument vector: waited for (runProgram) or detached (startDetached).
#include "qor/base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qor {

namespace {

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Writes the whole buffer, retrying after signals; used between fork and exec.
void writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        c += w;
        n -= size_t(w);
    }
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::string& cwd, ProgramOutput output,
               std::string* startError) {
    auto notStarted = [&](int e) {
        if (startError) *startError = std::strerror(e);
        return 127;
    };
    if (argv.empty() || argv[0].empty()) return notStarted(ENOENT);
    posix_spawn_file_actions_t fa;
    if (int e = posix_spawn_file_actions_init(&fa); e != 0) return notStarted(e);
    int e = 0;
    if (!cwd.empty()) e = posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!e && output == ProgramOutput::Discard)
        e = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!e && output != ProgramOutput::Inherit) e = posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args = cArgs(argv);
    // What this process has printed comes before the program's lines.
    std::fflush(nullptr);
    pid_t pid = -1;
    if (!e) e = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e) return notStarted(e);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

bool startDetached(const std::vector<std::string>& argv, std::string& err) {
    if (argv.empty() || argv[0].empty()) {
        err = "no program to start";
        return false;
    }
    std::vector<char*> args = cArgs(argv);
    // The start-up report: the errno of a failed exec, or nothing once the exec has closed the
    // descriptor. It is kept above the standard descriptors, which the child replaces.
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) {
        err = std::strerror(errno);
        return false;
    }
    const int report = fcntl(pipeFd[1], F_DUPFD_CLOEXEC, 3);
    ::close(pipeFd[1]);
    if (report < 0) {
        err = std::strerror(errno);
        ::close(pipeFd[0]);
        return false;
    }
    std::fflush(nullptr);
    const pid_t mid = fork();
    if (mid < 0) {
        err = std::strerror(errno);
        ::close(pipeFd[0]);
        ::close(report);
        return false;
    }
    if (mid == 0) {
        // The intermediate child leads a new session and leaves at once, so the program is
        // nobody's child here and never becomes a zombie of this process.
        ::close(pipeFd[0]);
        int e = 0;
        if (setsid() < 0) e = errno;
        const pid_t pid = e ? -1 : fork();
        if (pid < 0) {
            if (!e) e = errno;
            writeAll(report, &e, sizeof e);
            _exit(1);
        }
        if (pid > 0) _exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) {
            e = errno;
            writeAll(report, &e, sizeof e);
            _exit(127);
        }
        for (int fd = 0; fd < 3; ++fd)
            if (null != fd) dup2(null, fd);
        if (null > 2) ::close(null);
        if (report > 3) close_range(3, unsigned(report) - 1, 0);
        close_range(unsigned(report) + 1, ~0U, 0);
        execvp(args[0], args.data());
        e = errno;
        writeAll(report, &e, sizeof e);
        _exit(127);
    }
    ::close(report);
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    size_t got = 0;
    while (got < sizeof e) {
        const ssize_t n = ::read(pipeFd[0], reinterpret_cast<char*>(&e) + got, sizeof e - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(pipeFd[0]);
    if (got == sizeof e) {
        err = std::strerror(e);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err = "the program could not be started";
        return false;
    }
    return true;
}

}  // namespace qor
