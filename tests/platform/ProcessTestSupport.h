#pragma once
// Helpers of the tests that touch the process and the file system around it: an environment variable set for
// one test, a scratch folder, whole-file reads and writes, and work done in a forked child (as the unprivileged
// user 65534 when root would see too much), whose answer comes back to the parent as text.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace proctest {

// Sets or unsets an environment variable for one test and puts back what it was when the guard goes.
class TEnvVar {
public:
    explicit TEnvVar(std::string Name) : FName(std::move(Name)) {
        if (const char* Old = std::getenv(FName.c_str())) FOld = Old;
    }
    ~TEnvVar() {
        if (FOld) {
            ::setenv(FName.c_str(), FOld->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    TEnvVar(const TEnvVar&) = delete;
    TEnvVar& operator=(const TEnvVar&) = delete;

    void Set(const std::string& Value) { ::setenv(FName.c_str(), Value.c_str(), 1); }
    // nullptr unsets, so that a table of cases can hold "unset" beside its values.
    void Set(const char* Value) {
        if (Value) {
            Set(std::string(Value));
        } else {
            Unset();
        }
    }
    void Unset() { ::unsetenv(FName.c_str()); }

private:
    std::string FName;
    std::optional<std::string> FOld;
};

// A fresh folder below /tmp, removed with all it holds when the object goes.
class TScratch {
public:
    TScratch() {
        char Dir[] = "/tmp/kvrtestXXXXXX";
        if (!::mkdtemp(Dir)) throw std::runtime_error("cannot make a scratch folder");
        FDir = Dir;
    }
    ~TScratch() {
        std::error_code E;
        std::filesystem::remove_all(FDir, E);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    const std::string& Path() const { return FDir; }
    std::string File(const std::string& Name) const { return FDir + "/" + Name; }
    std::string operator/(const std::string& Name) const { return File(Name); }

private:
    std::string FDir;
};

// ---- whole files ------------------------------------------------------------------------------------------------

// Replaces the file's bytes; the folder must exist.
inline void Write(const std::string& Name, const std::string& Bytes) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string Contents(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& Name) { return ::access(Name.c_str(), F_OK) == 0; }

// 0 when the file cannot be reached.
inline ino_t InodeOf(const std::string& Name) {
    struct stat S;
    return ::stat(Name.c_str(), &S) == 0 ? S.st_ino : 0;
}

// ---- work in a child ----------------------------------------------------------------------------------------------

// Runs Body in a forked child and returns the text it answered; an exception out of Body answers "raised: "
// and its message. A child that did not end normally (a crash, an answer it could not write) adds a note of
// how it ended, so that no answer is taken for a good one by accident.
inline std::string RunInChild(const std::function<std::string()>& Body) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return "no pipe to the child";
    const pid_t Pid = ::fork();
    if (Pid < 0) {
        ::close(Pipe[0]);
        ::close(Pipe[1]);
        return "no child";
    }
    if (Pid == 0) {
        ::close(Pipe[0]);
        std::string Out;
        try {
            Out = Body();
        } catch (const std::exception& E) {
            Out = std::string("raised: ") + E.what();
        } catch (...) {
            Out = "raised: an exception of no known type";
        }
        std::size_t Done = 0;
        while (Done < Out.size()) {
            const ssize_t N = ::write(Pipe[1], Out.data() + Done, Out.size() - Done);
            if (N <= 0) ::_exit(1);
            Done += static_cast<std::size_t>(N);
        }
        ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Got;
    char Buf[512];
    for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) Got.append(Buf, static_cast<std::size_t>(N));
    ::close(Pipe[0]);
    int Status = 0;
    if (::waitpid(Pid, &Status, 0) != Pid) return Got + " [the child was not waited for]";
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return Got + " [the child ended with status " + std::to_string(Status) + "]";
    return Got;
}

// In a child: gives up the superuser's rights for those of user 65534 (no supplementary groups), and tells
// whether the effective user is then 65534.
inline bool BecomeUnprivileged() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
        return false;
    return ::geteuid() == 65534;
}

// What RunUnprivileged answers when the child could not become user 65534.
inline const std::string CannotDropPrivileges = "cannot become user 65534";

// RunInChild with Body run as user 65534.
inline std::string RunUnprivileged(const std::function<std::string()>& Body) {
    return RunInChild([&Body] { return BecomeUnprivileged() ? Body() : CannotDropPrivileges; });
}

}  // namespace proctest
