// A program started in the background whose standard output is read while it runs, bounded
// in time: wait for a line, then collect the rest and its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program that uses it.
extern char** environ;

namespace ui_test {

// Owns the process and the read ends of its two pipes. A descriptor of -1 means that pipe is
// closed, and code_ stays -1 until finish has reaped the process, which tells the destructor
// whether there is still something to kill.
class Child {
  public:
    using Env = std::map<std::string, std::optional<std::string>>;

    // env overlays the inherited environment: a value sets a variable, std::nullopt removes it.
    // argv[0] has to be a path, because execve does not search PATH.
    Child(const std::vector<std::string>& argv, const Env& env) {
        int outP[2], errP[2];
        if (pipe(outP) || pipe(errP)) return;
        std::vector<std::string> envStrs;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (!env.count(kv.substr(0, kv.find('=')))) envStrs.push_back(kv);
        }
        for (const auto& [k, v] : env)
            if (v) envStrs.push_back(k + "=" + *v);
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            dup2(outP[1], 1);
            dup2(errP[1], 2);
            for (int fd : {outP[0], outP[1], errP[0], errP[1], devnull}) close(fd);
            std::vector<char*> a, e;
            for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (std::string& s : envStrs) e.push_back(s.data());
            e.push_back(nullptr);
            execve(a[0], a.data(), e.data());
            // Reached only when execve fails. _exit leaves out the exit handlers and buffered
            // output copied from the parent.
            _exit(127);
        }
        // While the parent held a write end, read would never report end of file and finish would
        // run to its deadline.
        close(outP[1]);
        close(errP[1]);
        out_ = outP[0];
        err_ = errP[0];
    }
    ~Child() {
        // After a successful finish the pid is already reaped and may belong to another process,
        // so it must not be signalled again.
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

    // Reads until standard output holds `text` (after `from`), or `seconds` pass.
    bool waitFor(const std::string& text, double seconds = 10, size_t from = 0) {
        const auto until = deadline(seconds);
        while (outText_.find(text, from) == std::string::npos) {
            if (!readSome(until)) return outText_.find(text, from) != std::string::npos;
        }
        return true;
    }
    // Reads everything and waits for the exit: the status, or -1 when it takes longer.
    int finish(double seconds = 20) {
        // Reading and waiting for the exit share one deadline. A return of -1 leaves code_ unset,
        // so the destructor still kills the process.
        const auto until = deadline(seconds);
        while (readSome(until)) {
        }
        if (out_ >= 0 || err_ >= 0) return -1;
        const auto limit = until;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) return -1;
            usleep(2000);
        }
        // Death by a signal gives 128 plus its number: SIGKILL, 9, becomes 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }

  private:
    static std::chrono::steady_clock::time_point deadline(double s) {
        return std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long long>(s * 1000));
    }
    // One read from whichever pipe has data; false once both are closed or time is up.
    bool readSome(std::chrono::steady_clock::time_point until) {
        if (out_ < 0 && err_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        // poll ignores a negative descriptor and reports no events for it, so a closed pipe needs
        // no special case.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, int(left)) <= 0) return false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come with bytes still buffered, so it leads to a read too; the pipe is
            // closed only when that read returns 0 or an error.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            int& fd = i == 0 ? out_ : err_;
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? outText_ : errText_).append(buf, size_t(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int code_ = -1;
    std::string outText_, errText_;
};

}  // namespace ui_test
