// Runs a program with arguments, extra environment and standard input; collects its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qel::testing {

struct ProcessResult {
    std::string out;
    std::string err;
    int code = -1;  // exit status, or 128 + signal
};

// env: name -> value to set, or std::nullopt to remove the variable.
inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::optional<std::string>>& env = {},
                                const std::string& input = "", const std::string& cwd = "") {
    ProcessResult r;
    int outP[2], errP[2], inP[2];
    if (pipe(outP) || pipe(errP) || pipe(inP)) return r;
    std::vector<std::string> envStrs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (!env.count(k)) envStrs.push_back(kv);
    }
    for (auto& [k, v] : env)
        if (v) envStrs.push_back(k + "=" + *v);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inP[0], 0);
        dup2(outP[1], 1);
        dup2(errP[1], 2);
        for (int fd : {outP[0], outP[1], errP[0], errP[1], inP[0], inP[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> a, e;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (std::string& s : envStrs) e.push_back(s.data());
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    close(outP[1]);
    close(errP[1]);
    close(inP[0]);
    size_t written = 0;
    if (input.empty()) {
        close(inP[1]);
        inP[1] = -1;
    } else {
        fcntl(inP[1], F_SETFL, O_NONBLOCK);
    }
    pollfd fds[3] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}, {inP[1], POLLOUT, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        int nf = inP[1] >= 0 ? 3 : 2;
        if (poll(fds, nf, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        if (inP[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inP[1], input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            if (n < 0 || written == input.size()) {
                close(inP[1]);
                inP[1] = -1;
                fds[2].fd = -1;
            }
        }
    }
    if (inP[1] >= 0) close(inP[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace qel::testing
