/*
 * Starts child programs for tests with fork and execv. A run-to-end program has both outputs
 * captured, while a background program keeps only standard output on a pipe that is read line by
 * line. Both kinds poll their pipes against a steady-clock deadline and reap the child with
 * waitpid. A scratch folder type and a whole-file reader sit beside them.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// End of file or a hard error marks the stream closed, while EINTR or EAGAIN leave it open for the
// next poll.
void sDrain(int fd, std::string& into, bool& open) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

// In the child after fork: runs `argv` in place of this process; never returns.
[[noreturn]] void sExec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // execv takes char pointers but does not write through them, and the list must end with a null
    // pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // argv[0] is taken as a path with no PATH search, and 127 is the exit status when it cannot be
    // run.
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the new program, and dup2 copies lose the flag, so
    // only the standard descriptors stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A program that reads standard input sees end of file instead of waiting.
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
        sExec(argv);
    }
    // The parent closes its write ends, or reading would never see end of file after the child
    // exits.
    close(out[1]);
    close(err[1]);

    ProcessResult result;
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // After the kill, waitpid below still reaps the child, and exit_status stays -1 since the
        // child did not exit normally.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll ignores a descriptor of -1, so a stream already closed is no longer watched.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // A poll timeout or interruption loops back to the deadline check.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        if (fds[0].revents) sDrain(out[0], result.out, outOpen);
        if (fds[1].revents) sDrain(err[0], result.err, errOpen);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the buffer then names the folder it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are swallowed because a destructor must not throw.
    std::filesystem::remove_all(path_, ignored);
}

BackgroundProcess::~BackgroundProcess() {
    Stop();
}

std::string BackgroundProcess::Start(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) {
    // A program this object started earlier is stopped first, so one object owns at most one
    // child.
    Stop();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only standard output is redirected, so standard input and error stay those of the test.
        dup2(out[1], STDOUT_FILENO);
        sExec(argv);
    }
    close(out[1]);
    out_ = out[0];
    std::string line;
    // A program that writes no line within limit keeps running, and only the returned line is
    // empty.
    return ReadLine(&line, limit) ? line : "";
}

bool BackgroundProcess::ReadLine(std::string* line, std::chrono::milliseconds limit) {
    line->clear();
    if (out_ < 0) return false;
    // Byte by byte, so that nothing after the line is taken from the pipe.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char c;
        // Zero means the program closed its output; any partial line stays in line, but false is
        // returned.
        if (read(out_, &c, 1) != 1) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

bool BackgroundProcess::WaitForExit(std::chrono::milliseconds limit, int* status) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    pid_t ended = 0;
    // Checks every 10 ms with WNOHANG instead of blocking, so the limit is kept.
    while ((ended = waitpid(pid_, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    // On a timeout pid_ is kept, so Stop or the destructor still ends the program.
    if (ended != pid_) return false;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    pid_ = -1;
    return true;
}

int BackgroundProcess::Stop(int signal, std::chrono::milliseconds grace) {
    int result = -1;
    if (pid_ > 0) {
        kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        if (ended == pid_) {
            // A program ended by the signal itself is not WIFEXITED, so result stays -1.
            if (WIFEXITED(status)) result = WEXITSTATUS(status);
        } else {
            // SIGKILL cannot be caught, so this blocking wait ends.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    return result;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
