#pragma once
// Runs the built densora-cli (or another program) without a shell, in the C
// locale, with stdout and stderr captured apart. For the script-facing tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace densora::test {

struct ProgramResult {
    int status = -1;     // exit status; -1 when killed by a signal or not run
    bool killed = false; // ended by SIGKILL
    std::string out;
    std::string err;
};

struct RunOptions {
    // The whole environment of the child.
    std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin"};
    // Standard output into this existing file instead of being captured.
    const char* stdoutPath = nullptr;
    // >= 0: SIGKILL the child that long after its start, if it still runs.
    int killAfterMs = -1;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// argv[0] is a full path.
inline ProgramResult RunCapture(const std::vector<std::string>& argv, RunOptions options)
{
    std::vector<std::string>& env = options.env;
    char outName[] = "/tmp/densora-run-out-XXXXXX";
    char errName[] = "/tmp/densora-run-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    ProgramResult r;
    if (outFd < 0 || errFd < 0)
        return r;
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        if (options.stdoutPath) {
            const int fd = ::open(options.stdoutPath, O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                ::_exit(126);
            ::dup2(fd, 1);
        } else {
            ::dup2(outFd, 1);
        }
        ::dup2(errFd, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    int status = 0;
    if (options.killAfterMs >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.killAfterMs);
        while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(pid, SIGKILL); // ESRCH once it has ended by itself: then nothing was killed
    }
    ::waitpid(pid, &status, 0);
    ::close(outFd);
    ::close(errFd);
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadWholeFile(outName);
    r.err = ReadWholeFile(errName);
    ::unlink(outName);
    ::unlink(errName);
    return r;
}

// env: the whole environment of the child.
inline ProgramResult RunCapture(const std::vector<std::string>& argv,
                                std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"})
{
    RunOptions options;
    options.env = std::move(env);
    return RunCapture(argv, std::move(options));
}

inline ProgramResult RunDensoraCli(const std::vector<std::string>& args, const std::string& cli = DENSORA_CLI_PATH)
{
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapture(argv);
}

inline std::vector<std::string> SplitText(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = text.find(sep, start);
        parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

// The lines of a text that ends with a newline.
inline std::vector<std::string> TextLines(const std::string& text)
{
    auto lines = SplitText(text, '\n');
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The integer value of a top-level "key": N of a JSON report; -1 when missing.
inline long long JsonNumber(const std::string& json, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\n  \"" + key + "\": (-?[0-9]+)")))
        return -1;
    return std::stoll(m[1].str());
}

// Checks a JSON text against docs/densora-cli.schema.json with
// python3-jsonschema; "" when it is valid, else the validator's complaint.
inline std::string SchemaComplaint(const std::string& json)
{
    const std::string schema = std::string(DENSORA_SOURCE_DIR) + "/docs/densora-cli.schema.json";
    char name[] = "/tmp/densora-json-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return "cannot write a temporary file";
    const bool written = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
    ::close(fd);
    const ProgramResult r =
        RunCapture({"/usr/bin/python3", "-c",
                    "import json, sys, jsonschema\n"
                    "schema = json.load(open(sys.argv[1]))\n"
                    "jsonschema.Draft202012Validator.check_schema(schema)\n"
                    "errors = list(jsonschema.Draft202012Validator(schema).iter_errors(json.load(open(sys.argv[2]))))\n"
                    "for e in errors: print(e.message, list(e.absolute_path))\n"
                    "sys.exit(1 if errors else 0)\n",
                    schema, name},
                   RunOptions{});
    ::unlink(name);
    if (!written)
        return "cannot write a temporary file";
    return r.status == 0 ? std::string() : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

} // namespace densora::test
